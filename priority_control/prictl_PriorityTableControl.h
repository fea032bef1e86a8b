// Priority and status tables.
#pragma once

#include <csignal>

extern "C" {

// Set once by SIGUSR1 and never cleared: new broadcasts are refused from then on.
extern volatile sig_atomic_t g_RejectNewBroadcasting;

#define PRICTL_REJECT_ACK_FILE "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt"

// Async-signal-safe: called from the SIGUSR1 handler.
void priTblSetBroadcastProhibidded(bool reject) noexcept;

} // extern "C"
