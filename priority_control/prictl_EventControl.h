// The playing state sent to io_event after every handled message.
#pragma once

#include "event_control/event_if.h"

extern "C" {

constexpr unsigned PRICTL_SIP_REG_STATE_BLANK = 1;

int prictlGetPlayInitState(event_msg_play_state_s* state) noexcept;
int prictlSendPlayingState() noexcept;
void prictlInitControloutTable() noexcept;

} // extern "C"
