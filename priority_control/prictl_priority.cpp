/*
 * Runs the arbiter process: start-up, the receive loop, and the stopping, starting and resuming of
 * sound sources. A received message is matched to its handler by kind; afterwards comes a restart
 * if one was asked for, then the journal, the log text and the playing state. A restart first
 * collects the state into a view, has a planner choose the steps without side effects, and then
 * carries them out. The status of the rows in Tbl_priority links these parts, as stops and starts
 * set it and the restart and the journal follow it. Initialisation must have made the inbox and
 * the buffer before the loop runs, and the final call releases both.
 */
#include "priority_control/prictl_priority.h"

#include "priority_control/prictl_converge.h"

#include "clients/mon_if/mon_if.h"
#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/cmn_receive.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "clients/Process_if/Process_if.h"
#include "clients/sip_if/sip_if.h"
#include "priority_control/prictl_EventControl.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_SIP_Priority.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_journal.h"
#include "settings/ConfigMulticastData.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mqueue.h>
#include <new>
#include <vector>
#include <sched.h>

namespace
{

cmn::MqDesc g_inbox;
std::vector<char> g_recvBuf;
bool g_loop = true;
// Set by prictlRestartAfterMessage and used up once the current message has been handled.
bool g_restartAfterMessage = false;

} // namespace

// A new message kind needs a row here and a larger PRICTL_FNC_TBL_ROWS. If the size grows without
// a row, the spare row has a null handler and the first check below stops the build.
constexpr std::array<func_table_s, PRICTL_FNC_TBL_ROWS> fnc_tbl{{
    {PRICTL_MSG_KIND_RTP_RECEPTION, prictlRtpReception},
    {PRICTL_MSG_KIND_RTP_CHG_PARAMETER, prictlRtpParamChange},
    {PRICTL_MSG_KIND_ONVIF_RECEPTION, prictlOnvifReception},
    {PRICTL_MSG_KIND_RTP_SEND, prictlRtpSendReq},
    {PRICTL_MSG_KIND_PLAY_REPLY, prictlRtpPlayReply},
    {PRICTL_MSG_KIND_SEND_REPLY, prictlRtpSendReply},
    {PRICTL_MSG_KIND_RTSP_SEND_RESULT, prictlRtspResult},
    {PRICTL_MSG_KIND_RTSP_SEND_REPLY, prictlRtspSendReply},
    {PRICTL_MSG_KIND_RTSP_SEND, prictlRtspSendReq},
    {PRICTL_MSG_KIND_SIP_STATE_NOTIFY, prictlSipNotifyStatus},
    {PRICTL_MSG_KIND_SIP_CTL_START, prictlSipControl},
    {PRICTL_MSG_KIND_SIP_CTL_RESP, prictlSipControlResponse},
    {PRICTL_MSG_KIND_PLAY_CONTROL, prictlPlay},
    {PRICTL_MSG_KIND_UPDATE_SETTING, prictlLoadUpdateSetting},
    {PRICTL_MSG_KIND_NOTIFY_BGM_STATUS, prictlRecvNotifyBgmStatus},
    {PRICTL_MSG_KIND_SIP_REG_INFO, prictlRecvNotifySipRegInfo},
    {PRICTL_MSG_KIND_SIP_CONNECT_INFO, prictlRecvNotifySipConnectInfo},
    {PRICTL_MSG_KIND_DEBUG, prictlDebug},
    {PRICTL_MSG_KIND_SIP_CALL, prictlSipCall},
}};
static_assert(cmn::AllSet(fnc_tbl, &func_table_s::pfunc), "every row has a handler");
static_assert(cmn::UniqueKeys(fnc_tbl, &func_table_s::msg_kind), "a kind has one row");
static_assert(!cmn::FindRow(fnc_tbl, &func_table_s::msg_kind, PRICTL_KIND_EXIT),
              "the exit kind is handled ahead of the table");
static_assert(PRICTL_KIND_EXIT == PRICTL_MSG_KIND_EXIT);

const func_table_s* prictlFindHandler(unsigned int kind) noexcept
{
    // Gives null for a kind without a row, the exit kind included.
    return cmn::FindRow(fnc_tbl, &func_table_s::msg_kind, kind);
}

extern "C" {

void prictlRestartAfterMessage() noexcept
{
    // Only notes the request. The restart then judges the table as the finished handler leaves it,
    // and several requests during one message lead to a single restart.
    g_restartAfterMessage = true;
}

// Without an inbox, a buffer or the failure info it returns at once and builds no tables. Trouble
// with the settings also gives -1, but only after the tables have been built.
int prictlPriorityInit() noexcept
{
    g_inbox = cmn::MqDesc(CmnCreateInbox(PRICTL_QUE_ATTR), PRICTL_QUE_NAME);
    if (!g_inbox) {
        // errno is saved first because the logging calls may change it.
        int e = errno;
        PRI_LOG(LOG_LV_ERR, "failed in making of a message queue[%s]:%d: %s", PRICTL_QUE_NAME, e,
                strerror(e));
        return -1;
    }
    struct mq_attr attr {
    };
    attr.mq_maxmsg = PRICTL_QUE_ATTR.maxmsg;
    attr.mq_msgsize = PRICTL_QUE_ATTR.msgsize;
    if (mq_getattr(g_inbox.get(), &attr) != 0) {
        int e = errno;
        PRI_LOG(LOG_LV_ERR, "Buffer Size failed in acquisition:%d: %s", e, strerror(e));
        // If the queue cannot be asked, the size it was created with is used.
        attr.mq_msgsize = PRICTL_QUE_ATTR.msgsize;
    }
    // The buffer must be at least as large as the queue's message size, as mq_receive otherwise
    // fails with EMSGSIZE even for a short message.
    g_recvBuf = CmnReceiveBuffer(static_cast<std::size_t>(attr.mq_msgsize));
    if (g_recvBuf.empty()) {
        PRI_LOG(LOG_LV_NOTICE, "failed in the merit of the buffer for message store:%d: %s", ENOMEM,
                strerror(ENOMEM));
        return -1;
    }

    if (EqpmngInitFailureInfo(false) != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to init failure info");
        return -1;
    }
    // Without settings the arbiter still builds its tables: it must answer every message
    // (missing priorities rank last) rather than sit silent behind a damaged file.
    int rc = 0;
    if (InitSettingPrictlProcess() != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to init master setting");
        rc = -1;
    } else if (LoadMasterSettingPriorityProcess() != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to read master setting");
        rc = -1;
    } else {
        ONVIF_DATA onvif{};
        if (GetOnvifData(&onvif) == 0 && onvif.Act == 1 && prictlReflectSettingNvtd() == -1) {
            PRI_LOG(LOG_LV_ERR, "failed to start nvtd");
            rc = -1;
        }
    }
    prictlInitControloutTable();
    (void)priTblInit();
    Tbl_RtpStatus = 2;
    SipAutoAccept = 1;
    SipStatus = 0;
    InitSipInfo();
    (void)prictlInitLevelInfo(0);
    (void)prictlInitLevelInfo(1);
    return rc;
}

namespace
{
// Records that this process has launched nvtd, so that applying an account starts it only if it
// has not been started yet.
bool g_nvtdStarted = false;
}

// The order matters: the script updates the accounts and has finished before nvtd is ended and
// launched again. The trailing "&" lets system() return while nvtd keeps running.
int prictlReflectSettingNvtd() noexcept
{
    // Both results are ignored: the ONVIF server is outside the system and reports nothing.
    (void)system("python3 /home/root/QEL_R8KM/Webserver/ReflectUserIdOnvif.py;");
    (void)system("killall -q nvtd; cd /etc/qel/onvif; nvtd &");
    g_nvtdStarted = true;
    return 0;
}

void prictlReflectOnvifAccount(bool onvifOn) noexcept
{
    // nvtd reads its account file on every call and streamd watches its own: neither needs
    // a restart.
    (void)system("python3 /home/root/QEL_R8KM/Webserver/ReflectUserIdOnvif.py;");
    (void)system("python3 /home/root/QEL_R8KM/Webserver/ReflectUserIdRtsp.py;");
    PRI_LOG(LOG_LV_NOTICE, "ONVIF account applied(ONVIF %s)", onvifOn ? "on" : "off");
    // Switching ONVIF off still runs both scripts above, but it neither starts nor ends nvtd here.
    if (onvifOn && !g_nvtdStarted)
        (void)prictlReflectSettingNvtd();
}

// Loads the event screen, which the load at start-up leaves out. If the read fails, the caller
// gets -1 and no values are logged.
int prictlPriorityDataSync() noexcept
{
    if (LoadReferencePrioritySetting() != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to read master setting");
        return -1;
    }
    const EVENT_DATA& ev = GetPriorityProcessSetting()->eventScreen;
    PRI_LOG(LOG_LV_NOTICE,
            "eventScreen : Ctlin = %d, Ctlin2 = %d, Pa = %d, Talk = %d, Realtime = %d", ev.Ctlin,
            ev.Ctlin2, ev.Pa, ev.Talk, ev.Realtime);
    return 0;
}

namespace
{

// The arbiter's part of the receive loop: the wait tries again what is pending, and every
// handled message closes with the restart, the journal and the playing state.
struct PrictlInbox {
    static void Line(int level, const char* text) { PRI_LOG(level, "%s", text); }
    static constexpr auto& kTable = fnc_tbl;
    static constexpr auto kKind = &func_table_s::msg_kind;
    static constexpr std::uint32_t kExitKind = PRICTL_KIND_EXIT;
    static constexpr bool kLogHead = false;

    bool Running() const { return g_loop; }
    // What a skipped message logged is not held until the next decision.
    void BeforePass() { CmnLogFlushText(); }
    ssize_t Receive(const cmn::InboxEnd& in)
    {
        return prictlConvergeReceive(in.queue, in.buf, in.size);
    }
    bool Retry(int) const { return false; }
    // The results of the two exit calls are ignored, so the loop ends even if one of them fails.
    cmn::Next Exit(const cmn::Received&)
    {
        PRI_LOG(LOG_LV_WARNING, "process is ended");
        (void)RTPRcvExit();
        (void)RTPMonExit();
        g_loop = false;
        return cmn::Next::kStop;
    }
    void Unknown(const cmn::Received& r)
    {
        PRI_LOG(LOG_LV_WARNING, "abnormal message was received[%#x](%d, %d)", r.msg.msg_kind,
                r.msg.data[0], r.msg.data[1]);
    }
    cmn::Next Handle(const func_table_s& row, const cmn::Received& r)
    {
        // A failing handler is only logged. The steps below still run, because it may have changed
        // the table before it failed.
        if (row.pfunc(&r.msg, g_recvBuf.size()) != 0)
            PRI_LOG(LOG_LV_ERR, "failed in processing(msg_kind[%#x])", r.msg.msg_kind);
        if (g_restartAfterMessage) {
            // Cleared before the restart runs, so that a request made during the restart is kept
            // for the next message instead of being lost.
            g_restartAfterMessage = false;
            if (prictlReStart() != 0)
                PRI_LOG(LOG_LV_WARNING, "prictlReStart() error[Line:%d]", __LINE__);
        }
        // Comes after the restart so that a source that ended and the one resumed in its place are
        // seen in the same step. Journaling before it would miss the resumed source until the next
        // message.
        prictlJournalStep();
        // The decision's lines are printed after its requests and before the playing state
        // that closes it: whoever sees the state can read every line of the decision. Their
        // syslog copies go once the inbox is empty.
        CmnLogFlushText();
        // A failed send does not end the loop: an unsent state is tried again while waiting for
        // the next message.
        if (prictlSendPlayingState() != 0)
            PRI_LOG(LOG_LV_WARNING, "failed to prictlSendPlayingState");
        return cmn::Next::kGoOn;
    }
};

} // namespace

int prictlPriorityMain() noexcept
{
    g_loop = true;
    CmnJournalSetOrigin(CMN_JOURNAL_ORIGIN_ARBITER);
    // The state at this point becomes the baseline, so the first message journals only what it
    // changes itself.
    prictlJournalReset();
    CmnLogHold(true);
    // Ends the holding of log lines however the function is left, so lines logged after the loop
    // are not kept back.
    struct Release {
        ~Release() { CmnLogHold(false); }
    } release;
    PrictlInbox d;
    return cmn::ReceiveLoop(d,
                            {g_inbox.get(), PRICTL_QUE_NAME, g_recvBuf.data(), g_recvBuf.size()});
}

// Call it only after prictlPriorityMain has returned, since the loop receives from this queue into
// this buffer.
void prictlPriorityFinal() noexcept
{
    g_recvBuf = {};
    g_inbox.reset();
    EqpmngDeInitFailureInfo(false);
}

} // extern "C"

// Source start, stop and restart.

namespace
{

constexpr const char* kUnit = "prictl_priority";
constexpr int kResumeVolume = 20;
constexpr int kResumeDelay = 0;

// Guards the table index: kind and num go straight into Tbl_priority. SIP and ONVIF have a single
// usable row, number 0.
bool IsRow(int kind, int num)
{
    switch (kind) {
    case PRITBL_KIND_SIP:
    case PRITBL_KIND_ONVIF:
        return num == 0;
    case PRITBL_KIND_MULTICAST:
        return num >= 0 && num < PRITBL_MULTICAST_ROWS;
    case PRITBL_KIND_PATTERN:
        return num >= 0 && num < PRITBL_PATTERN_ROWS;
    default:
        return false;
    }
}

// Does not check the index itself, so callers pass only rows that IsRow accepts or that come from
// such a check.
void SetStatus(int kind, int num, en_prictl_tbl_status status)
{
    Tbl_priority[kind][num].status = status;
}

// Folds any failure into -1; the two kinds of failure differ only in the line that is logged.
int PatternResult(int rc)
{
    if (rc == 0)
        return 0;
    if (rc == -1)
        PRI_LOG(LOG_LV_ERR, "prictlPlayPattern() ended abnormally");
    else
        PRI_LOG(LOG_LV_ERR, "prictlPlayPattern() The return value which isn't expected[%#x]", rc);
    return -1;
}

// One part of a dotted address as atoi reads it, kept within int and cut to a byte.
unsigned char AddressPart(const char* text)
{
    // Skips the blanks atoi skips: the space and the control characters from tab to carriage
    // return.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long v = 0;
    // Once the value has reached INT_MAX, further digits are passed over without being added, so a
    // long run of digits cannot overflow v.
    for (; *text >= '0' && *text <= '9'; ++text)
        if (v < INT_MAX)
            v = v * 10 + (*text - '0');
    if (v > INT_MAX)
        v = INT_MAX;
    // Only the low byte is kept: "300" gives 300 - 256 = 44, "-1" gives 255, and text without
    // digits gives 0.
    return static_cast<unsigned char>(negative ? -v : v);
}

// The channel's address text split at "." into at most four bytes; missing parts stay 0.
void ParseAddress(const char (&ip)[16], unsigned char (&out)[PRICTL_ADDRESS_SIZE])
{
    // One byte longer than the field, to leave room for a terminator when the address fills all 16
    // bytes.
    char text[sizeof ip + 1];
    cmn::CopyText(text, sizeof text, ip);
    memset(out, 0, sizeof out);
    const char* part = text;
    for (std::size_t i = 0; i < PRICTL_ADDRESS_SIZE && *part; ++i) {
        out[i] = AddressPart(part);
        const char* dot = strchr(part, '.');
        if (!dot)
            break;
        part = dot + 1;
    }
}

using settings::NgList;

// Reads the multicast settings anew for each resume, so an address, port or codec value changed
// while the channel waited is the one used.
int StartMulticast(int num)
{
    MULTICAST_DATA data{};
    NgList ng;
    if (ReadConfigMulticast(&data, &ng.ng) != 1) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to read Multicast");
        return -1;
    }
    // Table rows count from 0 but the settings blocks from 1: row 0 is channel 1.
    MULTICAST_DATA_BLOCK ch = MulticastBlock(&data, num + 1);
    unsigned char address[PRICTL_ADDRESS_SIZE];
    ParseAddress(ch.Ip, address);
    // A stop still pending would stop this start in its place.
    if (!prictlPlayerFlush()) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "player busy: channel %d not resumed", num + 1);
        return -1;
    }
    // A resumed channel plays at the fixed volume and delay, not those of its first report.
    int rc = RTPPlayStartRequest(RTPRCV_STATUS_START, address, ch.Port, kResumeVolume, ch.Cod,
                                 kResumeDelay);
    if (LogClientResult("RTPPlayStartRequest()", rc, LOG_LV_ERR) != 0)
        return -1;
    // Reached only when the request was accepted. After any failure above the row keeps its
    // status, so a waiting channel still waits and a later restart can try it again.
    SetStatus(PRITBL_KIND_MULTICAST, num, PRITBL_STS_ACTIVE);
    PRI_LOG(LOG_LV_NOTICE, "kind:%d, num:%d：PRITBL_STS_ACTIVE", PRITBL_KIND_MULTICAST, num);
    return 0;
}

// A contact-output pattern plays no audio and never becomes ACTIVE.
bool IsContactOutputPattern(int patternNo)
{
    PATTERN_DATA p{};
    // A number outside 1 to 100 is refused by GetPatternInfo, so it counts as not being a contact
    // output.
    return GetPatternInfo(patternNo, &p) == 0 && p.Patoptype == PATTERN_OPTYPE_CTLOUT;
}

} // namespace

extern "C" {

// Each kind leaves its row in a different state: a call and ONVIF become INACTIVE, a multicast
// channel goes to WAIT, and for a pattern the status is left to prictlPlayPattern. An unknown row
// gives -1 and nothing is sent.
int prictlSendStop(int kind, int num) noexcept
{
    if (!IsRow(kind, num)) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "stop : unknown source : kind = %d, num = %d", kind, num);
        return -1;
    }
    switch (kind) {
    case PRITBL_KIND_SIP:
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "stop SIP : num = %d", num);
        // The row is over whatever the post returned: a call is never resumed.
        (void)SipPriCtlReception(SIP_CTRL_COMMAND_BYE);
        (void)sched_yield();
        SetStatus(kind, num, PRITBL_STS_INACTIVE);
        return 0;
    case PRITBL_KIND_ONVIF:
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "stop ONVIF : num = %d", num);
        (void)SendRtspStopMsgReception();
        SetStatus(kind, num, PRITBL_STS_INACTIVE);
        return 0;
    case PRITBL_KIND_MULTICAST: {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "stop MULTICAST : num = %d", num);
        // A stop the player could not take yet is sent again until it is: the channel is
        // stopped for the table either way.
        (void)prictlPlayerStop();
        // Its stream has not ended: the channel waits to be resumed.
        SetStatus(kind, num, PRITBL_STS_WAIT);
        return 0;
    }
    // Only patterns get here, because IsRow has already refused kinds outside the four.
    default:
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "stop PATTERN : num = %d", num);
        return PatternResult(prictlPlayPattern(static_cast<unsigned short>(num), 0, -1, false,
                                               PRICTL_DIGITAL_GAIN_UNSET));
    }
}

// The counterpart of prictlSendStop for a row that is to play. levelType matters only for
// patterns; the other kinds ignore it.
int prictlSendStart(int kind, int num, int levelType) noexcept
{
    if (!IsRow(kind, num))
        return -1;
    switch (kind) {
    case PRITBL_KIND_SIP:
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "a call cannot be resumed : num = %d", num);
        return -1;
    case PRITBL_KIND_ONVIF: {
        int rc = SendOnvifControl(RTSP_STATUS_START, RTSP_CTRL_ONVIF_FLAG_OBSRV);
        if (rc == 0) {
            // The row turns ACTIVE only when the request was accepted; otherwise its status is
            // left alone.
            SetStatus(kind, num, PRITBL_STS_ACTIVE);
            PRI_LOG(LOG_LV_NOTICE, "kind:%d, num:%d：PRITBL_STS_ACTIVE", kind, num);
        }
        (void)LogClientResult("SendOnvifControl", rc, LOG_LV_ERR);
        return 0;
    }
    case PRITBL_KIND_MULTICAST:
        return StartMulticast(num);
    default:
        return PatternResult(prictlPlayPattern(static_cast<unsigned short>(num), 0, levelType, true,
                                               PRICTL_DIGITAL_GAIN_UNSET));
    }
}

// Makes room for a source that has won against the playing one. The second argument is not used,
// and the kind of the new source matters only when ONVIF takes over from ONVIF. A multicast
// channel stopped here can resume later, a call cannot.
int prictlStopActiveLowPriority(int myKind, int, int activeKind, int activeNum) noexcept
{
    if (activeKind == PRITBL_KIND_ONVIF && myKind == PRITBL_KIND_ONVIF) {
        // The new ONVIF request takes the channel over: nothing to tell the RTSP agent.
        if (IsRow(activeKind, activeNum))
            SetStatus(activeKind, activeNum, PRITBL_STS_INACTIVE);
        PRI_LOG(LOG_LV_NOTICE, "active_kind[%d]：PRITBL_STS_INACTIVE[Line:%d]", activeKind,
                __LINE__);
        return 0;
    }
    int rc = prictlSendStop(activeKind, activeNum);
    // Reset whatever the stop returned.
    if (activeKind == PRITBL_KIND_SIP)
        SipStatus = 0;
    if (rc != 0) {
        PRI_LOG(LOG_LV_WARNING, "prictlSendStop() error[Line:%d]", __LINE__);
        return rc;
    }
    return 0;
}

// Picks what plays once the channel may be free: a waiting row, a pattern driven by an input
// level, or both if that pattern only switches a contact. A result of 0 can also mean that there
// was nothing to do.
int prictlReStart() noexcept
{
    prictl_restart_view_s v{};
    v.levelType = -1;
    int levelKind = PRITBL_KIND_PATTERN;
    v.level = prictlCanPlayLevelPattern(&v.levelType, &levelKind, &v.levelNo);
    int activeKind, activeNum;
    v.anyActive = priTblGetActive(&activeKind, &activeNum) == 0;
    // Set to -1 beforehand, so that a result of 0 without a row filled in is not taken for a
    // waiting row.
    v.waitKind = v.waitNum = -1;
    v.waiting = priTblWaitIndex(&v.waitKind, &v.waitNum) == 0 && v.waitKind >= 0;
    v.levelIsRelay = v.level && IsContactOutputPattern(v.levelNo);
    // The comparison makes sense only when both candidates exist. Otherwise -1 fills the field,
    // and the planner does not read it in that case.
    v.levelVsWait = v.level && v.waiting
                        ? priTblCompPriority(PRITBL_KIND_PATTERN, v.levelNo, v.waitKind, v.waitNum)
                        : -1;

    const prictl_restart_plan_s plan = prictlPlanReStart(v);
    int rc = 0;
    for (int i = 0; i < plan.count; ++i) {
        const prictl_restart_step_s& st = plan.steps[static_cast<std::size_t>(i)];
        switch (st.why) {
        case PRICTL_RESTART_RELAY: {
            // Has its own result variable: a relay that fails to switch is logged but does not
            // make the restart fail, as rc belongs to the audio step.
            int relayRc = prictlSendStart(st.kind, st.num, st.levelType);
            PRI_TRACE(kUnit, LOG_LV_NOTICE, "level play");
            if (relayRc != 0)
                PRI_TRACE(kUnit, LOG_LV_NOTICE, "error : kind = %d, num = %d", st.kind, st.num);
            break;
        }
        case PRICTL_RESTART_RESUME:
        case PRICTL_RESTART_LEVEL_OVER_WAIT: {
            bool levelChosen = st.why == PRICTL_RESTART_LEVEL_OVER_WAIT;
            if (plan.compared)
                PRI_TRACE(kUnit, LOG_LV_NOTICE, "comp_result = %d, isLevelPlay = %d", plan.comp,
                          levelChosen ? 1 : 0);
            else
                PRI_TRACE(kUnit, LOG_LV_NOTICE, "isLevelPlay = %d", 0);
            rc = prictlSendStart(st.kind, st.num, st.levelType);
            if (rc != 0)
                PRI_TRACE(kUnit, LOG_LV_NOTICE, "error : kind = %d, num = %d", v.waitKind,
                          v.waitNum);
            break;
        }
        case PRICTL_RESTART_LEVEL:
            rc = prictlSendStart(st.kind, st.num, st.levelType);
            PRI_TRACE(kUnit, LOG_LV_NOTICE, "level play");
            break;
        }
    }
    return rc;
}

} // extern "C"

// Decides from the view alone and calls nothing that starts or stops a source. Example: nothing
// plays, multicast row 2 waits and level pattern 7 is a contact output. The plan then holds two
// steps, the relay for pattern 7 and the resume of multicast row 2. If pattern 7 played audio, it
// would be compared with the waiting row and only one of them started.
prictl_restart_plan_s prictlPlanReStart(const prictl_restart_view_s& v) noexcept
{
    prictl_restart_plan_s plan{};
    plan.comp = -1;
    auto add = [&plan](prictl_restart_why_e why, int kind, int num, int levelType) {
        plan.steps[static_cast<std::size_t>(plan.count++)] = {why, kind, num, levelType};
    };
    // A waiting row is considered only while nothing plays.
    if (!v.anyActive && v.waiting) {
        bool level = v.level;
        if (level && v.levelIsRelay) {
            // A relay does not compete with audio: switch it on and still resume the row.
            add(PRICTL_RESTART_RELAY, PRITBL_KIND_PATTERN, v.levelNo, v.levelType);
            // Takes the pattern out of the comparison below, so the waiting row is resumed.
            level = false;
        }
        bool levelWins = false;
        if (level) {
            plan.compared = true;
            // The waiting row is the level pattern itself, so there is nothing to compare. It is
            // started as the level pattern because that step carries the level type, while a plain
            // resume passes -1.
            if (v.waitKind == PRITBL_KIND_PATTERN && v.waitNum == v.levelNo) {
                levelWins = true;
            } else {
                plan.comp = v.levelVsWait;
                prictl_outcome_e o = priTblOutcome(v.levelVsWait);
                // The level pattern needs a clear win; with any other outcome the row that was
                // already waiting goes first.
                levelWins = o == PRICTL_OUTCOME_FREE || o == PRICTL_OUTCOME_PREEMPT;
            }
        }
        if (levelWins)
            add(PRICTL_RESTART_LEVEL_OVER_WAIT, PRITBL_KIND_PATTERN, v.levelNo, v.levelType);
        else
            add(PRICTL_RESTART_RESUME, v.waitKind, v.waitNum, -1);
        // Returning here keeps the step below from starting the level pattern a second time.
        return plan;
    }
    // The pattern operation judges it against the playing row itself.
    if (v.level)
        add(PRICTL_RESTART_LEVEL, PRITBL_KIND_PATTERN, v.levelNo, v.levelType);
    return plan;
}
