// The record shared by the agent's main thread and its telephony thread in "/shm_sip_ctrl":
// settings the telephony thread needs, single status fields, the command ring (main ->
// telephony, with a result per slot going back) and the status ring (telephony -> main).
//
// Lock order: a ring semaphore is always taken before the record semaphore, never the
// reverse. The accessors take the record semaphore for one field at a time.
#pragma once

#include "common/cmn_daemon.h"
#include "common/cmn_sem.h"
#include "common/eqpmng_cmn.h"

#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <type_traits>

extern "C" {

#define SIP_SHM_NAME "/shm_sip_ctrl"
#define SIP_SEM_NAME "/SIP_SEM_Shmem_control"
#define SIP_SEM_RING_COMMAND_NAME "/SIP_SEM_Shmem_ringbuffer_command_control"
#define SIP_SEM_RING_STATUS_NAME "/SIP_SEM_Shmem_ringbuffer_status_control"

constexpr int SIP_COMMAND_RING_SIZE = 5; // one slot stays free: 4 usable
constexpr int SIP_STATUS_RING_SIZE = 10; // 9 usable

constexpr std::size_t SIP_SERVER_ADDRESS_SIZE = 263;
constexpr std::size_t SIP_ACCOUNT_SIZE = 32;
constexpr std::size_t SIP_INVITE_ADDRESS_SIZE = 150;
constexpr std::size_t SIP_IP_ADDRESS_SIZE = 16;
constexpr std::size_t SIP_USER_AGENT_SIZE = 32;
constexpr std::size_t SIP_VERSION_SIZE = 32;
constexpr std::size_t SIP_RECV_NO_SIZE = 320;

struct sip_server_info_shm_s {
    char cServerIP[SIP_SERVER_ADDRESS_SIZE]; // "address:port"
    char cServerIPAlternative[SIP_SERVER_ADDRESS_SIZE];
    char cIdentityCall[SIP_ACCOUNT_SIZE];
    char cPasswordCall[SIP_ACCOUNT_SIZE];
    char cIdentityBroadcast[SIP_ACCOUNT_SIZE];
    char cPasswordBroadcast[SIP_ACCOUNT_SIZE];
    char cAuthenticationID[SIP_ACCOUNT_SIZE];
    int iAuthenticationIDFlag;
    char cDisplayName[SIP_ACCOUNT_SIZE];
    int nExpires;
};
static_assert(sizeof(sip_server_info_shm_s) == 728);
static_assert(offsetof(sip_server_info_shm_s, cIdentityCall) == 526);
static_assert(offsetof(sip_server_info_shm_s, cPasswordBroadcast) == 622);
static_assert(offsetof(sip_server_info_shm_s, iAuthenticationIDFlag) == 688);
static_assert(offsetof(sip_server_info_shm_s, cDisplayName) == 692);
static_assert(offsetof(sip_server_info_shm_s, nExpires) == 724);

struct sip_codec_info_shm_s {
    int iCodecPcmuFlag;
    int iCodecPcmaFlag;
    int iCodecG722Flag;
    int iCodecL16Flag;
    int codecPcmuPriority;
    int codecPcmaPriority;
    int codecG722Priority;
    int codecL16Priority;
};
static_assert(sizeof(sip_codec_info_shm_s) == 32);

struct sip_shm_s {
    sip_server_info_shm_s sServerInfo;
    sip_codec_info_shm_s sCodecInfo;
    char p2p_display_name[SIP_ACCOUNT_SIZE];
    int command[SIP_COMMAND_RING_SIZE];
    int command_result[SIP_COMMAND_RING_SIZE];
    int command_rd_pt;
    int command_wr_pt;
    int call_status;
    int transfer_status;
    int display_status;
    std::uint16_t max_talk_time;
    std::uint16_t max_ring_time;
    std::uint16_t nortp_time;
    int sip_status;
    int sip_account_status;
    int echo_limiter;
    int echo_cancellation;
    float sip_volume;
    int display_registration_result;
    int sip_app_if_start;
    int payloadtype;
    int sip_app_if_server_info_setting_stat;
    log_out_s log_inf;
    int status_data[SIP_STATUS_RING_SIZE];
    int status_rd_pt;
    int status_wr_pt;
    char invite_address[SIP_INVITE_ADDRESS_SIZE];
    char ip_address[SIP_IP_ADDRESS_SIZE];
    char user_agent[SIP_USER_AGENT_SIZE];
    char version[SIP_VERSION_SIZE];
    char recv_sip_no[SIP_RECV_NO_SIZE];
};
// No pointer or long inside: the same layout on 32-bit ARM and x86-64.
static_assert(sizeof(float) == 4);
static_assert(offsetof(sip_shm_s, sCodecInfo) == 728);
static_assert(offsetof(sip_shm_s, p2p_display_name) == 760);
static_assert(offsetof(sip_shm_s, command) == 792);
static_assert(offsetof(sip_shm_s, command_result) == 812);
static_assert(offsetof(sip_shm_s, command_rd_pt) == 832);
static_assert(offsetof(sip_shm_s, display_status) == 848);
static_assert(offsetof(sip_shm_s, max_talk_time) == 852);
static_assert(offsetof(sip_shm_s, nortp_time) == 856);
static_assert(offsetof(sip_shm_s, sip_status) == 860);
static_assert(offsetof(sip_shm_s, sip_volume) == 876);
static_assert(offsetof(sip_shm_s, sip_app_if_start) == 884);
static_assert(offsetof(sip_shm_s, log_inf) == 896);
static_assert(offsetof(sip_shm_s, status_data) == 904);
static_assert(offsetof(sip_shm_s, status_wr_pt) == 948);
static_assert(offsetof(sip_shm_s, invite_address) == 952);
static_assert(offsetof(sip_shm_s, ip_address) == 1102);
static_assert(offsetof(sip_shm_s, user_agent) == 1118);
static_assert(offsetof(sip_shm_s, version) == 1150);
static_assert(offsetof(sip_shm_s, recv_sip_no) == 1182);
static_assert(sizeof(sip_shm_s) == 1504);
static_assert(std::is_trivially_copyable_v<sip_shm_s> && std::is_standard_layout_v<sip_shm_s>);

enum SIP_SHM_KIND_COMMAND_T : int {
    SIP_SHM_KIND_COMMAND = 0,
    SIP_SHM_KIND_COMMAND_RESULT = 1,
    SIP_SHM_KIND_RD_PT = 2,
    SIP_SHM_KIND_WR_PT = 3,
};
enum SIP_SHM_KIND_STATUS_T : int {
    SIP_SHM_KIND_CALL_STATUS = 0,
    SIP_SHM_KIND_STATUS = 1,
    SIP_SHM_KIND_STATUS_RD_PT = 2,
    SIP_SHM_KIND_STATUS_WR_PT = 3,
};
enum SIP_SHM_KIND_OTHERS_T : int {
    SIP_SHM_KIND_INVITE_ADDRESS = 0,
    SIP_SHM_KIND_TRANSFER_STATUS = 1,
    SIP_SHM_KIND_DISPLAY_STATUS = 2,
    SIP_SHM_KIND_SIP_APP_IF_START = 3,
    SIP_SHM_KIND_ADDRESS = 4,
    SIP_SHM_KIND_PAYLOAD = 5,
    SIP_SHM_KIND_SER_INFO_SET_STAT = 6,
};
enum SIP_CTRL_COMMAND_RESULT : int {
    SIP_CTRL_COMMAND_RESULT_NONE = 0,
    SIP_CTRL_COMMAND_RESULT_NG = 1,
    SIP_CTRL_COMMAND_RESULT_OK = 2,
};
enum SIP_CALL_STATUS : int {
    SIP_CALL_STATUS_NON = 0,
    SIP_CALL_STATUS_INVITE = 1,
    SIP_CALL_STATUS_S_OUTGOING_CALL = 2,
    SIP_CALL_STATUS_D_OUTGOING_CALL = 3,
    SIP_CALL_STATUS_RINGING = 4,
    SIP_CALL_STATUS_INITIAL_MEDIA = 5,
    SIP_CALL_STATUS_CONNECTED = 6,
    SIP_CALL_STATUS_MEDIA_STREAM = 7,
    SIP_CALL_STATUS_PAUSING = 8,
    SIP_CALL_STATUS_PAUSED = 9,
    SIP_CALL_STATUS_RESUMING = 10,
    SIP_CALL_STATUS_REFERED = 11,
    SIP_CALL_STATUS_BUSY = 12,
    SIP_CALL_STATUS_TERMINATED = 13,
    SIP_CALL_STATUS_PAUSED_RMT = 14,
    SIP_CALL_STATUS_UPDATED_RMT = 15,
    SIP_CALL_STATUS_INCOMING_MEDIA = 16,
    SIP_CALL_STATUS_UPDATING = 17,
    SIP_CALL_STATUS_RELEASED = 18,
    SIP_CALL_STATUS_MAX = 19,
};
enum SIP_TRANSFER_STATUS : int {
    SIP_TRANSFER_STATUS_NON = 0,
    SIP_TRANSFER_STATUS_TRYING = 1,
    SIP_TRANSFER_STATUS_ERROR = 2,
    SIP_TRANSFER_STATUS_MAX = 3,
};
enum SIP_DISPLAY_STATUS : int {
    SIP_DISPLAY_STATUS_NON = 0,
    SIP_DISPLAY_STATUS_TIMEOUT = 1,
    SIP_DISPLAY_STATUS_DECLINED = 2,
    SIP_DISPLAY_STATUS_BUSY = 3,
    SIP_DISPLAY_STATUS_REDIRECT = 4,
    SIP_DISPLAY_STATUS_TEMPORARILY_UNAVEILABLE = 5,
    SIP_DISPLAY_STATUS_DO_NOT_DISTURB = 6,
    SIP_DISPLAY_STATUS_NOT_SUPPORT = 7,
    SIP_DISPLAY_STATUS_CALL_FAILED = 8,
    SIP_DISPLAY_STATUS_ACK_RECIEVED = 9,
    SIP_DISPLAY_STATUS_CANCEL_DONE = 10,
    SIP_DISPLAY_STATUS_MAX = 11,
};
enum SIP_SERVER_INFO_SETTING_STATUS : int {
    SIP_SERVER_INFO_SETTING_STATUS_NON = 0,
    SIP_SERVER_INFO_SETTING_STATUS_WAIT = 1,
    SIP_SERVER_INFO_SETTING_STATUS_START = 2,
    SIP_SERVER_INFO_SETTING_STATUS_CMP = 3,
    SIP_SERVER_INFO_SETTING_STATUS_MAX = 4,
};
enum SIP_APP_IF_START : int {
    SIP_APP_IF_START_WAIT = 0,
    SIP_APP_IF_START_OK = 1,
    SIP_APP_IF_START_ERROR = 2,
};

// Events of the call state machine; the same numbers are the commands of the command ring.
enum SIP_CTRL_EVENT : int {
    SIP_CTRL_EVENT_NONE = 0,
    SIP_CTRL_EVENT_NOTIFY_INVITE = 1,
    SIP_CTRL_EVENT_NOTIFY_BUSY = 2,
    SIP_CTRL_EVENT_NOTIFY_OK = 3,
    SIP_CTRL_EVENT_NOTIFY_BYE = 4,
    SIP_CTRL_EVENT_NOTIFY_CANCEL = 5,
    SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET = 6,
    SIP_CTRL_EVENT_NOTIFY_CODEC_CHG = 7,
    SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE = 8,
    SIP_CTRL_EVENT_NOTIFY_TEST = 9,
    SIP_CTRL_STATUS_INVITE = 10,
    SIP_CTRL_STATUS_S_OUTGOING_CALL = 11,
    SIP_CTRL_STATUS_D_OUTGOING_CALL = 12,
    SIP_CTRL_STATUS_RINGING = 13,
    SIP_CTRL_STATUS_INITIAL_MEDIA = 14,
    SIP_CTRL_STATUS_CONNECTED = 15,
    SIP_CTRL_STATUS_MEDIA_STREAM = 16,
    SIP_CTRL_STATUS_PAUSING = 17,
    SIP_CTRL_STATUS_PAUSED = 18,
    SIP_CTRL_STATUS_RESUMING = 19,
    SIP_CTRL_STATUS_REFERED = 20,
    SIP_CTRL_STATUS_BUSY = 21,
    SIP_CTRL_STATUS_TERMINATED = 22,
    SIP_CTRL_STATUS_PAUSED_RMT = 23,
    SIP_CTRL_STATUS_UPDATED_RMT = 24,
    SIP_CTRL_STATUS_INCOMING_MEDIA = 25,
    SIP_CTRL_STATUS_UPDATING = 26,
    SIP_CTRL_STATUS_RELEASED = 27,
    SIP_CTRL_DISPLAY_MSG_CANCELDONE = 28,
    SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE = 29,
    SIP_CTRL_EVENT_CALL_BUF_CLR = 30,
    SIP_CTRL_EVENT_NOTIFY_EXIT = 31,
    SIP_CTRL_EVENT_MAX = 32,
};

// read_command's result for the EXIT command.
constexpr int SIP_READ_COMMAND_EXIT = 5;

// Main thread's handles: the record, the record semaphore and the two ring semaphores
// (created by the main thread, used by both).
extern sip_shm_s* gsip_shm_ptr;
extern sem_t* gsem_sip;
extern sem_t* gsem_sip_ringbuffer_command;
extern sem_t* gsem_sip_ringbuffer_status;
// The telephony thread's own handles of the same record and record semaphore.
extern sip_shm_s* gsip_app_shm_ptr;
extern sem_t* gsem_sip_app;

// The telephony thread attaches by name to the existing record semaphore and segment
// (0, or -1 with nothing held) and lets them go at its end.
int SipAppAttachShared() noexcept;
void SipAppDetachShared() noexcept;

// Ring semaphores: create removes an old name first; destroy closes without removing.
void createSemaphoreRingbufferCommand() noexcept;
void createSemaphoreRingbufferStatus() noexcept;
void destroySemaphoreRingbufferCommand() noexcept;
void destroySemaphoreRingbufferStatus() noexcept;
void waitSemaphoreRingbufferCommand() noexcept;
void postSemaphoreRingbufferCommand() noexcept;
void waitSemaphoreRingbufferStatus() noexcept;
void postSemaphoreRingbufferStatus() noexcept;

// Main family (gsip_shm_ptr, gsem_sip). The getters of COMMAND_RESULT, CALL_STATUS,
// TRANSFER_STATUS and DISPLAY_STATUS clear the field after reading it. A slot position
// outside its ring reads 0 and writes nothing.
int GetShmValueForCommand(int kind, int position) noexcept;
int GetShmValueForStatus(int kind, int position) noexcept;
int GetShmValueForOthers(int kind, int position) noexcept;
void SetShmValueForCommand(int kind, int position, int value) noexcept;
void SetShmValueForStatus(int kind, int position, int value) noexcept;
void SetShmValueForOthers(int kind, int position, int value) noexcept;

// Telephony family (gsip_app_shm_ptr, gsem_sip_app). Getters never clear; setters do
// nothing without record or semaphore. DISPLAY_STATUS at position 1 addresses
// display_registration_result (set: 1 for ACK_RECIEVED, else 0).
int get_shm_value_for_command(int kind, int position) noexcept;
int get_shm_value_for_status(int kind, int position) noexcept;
int get_shm_value_for_others(int kind, int position) noexcept;
void set_shm_value_for_command(int kind, int position, int value) noexcept;
void set_shm_value_for_status(int kind, int position, int value) noexcept;
void set_shm_value_for_others(int kind, int position, int value) noexcept;

// Main thread: queue a command (0, or -1 when the ring is full and the command is lost).
int write_command(int command) noexcept;
// Main thread: answer the arbiter for the oldest finished command, free its slot.
void replyPrictlCommandResult() noexcept;
// Main thread: the event for the oldest call status, or 0.
int read_status() noexcept;

// Carries out one command for the telephony thread; a non-zero result is answered NG.
// Must not throw. Runs while the command ring is held.
using SipCommandAction = int (*)(int command, void* ctx);
// Telephony thread: carries out the oldest unfinished command with `action` and returns
// its result; SIP_READ_COMMAND_EXIT for EXIT (no result written); 0 when nothing waits.
int read_command(SipCommandAction action, void* ctx) noexcept;
// Telephony thread: report a call status (0, or -1 when the ring is full).
int write_status(int status) noexcept;

// True while a status or a finished command waits for the main thread (a hint for its
// loop to poll again at once).
bool SipMainWorkPending() noexcept;

// Zeroes the command ring with its results and pointers, call_status, transfer_status,
// display_status, sip_app_if_start and the status ring with its pointers (main thread,
// before a telephony thread is started).
void SipClearRings() noexcept;

// Wake-ups between the threads, so neither has to sleep out its 100-ms poll. The main
// thread's descriptor becomes readable after a status or a command result was written;
// the telephony thread's after a command was queued or its exit was requested.
int SipMainWakeFd() noexcept;
void SipWakeMain() noexcept;
void SipDrainMainWake() noexcept;
void SipWakeApp() noexcept;
// Waits at most timeoutMs for a wake-up of the telephony thread; true if one came.
bool SipAppWaitWake(int timeoutMs) noexcept;
// The same wait, also ended by input on any of the n descriptors in `fds` (the stack's own
// sockets); their readiness is written to `ready` (n entries) and left for the stack to read.
bool SipAppWaitWakeOrInput(int timeoutMs, const int* fds, int n, bool* ready) noexcept;

} // extern "C"

// The main thread's hold on the record semaphore for a scope; nothing before it exists.
struct RecordLock : cmn::SemGuard {
    RecordLock() noexcept : cmn::SemGuard(gsem_sip) {}
};

// The main thread's segment: an old one is removed, the new one is created exclusively,
// readable by the owner only (it holds passwords) and zeroed as a whole. Empty on failure
// (logged); the owner unmaps it and removes the name.
cmn::Segment SipCreateSegmentOwned() noexcept;
// The segment a program restarted in place left behind, contents kept; owned the same way.
cmn::Segment SipOpenSegmentOwned() noexcept;
// The same as gsip_shm_ptr (null on failure); SipDestroySegment unmaps it, removes the name
// and clears gsip_shm_ptr.
sip_shm_s* SipCreateSegment() noexcept;
void SipDestroySegment() noexcept;
