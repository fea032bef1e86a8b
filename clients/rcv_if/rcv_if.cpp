#include "clients/rcv_if/rcv_if.h"

#include "common/eqpmng_cmn.h"

#include <ctime>

extern "C" {

int RTPRcvExit() noexcept
{
    common_msg_s msg{};
    msg.snd_time = static_cast<msg_time_t>(time(nullptr));
    msg.msg_kind = RTPRCV_KIND_EXIT;
    return rtprcvMsgSend(&msg, sizeof msg, 0);
}

} // extern "C"
