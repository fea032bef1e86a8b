// Client of the multicast player's inbox "/RTPRCV_IFRecv". Every function returns the
// transport's result (0 queued, -1 inbox missing, 1 send failed) or -2 for a refused argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

constexpr std::uint32_t RTPRCV_KIND_PLAY_START = 0x00010007;
constexpr std::uint32_t RTPRCV_KIND_SEND_START = 0x01010010;
constexpr std::uint32_t RTPRCV_KIND_UPDATE_SETTING = 0x01000006;
constexpr std::uint32_t RTPRCV_KIND_EXIT = 0x00010004;

// Here msg_type is the status itself, not status + 1 as in the arbiter's inbox.
constexpr int RTPRCV_STATUS_START = 0;
constexpr int RTPRCV_STATUS_END = 1;

constexpr std::size_t RTPRCV_ADDRESS_SIZE = 4;
constexpr std::size_t RTPRCV_PATH_SIZE = 108;

struct rtprcv_msgdata_playstart_s {
    unsigned char address[RTPRCV_ADDRESS_SIZE];
    int port;
    int volume; // tenths
    int payloadtype;
    int delay;
};
static_assert(sizeof(rtprcv_msgdata_playstart_s) == 20);
static_assert(offsetof(rtprcv_msgdata_playstart_s, port) == 4);
static_assert(offsetof(rtprcv_msgdata_playstart_s, delay) == 16);
static_assert(std::is_trivially_copyable_v<rtprcv_msgdata_playstart_s> &&
              std::is_standard_layout_v<rtprcv_msgdata_playstart_s>);

struct rtp_msgdata_send_start_s {
    unsigned char address[RTPRCV_ADDRESS_SIZE];
    int port;
    int payloadtype;
    char path[RTPRCV_PATH_SIZE];
};
static_assert(sizeof(rtp_msgdata_send_start_s) == 120);
static_assert(offsetof(rtp_msgdata_send_start_s, path) == 12);
static_assert(std::is_trivially_copyable_v<rtp_msgdata_send_start_s> &&
              std::is_standard_layout_v<rtp_msgdata_send_start_s>);

struct rtprcv_update_setting_s {
    unsigned int screenId;
};
static_assert(sizeof(rtprcv_update_setting_s) == 4);
static_assert(std::is_trivially_copyable_v<rtprcv_update_setting_s>);

// Playback start (0) or stop (1) of a channel; address points to four octets.
int RTPPlayStartRequest(int status, const unsigned char* address, int port, int volume,
                        int payloadtype, int delay) noexcept;
// Transmission start (0) or stop (1); path at most 107 characters.
int RTPSendStartRequest(int status, const unsigned char* address, int port, int payloadtype,
                        const char* path) noexcept;
// A settings screen was updated; screen 0 is refused.
int RTPSendUpdateSetting(unsigned int screenId) noexcept;
// Asks the player to end.
int RTPRcvExit() noexcept;
}
