/*
 * Arbitrates outgoing RTSP streams through rows of Tbl_Status. A request message is copied, its
 * path terminated, and passed to prictlRTSPPriorityControl with 0 for a start or 1 for an end. A
 * start adds a row that either plays at once or waits; an end finds that row by its record, stops
 * the stream if it was playing, and removes the row. Removal takes two steps, marking the row
 * STSTBL_STS_NONE and then calling StsTblRebuild.
 */
#include "clients/Process_if/Process_if.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"

#include <cstring>

namespace
{

constexpr int kTypeStart = 1;
constexpr int kTypeEnd = 2;

// The path is terminated here whatever the sender put in the field.
prictl_msgdata_send_start_s SendRecordOf(const common_msg_s* msg)
{
    prictl_msgdata_send_start_s rec;
    memcpy(&rec, msg->data, sizeof rec);
    rec.path[sizeof rec.path - 1] = '\0';
    return rec;
}

// A free status row filled with the request, or -1 when the table is full.
int AddRtspRow(const prictl_msgdata_send_start_s* rec, int status)
{
    int idx = StsTblFreeIndex();
    if (idx < 0) {
        PRI_LOG(LOG_LV_WARNING, "prictl_status_tbl Space nothingness[Line:%d]", __LINE__);
        return -1;
    }
    prictl_status_tbl_s& row = Tbl_Status[idx];
    // A reused row may still hold its previous entry, so it is cleared before the new fields are
    // set.
    memset(&row, 0, sizeof row);
    row.kind = STSTBL_KIND_RTSP;
    row.status = status;
    row.rec.rtsp = *rec;
    return idx;
}

int StartSending(const prictl_msgdata_send_start_s* rec)
{
    const char* fn = "prictlRTSPPriorityControl";
    un_rec asked{};
    asked.rtsp = *rec;
    // A row in the table already stands for this stream, so a repeated start succeeds without
    // adding a second one. Otherwise one end request would leave a duplicate behind.
    if (StsTblGetIndex(STSTBL_KIND_RTSP, &asked) >= 0) {
        PRI_LOG(LOG_LV_WARNING, "During sending RTSP already");
        return 0;
    }
    un_rec other{};
    int jdg = StsTblJdgPriority(STSTBL_KIND_RTSP, &asked, &other);
    PRI_LOG(LOG_LV_NOTICE, "<%s>StsTblJdgPriority[%s(%d)]", fn, priTblJdgLabel(jdg), jdg);
    // Only an idle table lets the stream start now. Every other judgement queues it, even when
    // what plays has a lower priority: a start here does not stop another source.
    if (jdg != PRITBL_JDG_IDLE) {
        if (AddRtspRow(rec, STSTBL_STS_WAIT) < 0)
            return -1;
        PRI_LOG(LOG_LV_NOTICE, "RTSP：STSTBL_STS_WAIT");
        return 0;
    }
    // The row is taken before the stream starts, so that no stream runs without a row to end
    // it.
    int idx = AddRtspRow(rec, STSTBL_STS_PLAY);
    if (idx < 0)
        return -1;
    if (prictlSendRTSP(RTSP_STATUS_START, rec) != 0) {
        PRI_LOG(LOG_LV_WARNING, "prictlSendRTSP() error[Line:%d]", __LINE__);
        // Gives back the row taken above, so that a later start of the same stream is not turned
        // away as already sending.
        Tbl_Status[idx].status = STSTBL_STS_NONE;
        StsTblRebuild();
        return -1;
    }
    PRI_LOG(LOG_LV_NOTICE, "RTSP：STSTBL_STS_PLAY");
    return 0;
}

int EndSending(const prictl_msgdata_send_start_s* rec)
{
    un_rec asked{};
    asked.rtsp = *rec;
    int idx = StsTblGetIndex(STSTBL_KIND_RTSP, &asked);
    if (idx < 0) {
        PRI_LOG(LOG_LV_WARNING, "During a RTSP transmission  Nothing");
        return 0;
    }
    // A waiting row never had its stream started, so no end notice is sent for it. If the notice
    // fails for a playing row, the row stays in PLAY and the end can be requested again.
    if (Tbl_Status[idx].status == STSTBL_STS_PLAY && prictlSendRTSP(RTSP_STATUS_END, rec) != 0) {
        PRI_LOG(LOG_LV_WARNING, "prictlSendRTSP() error[Line:%d]", __LINE__);
        return -1;
    }
    Tbl_Status[idx].status = STSTBL_STS_NONE;
    PRI_LOG(LOG_LV_NOTICE, "RTSP：STSTBL_STS_NONE");
    StsTblRebuild();
    return 0;
}

} // namespace

extern "C" {

int prictlSendRTSP(int sts, const prictl_msgdata_send_start_s* rec) noexcept
{
    if (!rec)
        return -1;
    char path[sizeof rec->path];
    // Callers may pass a record whose path was not terminated, and rec is const, so the terminator
    // goes into a local copy that serves both the log and the notice.
    memcpy(path, rec->path, sizeof path);
    path[sizeof path - 1] = '\0';
    PRI_LOG(LOG_LV_NOTICE,
            "RtspPriCtlSendNotice(%s) Port:%d Address:(%d.%d.%d.%d) payloadtype(%d) path(%s)",
            sts == RTSP_STATUS_START ? "Start" : "End", rec->port, rec->address[0], rec->address[1],
            rec->address[2], rec->address[3], rec->payloadtype, path);
    return LogClientResult(
        "RtspPriCtlSendNotice()",
        RtspPriCtlSendNotice(sts, rec->address, rec->port, rec->payloadtype, path), LOG_LV_ERR);
}

int prictlRTSPPriorityControl(int sts, const prictl_msgdata_send_start_s* rec) noexcept
{
    if (!rec)
        return -1;
    PRI_LOG(LOG_LV_NOTICE, "<%s>sts:%d", __func__, sts);
    // Here 0 means start and 1 means end; the helpers translate them to the RTSP_STATUS values
    // that prictlSendRTSP takes.
    if (sts == 0)
        return StartSending(rec);
    if (sts == 1)
        return EndSending(rec);
    return -1;
}

// Returns -2 for an unknown type and -1 when the control failed. A start that was queued or
// repeated counts as success and gives 0.
int prictlRtspSendReq(const common_msg_s* msg, std::size_t) noexcept
{
    if (msg->msg_type != kTypeStart && msg->msg_type != kTypeEnd) {
        PRI_LOG(LOG_LV_WARNING, "The reception contents are unjust(msg_kind[%#x], msg_type[%#x])",
                msg->msg_kind, msg->msg_type);
        return -2;
    }
    prictl_msgdata_send_start_s rec = SendRecordOf(msg);
    if (msg->msg_type == kTypeStart)
        PRI_LOG(LOG_LV_NOTICE, "RTSP Send Start Notice(port:%d)", rec.port);
    else
        PRI_LOG(LOG_LV_NOTICE, "RTSP Send End Notice(port:%d)", rec.port);
    int rc = prictlRTSPPriorityControl(msg->msg_type == kTypeStart ? 0 : 1, &rec);
    if (rc == -1) {
        PRI_LOG(LOG_LV_WARNING, "prictlRTSPPriorityControl() error[%d]", rc);
        return -1;
    }
    return 0;
}

int prictlRtspResult(const common_msg_s* msg, std::size_t) noexcept
{
    return LogReply(msg, "prictlRtspResult", "RTSP Result Notice(OK)", "RTSP Result Notice(NG)");
}

int prictlRtspSendReply(const common_msg_s* msg, std::size_t) noexcept
{
    return LogReply(msg, "prictlRtspSendReply", "RTSP Transmission reply(OK)",
                    "RTSP Transmission reply(NG)");
}

} // extern "C"
