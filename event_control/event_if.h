// Client of the event daemon's inbox "/EVENT_IFRecv".
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

constexpr std::uint32_t EVENT_KIND_PLAY_STATE = 0x01000D01;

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

int SendPlayingState(const event_msg_play_state_s* state) noexcept;

} // extern "C"
