// Client of the multicast monitor's inbox "/RTPMON_IFRecv" and the layout of its channel table
// "/shm_rtp_monitor", read by the port sniffers. The senders return the transport's result
// (0 queued, -1 inbox missing, 1 send failed) or -2 for a refused argument.
#pragma once

#include "common/eqpmng_cmn.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

constexpr std::uint32_t RTPMON_MSG_KIND_CONFIGCHG = 0x00210001;
constexpr std::uint32_t RTPMON_KIND_EXIT = 0x00210002;

#define RTPMON_SHM_NAME "/shm_rtp_monitor"

constexpr std::size_t RTPMON_ADDRESS_SIZE = 4;
constexpr std::size_t RTPMON_CHANNELS = 10;

struct rtpmon_msg_configchg_s {
    std::uint32_t rtp_flg;
    unsigned char address[RTPMON_ADDRESS_SIZE];
    std::uint32_t port;
    std::uint32_t volume;
    std::uint32_t payloadtype;
    std::uint32_t delay;
};
static_assert(sizeof(rtpmon_msg_configchg_s) == 24);
static_assert(offsetof(rtpmon_msg_configchg_s, address) == 4);
static_assert(offsetof(rtpmon_msg_configchg_s, port) == 8);
static_assert(offsetof(rtpmon_msg_configchg_s, delay) == 20);
static_assert(std::is_trivially_copyable_v<rtpmon_msg_configchg_s> &&
              std::is_standard_layout_v<rtpmon_msg_configchg_s>);

// One multicast channel as the monitor hands it to the port sniffers.
struct rtp_config_s {
    std::uint16_t no;
    std::uint16_t priority;
    std::uint16_t rtp_flg;
    unsigned char address[RTPMON_ADDRESS_SIZE];
    std::uint16_t port;
    std::uint16_t volume;
    std::uint16_t payloadtype;
    std::uint16_t delay;
};
static_assert(sizeof(rtp_config_s) == 18);
static_assert(offsetof(rtp_config_s, rtp_flg) == 4);
static_assert(offsetof(rtp_config_s, address) == 6);
static_assert(offsetof(rtp_config_s, port) == 10);
static_assert(offsetof(rtp_config_s, delay) == 16);
static_assert(std::is_trivially_copyable_v<rtp_config_s> &&
              std::is_standard_layout_v<rtp_config_s>);

// The segment "/shm_rtp_monitor". Unlocked: one writer, readers may see an entry mid-rewrite.
struct rtp_monitor_shm_s {
    rtp_config_s cnf_dat[RTPMON_CHANNELS];
    log_out_s log_rtp_monitor;
    log_out_s log_port_sniffer;
};
static_assert(sizeof(rtp_monitor_shm_s) == 196);
static_assert(offsetof(rtp_monitor_shm_s, log_rtp_monitor) == 180);
static_assert(offsetof(rtp_monitor_shm_s, log_port_sniffer) == 188);
static_assert(std::is_trivially_copyable_v<rtp_monitor_shm_s> &&
              std::is_standard_layout_v<rtp_monitor_shm_s>);

// While a sniffer has reported a reception start and not yet its end, the file
// "<dir>/ch<no>" exists; the monitor reports the end for a sniffer that died with it.
#define RTPMON_RECEIVING_MARK_DIR "/run/qel_sniffer"
#define RTPMON_RECEIVING_MARK_FMT RTPMON_RECEIVING_MARK_DIR "/ch%u"

// Tells the monitor that the multicast settings changed; the monitor re-reads them itself.
int ConfigSettingChg(int type, std::uint32_t rtp_flg, const unsigned char* address,
                     std::uint32_t port, std::uint32_t volume, std::uint32_t payload_type,
                     std::uint32_t delay) noexcept;
// Asks the monitor to end.
int RTPMonExit() noexcept;
// Maps the existing segment `name` (no creation) sized to rtp_monitor_shm_s, or null.
rtp_monitor_shm_s* GetShmAdrRtpMon(const char* name) noexcept;
}
