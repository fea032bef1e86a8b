/*
 * Arbitrates received multicast RTP channels against the other sources in the priority table, and
 * forwards RTP transmission requests without arbitration. A reception message is copied out of its
 * payload, reduced to 0 for a start or 1 for an end, and handed to prictlRTPPriorityCtrl, which
 * maps the channel number to a multicast row of Tbl_priority. A start is judged against what is
 * active and leaves the row ACTIVE or WAIT; an end makes the row INACTIVE and then calls
 * prictlReStart. Transmission requests share only Tbl_RtpStatus, which suppresses a repeated start
 * or end.
 */
#include "clients/rcv_if/rcv_if.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_converge.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"

#include <cstring>

namespace
{

constexpr int kTypeStart = 1;
constexpr int kTypeEnd = 2;
// Arbitration lines carry the name of the operation, not of its helpers.
constexpr const char* kCtrl = "prictlRTPPriorityCtrl";

prictl_msgdata_reception_s ReceptionOf(const common_msg_s* msg)
{
    prictl_msgdata_reception_s rec;
    // The payload is copied into a local instead of being cast in place, so the fields are read
    // from an aligned object of the right type.
    memcpy(&rec, msg->data, sizeof rec);
    return rec;
}

// The path is terminated here whatever the sender put in the field.
prictl_msgdata_send_start_s SendRecordOf(const common_msg_s* msg)
{
    prictl_msgdata_send_start_s rec;
    memcpy(&rec, msg->data, sizeof rec);
    rec.path[sizeof rec.path - 1] = '\0';
    return rec;
}

void LogDump(const char* text)
{
    PRI_LOG(LOG_LV_NOTICE, "%s >>>", text);
    (void)priTblDebugPirnt();
    PRI_LOG(LOG_LV_NOTICE, "%s <<<", text);
}

// The row turns ACTIVE only after the player request has succeeded. On failure it keeps its
// previous status, so the table does not claim a channel that was not started.
int StartChannel(const prictl_msgdata_reception_s* rec, int row)
{
    if (prictlSendRTP(RTPRCV_STATUS_START, rec) != 0) {
        PRI_LOG(LOG_LV_WARNING, "prictlSendRTP() error[Line:%d]", __LINE__);
        return -1;
    }
    Tbl_priority[PRITBL_KIND_MULTICAST][row].status = PRITBL_STS_ACTIVE;
    PRI_LOG(LOG_LV_NOTICE, "RTP：PRITBL_STS_ACTIVE");
    return 0;
}

int ReceptionStarted(const prictl_msgdata_reception_s* rec, int row)
{
    PRI_LOG(LOG_LV_NOTICE, "<%s>：sts:%d", kCtrl, 0);
    // Judging a playing channel against itself would mark it WAIT while the player keeps it
    // audible, and its end report would then never stop it.
    if (Tbl_priority[PRITBL_KIND_MULTICAST][row].status == PRITBL_STS_ACTIVE) {
        PRI_LOG(LOG_LV_NOTICE, "<%s>channel %d already playing: start report ignored", kCtrl,
                rec->no);
        return 0;
    }
    // Both are filled in by the judgement and are used only for PREEMPT, where they name the row
    // that has to make way.
    int activeKind, activeNum;
    int jdg = priTblJdgPriority(PRITBL_KIND_MULTICAST, row, &activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", kCtrl, priTblJdgLabel(jdg), jdg);
    switch (priTblOutcome(jdg)) {
    case PRICTL_OUTCOME_FREE:
        return StartChannel(rec, row);
    // The lower source is stopped before the channel starts. The result of the stop is ignored, so
    // the start is attempted either way and decides the return value.
    case PRICTL_OUTCOME_PREEMPT:
        (void)prictlStopActiveLowPriority(PRITBL_KIND_MULTICAST, row, activeKind, activeNum);
        return StartChannel(rec, row);
    case PRICTL_OUTCOME_LOSE:
        // Losing is a normal outcome, not an error: WAIT remembers the request, nothing is sent to
        // the player, and the caller gets 0.
        Tbl_priority[PRITBL_KIND_MULTICAST][row].status = PRITBL_STS_WAIT;
        PRI_LOG(LOG_LV_NOTICE, "RTP：PRITBL_STS_WAIT");
        return 0;
    default:
        PRI_LOG(LOG_LV_WARNING, "Not Support StsTblJdgPriority() [%d]", jdg);
        return -1;
    }
}

// Only an ACTIVE row has something to stop; a waiting one is just withdrawn. The restart runs even
// when the row was already inactive, and its result is the one returned.
int ReceptionEnded(int row)
{
    st_prictl_tbl& r = Tbl_priority[PRITBL_KIND_MULTICAST][row];
    if (r.status == PRITBL_STS_ACTIVE) {
        if (prictlSendStop(PRITBL_KIND_MULTICAST, row) != 0)
            PRI_LOG(LOG_LV_WARNING, "prictlSendStop() error[Line:%d]", __LINE__);
        // The row is released even when the stop failed, which is only logged. This has to happen
        // before prictlReStart, or the ended channel would still count as active there.
        r.status = PRITBL_STS_INACTIVE;
    } else if (r.status == PRITBL_STS_WAIT) {
        r.status = PRITBL_STS_INACTIVE;
    }
    int rc = prictlReStart();
    if (rc != 0)
        PRI_LOG(LOG_LV_WARNING, "prictlReStart() error[Line:%d]", __LINE__);
    return rc;
}

} // namespace

extern "C" {

// Any sts other than RTPRCV_STATUS_START is treated as a stop, which needs rec only for the log
// line and returns 0 whatever the player answered.
int prictlSendRTP(int sts, const prictl_msgdata_reception_s* rec) noexcept
{
    if (!rec)
        return -1;
    PRI_LOG(LOG_LV_NOTICE, "RTPPlayStartRequest(%s) Priority:%d Port:%d Address:(%d.%d.%d.%d)",
            sts == RTPRCV_STATUS_START ? "Start" : "End", rec->priority, rec->port, rec->address[0],
            rec->address[1], rec->address[2], rec->address[3]);
    // The player stops whatever it plays: a stop it cannot take yet is sent again later, and
    // no start goes before it.
    if (sts != RTPRCV_STATUS_START) {
        (void)prictlPlayerStop();
        return 0;
    }
    if (!prictlPlayerFlush()) {
        PRI_LOG(LOG_LV_ERR, "RTPPlayStartRequest() player busy: start not sent");
        return -1;
    }
    return LogClientResult("RTPPlayStartRequest()",
                           RTPPlayStartRequest(sts, rec->address, rec->port, rec->volume,
                                               rec->payloadtype, rec->delay),
                           LOG_LV_ERR);
}

int prictlRTPPriorityCtrl(int sts, const prictl_msgdata_reception_s* rec) noexcept
{
    if (!rec || rec->no < 1 || rec->no > PRITBL_MULTICAST_ROWS)
        return -1;
    // Channels count from 1 and rows from 0, so channel 1 uses row 0 and channel
    // PRITBL_MULTICAST_ROWS uses the last row. The range check above has to come first, because
    // the helpers index the table without checking again.
    int row = rec->no - 1;
    if (sts == 0)
        return ReceptionStarted(rec, row);
    if (sts == 1)
        return ReceptionEnded(row);
    return -1;
}

// Returns -2 for an unknown message type, before the payload is read, -1 when the arbitration
// failed, and 0 otherwise, which includes a channel that was made to wait.
int prictlRtpReception(const common_msg_s* msg, std::size_t) noexcept
{
    if (msg->msg_type != kTypeStart && msg->msg_type != kTypeEnd) {
        PRI_LOG(LOG_LV_WARNING, "The reception contents are unjust(msg_kind[%#x], msg_type[%#x])",
                msg->msg_kind, msg->msg_type);
        return -2;
    }
    prictl_msgdata_reception_s rec = ReceptionOf(msg);
    LogDump("prictlRtpReception start");
    if (msg->msg_type == kTypeStart)
        PRI_LOG(LOG_LV_NOTICE, "RTPRCV_STATUS_START(port:%d pri:%d)", rec.port, rec.priority);
    else
        PRI_LOG(LOG_LV_NOTICE, "RTPRCV_STATUS_END(port:%d pri:%d)", rec.port, rec.priority);

    int rc = prictlRTPPriorityCtrl(msg->msg_type == kTypeStart ? 0 : 1, &rec);
    if (rc == -1)
        PRI_LOG(LOG_LV_WARNING, "prictlRTPPriorityCtrl() error[%d]", rc);
    LogDump("prictlRtpReception end");
    return rc == -1 ? -1 : 0;
}

// No program of the system sends it; a channel's parameters change through the settings.
int prictlRtpParamChange(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}

// Tbl_RtpStatus is 1 after a start and 2 after an end; any other value lets both requests through.
// Two starts in a row therefore send one request: the second finds 1, logs a warning and returns
// 0.
int prictlRtpSendReq(const common_msg_s* msg, std::size_t) noexcept
{
    if (msg->msg_type != kTypeStart && msg->msg_type != kTypeEnd) {
        PRI_LOG(LOG_LV_WARNING, "The reception contents are unjust(msg_kind[%#x], msg_type[%#x])",
                msg->msg_kind, msg->msg_type);
        return -2;
    }
    prictl_msgdata_send_start_s rec = SendRecordOf(msg);
    if (msg->msg_type == kTypeStart) {
        PRI_LOG(LOG_LV_NOTICE, "優先制御：RTP Transmission starting notice(port:%d)", rec.port);
        if (Tbl_RtpStatus == 1) {
            PRI_LOG(LOG_LV_WARNING, "<%s>RTP Send Start error(status:start)", __func__);
            return 0;
        }
        // Transmission is not arbitrated: the state follows the request, not the reply.
        (void)RTPSendStartRequest(RTPRCV_STATUS_START, rec.address, rec.port, rec.payloadtype,
                                  rec.path);
        Tbl_RtpStatus = 1;
    } else {
        PRI_LOG(LOG_LV_NOTICE, "RTP Transmission end notice(port:%d)", rec.port);
        if (Tbl_RtpStatus == 2) {
            PRI_LOG(LOG_LV_WARNING, "<%s>RTP Send End error(status:end)", __func__);
            return 0;
        }
        (void)RTPSendStartRequest(RTPRCV_STATUS_END, rec.address, rec.port, rec.payloadtype,
                                  rec.path);
        Tbl_RtpStatus = 2;
    }
    return 0;
}

int prictlRtpPlayReply(const common_msg_s* msg, std::size_t) noexcept
{
    return LogReply(msg, "prictlRtpPlayReply", "RTP Revival reply(OK)", "RTP Revival reply(NG)");
}

int prictlRtpSendReply(const common_msg_s* msg, std::size_t) noexcept
{
    return LogReply(msg, "prictlRtpSendReply", "RTP Transmission reply(OK)",
                    "RTP Transmission reply(NG)");
}

} // extern "C"
