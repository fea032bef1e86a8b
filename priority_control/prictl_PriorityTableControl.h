// Priority and status tables: one row per source that can play, the priority judgement,
// the choice of the row to resume, and the older status table of the send paths.
#pragma once

#include "clients/pri_if/pri_if.h"

#include <csignal>
#include <cstddef>

extern "C" {

enum en_pritbl_kind {
    PRITBL_KIND_SIP = 0,
    PRITBL_KIND_ONVIF = 1,
    PRITBL_KIND_MULTICAST = 2,
    PRITBL_KIND_PATTERN = 3,
    PRITBL_KIND_COUNT_NUM = 4,
};

enum en_prictl_tbl_status {
    PRITBL_STS_DISABLED = 0,
    PRITBL_STS_INACTIVE = 1,
    PRITBL_STS_ACTIVE = 2,
    PRITBL_STS_WAIT = 3,
    PRITBL_STS_COUNT_NUM = 4,
};

constexpr int PRITBL_ROWS = 101;
constexpr int PRITBL_MULTICAST_ROWS = 10;
constexpr int PRITBL_PATTERN_ROWS = 101;
constexpr int PRITBL_NAME_SIZE = 256;
constexpr int PRITBL_UNSET_PRIORITY = 113;
constexpr int PRITBL_PLACEHOLDER_PRIORITY = 999;

struct st_prictl_tbl {
    char kind[PRITBL_NAME_SIZE];
    en_prictl_tbl_status status;
    int priority;
    int patternNo;
    int sipNo;
    int multicastNo;
};

extern st_prictl_tbl Tbl_priority[PRITBL_KIND_COUNT_NUM][PRITBL_ROWS];

// Priority slots of the priority settings; pattern n uses slot 12 + n.
enum _PRICTL_PRIORITY_KIND {
    PRICTL_PRIORITY_KIND_SIP = 1,
    PRICTL_PRIORITY_KIND_ONVIF = 2,
    PRICTL_PRIORITY_KIND_MULTICAST_1 = 3,
    PRICTL_PRIORITY_KIND_MULTICAST_10 = 12,
    PRICTL_PRIORITY_KIND_PATTERN = 13,
};

// Judgement results; dbg_msg holds the label logged with each.
enum {
    PRITBL_JDG_IDLE = 0,
    PRITBL_JDG_SAME_KIND_LOWER = 1,
    PRITBL_JDG_SAME_KIND_HIGHER = 2,
    PRITBL_JDG_HIGHER_PLAYING = 3,
    PRITBL_JDG_EQUAL_PLAYING = 4,
    PRITBL_JDG_LOWER_PLAYING = 5,
    PRITBL_JDG_COUNT_NUM = 6,
};
// What a judged newcomer does: play at once, stop the lower source playing and play, or
// lose (wait or be refused, as its handler decides). A judgement no handler accepts
// (an equal playing source is never reported) is invalid.
enum prictl_outcome_e {
    PRICTL_OUTCOME_FREE,
    PRICTL_OUTCOME_PREEMPT,
    PRICTL_OUTCOME_LOSE,
    PRICTL_OUTCOME_INVALID,
};
constexpr prictl_outcome_e priTblOutcome(int jdg) noexcept
{
    switch (jdg) {
    case PRITBL_JDG_IDLE:
        return PRICTL_OUTCOME_FREE;
    case PRITBL_JDG_SAME_KIND_LOWER:
    case PRITBL_JDG_LOWER_PLAYING:
        return PRICTL_OUTCOME_PREEMPT;
    case PRITBL_JDG_SAME_KIND_HIGHER:
    case PRITBL_JDG_HIGHER_PLAYING:
        return PRICTL_OUTCOME_LOSE;
    default:
        return PRICTL_OUTCOME_INVALID;
    }
}
extern const char* const dbg_msg[PRITBL_JDG_COUNT_NUM];

// Set once by SIGUSR1 and never cleared: new broadcasts are refused from then on.
extern volatile sig_atomic_t g_RejectNewBroadcasting;

#define PRICTL_REJECT_ACK_FILE "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt"

// Builds Tbl_priority from the current settings; always 0.
int priTblInit() noexcept;
// The priority number of a source from the current settings; 113 when it cannot be read.
unsigned short getPriority(int kind, int num) noexcept;
// 0 and the playing row (the last ACTIVE one), or -1 with kind and num -1.
int priTblGetActive(int* kind, int* num) noexcept;
// Judges a newcomer against the playing row, which it reports: 0, 3 or 5.
int priTblJdgPriority(int kind, int num, int* activeKind, int* activeNum) noexcept;
// Compares a newcomer with any other row: 5 the newcomer wins, 3 it loses.
int priTblCompPriority(int kind, int num, int otherKind, int otherNum) noexcept;
// 0 if a row waits, with the one to resume (kind and num -1 if none is eligible); else -1.
int priTblWaitIndex(int* kind, int* num) noexcept;
// True for a pattern row whose operation type is call.
bool priTblIsSipCall(int kind, int num) noexcept;
// Async-signal-safe: called from the SIGUSR1 handler.
void priTblSetBroadcastProhibidded(bool reject) noexcept;
// Logs the ACTIVE and WAIT rows; always 0.
int priTblDebugPirnt() noexcept;
// The logged label of a judgement result ("" for a value outside the table).
const char* priTblJdgLabel(int result) noexcept;

// The status table of the RTSP-send and SIP-send paths.
enum {
    STSTBL_KIND_FREE = 0,
    STSTBL_KIND_ONVIF = 1,
    STSTBL_KIND_SIP = 2,
    STSTBL_KIND_RTP = 3,
    STSTBL_KIND_RTSP = 4,
};
enum {
    STSTBL_STS_NONE = 0,
    STSTBL_STS_WAIT = 1,
    STSTBL_STS_PLAY = 2,
};
constexpr int STSTBL_ROWS = 113;

union un_rec {
    prictl_msgdata_reception_s rtp;
    prictl_msgdata_send_start_s rtsp;
};

struct prictl_status_tbl_s {
    int kind;
    int status;
    int patternNo;
    int volumeMax;
    int attenuation;
    un_rec rec;
};

extern prictl_status_tbl_s Tbl_Status[STSTBL_ROWS];
// 2 ended, 1 running: the multicast transmission state.
extern int Tbl_RtpStatus;

// Row indexes, or -1.
int StsTblGetIndex(int kind, const un_rec* record) noexcept;
int StsTblPlayIndex(int kind, un_rec* record) noexcept;
int StsTblFreeIndex() noexcept;
// Drops the rows whose status is NONE and keeps the rest packed and in order.
void StsTblRebuild() noexcept;
// Judges a request of one kind against the status table (0, 1, 2, 3, 4 or 5).
int StsTblJdgPriority(int kind, const un_rec* record, un_rec* out) noexcept;

// Requests of the multicast, RTSP and ONVIF paths, also used by the SIP-send path.
// sts 0 start, 1 end; 0 when the request was posted, else -1.
int prictlSendRTP(int sts, const prictl_msgdata_reception_s* rec) noexcept;
int prictlSendRTSP(int sts, const prictl_msgdata_send_start_s* rec) noexcept;
// Arbitration of one report; sts 0 start, 1 end.
int prictlRTPPriorityCtrl(int sts, const prictl_msgdata_reception_s* rec) noexcept;
int prictlRTSPPriorityControl(int sts, const prictl_msgdata_send_start_s* rec) noexcept;
// msgType 1 start request, 2 end request.
int prictlONVIFPriorityControl(int msgType, int onvifKind) noexcept;

} // extern "C"
