// The multicast player's dispatch of whatever arrives in its inbox. The channels' pipelines
// are not started: play and stop requests meet only the firewall and the beep.
#include "clients/rcv_if/rcv_if.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "fuzz/inbox_feeder.h"
#include "rtp_control/rtp_config.h"
#include "rtp_control/rtp_ctrl.h"
#include "rtp_control/rtp_play.h"
#include "settings/py_interpreter.h"

#include <cstdlib>
#include <vector>

namespace
{
fuzz::InboxFeeder* g_feeder = nullptr;
mqd_t g_inbox = (mqd_t)-1;
std::vector<char> g_buf;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static settings::PyInterpreter interpreter;
    g_inbox = CmnCreateInbox(RTPRCV_QUE_ATTR);
    if (g_inbox == (mqd_t)-1 || EqpmngInitFailureInfo(true) != 0 ||
        InitSettingRtpCtrlProcess() != 0)
        std::abort();
    (void)LoadMasterSettingRtpCtrlProcess();
    RtpClearPlayTarget();
    RtpGetPlayState()->pid_rtpsend = -1;
    g_buf.resize(static_cast<std::size_t>(RTPRCV_QUE_ATTR.msgsize));
    static fuzz::InboxFeeder feeder(RTPRCV_QUE_NAME, RTPRCV_KIND_EXIT, sizeof(common_msg_s));
    if (!feeder.ok())
        std::abort();
    g_feeder = &feeder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_feeder->Post(data, size))
        (void)RtpCtrlReceiveLoop(g_inbox, g_buf.data(), g_buf.size());
    return 0;
}
