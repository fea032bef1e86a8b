// web_prio_cmd MODE ARG...: the web server's multicast reception and RTP/RTSP transmission
// requests for the arbiter.
#include "web_bridges/bridges.h"

#include "clients/pri_if/pri_if.h"
#include "web_bridges/bridge_common.h"

#include <cstring>

namespace bridge
{
namespace
{

// Only the beginning counts, so "IF_RTSP2" passes for "IF_RTSP". A text shorter than the prefix
// fails at its terminator.
bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Logs the refusal itself, so a caller only has to return kResultRefused.
bool Address(BridgeLog& log, const char* text, unsigned char (&addr)[4])
{
    if (ConvertAddrress(text, addr))
        return true;
    log.Write("ADDRESS ERR :%s \n", text);
    return false;
}

// Reads up to argv[7]; the argc >= 8 test in WebPrioHandle makes that valid. A bad address or
// volume returns before the parameters are logged or the arbiter is called.
int Reception(BridgeLog& log, char** argv)
{
    unsigned char addr[4] = {};
    int flag = ToInt(argv[2]);
    if (!Address(log, argv[3], addr))
        return kResultRefused;
    int port = ToInt(argv[4]);
    int volume = 0;
    if (!ScaledVolume(argv[5], volume)) {
        log.Write("VOLUME ERR :%s \n", argv[5]);
        return kResultRefused;
    }
    int payload = ToInt(argv[6]);
    int delay = ToInt(argv[7]);
    log.Write("PARAM RTP_RECIEVE:\n");
    log.Write("      RTP_FLAG:%d \n", flag);
    log.Write("      ADDRESS :[%d][%d][%d][%d] \n", addr[0], addr[1], addr[2], addr[3]);
    log.Write("      PORT:%d \n", port);
    log.Write("      VOLUME:%d \n", volume);
    log.Write("      PAYLOAD:%d \n", payload);
    log.Write("      DELAY:%d \n", delay);
    log.Write("\n");
    // Exactly 1 starts reception; 0, 2 or a word such as "on", which ToInt reads as 0, ends it.
    int status = flag == 1 ? PRICTL_STATUS_START : PRICTL_STATUS_END;
    int ret = PriCtlRTPReception(status, 0, 1, addr, port, volume, payload, delay);
    log.Write("Call ConfigSettingChg ret:%d \n", ret);
    return ret;
}

// IF_RTP_SEND and IF_RTSP: argv[2] "START..." starts, anything else stops.
int Transmission(BridgeLog& log, char** argv, bool rtsp)
{
    unsigned char addr[4] = {};
    // Decided by the text, unlike the numeric flag in Reception: "START" starts, while "1" stops.
    int status = StartsWith(argv[2], "START") ? PRICTL_STATUS_START : PRICTL_STATUS_END;
    if (!Address(log, argv[3], addr))
        return kResultRefused;
    int port = ToInt(argv[4]);
    int payload = ToInt(argv[5]);
    const char* path = argv[6];
    log.Write(rtsp ? "PARAM RTSP:\n" : "PARAM RTP_SEND:\n");
    log.Write("      RTP_FLAG:%d \n", ToInt(argv[2]));
    log.Write("      ADDRESS :[%d][%d][%d][%d] \n", addr[0], addr[1], addr[2], addr[3]);
    log.Write("      PORT:%d \n", port);
    log.Write("      PAYLOAD:%d \n", payload);
    log.Write("      PASS:%s \n", path);
    log.Write("\n");
    // Both calls take the same arguments, so rtsp selects just the call and the log heading.
    int ret = rtsp ? PriCtlRTSPSend(status, addr, port, payload, path)
                   : PriCtlRTPSend(status, addr, port, payload, path);
    log.Write("Call ConfigSettingChg ret:%d \n", ret);
    return ret;
}

} // namespace

int WebPrioHandle(BridgeLog& log, int argc, char** argv) noexcept
{
    // argc includes the program name, so 7 means the mode and five arguments, the least that a
    // mode accepts.
    if (argc < 7) {
        log.Write("ARG NUM ERR :%d \n", argc);
        return kResultUsage;
    }
    const char* mode = argv[1];
    // Reception needs six arguments after the mode and ignores extra ones; the two sending modes
    // take exactly five. A known mode with the wrong count matches no branch and ends in the mode
    // error below: IF_RTP_RECIEVE with argc 7 does so.
    if (StartsWith(mode, "IF_RTP_RECIEVE") && argc >= 8)
        return Reception(log, argv);
    if (StartsWith(mode, "IF_RTP_SEND") && argc == 7)
        return Transmission(log, argv, false);
    if (StartsWith(mode, "IF_RTSP") && argc == 7)
        return Transmission(log, argv, true);
    log.Write("ARG IF_MODE_PARAM ERR :%s \n", mode);
    return kResultUsage;
}

} // namespace bridge
