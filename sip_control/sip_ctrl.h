// The SIP agent's main thread: inbox "/SIP_IFRecv", the shared record, the telephony
// thread's start and stop, and the relay of its statuses to the call state machine.
#pragma once

#include "common/eqpmng_cmn.h"

#include <cstddef>
#include <mqueue.h>

#define SIP_LOG_CONF "./log_sip_ctrl.conf"

extern "C" {

// The program: start-up, receive loop, end. The identity arguments are not interpreted.
int SipCtrlRun(int argc, char** argv) noexcept;

// The receive loop over an inbox, until the exit kind: each message, then one poll.
void SipCtrlReceiveLoop(mqd_t q, char* buf, std::size_t size) noexcept;

// One call command: 0 when a handler was called, -1 when it produced no event.
int proc_msg(const common_msg_s* msg) noexcept;
// 0 nothing to do, 1 started, -1 failed.
int start_linphone_thread() noexcept;
void stop_linphone_thread() noexcept;
// One poll: a command result, a call status, the display status.
void Update_shm_status() noexcept;
void showDisplayStatus() noexcept;

int SetAlrmSignal() noexcept;
void AlrmSigHandler(int sig);
// A periodic one-second real-time timer; the agent never starts it.
int SetIntervalTimer() noexcept;

} // extern "C"

// Test seams, in seconds: how long the agent waits for a telephony thread to report its
// start (SIP_APP_START_TIMEOUT, default 30) and to end (SIP_APP_END_TIMEOUT, default 15).
int SipAppStartTimeoutSec() noexcept;

// The server text of a server-information command as stored: "host:port" stays, a bare host
// takes the port of `stored` (5060 when it has none). -1 when it does not fit `size`.
int SipServerWithPort(const char* server, const char* stored, char* out, std::size_t size) noexcept;
int SipAppEndTimeoutSec() noexcept;
