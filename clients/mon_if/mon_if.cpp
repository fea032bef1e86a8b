#include "clients/mon_if/mon_if.h"

#include "common/eqpmng_cmn.h"

#include <ctime>

extern "C" {

int RTPMonExit() noexcept
{
    common_msg_s msg{};
    msg.snd_time = static_cast<msg_time_t>(time(nullptr));
    msg.msg_kind = RTPMON_KIND_EXIT;
    return rtpmonMsgSend(&msg, sizeof msg, 0);
}

} // extern "C"
