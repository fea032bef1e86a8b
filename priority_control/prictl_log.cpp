/*
 * Turns client return codes and reply messages into log lines and reduces them to a simple result
 * for the caller.
 */
#include "priority_control/prictl_log.h"

// Every code except 0 becomes -1, so the caller cannot tell a failed transmission from a wrong
// argument; phrasing changes only the wording.
int LogClientResult(const char* sender, int rc, int level, prictl_phrasing_e phrasing) noexcept
{
    const bool sip = phrasing == PRICTL_PHRASING_SIP;
    switch (rc) {
    case 0:
        return 0;
    case 1:
        PRI_LOG(level, "%s failed in a transmission", sender);
        break;
    case -2:
        PRI_LOG(level, "%s %s", sender, sip ? "argument is wrong" : "The argument is wrong");
        break;
    case -1:
        PRI_LOG(level, "%s %s", sender, sip ? "It has ended abnormally" : "ended abnormally");
        break;
    default:
        PRI_LOG(level, "%s The return value which isn't expected[%#x]", sender, rc);
        break;
    }
    return -1;
}

int LogReply(const common_msg_s* msg, const char* handler, const char* ok, const char* ng) noexcept
{
    constexpr std::uint16_t kOk = 1;
    constexpr std::uint16_t kNg = 2;
    // A negative reply is still a valid one and returns 0; only an unknown type gives -2.
    if (msg->msg_type == kOk || msg->msg_type == kNg) {
        PRI_LOG(LOG_LV_NOTICE, "%s", msg->msg_type == kOk ? ok : ng);
        return 0;
    }
    PRI_LOG(LOG_LV_WARNING, "%s The reception contents are unjust(msg_kind[%#x], msg_type[%#x])",
            handler, msg->msg_kind, msg->msg_type);
    return -2;
}
