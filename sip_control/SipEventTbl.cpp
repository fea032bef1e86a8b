#include "sip_control/SipEventTbl.h"

#include "clients/pri_if/pri_if.h"
#include "settings/ComConfAccess.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_config.h"
#include "sip_control/sip_log.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace
{

// No table entry leads out of DISABLED, so leaving it takes a direct call, such as
// SetSipStatus(SIP_ST_STANDBY).
int sip_ctrl_stat = SIP_ST_DISABLED;
volatile st_sip_ctrl_timuout_s sip_ctrl_timuout_st{};

// Holds an invitation until the table accepts it, so that a refused one never touches the shared
// record. length does not count the NUL.
struct Pending {
    std::array<char, SIP_INVITE_ADDRESS_SIZE> text{};
    std::size_t length = 0;
} gPendingInvite;

// Indexed by state, so the order must follow the SIP_ST_ constants. The last entry, DISABLED, is
// logged without a name.
constexpr std::array<const char*, SIP_ST_MAX> kStateNames{"STANDBY", "INCOMING", "CALLOUT",
                                                          "TALKING", "ENDTALK",  ""};

void Enter(const char* fn)
{
    SIP_LOG(LOG_LV_NOTICE, "<%s>", fn);
}

// Notify and Answer both drop the result, so a handler goes on to its state change whether or not
// the message got through.
void Notify(int state)
{
    (void)SipStateNotify(state, sip_flag.load());
}

// The event being dispatched: an answer names the command it refuses or takes.
int gDispatchEvent = SIP_CTRL_EVENT_NONE;

// Server, codec and settings changes that came during a call, applied when it is over.
struct Deferred {
    bool serverInfo = false;
    bool codec = false;
    bool config = false;
} gDeferred;

bool InCall(int state)
{
    return state == SIP_ST_INCOMING || state == SIP_ST_CALLOUT || state == SIP_ST_TALKING ||
           state == SIP_ST_ENDTALK;
}

void Answer(int status)
{
    int command =
        gDispatchEvent > SIP_CTRL_EVENT_NONE && gDispatchEvent < SIP_CTRL_EVENT_NOTIFY_TEST
            ? gDispatchEvent
            : 0;
    (void)SipCtlRespFor(status, command);
}

// The caller's account, stripped of anything that is not printable for the log.
void CallerAccount(char (&out)[SIP_ACCOUNT_SIZE])
{
    out[0] = '\0';
    if (!gsip_shm_ptr)
        return;
    RecordLock lock;
    std::size_t n = 0;
    // Two limits apply: the source may lack a NUL, and out must keep one byte for its own.
    for (std::size_t i = 0; i < SIP_RECV_NO_SIZE && n + 1 < sizeof out; ++i) {
        char c = gsip_shm_ptr->recv_sip_no[i];
        if (c == '\0')
            break;
        // Only codes 32 to 126 pass; a line feed, for example, becomes '?' and cannot split the
        // log line.
        out[n++] = c >= 32 && c < 127 ? c : '?';
    }
    out[n] = '\0';
}

} // namespace

extern "C" {

void SetSipStatus(int state) noexcept
{
    // Any value is stored, even one out of range; it is logged without a name, and SipDispatch
    // then refuses events.
    sip_ctrl_stat = state;
    const char* name = state >= 0 && state < SIP_ST_MAX ? kStateNames[state] : "";
    SIP_LOG(LOG_LV_NOTICE, "<%s> SIP_ST_ = %s(%d)", __func__, name, state);
}

int GetSipStatus() noexcept
{
    SIP_LOG(LOG_LV_NOTICE, "<%s> SIP_ST_ = %d", __func__, sip_ctrl_stat);
    return sip_ctrl_stat;
}

void SetTimeout(int ticks) noexcept
{
    // The status is written last, so a tick that sees the timer enabled finds the new count and
    // limit in place. ClearTimeout disables first for the same reason.
    sip_ctrl_timuout_st.count = 0;
    sip_ctrl_timuout_st.timeout = ticks;
    sip_ctrl_timuout_st.status = SIP_TIMER_SET_ENABLE;
}

void ClearTimeout() noexcept
{
    sip_ctrl_timuout_st.status = SIP_TIMER_SET_DISABLE;
    sip_ctrl_timuout_st.timeout = 0;
    sip_ctrl_timuout_st.count = 0;
}

void SipTimeoutTick() noexcept
{
    if (sip_ctrl_timuout_st.status != SIP_TIMER_SET_ENABLE)
        return;
    sip_ctrl_timuout_st.count = sip_ctrl_timuout_st.count + 1;
    // After SetTimeout(3) the first two ticks leave count at 1 and 2, and the third clears the
    // record. A limit of 0 or less ends at the first tick. Expiry only resets the record; no event
    // is dispatched from here.
    if (sip_ctrl_timuout_st.count >= sip_ctrl_timuout_st.timeout)
        ClearTimeout();
}

void SipSetPendingInvite(const char* text, std::size_t length) noexcept
{
    gPendingInvite.text.fill('\0');
    // The text may end at a NUL or at length, whichever comes first; null counts as empty.
    std::size_t n = text ? strnlen(text, length) : 0;
    // The cut leaves at least one zero byte from the fill above, so the text is terminated.
    n = n < SIP_INVITE_ADDRESS_SIZE - 1 ? n : SIP_INVITE_ADDRESS_SIZE - 1;
    if (n)
        std::memcpy(gPendingInvite.text.data(), text, n);
    gPendingInvite.length = n;
}

int set_invite_parameters(const char* text, int length) noexcept
{
    // A negative length counts as 0; a long one is cut to leave room for the NUL.
    std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (n > SIP_INVITE_ADDRESS_SIZE - 1)
        n = SIP_INVITE_ADDRESS_SIZE - 1;
    if (gsip_shm_ptr) {
        RecordLock lock;
        // Clearing the whole field removes the tail of a longer earlier address.
        std::memset(gsip_shm_ptr->invite_address, 0, sizeof gsip_shm_ptr->invite_address);
        if (text && n)
            std::memcpy(gsip_shm_ptr->invite_address, text, n);
        // Despite its name, this field carries the length of the address.
        gsip_shm_ptr->payloadtype = static_cast<int>(n);
    }
    // Queued after the record semaphore was released (lock order ring -> record).
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_INVITE);
    return 0;
}

// A real function, not null, so that SipDispatch reports an ignored event as handled (0) and not
// as outside the table (-1).
void EventProsessNop() {}

void SipLinphoneEventTest() {}

// Refuses the command and leaves the state alone.
void SipSendNg()
{
    Enter(__func__);
    Answer(PRICTL_STATUS_NG);
}

// Only logs: no answer is sent and the state stays.
void SipSendOk()
{
    Enter(__func__);
}

void SipParamsetInviteGotoCallout()
{
    Enter(__func__);
    // Only an accepted invitation reaches the telephony thread: queued in any other state it
    // would replace a live call.
    (void)set_invite_parameters(gPendingInvite.text.data(),
                                static_cast<int>(gPendingInvite.length));
    SetSipStatus(SIP_ST_CALLOUT);
}

void SipComdBusyGotoAwaiting()
{
    Enter(__func__);
    // One handler serves four columns of the BUSY row, so it has to look at the state itself.
    int st = sip_ctrl_stat;
    // A call not yet answered is refused and forgotten at once, with no wait in ENDTALK.
    if (st == SIP_ST_INCOMING) {
        (void)write_command(SIP_CTRL_EVENT_NOTIFY_BUSY);
        SetSipStatus(SIP_ST_STANDBY);
        return;
    }
    // A placed or connected call: refusing it means ending it, and its end must still be
    // reported, so the state waits in ENDTALK for it.
    if (st == SIP_ST_CALLOUT || st == SIP_ST_TALKING) {
        (void)write_command(SIP_CTRL_EVENT_NOTIFY_BYE);
        SetSipStatus(SIP_ST_ENDTALK);
        return;
    }
    Answer(PRICTL_STATUS_NG); // ENDTALK: already ending
}

void SipComdOkGotoCall()
{
    Enter(__func__);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_OK);
    // The state does not wait for the connection report: a later CONNECTED finds TALKING, where
    // the table ignores it.
    SetSipStatus(SIP_ST_TALKING);
}

void SipComdByeGotoAwaiting()
{
    Enter(__func__);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_BYE);
    // ENDTALK lasts until BUSY, TERMINATED or RELEASED is reported, each of which leads to
    // STANDBY. Until then a new invitation is answered with NG.
    SetSipStatus(SIP_ST_ENDTALK);
}

// Also entered from ENDTALK, so a repeated cancel is queued again, whereas a repeated bye is
// answered with NG.
void SipComdCancelGotoAwaiting()
{
    Enter(__func__);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_CANCEL);
    SetSipStatus(SIP_ST_ENDTALK);
}

void SipComConfigChange()
{
    Enter(__func__);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE);
}

void SipComVolumeChange()
{
    Enter(__func__);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE);
}

void SipComdInfoSet()
{
    Enter(__func__);
    char server[SIP_SERVER_ADDRESS_SIZE] = {};
    char identity[SIP_ACCOUNT_SIZE] = {};
    if (gsip_shm_ptr) {
        RecordLock lock;
        // Copying one byte less than the zeroed buffer holds keeps a NUL at the end. The lock ends
        // with this block, so the configuration is written with the semaphore free.
        std::memcpy(server, gsip_shm_ptr->sServerInfo.cServerIP, sizeof server - 1);
        std::memcpy(identity, gsip_shm_ptr->sServerInfo.cIdentityBroadcast, sizeof identity - 1);
    }
    (void)ConfWrite(SIP_SERVER_CONF_PATH, "sip_serip=", server);
    (void)ConfWrite(SIP_SERVER_CONF_PATH, "sip_no=", identity);
    // Set before the command is queued, so that START cannot overwrite a status set in response to
    // it.
    SetShmValueForOthers(SIP_SHM_KIND_SER_INFO_SET_STAT, 0, SIP_SERVER_INFO_SETTING_STATUS_START);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET);
}

void SipComdCodecChg()
{
    Enter(__func__);
    // Without shared memory the flags stay 0, and all four codecs are written as OFF. Only the
    // value 1 gives ON.
    sip_codec_info_shm_s c{};
    if (gsip_shm_ptr) {
        RecordLock lock;
        c = gsip_shm_ptr->sCodecInfo;
    }
    (void)ConfWrite(SIP_SERVER_CONF_PATH, "sip_g711uon=", c.iCodecPcmuFlag == 1 ? "ON" : "OFF");
    (void)ConfWrite(SIP_SERVER_CONF_PATH, "sip_g711aon=", c.iCodecPcmaFlag == 1 ? "ON" : "OFF");
    (void)ConfWrite(SIP_SERVER_CONF_PATH, "sip_g722on=", c.iCodecG722Flag == 1 ? "ON" : "OFF");
    (void)ConfWrite(SIP_SERVER_CONF_PATH, "sip_1644kon=", c.iCodecL16Flag == 1 ? "ON" : "OFF");
    SetShmValueForOthers(SIP_SHM_KIND_SER_INFO_SET_STAT, 0, SIP_SERVER_INFO_SETTING_STATUS_START);
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_CODEC_CHG);
}

// An invitation has arrived from outside, so despite the name the next state is INCOMING.
void SipSendInviteGotoCallout()
{
    char account[SIP_ACCOUNT_SIZE];
    CallerAccount(account);
    SIP_LOG(LOG_LV_NOTICE, "<%s>PRICTL_SIP_STAT_INVITE OUT(%s)", __func__, account);
    Notify(PRICTL_SIP_STAT_INVITE);
    ClearTimeout();
    SetSipStatus(SIP_ST_INCOMING);
}

// Serves both directions: the table calls it from INCOMING and from CALLOUT.
void SipSendOkGotoCall()
{
    Enter(__func__);
    Notify(PRICTL_SIP_STAT_CONNECT);
    SetSipStatus(SIP_ST_TALKING);
}

// Ends any call state in one step: the client is told, the timeout stopped and the call buffer
// clear queued before STANDBY accepts a new invitation.
void SipSendBusyComdClrGotoAwaiting()
{
    SIP_LOG(LOG_LV_NOTICE, "<%s>PRICTL_SIP_STAT_BUSY OUT", __func__);
    Notify(PRICTL_SIP_STAT_BUSY);
    ClearTimeout();
    (void)write_command(SIP_CTRL_EVENT_CALL_BUF_CLR);
    SetSipStatus(SIP_ST_STANDBY);
}

// Also runs for RELEASED in STANDBY. A call that goes from TALKING through TERMINATED and then
// RELEASED therefore reports TERMINATE twice.
void SipSendTerminateGotoAwaiting()
{
    Enter(__func__);
    Notify(PRICTL_SIP_STAT_TERMINATE);
    SetSipStatus(SIP_ST_STANDBY);
}

void SipGotoDisabled()
{
    Enter(__func__);
    SetSipStatus(SIP_ST_DISABLED);
}

// The one table entry that answers OK: it replies to a release that arrives while disabled, and
// the state stays DISABLED.
void SipSendOkComdClrGotoDisabled()
{
    Enter(__func__);
    Answer(PRICTL_STATUS_OK);
    SetSipStatus(SIP_ST_DISABLED);
}

// Reports BYE, not BUSY, and queues no buffer clear, unlike SipSendBusyComdClrGotoAwaiting.
void SipSendBusyGotoAwaiting()
{
    Enter(__func__);
    Notify(PRICTL_SIP_STAT_BYE);
    SetSipStatus(SIP_ST_STANDBY);
}

void SipGotoAwaiting()
{
    Enter(__func__);
    SetSipStatus(SIP_ST_STANDBY);
}

void SipSendOkComdClrGotoAwaiting()
{
    Enter(__func__);
    Answer(PRICTL_STATUS_OK);
    (void)write_command(SIP_CTRL_EVENT_CALL_BUF_CLR);
    SetSipStatus(SIP_ST_STANDBY);
}

// Like SipSendOkComdClrGotoAwaiting but without the answer, so the client is told nothing.
void SipComdClrGotoAwaiting()
{
    Enter(__func__);
    (void)write_command(SIP_CTRL_EVENT_CALL_BUF_CLR);
    SetSipStatus(SIP_ST_STANDBY);
}

void SipKeepForAfterCall()
{
    static constexpr const char* kWhat[] = {"server", "codec", "SIP settings"};
    int which = gDispatchEvent == SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET ? 0
                : gDispatchEvent == SIP_CTRL_EVENT_NOTIFY_CODEC_CHG  ? 1
                                                                     : 2;
    (which == 0 ? gDeferred.serverInfo : which == 1 ? gDeferred.codec : gDeferred.config) = true;
    SIP_LOG(LOG_LV_WARNING, "%s change kept until the call ends", kWhat[which]);
}

void SipSendTerminateGotoDisabled()
{
    Enter(__func__);
    Notify(PRICTL_SIP_STAT_TERMINATE);
    SetSipStatus(SIP_ST_DISABLED);
}

} // extern "C"

namespace
{

constexpr StateProc Nop = EventProsessNop;

using Row = std::array<StateProc, SIP_ST_MAX>;

// Replaces the whole row, so all six columns must be listed: one left out would be null and its
// event rejected.
constexpr void SetRow(SipStateTable& t, int event, Row row)
{
    t[static_cast<std::size_t>(event)] = row;
}

// Columns: STANDBY, INCOMING, CALLOUT, TALKING, ENDTALK, DISABLED.
constexpr SipStateTable MakeTable()
{
    SipStateTable t{};
    for (Row& r : t)
        r.fill(Nop);
    const StateProc Ng = SipSendNg;
    SetRow(t, SIP_CTRL_EVENT_NONE, {Ng, Ng, Ng, Ng, Ng, Nop});
    // Switched off, an invitation or a hang-up is refused out loud: whoever asked must not
    // wait for a call that will never come or end.
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_INVITE, {SipParamsetInviteGotoCallout, Ng, Ng, Ng, Ng, Ng});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_BUSY,
           {Ng, SipComdBusyGotoAwaiting, SipComdBusyGotoAwaiting, SipComdBusyGotoAwaiting,
            SipComdBusyGotoAwaiting, Nop});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_OK, {SipSendOk, SipComdOkGotoCall, SipSendOk, Nop, Nop, Nop});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_BYE,
           {Nop, Nop, SipComdByeGotoAwaiting, SipComdByeGotoAwaiting, Ng, Ng});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_CANCEL,
           {Nop, Nop, SipComdCancelGotoAwaiting, SipComdCancelGotoAwaiting,
            SipComdCancelGotoAwaiting, Nop});
    // During a call the record already holds the change; the stack takes it after the call.
    const StateProc K = SipKeepForAfterCall;
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET, {SipComdInfoSet, K, K, K, K, Nop});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_CODEC_CHG, {SipComdCodecChg, K, K, K, K, Nop});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE, {SipComConfigChange, K, K, K, K, Nop});
    const StateProc T = SipLinphoneEventTest;
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_TEST, {T, T, T, T, T, Nop});
    SetRow(t, SIP_CTRL_STATUS_INVITE, {SipSendInviteGotoCallout, Nop, Nop, Nop, Nop, Nop});
    SetRow(t, SIP_CTRL_STATUS_CONNECTED,
           {Nop, SipSendOkGotoCall, SipSendOkGotoCall, Nop, Nop, Nop});
    const StateProc B = SipSendBusyComdClrGotoAwaiting;
    SetRow(t, SIP_CTRL_STATUS_BUSY, {Nop, B, B, B, B, Nop});
    const StateProc E = SipSendTerminateGotoAwaiting;
    SetRow(t, SIP_CTRL_STATUS_TERMINATED, {Nop, E, E, E, E, SipGotoDisabled});
    SetRow(t, SIP_CTRL_STATUS_RELEASED, {E, Nop, Nop, Nop, E, SipSendOkComdClrGotoDisabled});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE, {Nop, Nop, Nop, SipComVolumeChange, Nop, Nop});
    SetRow(t, SIP_CTRL_EVENT_CALL_BUF_CLR, Row{});
    SetRow(t, SIP_CTRL_EVENT_NOTIFY_EXIT, Row{});
    return t;
}

} // namespace

// Built at compile time, so the table is ready before any start-up code can dispatch an event.
constinit const SipStateTable lptSipStatFunc = MakeTable();

namespace
{

// The latest of each kind of change, in STANDBY as if it arrived now. A settings change
// registers both accounts and sets the codecs itself, so it stands for the other two.
void ApplyDeferred()
{
    Deferred d = gDeferred;
    gDeferred = Deferred{};
    auto apply = [](int event, StateProc handler, const char* what) {
        SIP_LOG(LOG_LV_WARNING, "the call is over: %s change applied", what);
        gDispatchEvent = event;
        handler();
        gDispatchEvent = SIP_CTRL_EVENT_NONE;
    };
    if (d.config) {
        apply(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE, SipComConfigChange, "SIP settings");
        return;
    }
    if (d.serverInfo)
        apply(SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET, SipComdInfoSet, "server");
    if (d.codec)
        apply(SIP_CTRL_EVENT_NOTIFY_CODEC_CHG, SipComdCodecChg, "codec");
}

} // namespace

extern "C" {

int SipDispatch(int event, const char* where, bool fromStatus) noexcept
{
    int state = GetSipStatus();
    if (event < 0 || event >= SIP_CTRL_EVENT_MAX || state < 0 || state >= SIP_ST_MAX ||
        !lptSipStatFunc[static_cast<std::size_t>(event)][static_cast<std::size_t>(state)]) {
        SIP_LOG(LOG_LV_ERR, "<%s>event %d in state %d is outside the table, ignored", where, event,
                state);
        return -1;
    }
    if (fromStatus)
        SIP_LOG(LOG_LV_WARNING, "[%s] CALL lptSipStatFunc[%d][%d]", where, event, state);
    else
        SIP_LOG(LOG_LV_NOTICE, "<%s>CALL lptSipStatFunc[%d][%d]", where, event, state);
    gDispatchEvent = event;
    lptSipStatFunc[static_cast<std::size_t>(event)][static_cast<std::size_t>(state)]();
    gDispatchEvent = SIP_CTRL_EVENT_NONE;
    int now = sip_ctrl_stat;
    if (now == SIP_ST_DISABLED) {
        // A new thread reads the whole record when it starts.
        gDeferred = Deferred{};
    } else if (InCall(state) && now == SIP_ST_STANDBY) {
        ApplyDeferred();
    }
    return 0;
}

} // extern "C"
