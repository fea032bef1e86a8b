#include "clients/Process_if/Process_if.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"
#include "priority_control/prictl_journal.h"

#include <cstring>

namespace
{

constexpr int kTypeStart = 1;
constexpr int kTypeEnd = 2;
constexpr const char* kCtrl = "prictlONVIFPriorityControl";

// Brackets the dump with >>> and <<< so that the rows before and after a request can be told apart
// in the log.
void LogDump(const char* text)
{
    PRI_LOG(LOG_LV_NOTICE, "%s >>>", text);
    (void)priTblDebugPirnt();
    PRI_LOG(LOG_LV_NOTICE, "%s <<<", text);
}

void SetOnvif(en_prictl_tbl_status status)
{
    Tbl_priority[PRITBL_KIND_ONVIF][0].status = status;
}

// Permission to play; the row becomes ACTIVE only when the agent was told.
int Permit(int line)
{
    int rc = SendRtspStartMsgReception();
    if (rc != 0) {
        PRI_LOG(LOG_LV_WARNING, "prictlSendONVIF() error[Line:%d]", line);
        return rc;
    }
    SetOnvif(PRITBL_STS_ACTIVE);
    PRI_LOG(LOG_LV_NOTICE, "ONVIF：PRITBL_STS_ACTIVE");
    return 0;
}

int StartRequested()
{
    PRI_LOG(LOG_LV_NOTICE, "<%s>：sts:%d", kCtrl, kTypeStart);
    int activeKind, activeNum;
    int jdg = priTblJdgPriority(PRITBL_KIND_ONVIF, 0, &activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", kCtrl, priTblJdgLabel(jdg), jdg);
    switch (priTblOutcome(jdg)) {
    case PRICTL_OUTCOME_FREE:
        return Permit(__LINE__);
    case PRICTL_OUTCOME_PREEMPT:
        (void)prictlStopActiveLowPriority(PRITBL_KIND_ONVIF, 0, activeKind, activeNum);
        return Permit(__LINE__);
    case PRICTL_OUTCOME_LOSE: {
        // A losing request is not queued: the agent is told to stop at once. A repeated request
        // while ONVIF plays is answered with the permission again.
        bool itself = activeKind == PRITBL_KIND_ONVIF && activeNum == 0;
        if (!itself)
            prictlJournalRefused(PRITBL_KIND_ONVIF, 0, activeKind, activeNum);
        int rc = itself ? SendRtspStartMsgReception() : SendRtspStopMsgReception();
        if (rc != 0)
            PRI_LOG(LOG_LV_WARNING, "prictlSendONVIF() error[Line:%d]", __LINE__);
        return rc;
    }
    default:
        PRI_LOG(LOG_LV_WARNING, "Not Support StsTblJdgPriority() [%d]", jdg);
        return -1;
    }
}

int EndRequested()
{
    // Cleared before the restart, so that a judgement made from here on no longer finds ONVIF
    // playing.
    SetOnvif(PRITBL_STS_INACTIVE);
    int rc = prictlReStart();
    if (rc != 0)
        PRI_LOG(LOG_LV_WARNING, "prictlReStart() error[Line:%d]", __LINE__);
    return rc;
}

} // namespace

extern "C" {

// The second argument has no influence on the outcome. A -1 can mean an unknown type or judgement,
// but a failed send or restart passes its own code through as well.
int prictlONVIFPriorityControl(int msgType, int) noexcept
{
    if (msgType == kTypeStart)
        return StartRequested();
    if (msgType == kTypeEnd)
        return EndRequested();
    return -1;
}

int prictlOnvifReception(const common_msg_s* msg, std::size_t) noexcept
{
    // Rejected with -2 before the payload is read or the table touched.
    if (msg->msg_type != kTypeStart && msg->msg_type != kTypeEnd) {
        PRI_LOG(LOG_LV_WARNING,
                "ONVIF The reception contents are unjust(msg_kind[%#x], msg_type[%#x])",
                msg->msg_kind, msg->msg_type);
        return -2;
    }
    prictl_msgdata_onvif_control_s rec;
    // Copied into a typed local, so the payload needs no particular alignment inside the message.
    memcpy(&rec, msg->data, sizeof rec);
    LogDump("prictlOnvifReception start");
    PRI_LOG(LOG_LV_NOTICE, "%s",
            msg->msg_type == kTypeStart ? "ONVIF Starting request" : "ONVIF End request");
    int rc = prictlONVIFPriorityControl(msg->msg_type, rec.onvif_flag);
    if (rc == -1)
        PRI_LOG(LOG_LV_WARNING, "prictlONVIFPriorityControl() error[%d]", rc);
    LogDump("prictlOnvifReception end");
    // Send failures are only logged: the agent's request has been dealt with either way.
    return 0;
}

} // extern "C"
