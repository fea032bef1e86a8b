/*
 * Holds the two tables used for arbitration and answers questions about them: what plays, who
 * wins, what resumes. Tbl_priority has fixed rows addressed by kind and number, and a smaller
 * priority number ranks higher. Tbl_Status is a packed list whose first free row marks its end.
 * Apart from priTblInit and StsTblRebuild, the functions here only read the tables; callers such
 * as the ONVIF handler set the row status. priTblInit has to run first, since until then the rows
 * carry no priorities or names.
 */
#include "priority_control/prictl_PriorityTableControl.h"

#include "priority_control/prictl_SIP_Priority.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char* kUnit = "prictl_PriorityTableControl";

// Rows used per kind; the rest of each kind's 101 rows stay zero.
constexpr int kRowsOfKind[PRITBL_KIND_COUNT_NUM] = {1, 1, PRITBL_MULTICAST_ROWS,
                                                    PRITBL_PATTERN_ROWS};

// The upper limit depends on the kind: multicast accepts 0 to 9, while SIP and ONVIF accept only
// 0.
bool IsRow(int kind, int num)
{
    return kind >= 0 && kind < PRITBL_KIND_COUNT_NUM && num >= 0 && num < kRowsOfKind[kind];
}

// Kinds other than pattern give false, even SIP itself. The number check keeps the placeholder row
// 0 out of the pattern lookup.
bool IsSipCall(int kind, int num)
{
    if (kind != PRITBL_KIND_PATTERN)
        return false;
    if (num < 1) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
        return false;
    }
    return IsPatternTypeSip(num);
}

// The priority slot of a source, 0 when it has none.
int SlotOf(int kind, int num)
{
    if (!IsRow(kind, num))
        return 0;
    switch (kind) {
    case PRITBL_KIND_SIP:
        return PRICTL_PRIORITY_KIND_SIP;
    case PRITBL_KIND_ONVIF:
        return PRICTL_PRIORITY_KIND_ONVIF;
    case PRITBL_KIND_MULTICAST:
        // Channel rows count from 0, so row 0 gives slot 3 and row 9 gives slot 12.
        return PRICTL_PRIORITY_KIND_MULTICAST_1 + num;
    case PRITBL_KIND_PATTERN:
        // A calling pattern ranks exactly as a SIP call.
        if (IsSipCall(kind, num))
            return PRICTL_PRIORITY_KIND_SIP;
        // Patterns count from 1, hence the - 1: pattern 1 gives slot 13 and pattern 100 gives slot
        // 112.
        return PRICTL_PRIORITY_KIND_PATTERN - 1 + num;
    default:
        return 0;
    }
}

// Reads both numbers from the current settings, not from the rows. With 5 playing and a newcomer
// of 3, 5 > 3 holds and the newcomer wins. With 3 against 3 it loses, unless it is a calling
// pattern: that shares the SIP slot, so it ties with a running SIP call and replaces it.
int CompPriority(int kind, int num, int otherKind, int otherNum)
{
    int pOther = getPriority(otherKind, otherNum);
    int pNew = getPriority(kind, num);
    if (pOther > pNew)
        return PRITBL_JDG_LOWER_PLAYING;
    // On equal priority the source already there keeps playing, except against a call.
    if (pOther == pNew)
        return IsSipCall(kind, num) ? PRITBL_JDG_LOWER_PLAYING : PRITBL_JDG_HIGHER_PLAYING;
    return PRITBL_JDG_HIGHER_PLAYING;
}

// Number of rows before the first free one.
int StsTblUsed()
{
    // Rows behind a gap are not counted, so the used rows must stay contiguous for the scans that
    // rely on this number.
    int n = 0;
    while (n < STSTBL_ROWS && Tbl_Status[n].kind != STSTBL_KIND_FREE)
        ++n;
    return n;
}

const char* StsKindName(int kind)
{
    static const char* const names[] = {"", "ONVIF", "SIP", "RTP", "RTSP"};
    return kind >= 0 && kind <= STSTBL_KIND_RTSP ? names[kind] : "";
}

const char* StsStatusName(int status)
{
    static const char* const names[] = {"NONE", "WAIT", "PLAY"};
    return status >= 0 && status <= STSTBL_STS_PLAY ? names[status] : "";
}

} // namespace

extern "C" {

st_prictl_tbl Tbl_priority[PRITBL_KIND_COUNT_NUM][PRITBL_ROWS];
prictl_status_tbl_s Tbl_Status[STSTBL_ROWS];
int Tbl_RtpStatus = 2;
volatile sig_atomic_t g_RejectNewBroadcasting = 0;

// Indexed by the PRITBL_JDG values, so the order of the labels must follow that enum.
const char* const dbg_msg[PRITBL_JDG_COUNT_NUM] = {
    "優先度 高 再生無",         "同種別で優先度 低 再生中", "同種別で優先度 高 再生中",
    "優先度 高(別種別) 再生中", "優先度 同(別種別) 再生中", "優先度 低(別種別) 再生中",
};

const char* priTblJdgLabel(int result) noexcept
{
    return result >= 0 && result < PRITBL_JDG_COUNT_NUM ? dbg_msg[result] : "";
}

// Discards the whole table, including which rows were playing or waiting. SIP and ONVIF start
// INACTIVE, channels and patterns DISABLED.
int priTblInit() noexcept
{
    // Zero is DISABLED, so the unused rows of the short kinds are passed over by scans that walk
    // all 101 columns.
    memset(Tbl_priority, 0, sizeof Tbl_priority);
    for (int kind = 0; kind < PRITBL_KIND_COUNT_NUM; ++kind) {
        for (int num = 0; num < kRowsOfKind[kind]; ++num) {
            st_prictl_tbl& row = Tbl_priority[kind][num];
            row.patternNo = -1;
            row.sipNo = -1;
            row.multicastNo = -1;
            // Pattern number 0 is invalid everywhere; its row only holds the place.
            bool placeholder = kind == PRITBL_KIND_PATTERN && num == 0;
            // 999 lies above the limit of 113 used by priTblWaitIndex, so the placeholder could
            // not be chosen to resume.
            row.priority = placeholder ? PRITBL_PLACEHOLDER_PRIORITY : getPriority(kind, num);
            switch (kind) {
            case PRITBL_KIND_SIP:
                (void)snprintf(row.kind, sizeof row.kind, "pri_sip");
                row.status = PRITBL_STS_INACTIVE;
                row.sipNo = 0;
                break;
            case PRITBL_KIND_ONVIF:
                (void)snprintf(row.kind, sizeof row.kind, "pri_onvif_obsrv");
                row.status = PRITBL_STS_INACTIVE;
                break;
            case PRITBL_KIND_MULTICAST:
                (void)snprintf(row.kind, sizeof row.kind, "pri_mul%d", num + 1);
                row.status = PRITBL_STS_DISABLED;
                row.multicastNo = num + 1;
                break;
            default:
                (void)snprintf(row.kind, sizeof row.kind, "pri_pat%d", num);
                row.status = PRITBL_STS_DISABLED;
                row.patternNo = num;
                break;
            }
        }
    }
    return 0;
}

// Starts from 113, the lowest rank, which is therefore the answer for a kind or number outside the
// table.
unsigned short getPriority(int kind, int num) noexcept
{
    std::uint16_t priority = PRITBL_UNSET_PRIORITY;
    int slot = SlotOf(kind, num);
    if (slot != 0)
        (void)GetPriorityNumber(slot, &priority);
    // Stored numbers are 1 to 113: a 0 is a slot whose screen was never loaded.
    if (priority == 0)
        priority = PRITBL_UNSET_PRIORITY;
    return priority;
}

// Runs through the whole table without stopping, so a later row replaces an earlier one: with
// ONVIF and multicast row 2 both ACTIVE, the answer is multicast, 2. Either pointer may be null.
int priTblGetActive(int* kind, int* num) noexcept
{
    int k = -1, n = -1;
    for (int i = 0; i < PRITBL_KIND_COUNT_NUM; ++i)
        for (int j = 0; j < PRITBL_ROWS; ++j)
            if (Tbl_priority[i][j].status == PRITBL_STS_ACTIVE) {
                k = i;
                n = j;
            }
    if (kind)
        *kind = k;
    if (num)
        *num = n;
    return k < 0 ? -1 : 0;
}

// The refusal flag is tested first and gives a loss without looking at the table. Kind and number
// are then -1 even if something plays, so a caller must not use them as indexes on a loss without
// checking. They are -1 for an idle table too.
int priTblJdgPriority(int kind, int num, int* activeKind, int* activeNum) noexcept
{
    int ak = -1, an = -1;
    int result;
    if (g_RejectNewBroadcasting)
        result = PRITBL_JDG_HIGHER_PLAYING;
    else if (priTblGetActive(&ak, &an) != 0)
        result = PRITBL_JDG_IDLE;
    else
        result = CompPriority(kind, num, ak, an);
    if (activeKind)
        *activeKind = ak;
    if (activeNum)
        *activeNum = an;
    return result;
}

// Compares just the two given sources; neither the refusal flag nor the playing row plays a part.
int priTblCompPriority(int kind, int num, int otherKind, int otherNum) noexcept
{
    return CompPriority(kind, num, otherKind, otherNum);
}

// Ranks by the priority stored in the row, unlike the judgement, which asks the settings. The
// limit starts at 113, so a waiting row with a larger number is seen but not chosen; the result is
// then 0 with kind and number -1, and callers have to check for that. If channel 1 and pattern 4
// both wait with priority 7, pattern 4 is chosen.
int priTblWaitIndex(int* kind, int* num) noexcept
{
    int best = PRITBL_UNSET_PRIORITY;
    int k = -1, n = -1;
    bool waiting = false;
    // "<=" hands ties to the row scanned last: a pattern before a channel, channel 10 before 1.
    for (int i = 0; i < PRITBL_KIND_COUNT_NUM; ++i)
        for (int j = 0; j < PRITBL_ROWS; ++j) {
            const st_prictl_tbl& row = Tbl_priority[i][j];
            if (row.status != PRITBL_STS_WAIT)
                continue;
            waiting = true;
            if (row.priority <= best) {
                best = row.priority;
                k = i;
                n = j;
            }
        }
    if (kind)
        *kind = k;
    if (num)
        *num = n;
    return waiting ? 0 : -1;
}

bool priTblIsSipCall(int kind, int num) noexcept
{
    return IsSipCall(kind, num);
}

void priTblSetBroadcastProhibidded(bool reject) noexcept
{
    // Set before the file is touched, so whoever sees the acknowledgement can rely on the refusal
    // being in force. Clearing the flag leaves the file as it is.
    g_RejectNewBroadcasting = reject ? 1 : 0;
    if (!reject)
        return;
    // Only open/fstat/ftruncate/close here: we may be inside a signal handler. A link planted
    // under the fixed name in /tmp is not followed.
    int fd = open(PRICTL_REJECT_ACK_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    // Only a regular file is emptied; anything else found under the name is just closed again. A
    // failure here does not affect the refusal.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)ftruncate(fd, 0);
    (void)close(fd);
}

int priTblDebugPirnt() noexcept
{
    for (int i = 0; i < PRITBL_KIND_COUNT_NUM; ++i)
        for (int j = 0; j < PRITBL_ROWS; ++j) {
            const st_prictl_tbl& row = Tbl_priority[i][j];
            if (row.status != PRITBL_STS_ACTIVE && row.status != PRITBL_STS_WAIT)
                continue;
            PRI_LOG(LOG_LV_NOTICE,
                    "--- debug --- : kind: %11s, status: %11d, priority: %11d, patternNo: %11d, "
                    "sipNo: %11d, multicastNo: %11d",
                    row.kind, static_cast<int>(row.status), row.priority, row.patternNo, row.sipNo,
                    row.multicastNo);
        }
    return 0;
}

// Other kinds are found by kind alone, but several RTP rows can exist, so these must also match in
// priority and port. An RTP search without a record finds nothing.
int StsTblGetIndex(int kind, const un_rec* record) noexcept
{
    for (int i = 0; i < STSTBL_ROWS; ++i) {
        const prictl_status_tbl_s& row = Tbl_Status[i];
        if (row.kind != kind)
            continue;
        if (kind != STSTBL_KIND_RTP)
            return i;
        if (record && row.rec.rtp.priority == record->rtp.priority &&
            row.rec.rtp.port == record->rtp.port)
            return i;
    }
    return -1;
}

// Returns the first playing row of the kind in table order. For RTP the stored request is copied
// out as well if the caller passed a record; for other kinds the record is left unchanged.
int StsTblPlayIndex(int kind, un_rec* record) noexcept
{
    int used = StsTblUsed();
    for (int i = 0; i < used; ++i) {
        const prictl_status_tbl_s& row = Tbl_Status[i];
        if (row.kind != kind || row.status != STSTBL_STS_PLAY)
            continue;
        if (kind == STSTBL_KIND_RTP && record)
            record->rtp = row.rec.rtp;
        return i;
    }
    return -1;
}

int StsTblFreeIndex() noexcept
{
    for (int i = 0; i < STSTBL_ROWS; ++i)
        if (Tbl_Status[i].kind == STSTBL_KIND_FREE)
            return i;
    return -1;
}

// A row is removed by setting its status to NONE with its kind left in place, then calling this.
// Clearing the kind instead would end the used stretch there, and the rows behind it would be lost
// in the copy. PLAY, NONE, WAIT becomes PLAY, WAIT, free.
void StsTblRebuild() noexcept
{
    // Static storage keeps a full copy of the table off the stack; it is shared between calls, so
    // two must not overlap.
    static prictl_status_tbl_s packed[STSTBL_ROWS];
    memset(packed, 0, sizeof packed);
    int used = StsTblUsed();
    int n = 0;
    for (int i = 0; i < used; ++i)
        if (Tbl_Status[i].status != STSTBL_STS_NONE)
            packed[n++] = Tbl_Status[i];
    // Copies all rows, not just the packed ones, so the zeroed remainder turns the freed tail into
    // free rows.
    memcpy(Tbl_Status, packed, sizeof Tbl_Status);
}

// The first row that decides ends the scan, so table order matters. Rows that do not concern the
// requested kind are skipped, and if none decides the result is idle. The out record is filled
// only when an RTP or RTSP transmission would have to give way, and may be null.
int StsTblJdgPriority(int kind, const un_rec* record, un_rec* out) noexcept
{
    int used = StsTblUsed();
    for (int i = 0; i < used; ++i) {
        const prictl_status_tbl_s& row = Tbl_Status[i];
        switch (kind) {
        case STSTBL_KIND_RTP:
            // ONVIF and SIP rows block whatever their status, waiting included, whereas RTP and
            // RTSP rows count here only while playing.
            if (row.kind == STSTBL_KIND_ONVIF || row.kind == STSTBL_KIND_SIP)
                return PRITBL_JDG_HIGHER_PLAYING;
            if (row.kind == STSTBL_KIND_RTP && row.status == STSTBL_STS_PLAY) {
                // The smaller number wins: a request with 2 against a playing 5 gives
                // SAME_KIND_LOWER and hands out the playing record. An equal number, or no record,
                // loses.
                if (record && record->rtp.priority < row.rec.rtp.priority) {
                    if (out)
                        out->rtp = row.rec.rtp;
                    return PRITBL_JDG_SAME_KIND_LOWER;
                }
                return PRITBL_JDG_SAME_KIND_HIGHER;
            }
            if (row.kind == STSTBL_KIND_RTSP && row.status == STSTBL_STS_PLAY) {
                if (out)
                    out->rtsp = row.rec.rtsp;
                return PRITBL_JDG_LOWER_PLAYING;
            }
            break;
        case STSTBL_KIND_ONVIF:
            // Only the opposite kind matters here: a row of the same kind or an RTP or RTSP row
            // does not hold up an ONVIF or SIP request.
            if (row.kind == STSTBL_KIND_SIP)
                return PRITBL_JDG_EQUAL_PLAYING;
            break;
        case STSTBL_KIND_SIP:
            if (row.kind == STSTBL_KIND_ONVIF)
                return PRITBL_JDG_EQUAL_PLAYING;
            break;
        case STSTBL_KIND_RTSP:
            // RTSP yields to the three other kinds in any status, so even an RTP row that is
            // waiting blocks it.
            if (row.kind == STSTBL_KIND_ONVIF || row.kind == STSTBL_KIND_SIP ||
                row.kind == STSTBL_KIND_RTP)
                return PRITBL_JDG_HIGHER_PLAYING;
            break;
        default:
            break;
        }
    }
    return PRITBL_JDG_IDLE;
}

// Writes to standard output, not to the log, and ignores both arguments. Address and port are
// printed for RTP rows only, because the record is a union and its RTP member is valid just for
// that kind.
int prictlDebug(const common_msg_s*, std::size_t) noexcept
{
    printf("優先制御状態テーブル\n");
    int used = StsTblUsed();
    for (int i = 0; i < used; ++i) {
        const prictl_status_tbl_s& row = Tbl_Status[i];
        printf("[%03d] kind[%s(%d)] status[%s(%d)]\n", i, StsKindName(row.kind), row.kind,
               StsStatusName(row.status), row.status);
        if (row.kind == STSTBL_KIND_RTP) {
            const prictl_msgdata_reception_s& r = row.rec.rtp;
            printf("      no[%d] priority[%d] port[%d] address[%d.%d.%d.%d]\n", r.no, r.priority,
                   r.port, r.address[0], r.address[1], r.address[2], r.address[3]);
        }
    }
    printf("RTP送信状態：%s\n", Tbl_RtpStatus == 1 ? "開始" : "終了");
    return 0;
}

} // extern "C"
