#include "event_control/event_if.h"

#include "common/eqpmng_cmn.h"

#include <cstring>
#include <ctime>

extern "C" {

int SendPlayingState(const event_msg_play_state_s* state) noexcept
{
    if (!state)
        return -2;
    common_msg_s msg{};
    msg.snd_time = static_cast<msg_time_t>(time(nullptr));
    msg.snd_proc = 1;
    msg.snd_type = 0;
    msg.msg_kind = EVENT_KIND_PLAY_STATE;
    static_assert(sizeof(*state) <= sizeof msg.data);
    memcpy(msg.data, state, sizeof *state);
    return eventMsgSend(&msg, sizeof msg, 0);
}

} // extern "C"
