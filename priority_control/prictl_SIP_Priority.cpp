#include "priority_control/prictl_SIP_Priority.h"

#include "clients/sip_if/sip_if.h"
#include "common/cmn_raii.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"
#include "priority_control/prictl_journal.h"

#include <cstring>
#include <sched.h>

extern "C" {

// State of the plain call, as opposed to a pattern's call. SEND_INVITE marks an outgoing call and
// RECV_INVITE an accepted incoming one; SendAnswer acts only in the latter.
int SipStatus = PRICTL_SIP_CONTROL_STATE_IDLE;
// With 1 an accepted INVITE is answered at once. With 0 it keeps ringing until an OK or BUSY
// request arrives through SendAnswer.
int SipAutoAccept = 1;

} // extern "C"

namespace
{

// Lines are logged under the name of the operation the helpers belong to.
constexpr const char* kRecvControl = "prictlSIPRecvPriorityControl";
constexpr const char* kSendControl = "prictlSIPSendPriorityControl";

template <typename T> T Payload(const common_msg_s* msg) noexcept
{
    // Stops a record larger than the message data from compiling, since the copy below would read
    // past the end of it. T has to be a plain record that can be filled byte by byte.
    static_assert(sizeof(T) <= CMN_MSG_DATA_SIZE);
    T p;
    memcpy(&p, msg->data, sizeof p);
    return p;
}

// Gives the SIP agent a chance to take the hang-up before the next command follows it.
void YieldOnce() noexcept
{
    (void)sched_yield();
}

// A plain call uses only row 0 of its kind, so a single status describes it.
st_prictl_tbl& SipRow() noexcept
{
    return Tbl_priority[PRITBL_KIND_SIP][0];
}

// A call placed from the console holds the SIP row from its request to its end, so that
// what ranks lower waits and what ranks higher ends it, as for any call.
enum class CallOut { None, Inviting, Connected };
CallOut g_callOut = CallOut::None;
char g_callOutTarget[PRICTL_SIP_CALL_TARGET_SIZE] = {};

bool CallOutHoldsRow() noexcept
{
    return g_callOut != CallOut::None && SipRow().status == PRITBL_STS_ACTIVE;
}

// The console's call is over before it began: its row goes at once and the console reads
// why in the journal.
void CallOutRefused(const char* why) noexcept
{
    g_callOut = CallOut::None;
    SipRow().status = PRITBL_STS_INACTIVE;
    PRI_LOG(LOG_LV_WARNING, "the call to %s ended: %s", g_callOutTarget, why);
    prictlJournalCallRefused(CMN_JOURNAL_REASON_NOT_PLACED, -1, -1, g_callOutTarget);
    prictlRestartAfterMessage();
}

// One word of printable characters: the agent builds an address from it.
bool UsableCallTarget(const char* text) noexcept
{
    if (*text == '\0')
        return false;
    for (const char* p = text; *p; ++p)
        if (*p <= ' ' || *p > '~')
            return false;
    return true;
}

const char* NotSent(int rc) noexcept
{
    switch (rc) {
    case -1:
        return "the SIP agent has no inbox";
    case 1:
        return "the SIP agent's inbox did not take the call";
    default:
        return "the call was refused";
    }
}

int PlaceCallOut() noexcept
{
    SipRow().status = PRITBL_STS_ACTIVE;
    g_callOut = CallOut::Inviting;
    PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] SIP：PRITBL_STS_ACTIVE", __LINE__);
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] send INVITE", "prictlSipCall", __LINE__);
    int rc = SipPriCtlReceptionInvite(SIP_CTRL_COMMAND_INVITE, g_callOutTarget,
                                      static_cast<int>(strlen(g_callOutTarget)));
    if (rc != 0) {
        PRI_LOG(LOG_LV_WARNING, "SipPriCtlReceptionInvite() error[Line:%d]", __LINE__);
        CallOutRefused(NotSent(rc));
    }
    return rc;
}

// The console's call connected, or was refused or cancelled: then it is over like a hang-up.
int CallOutStatus(int type, int sipFlag) noexcept
{
    if (type == PRICTL_SIP_MSG_CONNECT) {
        g_callOut = CallOut::Connected;
        PRI_LOG(LOG_LV_NOTICE, "the call to %s connected", g_callOutTarget);
        return 0;
    }
    return prictlSIPRecvPriorityControl(PRICTL_SIP_MSG_TERMINATE, sipFlag);
}

bool IsCallingPatternRow(int kind, int num) noexcept
{
    return kind == PRITBL_KIND_PATTERN && IsPatternTypeSip(num);
}

// A call that may play holds the SIP row, answered or not: nothing lower starts over a
// call that rings for a manual answer. OK goes at once unless automatic answering is off.
int AcceptIncoming() noexcept
{
    g_callOut = CallOut::None;
    SipStatus = PRICTL_SIP_CONTROL_STATE_RECV_INVITE;
    int rc = 0;
    if (SipAutoAccept == 1) {
        PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] send OK", kRecvControl, __LINE__);
        rc = prictlSendSIP(SIP_CTRL_COMMAND_OK);
        if (rc != 0)
            PRI_LOG(LOG_LV_WARNING, "prictlSendSIP() error[Line:%d]", __LINE__);
    }
    SipRow().status = PRITBL_STS_ACTIVE;
    PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] SIP：PRITBL_STS_ACTIVE", __LINE__);
    return rc;
}

int RestartAfterEnd() noexcept
{
    int rc = prictlReStart();
    if (rc != 0)
        PRI_LOG(LOG_LV_WARNING, "prictlReStart() error[Line:%d]", __LINE__);
    return rc;
}

int StatusTableSipRow() noexcept
{
    // The SIP row is stored with an empty record, so an empty record is also the key to find it. A
    // negative result means that no outgoing call is noted.
    un_rec none{};
    return StsTblGetIndex(STSTBL_KIND_SIP, &none);
}

// The row START made stands for the one call it placed; once that call is over the row goes,
// or every later START would be refused as already calling.
void RemoveStatusTableSipRow() noexcept
{
    int idx = StatusTableSipRow();
    if (idx < 0)
        return;
    Tbl_Status[idx].status = STSTBL_STS_NONE;
    StsTblRebuild();
    // Only the state of an outgoing call is reset. If an incoming call has moved SipStatus to
    // RECV_INVITE in the meantime, it keeps its state and can still be answered.
    if (SipStatus == PRICTL_SIP_CONTROL_STATE_SEND_INVITE)
        SipStatus = PRICTL_SIP_CONTROL_STATE_IDLE;
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] SIP：STSTBL_STS_NONE", __func__, __LINE__);
}

// START: stop what plays in the status table, invite the target, note the call as a SIP row.
int SendStart(const unsigned char* address) noexcept
{
    if (StatusTableSipRow() >= 0) {
        PRI_LOG(LOG_LV_WARNING, "During calling SIP already");
        return 0;
    }
    un_rec asking{};
    un_rec playing{};
    int jdg = StsTblJdgPriority(STSTBL_KIND_SIP, &asking, &playing);
    PRI_LOG(LOG_LV_NOTICE, "<%s>：StsTblJdgPriority[%s(%d)]", kSendControl, priTblJdgLabel(jdg),
            jdg);
    // Equal priority is enough to refuse the call, so only an idle table or a lower source lets it
    // go on. The refusal is logged and returned as 0, not as an error.
    if (jdg == PRITBL_JDG_HIGHER_PLAYING || jdg == PRITBL_JDG_EQUAL_PLAYING) {
        PRI_LOG(LOG_LV_WARNING, "Than a SIP call, priority, high  It's being broadcast");
        return 0;
    }
    SipStatus = PRICTL_SIP_CONTROL_STATE_SEND_INVITE;

    un_rec rec{};
    // At most one source is stopped: a playing RTP row is looked for first, and an RTSP row only
    // if there is none. The stopped row goes to WAIT instead of NONE, so its request stays in the
    // table while the call is on. A failed stop is logged and does not hold up the call.
    int idx = StsTblPlayIndex(STSTBL_KIND_RTP, &rec);
    if (idx >= 0) {
        if (prictlSendRTP(PRICTL_STATUS_END, &rec.rtp) != 0)
            PRI_LOG(LOG_LV_WARNING, "prictlSendRTP() error[Line:%d]", __LINE__);
        Tbl_Status[idx].status = STSTBL_STS_WAIT;
    } else if ((idx = StsTblPlayIndex(STSTBL_KIND_RTSP, &rec)) >= 0) {
        prictl_msgdata_send_start_s send = Tbl_Status[idx].rec.rtsp;
        int rc = prictlSendRTSP(PRICTL_STATUS_END, &send);
        if (rc != 0)
            PRI_LOG(LOG_LV_WARNING, "prictlRTSPPriorityControl() error[%d]", rc);
        Tbl_Status[idx].status = STSTBL_STS_WAIT;
    }

    // The agent takes a target text and calls an address directly only as a "sip:" target;
    // the request only has the four address bytes.
    char target[4 + PRICTL_SIP_DOTTED_SIZE] = "sip:";
    // The dotted text is written behind the four characters of the prefix, which is why the room
    // shrinks by 4 here and the length grows by 4 below. An address text of 11 characters gives a
    // target length of 15. A negative length means the address could not be written, and then no
    // invite is sent.
    int length = prictlSipDottedAddress(address, target + 4, sizeof target - 4);
    int rc = length < 0 ? -1 : prictlSendSIP_Invite(SIP_CTRL_COMMAND_INVITE, target, length + 4);

    int slot = StsTblFreeIndex();
    if (slot < 0) {
        PRI_LOG(LOG_LV_WARNING, "prictl_status_tbl Space nothingness[Line:%d]", __LINE__);
        return -1;
    }
    // Assigning an empty row clears the previous entry and leaves the record empty, which is what
    // StatusTableSipRow searches with.
    Tbl_Status[slot] = prictl_status_tbl_s{};
    Tbl_Status[slot].kind = STSTBL_KIND_SIP;
    Tbl_Status[slot].status = STSTBL_STS_WAIT;
    return rc;
}

int SendStop() noexcept
{
    if (StatusTableSipRow() < 0) {
        PRI_LOG(LOG_LV_WARNING, "During a SIP call  Nothing");
        return 0;
    }
    // CANCEL and BYE differ only in the log: the same hang-up command goes to the agent in both
    // cases. The check has to come before the row is removed, because the removal resets
    // SEND_INVITE to IDLE.
    if (SipStatus == PRICTL_SIP_CONTROL_STATE_SEND_INVITE)
        PRI_LOG(LOG_LV_NOTICE, "[%s][Line:%5d] send CANCEL", kSendControl, __LINE__);
    else
        PRI_LOG(LOG_LV_NOTICE, "[%s][Line:%5d] send BYE", kSendControl, __LINE__);
    // The row is removed whatever the agent answered, so a failed hang-up does not block the next
    // START. The caller still gets the result of the command.
    int rc = prictlSendSIP(SIP_CTRL_COMMAND_BYE);
    RemoveStatusTableSipRow();
    return rc;
}

// OK or BUSY for an incoming call that waits to be answered from outside. A refused call
// gives the SIP row back at once.
int SendAnswer(int command) noexcept
{
    // Without an accepted incoming call there is nothing to answer, so the request is ignored and
    // reported as success.
    if (SipStatus != PRICTL_SIP_CONTROL_STATE_RECV_INVITE)
        return 0;
    int rc = prictlSendSIP(command);
    // An OK changes no state here: AcceptIncoming has already made the SIP row ACTIVE, and it
    // stays so until the call ends.
    if (command != SIP_CTRL_COMMAND_BUSY)
        return rc;
    SipStatus = PRICTL_SIP_CONTROL_STATE_IDLE;
    SipRow().status = PRITBL_STS_INACTIVE;
    PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] SIP：PRITBL_STS_INACTIVE", __LINE__);
    int restart = RestartAfterEnd();
    // The restart is tried even if BUSY could not be sent. When both fail, the error of the
    // command is the one returned.
    return rc != 0 ? rc : restart;
}

} // namespace

extern "C" {

int prictlSendSIP(int command) noexcept
{
    return LogClientResult("SipPriCtlReception()", SipPriCtlReception(command), LOG_LV_NOTICE,
                           PRICTL_PHRASING_SIP);
}

int prictlSendSIP_Invite(int status, const char* target, int length) noexcept
{
    return LogClientResult("SipPriCtlReceptionInvite()",
                           SipPriCtlReceptionInvite(status, target, length), LOG_LV_NOTICE,
                           PRICTL_PHRASING_SIP);
}

int prictlSIPRecvPriorityControl(int state, int /*sipFlag*/) noexcept
{
    if (state == PRICTL_SIP_MSG_TERMINATE || state == PRICTL_SIP_MSG_BYE) {
        g_callOut = CallOut::None;
        SipStatus = PRICTL_SIP_CONTROL_STATE_IDLE;
        SipRow().status = PRITBL_STS_INACTIVE;
        PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] SIP：PRITBL_STS_INACTIVE", __LINE__);
        return RestartAfterEnd();
    }
    if (state != PRICTL_SIP_MSG_INVITE)
        return 0;

    int activeKind = -1;
    int activeNum = -1;
    int jdg = priTblJdgPriority(PRITBL_KIND_SIP, 0, &activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", __func__, priTblJdgLabel(jdg), jdg);
    switch (priTblOutcome(jdg)) {
    case PRICTL_OUTCOME_FREE:
        if (SipStatusForPattern == PRICTL_SIP_PATTERN_INVITING) {
            PRI_LOG(LOG_LV_NOTICE, "[%s][Line:%5d] send CANCEL", __func__, __LINE__);
            (void)prictlSendSIP(SIP_CTRL_COMMAND_BYE);
            YieldOnce();
        }
        return AcceptIncoming();
    case PRICTL_OUTCOME_PREEMPT:
        (void)prictlStopActiveLowPriority(PRITBL_KIND_SIP, 0, activeKind, activeNum);
        return AcceptIncoming();
    case PRICTL_OUTCOME_LOSE:
        SipStatus = PRICTL_SIP_CONTROL_STATE_IDLE;
        prictlJournalRefused(PRITBL_KIND_SIP, 0, activeKind, activeNum);
        PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] send BUSY", __func__, __LINE__);
        if (prictlSendSIP(SIP_CTRL_COMMAND_BUSY) != 0) {
            PRI_LOG(LOG_LV_WARNING, "prictlSendSIP() error[Line:%d]", __LINE__);
            return -1;
        }
        return 0;
    default:
        PRI_LOG(LOG_LV_WARNING, "Not Support priTblJdgPriority() [%d]", jdg);
        return -1;
    }
}

// The pattern number is used directly as the row index, without the shift by one that RTP channels
// need. Valid numbers run from 1 to PRITBL_PATTERN_ROWS - 1; 0 is rejected because it stands for
// no calling pattern in SetSipStatusForPatternNo.
int prictlSIPRecvPriorityControlForPattern(int state, int patternNo) noexcept
{
    PRI_LOG(LOG_LV_NOTICE, "<%s>(%d, %d)", __func__, state, patternNo);
    if (patternNo < 1 || patternNo >= PRITBL_PATTERN_ROWS) {
        PRI_TRACE("prictl_SIP_Priority", LOG_LV_ERR, "parameter error");
        return -1;
    }
    st_prictl_tbl& row = Tbl_priority[PRITBL_KIND_PATTERN][patternNo];
    // The caller passes its own __LINE__, since inside the lambda the macro would give the same
    // line for every state change. The function name is spelled out because __func__ would name
    // the lambda's call operator.
    auto setState = [](int value, int line) {
        SipStatusForPattern = value;
        PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：SipStatusForPattern = %d",
                "prictlSIPRecvPriorityControlForPattern", line, value);
    };
    auto setInactive = [&row](int line) {
        row.status = PRITBL_STS_INACTIVE;
        PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(SIP)：PRITBL_STS_INACTIVE", line);
    };

    switch (state) {
    // The pattern is judged when its call is answered, against whatever is active at that moment.
    // In each of the three known outcomes the pending number is cleared, as the call is no longer
    // waiting for an answer.
    case PRICTL_SIP_MSG_CONNECT: {
        int activeKind = -1;
        int activeNum = -1;
        int jdg = priTblJdgPriority(PRITBL_KIND_PATTERN, patternNo, &activeKind, &activeNum);
        PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", __func__, priTblJdgLabel(jdg), jdg);
        switch (priTblOutcome(jdg)) {
        case PRICTL_OUTCOME_FREE:
            SetSipStatusForPatternNo(0);
            setState(PRICTL_SIP_PATTERN_CONNECTED, __LINE__);
            return 0;
        case PRICTL_OUTCOME_PREEMPT:
            SetSipStatusForPatternNo(0);
            setState(PRICTL_SIP_PATTERN_CONNECTED, __LINE__);
            // The pattern judged against itself wins the tie: nothing to stop then.
            if (!(activeKind == PRITBL_KIND_PATTERN && activeNum == patternNo))
                (void)prictlStopActiveLowPriority(PRITBL_KIND_PATTERN, patternNo, activeKind,
                                                  activeNum);
            return 0;
        // Something more important is playing, so the answered call is hung up again. The status
        // of the pattern's row is not touched here.
        case PRICTL_OUTCOME_LOSE:
            SetSipStatusForPatternNo(0);
            setState(PRICTL_SIP_PATTERN_NONE, __LINE__);
            if (prictlSendSIP(SIP_CTRL_COMMAND_BYE) != 0) {
                PRI_LOG(LOG_LV_WARNING, "prictlSendSIP() error[Line:%d]", __LINE__);
                return -1;
            }
            return 0;
        default:
            PRI_LOG(LOG_LV_WARNING, "Not Support priTblJdgPriority() [%d]", jdg);
            return -1;
        }
    }
    // A refused call makes the row INACTIVE even if it was waiting, whereas the hang-up cases
    // below spare a WAIT row.
    case PRICTL_SIP_MSG_BUSY:
        SetSipStatusForPatternNo(0);
        setState(PRICTL_SIP_PATTERN_NONE, __LINE__);
        setInactive(__LINE__);
        return RestartAfterEnd();
    case PRICTL_SIP_MSG_TERMINATE:
    case PRICTL_SIP_MSG_OK_CANCEL:
    case PRICTL_SIP_MSG_BYE:
        SetSipStatusForPatternNo(0);
        setState(PRICTL_SIP_PATTERN_NONE, __LINE__);
        // A pattern that was made to wait keeps waiting: the restart starts it again.
        if (row.status != PRITBL_STS_WAIT)
            setInactive(__LINE__);
        return RestartAfterEnd();
    default:
        return 0;
    }
}

int prictlSipNotifyStatus(const common_msg_s* msg, std::size_t) noexcept
{
    if (!msg)
        return -1;
    int activeKind = -1;
    int activeNum = -1;
    (void)priTblGetActive(&activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "prictlSipNotifyStatus start >>>");
    (void)priTblDebugPirnt();
    PRI_LOG(LOG_LV_NOTICE, "prictlSipNotifyStatus start <<<");

    static constexpr const char* kNames[] = {
        "SIP INVITE Status",    "SIP TRYING status",  "SIP RINGING status",
        "SIP BUSY status",      "SIP CONNECT status", "SIP TERMINATE status",
        "SIP OK_CANCEL status", "SIP BYE status",     "SIP END status",
    };
    const int type = msg->msg_type;
    if (type < PRICTL_SIP_MSG_INVITE || type > PRICTL_SIP_MSG_END) {
        PRI_LOG(LOG_LV_ERR, "SIP Control status TYPE Unjust msg_kind[%#x], msg_type[%#x]",
                msg->msg_kind, static_cast<unsigned int>(msg->msg_type));
        return -2;
    }
    PRI_LOG(LOG_LV_NOTICE, "%s", kNames[type - 1]);

    const bool sipPlays = activeKind == PRITBL_KIND_SIP && activeNum == 0;
    // The console's call is the SIP row's own: its states never reach a calling pattern.
    const bool callOut = sipPlays && CallOutHoldsRow() &&
                         (type == PRICTL_SIP_MSG_CONNECT || type == PRICTL_SIP_MSG_BUSY ||
                          type == PRICTL_SIP_MSG_OK_CANCEL);
    const int sipFlag = Payload<prictl_msgdata_sip_state_s>(msg).sip_flag;
    int rc = 0;
    switch (callOut ? 0 : type) {
    case 0:
        rc = CallOutStatus(type, sipFlag);
        if (rc == -1)
            PRI_LOG(LOG_LV_WARNING, "prictlSIPPriorityControl() error[%d]", rc);
        break;
    case PRICTL_SIP_MSG_INVITE:
        rc = prictlSIPRecvPriorityControl(type, sipFlag);
        if (rc == -1)
            PRI_LOG(LOG_LV_WARNING, "prictlSIPPriorityControl() error[%d]", rc);
        break;
    case PRICTL_SIP_MSG_TRYING:
    case PRICTL_SIP_MSG_RINGING:
        break;
    case PRICTL_SIP_MSG_END:
        RemoveStatusTableSipRow();
        break;
    default:
        // A refused outgoing call is reported as BUSY only; it is over as well.
        if (type == PRICTL_SIP_MSG_TERMINATE || type == PRICTL_SIP_MSG_BYE ||
            type == PRICTL_SIP_MSG_BUSY)
            RemoveStatusTableSipRow();
        if ((type == PRICTL_SIP_MSG_TERMINATE || type == PRICTL_SIP_MSG_BYE) && sipPlays) {
            rc = prictlSIPRecvPriorityControl(type, sipFlag);
            if (rc == -1)
                PRI_LOG(LOG_LV_WARNING, "prictlSIPPriorityControl() error[%d]", rc);
            break;
        }
        // Everything else belongs to a calling pattern's call, if one is known.
        if (int p = GetSipStatusForPatternNo(); p >= 1)
            rc = prictlSIPRecvPriorityControlForPattern(type, p);
        else if (IsCallingPatternRow(activeKind, activeNum))
            rc = prictlSIPRecvPriorityControlForPattern(type, activeNum);
        else {
            PRI_LOG(LOG_LV_NOTICE, "[%s][Line:%d] try restart playing", __func__, __LINE__);
            rc = prictlReStart();
        }
        if (rc == -1) {
            if (type == PRICTL_SIP_MSG_BUSY)
                PRI_LOG(LOG_LV_WARNING, "[%s][Line:%d] error[%d]", __func__, __LINE__, rc);
            else
                PRI_LOG(LOG_LV_WARNING, "%s [Line:%d] error[%d]", __func__, __LINE__, rc);
        }
        break;
    }

    PRI_LOG(LOG_LV_NOTICE, "prictlSipNotifyStatus end >>>");
    (void)priTblDebugPirnt();
    PRI_LOG(LOG_LV_NOTICE, "prictlSipNotifyStatus end <<<");
    return rc == -1 ? -1 : 0;
}

// The result of the chosen request is passed through unchanged; an unknown request gives -1 and
// changes nothing.
int prictlSIPSendPriorityControl(int request, const unsigned char* address,
                                 int /*payloadtype*/) noexcept
{
    switch (request) {
    case PRICTL_SIP_REQ_START:
        return SendStart(address);
    case PRICTL_SIP_REQ_STOP:
        return SendStop();
    case PRICTL_SIP_REQ_OK_SEND:
        return SendAnswer(SIP_CTRL_COMMAND_OK);
    case PRICTL_SIP_REQ_BUSY_SEND:
        return SendAnswer(SIP_CTRL_COMMAND_BUSY);
    default:
        return -1;
    }
}

int prictlSipControl(const common_msg_s* msg, std::size_t) noexcept
{
    if (!msg)
        return -1;
    const auto req = Payload<prictl_msgdata_sip_ctrl_s>(msg);
    const int type = msg->msg_type;
    switch (type) {
    case PRICTL_SIP_REQ_START:
    case PRICTL_SIP_REQ_STOP:
    case PRICTL_SIP_REQ_OK_SEND:
    case PRICTL_SIP_REQ_BUSY_SEND: {
        static constexpr const char* kNames[] = {"SIP Starting request", "SIP Stop request",
                                                 "SIP OK Send Request", "SIP BUSY Send Request"};
        // The four case labels limit the index, which relies on the request types counting up from
        // 1 in the order of the names.
        PRI_LOG(LOG_LV_NOTICE, "%s", kNames[type - 1]);
        int rc = prictlSIPSendPriorityControl(type, req.address, req.payloadtype);
        if (rc == -1)
            PRI_LOG(LOG_LV_WARNING, "prictlSIPSendPriorityControl() error[%d]", rc);
        // The message itself was understood, so a request that failed is only logged and does not
        // change the return value.
        return 0;
    }
    case PRICTL_SIP_REQ_AUTO_ACCEPT:
        PRI_LOG(LOG_LV_NOTICE, "SIP Automatic requesting response %d", req.auto_accept);
        // Everything except 1 is stored as 0, so the variable holds only the two values. The
        // setting applies to the next INVITE; a call that is already ringing is not answered by
        // it.
        SipAutoAccept = req.auto_accept == 1 ? 1 : 0;
        return 0;
    default:
        PRI_LOG(LOG_LV_ERR, "SIP Control TYPE Unjust msg_kind[%#x], msg_type[%#x]", msg->msg_kind,
                static_cast<unsigned int>(msg->msg_type));
        return -2;
    }
}

int prictlSipControlResponse(const common_msg_s* msg, std::size_t) noexcept
{
    if (!msg)
        return -1;
    if (msg->msg_type == 1) {
        PRI_LOG(LOG_LV_NOTICE, "Control command reply OK");
    } else if (msg->msg_type == 2) {
        PRI_LOG(LOG_LV_NOTICE, "Control command reply NG");
        const int command = Payload<prictl_msgdata_sip_ctl_resp_s>(msg).command;
        if (command == SIP_CTRL_COMMAND_INVITE && CallOutHoldsRow() &&
            g_callOut == CallOut::Inviting) {
            CallOutRefused("the SIP agent refused the call");
            return 0;
        }
        if (command == SIP_CTRL_COMMAND_INVITE) {
            // A refused invitation of a START request: no call, so no row for one.
            if (SipStatus == PRICTL_SIP_CONTROL_STATE_SEND_INVITE && StatusTableSipRow() >= 0) {
                PRI_LOG(LOG_LV_WARNING, "the SIP agent refused the call of the start request");
                RemoveStatusTableSipRow();
            }
            (void)prictlSipPatternCallRefused(command, "the SIP agent refused the call");
        } else if (command == SIP_CTRL_COMMAND_BYE) {
            (void)prictlSipPatternCallRefused(command, "the SIP agent refused its hang-up");
        }
    }
    return 0;
}

bool prictlSipRowCallsOut() noexcept
{
    return CallOutHoldsRow();
}

int prictlSipCall(const common_msg_s* msg, std::size_t) noexcept
{
    if (!msg)
        return -1;
    const auto req = Payload<prictl_msgdata_sip_call_s>(msg);
    char target[PRICTL_SIP_CALL_TARGET_SIZE];
    cmn::CopyText(target, sizeof target, req.target);
    PRI_LOG(LOG_LV_NOTICE, "SIP call request(%s)", target);
    if (!UsableCallTarget(target)) {
        PRI_LOG(LOG_LV_WARNING, "SIP call request refused: no usable target");
        return -1;
    }
    int activeKind = -1;
    int activeNum = -1;
    int jdg = priTblJdgPriority(PRITBL_KIND_SIP, 0, &activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", __func__, priTblJdgLabel(jdg), jdg);
    switch (priTblOutcome(jdg)) {
    case PRICTL_OUTCOME_FREE:
        cmn::CopyText(g_callOutTarget, sizeof g_callOutTarget, target);
        return PlaceCallOut() == 0 ? 0 : -1;
    case PRICTL_OUTCOME_PREEMPT:
        cmn::CopyText(g_callOutTarget, sizeof g_callOutTarget, target);
        (void)prictlStopActiveLowPriority(PRITBL_KIND_SIP, 0, activeKind, activeNum);
        return PlaceCallOut() == 0 ? 0 : -1;
    case PRICTL_OUTCOME_LOSE:
        PRI_LOG(LOG_LV_NOTICE, "the call to %s is not placed: a higher source plays", target);
        prictlJournalCallRefused(g_RejectNewBroadcasting ? CMN_JOURNAL_REASON_REJECTING
                                                         : CMN_JOURNAL_REASON_HIGHER,
                                 activeKind, activeNum, target);
        return 0;
    default:
        PRI_LOG(LOG_LV_WARNING, "Not Support priTblJdgPriority() [%d]", jdg);
        return -1;
    }
}

int prictlRecvNotifySipRegInfo(const common_msg_s* msg, std::size_t) noexcept
{
    if (!msg)
        return -1;
    const auto info = Payload<prictl_msg_sip_reg_info_s>(msg);
    // Only the two known flags may reach SetSipRegInfo; anything else is logged and returns -1
    // with the stored registration unchanged.
    if (info.sipFlag != PRICTL_SIP_FLAG_BROADCAST && info.sipFlag != PRICTL_SIP_FLAG_TALK) {
        PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d] undefined parameter = %d", __func__, __LINE__,
                static_cast<int>(info.sipFlag));
        return -1;
    }
    // The sender's field need not be terminated.
    char account[PRICTL_SIP_TEXT_SIZE];
    cmn::CopyText(account, sizeof account, info.sipAccount);
    SetSipRegInfo(static_cast<int>(info.sipFlag), account, info.sipState);
    return 0;
}

int prictlRecvNotifySipConnectInfo(const common_msg_s* msg, std::size_t) noexcept
{
    // A missing message counts as nothing to do and returns 0 here, while the other SIP message
    // handlers return -1 for it.
    if (!msg)
        return 0;
    const auto info = Payload<prictl_msgdata_sip_connect_info_s>(msg);
    char account[PRICTL_SIP_TEXT_SIZE];
    cmn::CopyText(account, sizeof account, info.sipConnectedAccount);
    SetSipConnectInfo(account);
    return 0;
}

} // extern "C"
