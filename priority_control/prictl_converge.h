// What the arbiter could not deliver is delivered later: a stop the player's inbox did not
// take is sent again until it is taken (and always before the player's next start, which
// would otherwise be stopped in its place), and the playing state io_event did not take is
// sent again, the latest one, on the next pass or after a short delay.
#pragma once

#include <cstddef>
#include <mqueue.h>
#include <sys/types.h>

extern "C" {

// How long the receive loop waits before it tries again what is pending.
constexpr int PRICTL_RETRY_MS = 100;
// The wait before syslog lines its receiver could not take are sent again.
constexpr int PRICTL_LOG_RETRY_MS = 2;

// Asks the player to stop the channel it plays; 0 when sent, 1 when it is kept pending and
// will be sent again (the channel is as good as stopped for the table either way).
int prictlPlayerStop() noexcept;
// Sends a pending stop; true when nothing is pending (any start may follow).
bool prictlPlayerFlush() noexcept;
// The playing state just failed (true) or succeeded (false) to reach io_event.
void prictlPlayingStateUnsent(bool unsent) noexcept;
// Receives into buf like mq_receive; while something is pending it wakes every
// PRICTL_RETRY_MS to send it again.
ssize_t prictlConvergeReceive(mqd_t q, char* buf, std::size_t size) noexcept;

} // extern "C"
