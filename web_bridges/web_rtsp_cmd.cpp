// web_rtsp_cmd SETTINGDATA PORT PAYLOAD | RTSPSTOP | OK | CANCEL: the web server's commands
// for the RTSP agent.
#include "web_bridges/bridges.h"

#include "clients/Process_if/Process_if.h"
#include "web_bridges/bridge_common.h"

#include <cstring>

namespace bridge
{
namespace
{

// The agent writes both texts into the RTSP server's settings file: only digits, and only as
// many as the field holds; a longer text is refused rather than cut into another number.
bool DigitsFit(const char* text, size_t field)
{
    size_t n = strnlen(text, field);
    if (n == 0 || n >= field)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

int Logged(BridgeLog& log, const char* func, int ret)
{
    log.Write("Call %s ret:%d \n", func, ret);
    return ret;
}

} // namespace

int WebRtspHandle(BridgeLog& log, int argc, char** argv) noexcept
{
    if (argc >= 3 && strcmp(argv[1], "SETTINGDATA") == 0) {
        const char* port = argv[2];
        const char* payload = Arg(argc, argv, 3);
        if (!DigitsFit(port, RTSP_PORT_TEXT_SIZE)) {
            log.Write("PORT ERR :%s \n", port);
            return kResultRefused;
        }
        if (!DigitsFit(payload, RTSP_PAYLOAD_TEXT_SIZE)) {
            log.Write("PAYLOAD ERR :%s \n", payload);
            return kResultRefused;
        }
        Rtsp_msg_setting_file_info_s info{};
        memcpy(info.cPort, port, strlen(port));
        memcpy(info.cPayloadType, payload, strlen(payload));
        return Logged(log, "SendStreamdInfo", SendStreamdInfo(&info));
    }
    if (argc == 2) {
        if (strcmp(argv[1], "RTSPSTOP") == 0)
            return Logged(log, "SendRtspProEndMsgReception", SendRtspProEndMsgReception());
        if (strcmp(argv[1], "OK") == 0)
            return Logged(log, "SendRtspStartMsgReception", SendRtspStartMsgReception());
        if (strcmp(argv[1], "CANCEL") == 0)
            return Logged(log, "SendRtspStopMsgReception", SendRtspStopMsgReception());
    }
    log.Write("ARG ERR :%d \n", argc);
    return kResultUsage;
}

} // namespace bridge
