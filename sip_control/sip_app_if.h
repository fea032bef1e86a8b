// The telephony thread as the main thread sees it. The agent's core library calls these;
// the telephony library (or a test's stand-in) defines sip_app_if_thread.
//
// Contract:
// - The main thread creates the segment, the three semaphores, zeroes the rings
//   (SipClearRings) and clears the exit request before it creates the thread.
// - The thread attaches with SipAppAttachShared, sets sip_app_if_start to
//   SIP_APP_IF_START_OK (or _ERROR, then ends at once), and loops: read_command with its
//   action, report statuses with write_status, wait with SipAppWaitWake.
// - It leaves its loop when read_command returns SIP_READ_COMMAND_EXIT or when
//   SipAppExitRequested() is true (the EXIT command can be lost in a full ring), releases
//   the stack, SipAppDetachShared, and returns.
// - sip_flag is the kind of the current call (PRICTL_SIP_FLAG_BROADCAST/_TALK); the thread
//   writes it, the main thread's handlers read it.
#pragma once

#include <atomic>

extern "C" {

// The thread body; the argument is unused. The program's own opens the telephony module
// and runs its SipTelephonyThread.
void* sip_app_if_thread(void* arg);
// The liblinphone thread body, under this name in the module too.
void* SipTelephonyThread(void* arg);
// Its name in the module's symbol table.
constexpr const char* kSipTelephonyEntry = "SipTelephonyThread";

extern std::atomic<int> sip_flag;

// True once the program has mapped the stack as its module, which it gives back only by
// starting again in place. Defined by the program's loader alone: null where a thread is
// linked in.
bool SipTelephonyMapped() noexcept __attribute__((weak));

// A registration state for the arbiter (flag PRICTL_SIP_FLAG_BROADCAST/_TALK). The thread's
// reports always go; the main thread's start-up BLANK is skipped for an account the thread
// has already reported, so a quick REGISTERED is never overwritten. Cleared with the exit.
int SipAppReportRegistration(int flag, const char* user, int state, bool fromThread) noexcept;

// Set by the main thread when it stops the telephony thread; cleared before a new start.
void SipAppRequestExit() noexcept;
void SipAppClearExit() noexcept;
bool SipAppExitRequested() noexcept;

} // extern "C"
