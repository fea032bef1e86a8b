// Client of the arbiter's inbox "/PRICTL_IFRecv": the message kinds, their payloads and the
// functions that post them. Every function returns the transport's result (0 queued, -1 inbox
// missing, 1 send failed) or -2 for an argument it refuses before posting.
#pragma once

#include "common/eqpmng_cmn.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Message kinds, in the order of the arbiter's dispatch table; the exit kind is tested before
// the table.
constexpr std::uint32_t PRICTL_MSG_KIND_RTP_RECEPTION = 0x02000005;
constexpr std::uint32_t PRICTL_MSG_KIND_RTP_CHG_PARAMETER = 0x02000006;
constexpr std::uint32_t PRICTL_MSG_KIND_ONVIF_RECEPTION = 0x10000008;
constexpr std::uint32_t PRICTL_MSG_KIND_RTP_SEND = 0x0F000011;
constexpr std::uint32_t PRICTL_MSG_KIND_PLAY_REPLY = 0x04020012;
constexpr std::uint32_t PRICTL_MSG_KIND_SEND_REPLY = 0x04020013;
constexpr std::uint32_t PRICTL_MSG_KIND_RTSP_SEND_RESULT = 0x05000014;
constexpr std::uint32_t PRICTL_MSG_KIND_RTSP_SEND_REPLY = 0x05020016;
constexpr std::uint32_t PRICTL_MSG_KIND_RTSP_SEND = 0x0F000017;
constexpr std::uint32_t PRICTL_MSG_KIND_SIP_STATE_NOTIFY = 0x0800000A;
constexpr std::uint32_t PRICTL_MSG_KIND_SIP_CTL_START = 0x1500001A;
constexpr std::uint32_t PRICTL_MSG_KIND_SIP_CTL_RESP = 0x0802001B;
constexpr std::uint32_t PRICTL_MSG_KIND_PLAY_CONTROL = 0x0D000002;
constexpr std::uint32_t PRICTL_MSG_KIND_UPDATE_SETTING = 0x0D000005;
constexpr std::uint32_t PRICTL_MSG_KIND_NOTIFY_BGM_STATUS = 0x0F000001;
constexpr std::uint32_t PRICTL_MSG_KIND_SIP_REG_INFO = 0x06000001;
constexpr std::uint32_t PRICTL_MSG_KIND_SIP_CONNECT_INFO = 0x06000002;
constexpr std::uint32_t PRICTL_MSG_KIND_DEBUG = 0xFF000000;
// The console's call: judged as the SIP row before the SIP agent is asked to place it.
constexpr std::uint32_t PRICTL_MSG_KIND_SIP_CALL = 0x1500001C;
constexpr std::uint32_t PRICTL_MSG_KIND_EXIT = 0x00010004;

// Status arguments; the client posts status + 1 as msg_type.
constexpr int PRICTL_STATUS_START = 0;
constexpr int PRICTL_STATUS_END = 1;
constexpr int PRICTL_STATUS_OK = 0;
constexpr int PRICTL_STATUS_NG = 1;

constexpr int PRICTL_ONVIF_FLAG_OBSRV = 0;
constexpr int PRICTL_ONVIF_FLAG_BCKCHNL = 1;

constexpr int PRICTL_SIP_FLAG_BROADCAST = 0;
constexpr int PRICTL_SIP_FLAG_TALK = 1;

enum en_prictl_sip_reg_state : unsigned int {
    PRICTL_SIP_REG_STATE_BLANK = 1,
    PRICTL_SIP_REG_STATE_REGISTERING = 2,
    PRICTL_SIP_REG_STATE_REGISTERED = 3,
    PRICTL_SIP_REG_STATE_REGISTRATION_FAILED = 4,
};

constexpr unsigned int PRICTL_BROADCAST_TYPE_UNSPECIFIED = 0;
constexpr unsigned int PRICTL_BROADCAST_TYPE_ALL = 1;
constexpr unsigned int PRICTL_BROADCAST_TYPE_SIP = 2;

// Call states reported by the SIP agent (posted as value + 1).
enum PRICTL_SIP_STAT : int {
    PRICTL_SIP_STAT_INVITE = 0,
    PRICTL_SIP_STAT_TRYING = 1,
    PRICTL_SIP_STAT_RINGING = 2,
    PRICTL_SIP_STAT_BUSY = 3,
    PRICTL_SIP_STAT_CONNECT = 4,
    PRICTL_SIP_STAT_TERMINATE = 5,
    PRICTL_SIP_STAT_OK_CANCEL = 6,
    PRICTL_SIP_STAT_BYE = 7,
    PRICTL_SIP_STAT_END = 8,
};

// SIP control requests of the web bridge (posted as value + 1).
enum PRICTL_SIP_CTRL : int {
    PRICTL_SIP_CTRL_START = 0,
    PRICTL_SIP_CTRL_STOP = 1,
    PRICTL_SIP_CTRL_OK_SEND = 2,
    PRICTL_SIP_CTRL_BUSY_SEND = 3,
    PRICTL_SIP_CTRL_AUTO_ACCEPT = 4,
};

constexpr std::size_t PRICTL_ADDRESS_SIZE = 4;
constexpr std::size_t PRICTL_PATH_SIZE = 108;
constexpr std::size_t PRICTL_SIP_ACCOUNT_SIZE = 32;

// Payloads, at the start of the envelope's data.
struct prictl_msgdata_reception_s {
    int no;
    int priority;
    unsigned char address[PRICTL_ADDRESS_SIZE];
    int port;
    int volume;
    int payloadtype;
    int delay;
};
static_assert(sizeof(prictl_msgdata_reception_s) == 28);
static_assert(offsetof(prictl_msgdata_reception_s, address) == 8);
static_assert(offsetof(prictl_msgdata_reception_s, port) == 12);
static_assert(offsetof(prictl_msgdata_reception_s, delay) == 24);

struct prictl_msgdata_send_start_s {
    unsigned char address[PRICTL_ADDRESS_SIZE];
    int port;
    int payloadtype;
    char path[PRICTL_PATH_SIZE];
};
static_assert(sizeof(prictl_msgdata_send_start_s) == 120);
static_assert(offsetof(prictl_msgdata_send_start_s, payloadtype) == 8);
static_assert(offsetof(prictl_msgdata_send_start_s, path) == 12);

struct prictl_msgdata_onvif_control_s {
    int onvif_flag;
};
static_assert(sizeof(prictl_msgdata_onvif_control_s) == 4);

struct prictl_msgdata_sip_ctrl_s {
    unsigned char address[PRICTL_ADDRESS_SIZE];
    int payloadtype;
    int auto_accept;
};
static_assert(sizeof(prictl_msgdata_sip_ctrl_s) == 12);
static_assert(offsetof(prictl_msgdata_sip_ctrl_s, auto_accept) == 8);

struct prictl_msgdata_sip_state_s {
    int sip_flag;
};
static_assert(sizeof(prictl_msgdata_sip_state_s) == 4);

// The command a SIP agent reply answers (0 when not said), so that a refused invitation or
// hang-up can be told from the other replies.
struct prictl_msgdata_sip_ctl_resp_s {
    int command;
};
static_assert(sizeof(prictl_msgdata_sip_ctl_resp_s) == 4);

// The target of a call placed from the console, as the SIP agent's invitation takes it: at
// most 149 characters, NUL-terminated; dat_size holds its length.
constexpr std::size_t PRICTL_SIP_CALL_TARGET_SIZE = 150;
struct prictl_msgdata_sip_call_s {
    char target[PRICTL_SIP_CALL_TARGET_SIZE];
};
static_assert(sizeof(prictl_msgdata_sip_call_s) == 150);
static_assert(offsetof(prictl_msgdata_sip_call_s, target) == 0);
static_assert(sizeof(prictl_msgdata_sip_call_s) <= CMN_MSG_DATA_SIZE);

struct prictl_msg_sip_reg_info_s {
    unsigned int sipFlag;
    char sipAccount[PRICTL_SIP_ACCOUNT_SIZE];
    unsigned int sipState;
};
static_assert(sizeof(prictl_msg_sip_reg_info_s) == 40);
static_assert(offsetof(prictl_msg_sip_reg_info_s, sipAccount) == 4);
static_assert(offsetof(prictl_msg_sip_reg_info_s, sipState) == 36);

struct prictl_msgdata_sip_connect_info_s {
    char sipConnectedAccount[PRICTL_SIP_ACCOUNT_SIZE];
};
static_assert(sizeof(prictl_msgdata_sip_connect_info_s) == 32);

struct prictl_msgdata_play_control_s {
    unsigned int broadcast_type;
    unsigned int pattern;
    unsigned int schedule;
    int level_type;
    int level_state;
    int digitalGain;
};
static_assert(sizeof(prictl_msgdata_play_control_s) == 24);
static_assert(offsetof(prictl_msgdata_play_control_s, level_type) == 12);
static_assert(offsetof(prictl_msgdata_play_control_s, digitalGain) == 20);

struct prictl_msgdata_notify_bgm_status_s {
    unsigned int patternNo;
    unsigned int scheduleNo;
};
static_assert(sizeof(prictl_msgdata_notify_bgm_status_s) == 8);

struct prictl_update_setting_s {
    unsigned int screenId;
};
static_assert(sizeof(prictl_update_setting_s) == 4);

// The arbiter's segment "/shm_pri_ctrl".
struct pri_shm_s {
    log_out_s log_inf;
};
static_assert(sizeof(pri_shm_s) == 8);

static_assert(std::is_trivially_copyable_v<prictl_msgdata_reception_s> &&
              std::is_standard_layout_v<prictl_msgdata_reception_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_send_start_s> &&
              std::is_standard_layout_v<prictl_msgdata_send_start_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_onvif_control_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_sip_ctrl_s> &&
              std::is_standard_layout_v<prictl_msgdata_sip_ctrl_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_sip_state_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_sip_call_s> &&
              std::is_standard_layout_v<prictl_msgdata_sip_call_s>);
static_assert(std::is_trivially_copyable_v<prictl_msg_sip_reg_info_s> &&
              std::is_standard_layout_v<prictl_msg_sip_reg_info_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_sip_connect_info_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_play_control_s> &&
              std::is_standard_layout_v<prictl_msgdata_play_control_s>);
static_assert(std::is_trivially_copyable_v<prictl_msgdata_notify_bgm_status_s>);
static_assert(std::is_trivially_copyable_v<prictl_update_setting_s>);
static_assert(std::is_trivially_copyable_v<pri_shm_s> && std::is_standard_layout_v<pri_shm_s>);

// Multicast reception started (status 0) or ended (1); address points to four octets.
int PriCtlRTPReception(int status, int no, int priority, const unsigned char* address, int port,
                       int volume, int payloadtype, int delay) noexcept;
// Multicast parameter change (no sender in the system; the arbiter refuses it).
int PriCtlRTPChgParameter(int no, int priority, const unsigned char* address, int port, int volume,
                          int payloadtype, int delay) noexcept;
// ONVIF reception started (0) or ended (1).
int PriCtlONVIFReception(int status, int onvif_flag) noexcept;
// Multicast transmission start (0) or stop (1); path at most 107 characters.
int PriCtlRTPSend(int status, const unsigned char* address, int port, int payloadtype,
                  const char* path) noexcept;
// RTSP transmission start (0) or stop (1); path at most 107 characters.
int PriCtlRTSPSend(int status, const unsigned char* address, int port, int payloadtype,
                   const char* path) noexcept;
// Replies: PRICTL_STATUS_OK or PRICTL_STATUS_NG.
int PriCtlPlayReply(int status) noexcept;
int PriCtlSendReply(int status) noexcept;
int PriCtlRTSPSendResult(int status) noexcept;
int PriCtlRTSPSendReply(int status) noexcept;
int SipCtlResp(int type) noexcept;
// The same reply naming the SIP_CTRL_COMMAND it answers.
int SipCtlRespFor(int type, int command) noexcept;
// A call state of the SIP agent (PRICTL_SIP_STAT) for the broadcast or talk account.
int SipStateNotify(int type, int sip_flag) noexcept;
// A SIP control request of the web bridge (PRICTL_SIP_CTRL).
int SipCtlStart(int type, const unsigned char* address, int payload_type, int auto_accept) noexcept;
// A call to `target` from the console, placed by the arbiter when the SIP row may play; an
// empty target or one longer than 149 characters is refused.
int PriCtlSipCall(const char* target) noexcept;
// Pattern play (type 1) or end (2); a level going on can only start, going off only end.
int PriCtlPlayControl(unsigned int broadcast_type, unsigned int pattern, unsigned int schedule,
                      int level_type, int level_state, int type, int digitalGain) noexcept;
int PriCtlStartPlayPattern(unsigned int pattern, unsigned int schedule, int level_type,
                           int level_state, int digitalGain) noexcept;
int PriCtlEndPlayPattern(unsigned int pattern, unsigned int schedule, int level_type,
                         int level_state, int digitalGain) noexcept;
// Ends every broadcast of a type.
int PriCtlBroadcastEnd(unsigned int broadcast_type) noexcept;
// A settings screen was updated; screen 0 is refused.
int SendUpdateSettingToPrictl(unsigned int screenId) noexcept;
// Background-music playback ended (type 0).
int PriCtlNotifyBgmStatus(int type, unsigned int patternNo, unsigned int scheduleNo) noexcept;
// Registration state of the broadcast (0) or talk (1) account; the account is cut to 31.
int SipRegInfoNotify(unsigned int sip_flag, const char* sipAccount, unsigned int sipState) noexcept;
// The account of the connected call; 32 characters or more are refused.
int SipConnectInfomationNotify(const char* account) noexcept;
// Asks the arbiter to print its tables; prints the failure and returns it.
int PriCtlDebug() noexcept;
// Asks the arbiter to end.
int PriCtlRTPExit() noexcept;
// Maps the existing segment `name` as pri_shm_s, or null.
pri_shm_s* PriCtlShmOpen(const char* name) noexcept;

} // extern "C"
