#include "priority_control/prictl_EventControl.h"

#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"

#include <array>

namespace
{
constexpr const char* kUnit = "prictl_EventControl";
std::array<bool, 101> CtloutTable{};
} // namespace

extern "C" {

// Not arbitrated yet: the loop logs the failure and still publishes the playing state.
int prictlPlay(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}
int prictlLoadUpdateSetting(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}
int prictlRecvNotifyBgmStatus(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}

void prictlInitControloutTable() noexcept
{
    CtloutTable.fill(false);
}

int prictlGetPlayInitState(event_msg_play_state_s* state) noexcept
{
    if (!state)
        return -1;
    *state = event_msg_play_state_s{};
    state->sipCallingState = PRICTL_SIP_REG_STATE_BLANK;
    state->sipBroadcastState = PRICTL_SIP_REG_STATE_BLANK;
    return 0;
}

int prictlSendPlayingState() noexcept
{
    event_msg_play_state_s state;
    if (prictlGetPlayInitState(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in get play state");
        return -1;
    }
    if (SendPlayingState(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to send event control");
        return -1;
    }
    return 0;
}

} // extern "C"
