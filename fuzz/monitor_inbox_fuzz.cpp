// The multicast monitor's dispatch of whatever arrives in its inbox; a channel change starts
// the real port sniffers of the image.
#include "clients/mon_if/mon_if.h"
#include "common/inbox.h"
#include "common/cmn_daemon.h"
#include "fuzz/inbox_feeder.h"
#include "rtp_monitor/mon_process.h"
#include "settings/labelname.h"
#include "settings/py_interpreter.h"

#include <cstdlib>
#include <vector>

namespace
{
// Points at the static feeder in the initializer, so it stays valid for later inputs.
fuzz::InboxFeeder* g_feeder = nullptr;
mqd_t g_inbox = (mqd_t)-1;
std::vector<char> g_buf;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static settings::PyInterpreter interpreter;
    if (InitLabels() != 1)
        std::abort();
    // Static because grtpmon_shm_ptr keeps pointing into this segment after the initializer
    // returns.
    static cmn::Segment segment =
        CmnCreateSegment(RTPMON_SHM_NAME, sizeof(rtp_monitor_shm_s), "monitor_fuzz");
    grtpmon_shm_ptr = segment.as<rtp_monitor_shm_s>();
    g_inbox = CmnCreateInbox(RTPMON_QUE_ATTR);
    if (!grtpmon_shm_ptr || g_inbox == (mqd_t)-1)
        std::abort();
    (void)ReadConfigFile();
    // The buffer takes the queue's full message size, since mq_receive refuses a shorter one with
    // EMSGSIZE.
    g_buf.resize(static_cast<std::size_t>(RTPMON_QUE_ATTR.msgsize));
    static fuzz::InboxFeeder feeder(RTPMON_QUE_NAME, RTPMON_KIND_EXIT, sizeof(common_msg_s));
    if (!feeder.ok())
        std::abort();
    g_feeder = &feeder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The monitor serves the inbox only when Post returns true; otherwise the input ends here and
    // the next one starts.
    if (g_feeder->Post(data, size))
        (void)RTPMonServe(g_inbox, g_buf);
    return 0;
}
