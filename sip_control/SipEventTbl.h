// The call state machine: one state, moved by a constant table of handlers indexed by
// event and state. Runs on the agent's main thread only.
#pragma once

#include "sip_control/sip_semaphore_ringbuffer.h"

#include <array>
#include <cstddef>

extern "C" {

enum SIP_CTRL_STATE : int {
    SIP_ST_STANDBY = 0,
    SIP_ST_INCOMING = 1,
    SIP_ST_CALLOUT = 2,
    SIP_ST_TALKING = 3,
    SIP_ST_ENDTALK = 4,
    SIP_ST_DISABLED = 5,
    SIP_ST_MAX = 6,
};

using StateProc = void (*)();

void SetSipStatus(int state) noexcept;
int GetSipStatus() noexcept;

// Calls the handler of (event, current state), logged with `where` in the inbox form
// ("<%s>CALL ...", level 5) or the status form ("[%s] CALL ...", level 4). An event
// outside the table or with an empty cell is refused: logged, nothing called, -1.
int SipDispatch(int event, const char* where, bool fromStatus) noexcept;

// The target of the next invitation, kept by the main thread until the table accepts the
// invitation (only then is it written to the record and queued). Longer targets are cut
// to the record's field without its terminator.
void SipSetPendingInvite(const char* text, std::size_t length) noexcept;

// Stores the target in the record (bounded by its field) and queues INVITE; returns 0.
int set_invite_parameters(const char* text, int length) noexcept;

// The time-out record of the main thread.
enum SIP_TIMER_SET : int {
    SIP_TIMER_SET_DISABLE = 0,
    SIP_TIMER_SET_ENABLE = 1,
};
struct st_sip_ctrl_timuout_s {
    int status;
    int timeout;
    int count;
};
void SetTimeout(int ticks) noexcept;
void ClearTimeout() noexcept;
// One tick of an armed record; the record clears itself when the count reaches the limit.
void SipTimeoutTick() noexcept;

// The handlers (each also sits in lptSipStatFunc).
void EventProsessNop();
void SipLinphoneEventTest();
void SipSendNg();
void SipSendOk();
void SipParamsetInviteGotoCallout();
void SipComdBusyGotoAwaiting();
void SipComdOkGotoCall();
void SipComdByeGotoAwaiting();
void SipComdCancelGotoAwaiting();
void SipComConfigChange();
void SipComVolumeChange();
void SipComdInfoSet();
void SipComdCodecChg();
void SipSendInviteGotoCallout();
void SipSendOkGotoCall();
void SipSendBusyComdClrGotoAwaiting();
void SipSendTerminateGotoAwaiting();
void SipGotoDisabled();
void SipSendOkComdClrGotoDisabled();
// A server, codec or settings change during a call: kept, applied when the call is over.
void SipKeepForAfterCall();
// In no cell.
void SipSendBusyGotoAwaiting();
void SipGotoAwaiting();
void SipSendOkComdClrGotoAwaiting();
void SipComdClrGotoAwaiting();
void SipSendTerminateGotoDisabled();

} // extern "C"

// lptSipStatFunc[event][state]: constant; the rows of CALL_BUF_CLR and EXIT are empty.
using SipStateTable = std::array<std::array<StateProc, SIP_ST_MAX>, SIP_CTRL_EVENT_MAX>;
extern const SipStateTable lptSipStatFunc;
