// Client of the event daemon's inbox "/EVENT_IFRecv": message kinds, payloads and the
// functions that build them. Every client returns the result of eventMsgSend (0 queued,
// -1 open or send failure), or -2 for a refused argument with nothing sent.
#pragma once

#include "common/eqpmng_cmn.h"
#include "platform/boardio/BoardIoTypes.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

constexpr std::uint32_t EVENT_KIND_PLAY_STATE = 0x01000D01;
constexpr std::uint32_t EVENT_KIND_HW_LEVEL_STATE = 0x0D000003;
constexpr std::uint32_t EVENT_KIND_HW_EDGE_STATE = 0x0D000004;
constexpr std::uint32_t EVENT_KIND_HW_BLINK_END = 0x0D000005;
constexpr std::uint32_t EVENT_KIND_PROCESS_END = 0x0D010001; // no sender in the system
constexpr std::uint32_t EVENT_KIND_RUN_EVENT = 0x0E000001;
constexpr std::uint32_t EVENT_KIND_UPDATE_SETTING = 0x0E000002;
constexpr std::uint32_t EVENT_KIND_BROADCAST_END = 0x0E000003;
constexpr std::uint32_t EVENT_KIND_CONTROL_LED_BLINK = 0x0E000005;
constexpr std::uint32_t EVENT_KIND_DEBUG = 0xFF000000;

// msg_type of EVENT_KIND_RUN_EVENT.
constexpr std::uint16_t EVENT_RUN_EVENT_START = 1;
constexpr std::uint16_t EVENT_RUN_EVENT_STOP = 2;

// snd_proc of the senders.
constexpr std::uint16_t EVENT_SND_PROC_PRICTL = 1;
constexpr std::uint16_t EVENT_SND_PROC_EVENT = 13;
constexpr std::uint16_t EVENT_SND_PROC_DEBUG = 999;

constexpr std::size_t EVENT_ACCOUNT_SIZE = 32;
constexpr int EVENT_MCAST_CHANNELS = 10;

struct event_msg_play_state_s {
    std::uint32_t pattern;
    std::uint32_t call;
    std::uint32_t rev_audio;
    std::uint32_t send_audio;
    std::uint32_t rcv_multicast[EVENT_MCAST_CHANNELS];
    std::uint32_t send_multicast[EVENT_MCAST_CHANNELS];
    std::uint32_t stream_bgm;
    std::uint32_t external_bgm;
    std::uint32_t internal_bgm;
    std::uint32_t monitoring;
    std::uint32_t controlout;
    char sipCallingAccount[EVENT_ACCOUNT_SIZE];
    char sipBroadcastAccount[EVENT_ACCOUNT_SIZE];
    std::uint32_t sipCallingState;
    std::uint32_t sipBroadcastState;
    std::uint32_t schedule;
    std::uint32_t volumeMax;
    std::int32_t volumeAttenuation;
    char sipAccount[EVENT_ACCOUNT_SIZE];
};
static_assert(sizeof(event_msg_play_state_s) == 232);
static_assert(offsetof(event_msg_play_state_s, rcv_multicast) == 16);
static_assert(offsetof(event_msg_play_state_s, stream_bgm) == 96);
static_assert(offsetof(event_msg_play_state_s, controlout) == 112);
static_assert(offsetof(event_msg_play_state_s, sipCallingAccount) == 116);
static_assert(offsetof(event_msg_play_state_s, sipCallingState) == 180);
static_assert(offsetof(event_msg_play_state_s, volumeAttenuation) == 196);
static_assert(offsetof(event_msg_play_state_s, sipAccount) == 200);
static_assert(std::is_trivially_copyable_v<event_msg_play_state_s>);

// The event daemon's own hardware messages: the common header with a 1200-byte payload.
constexpr std::size_t EVENT_HW_MSG_DATA_SIZE = 1200;
constexpr std::size_t EVENT_HW_MSG_SIZE = 1216;

struct hw_msg_s {
    msg_time_t snd_time;
    std::uint16_t snd_proc;
    std::uint16_t snd_type;
    std::uint32_t msg_kind;
    std::uint16_t msg_type;
    std::uint16_t dat_size;
    std::uint8_t data[EVENT_HW_MSG_DATA_SIZE];
};
static_assert(sizeof(hw_msg_s) == EVENT_HW_MSG_SIZE);
static_assert(offsetof(hw_msg_s, msg_kind) == offsetof(common_msg_s, msg_kind));
static_assert(offsetof(hw_msg_s, msg_type) == offsetof(common_msg_s, msg_type));
static_assert(offsetof(hw_msg_s, data) == CMN_MSG_HEAD_SIZE);
static_assert(std::is_trivially_copyable_v<hw_msg_s> && std::is_standard_layout_v<hw_msg_s>);

struct event_msg_hw_level_state_s {
    ReadLevelDataAll_s readHwDataAll;
};
static_assert(sizeof(event_msg_hw_level_state_s) == 1120);

struct event_msg_hw_edge_state_s {
    char funcName[HW_FUNC_NAME_SIZE];
};
static_assert(sizeof(event_msg_hw_edge_state_s) == 12);

struct event_msg_hw_blink_end_s {
    char funcName[HW_FUNC_NAME_SIZE];
};
static_assert(sizeof(event_msg_hw_blink_end_s) == 12);

struct event_run_event_s {
    std::uint32_t pattern;
    std::int32_t digitalGain;
};
static_assert(sizeof(event_run_event_s) == 8);
static_assert(offsetof(event_run_event_s, digitalGain) == 4);

struct event_update_setting_s {
    std::uint32_t screenId; // LIB_NOTIFY_BUS_SCREEN_ID
};
static_assert(sizeof(event_update_setting_s) == 4);

// broadcast_type values, those of the arbiter's broadcast types.
constexpr std::uint32_t EVENT_BROADCAST_TYPE_ALL = 1;
constexpr std::uint32_t EVENT_BROADCAST_TYPE_SIP = 2;

struct event_broadcast_end_s {
    std::uint32_t broadcast_type;
};
static_assert(sizeof(event_broadcast_end_s) == 4);

static_assert(std::is_trivially_copyable_v<event_run_event_s> &&
              std::is_trivially_copyable_v<event_update_setting_s> &&
              std::is_trivially_copyable_v<event_broadcast_end_s> &&
              std::is_trivially_copyable_v<event_msg_hw_level_state_s> &&
              std::is_trivially_copyable_v<event_msg_hw_edge_state_s> &&
              std::is_trivially_copyable_v<event_msg_hw_blink_end_s>);

enum LIB_NOTIFY_BUS_EVENT_STATUS_INFO {
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_IDLE = 0,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_CALL = 1,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_AUDIO = 2,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_SEND_AUDIO = 3,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_MULTICAST = 4,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_SEND_MULTICAST = 5,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_STREAM_BGM = 6,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_EXTERNAL_BGM = 7,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_INTERNAL_BGM = 8,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MONITORING_TALKING = 9,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MONITORING_RECORDING = 10,
    LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MAX = 11, // count, not a status
};

constexpr std::size_t EVENT_TERMINAL_NAME_SIZE = 32;
constexpr std::size_t EVENT_IP_ADDRESS_SIZE = 16;
constexpr std::size_t EVENT_MAC_ADDRESS_SIZE = 18;

// What the web UI shows of the unit; one line of the system-information file.
struct event_system_info_s {
    char terminalName[EVENT_TERMINAL_NAME_SIZE];
    std::uint16_t terminalID;
    char sipCallingAccount[EVENT_ACCOUNT_SIZE];
    char sipBroadcastAccount[EVENT_ACCOUNT_SIZE];
    char ipAddress[EVENT_IP_ADDRESS_SIZE];
    char macAddress[EVENT_MAC_ADDRESS_SIZE];
    std::uint16_t sipCallingState;
    std::uint16_t sipBroadcastState;
    std::uint16_t status; // LIB_NOTIFY_BUS_EVENT_STATUS_INFO
    std::uint16_t statusPattern;
    std::uint16_t statusSchedule;
    std::uint16_t volumeMax;
    std::int16_t volumeAttenuation;
    char sipAccount[EVENT_ACCOUNT_SIZE];
    std::uint16_t statusMulticast; // channel number
};
static_assert(sizeof(event_system_info_s) == 180);
static_assert(offsetof(event_system_info_s, terminalID) == 32);
static_assert(offsetof(event_system_info_s, sipCallingAccount) == 34);
static_assert(offsetof(event_system_info_s, ipAddress) == 98);
static_assert(offsetof(event_system_info_s, macAddress) == 114);
static_assert(offsetof(event_system_info_s, sipCallingState) == 132);
static_assert(offsetof(event_system_info_s, volumeAttenuation) == 144);
static_assert(offsetof(event_system_info_s, sipAccount) == 146);
static_assert(offsetof(event_system_info_s, statusMulticast) == 178);
static_assert(std::is_trivially_copyable_v<event_system_info_s> &&
              std::is_standard_layout_v<event_system_info_s>);

// The arbiter's playing state (232 bytes).
int SendPlayingState(const event_msg_play_state_s* state) noexcept;
// The board's level table, edge and blink end, posted by io_event to itself (1216 bytes).
int SendHwLevelState(const event_msg_hw_level_state_s* state) noexcept;
int SendHwEdgeState(const event_msg_hw_edge_state_s* state) noexcept;
int SendHwBlinkEnd(const event_msg_hw_blink_end_s* state) noexcept;
// A debugging request: the first bytes of data (at most 4, at most size) as the payload.
int EventDebug(const void* data, std::size_t size) noexcept;
// Real-time pattern start and stop from the web UI; pattern 0 is refused.
int SendStartRealTimeEvent(std::uint32_t pattern, std::int32_t digitalGain) noexcept;
int SendStopRealTimeEvent(std::uint32_t pattern, std::int32_t digitalGain) noexcept;
// A settings screen changed (screen ids 1 to 22).
int SendUpdateSettingToEvent(std::uint32_t screenId) noexcept;
// End the broadcasts of a type (1 all, 2 SIP).
int SendEndBroadcast(std::uint32_t broadcastType) noexcept;
// The web UI's LED-blink request.
int SendControlLedBlink() noexcept;

} // extern "C"
