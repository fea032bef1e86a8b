// Message envelope, inbox transport, logging and small text helpers shared by every program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Wire time stamp: 32 bits on every platform so that the envelope is the same on the device.
using msg_time_t = std::int32_t;

constexpr std::size_t CMN_MSG_DATA_SIZE = 232;
constexpr std::size_t CMN_MSG_SIZE = 248;
// Header and data add up to the envelope: 16 + 232 = 248.
constexpr std::size_t CMN_MSG_HEAD_SIZE = 16;

// Sent as raw bytes, so sender and receiver must be built with the same layout; the assertions
// below fail the build if a field moves.
struct common_msg_s {
    msg_time_t snd_time;
    std::uint16_t snd_proc;
    std::uint16_t snd_type;
    std::uint32_t msg_kind;
    std::uint16_t msg_type;
    std::uint16_t dat_size;
    std::uint8_t data[CMN_MSG_DATA_SIZE];
};

static_assert(sizeof(common_msg_s) == CMN_MSG_SIZE);
static_assert(offsetof(common_msg_s, snd_proc) == 4);
static_assert(offsetof(common_msg_s, snd_type) == 6);
static_assert(offsetof(common_msg_s, msg_kind) == 8);
static_assert(offsetof(common_msg_s, msg_type) == 12);
static_assert(offsetof(common_msg_s, dat_size) == 14);
static_assert(offsetof(common_msg_s, data) == CMN_MSG_HEAD_SIZE);
// Needed for copying the envelope through a queue byte by byte.
static_assert(std::is_trivially_copyable_v<common_msg_s> &&
              std::is_standard_layout_v<common_msg_s>);

// Inbox names and attributes.
#define PRICTL_QUE_NAME "/PRICTL_IFRecv"
#define RTPRCV_QUE_NAME "/RTPRCV_IFRecv"
#define RTPMON_QUE_NAME "/RTPMON_IFRecv"
#define SIP_QUE_NAME "/SIP_IFRecv"
#define RTSP_QUE_NAME "/RTSP_IFRecv"
#define EVENT_QUE_NAME "/EVENT_IFRecv"
#define EQPMNG_QUE_NAME "/EQPMNG_IFRecv"
#define ONVIF_QUE_NAME "/ONVIF_IFRecv"

// What CmnCreateInbox needs to create a queue. On Linux a maxmsg above the system's limit makes
// creation fail for a process without the privilege to exceed it.
struct cmn_inbox_attr_s {
    const char* name;
    long maxmsg;
    // Longest message in bytes. A receiver's buffer must be at least this long, or mq_receive
    // fails with EMSGSIZE.
    long msgsize;
};

constexpr cmn_inbox_attr_s PRICTL_QUE_ATTR{PRICTL_QUE_NAME, 20, 1024};
constexpr cmn_inbox_attr_s RTPRCV_QUE_ATTR{RTPRCV_QUE_NAME, 10, 1024};
constexpr cmn_inbox_attr_s RTPMON_QUE_ATTR{RTPMON_QUE_NAME, 10, 1024};
// 256 bytes still take a whole envelope of 248.
constexpr cmn_inbox_attr_s SIP_QUE_ATTR{SIP_QUE_NAME, 10, 256};
constexpr cmn_inbox_attr_s RTSP_QUE_ATTR{RTSP_QUE_NAME, 10, 256};
constexpr cmn_inbox_attr_s EVENT_QUE_ATTR{EVENT_QUE_NAME, 30, 2048};
constexpr cmn_inbox_attr_s EQPMNG_QUE_ATTR{EQPMNG_QUE_NAME, 10, 1024};

// Sender functions: 0 queued, -1 inbox could not be opened, 1 send failed
// (eventMsgSend returns -1 for both failures).
int prictlMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int rtprcvMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int rtpmonMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int sipMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int Rtsp_MsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int onvifMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int eqpmngMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;
int eventMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept;

// Header summary of an envelope; out must hold 256 bytes.
void PrnQueHead(const common_msg_s* msg, char* out) noexcept;
// Goes to stdout with microseconds, not to syslog.
void PrictlPrintTime() noexcept;

// Logging.
struct log_out_s {
    // Master switch: 0 silences LOG_OUT whatever the others hold. ERR_OUT looks at none of them.
    std::uint8_t log_out;
    std::uint8_t type_user;
    std::uint8_t type_develop;
    // Errors; level2 stands for warnings and level3 for notices.
    std::uint8_t level1;
    std::uint8_t level2;
    std::uint8_t level3;
    // Fills the record up to 8 bytes; ReadLogConfigFile leaves it untouched.
    std::uint8_t reserve[2];
};
static_assert(sizeof(log_out_s) == 8);
static_assert(std::is_trivially_copyable_v<log_out_s> && std::is_standard_layout_v<log_out_s>);

// Syslog facilities already shifted left by three bits (16 << 3 = 128), which leaves the low bits
// free for a level.
constexpr int LOG_TYPE_USER = 128;    // LOG_LOCAL0
constexpr int LOG_TYPE_DEVELOP = 136; // LOG_LOCAL1
constexpr int LOG_LV_ERR = 3;
constexpr int LOG_LV_WARNING = 4;
constexpr int LOG_LV_NOTICE = 5;
// Includes the terminator, so a log text holds up to 1023 bytes.
constexpr std::size_t LOG_MSG_MAX = 1024;
constexpr std::size_t CMN_NAME_SIZE = 256;
constexpr std::size_t CMN_TIME_TEXT_SIZE = 128;

// Lets the compiler check the arguments against fmt; parameters are counted from 1, so fmt is the
// fifth.
void LOG_OUT(const log_out_s* sw, const char* name, int type, int level, const char* fmt,
             ...) noexcept __attribute__((format(printf, 5, 6)));
void ERR_OUT(const char* name, int type, int level, const char* fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));

// While held, the calling thread's LOG_OUT and ERR_OUT lines are kept in order and written
// by CmnLogFlush, when the held text fills, when the hold ends and at exit; other threads
// write at once. Without waitForSyslog the standard output is written whole but syslog
// lines the receiver cannot take at once stay held, in order, for the next flush.
void CmnLogHold(bool hold) noexcept;
void CmnLogFlush(bool waitForSyslog = true) noexcept;
// Writes the held standard-output text alone; the syslog lines stay held.
void CmnLogFlushText() noexcept;
// Whether held lines are still to be written.
bool CmnLogPending() noexcept;

int ReadLogConfigFile(const char* path, log_out_s* rec) noexcept;
void GetNowTime(char* out) noexcept;
// Last "/" component of path into out (outSize bytes, always terminated); path is cut up.
void GetMyName(char* path, char* out, std::size_t outSize = CMN_NAME_SIZE) noexcept;
void SpcCut(char* text) noexcept;

// 20 records of 8 bytes make the 160 checked below.
constexpr std::size_t EQPMNG_SHM_LOG_COUNT = 20;
struct EqpMng_shm_s {
    log_out_s inInfo[EQPMNG_SHM_LOG_COUNT];
};
static_assert(sizeof(EqpMng_shm_s) == 160);
EqpMng_shm_s* EqpMngShmOpen(const char* name) noexcept;

} // extern "C"
