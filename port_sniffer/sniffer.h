// The port sniffer's reception state and the work of one pass of its capture loop. The
// capture itself (libpcap) is in sniffer_run; this part only sees frames and the clock.
#pragma once

#include "clients/mon_if/mon_if.h"
#include "common/cmn_ipv4.h"
#include "port_sniffer/sniffer_parse.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {
extern char cMyName[CMN_NAME_SIZE];
extern const log_out_s* pLogOut;
}

#define SNF_LOG(level, ...) LOG_OUT(pLogOut, cMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)

constexpr const char* SNIFFER_DEVICE = "eth1";
constexpr int SNIFFER_SNAPLEN = 68;
// Capture ring: over a thousand headers of a 50-packet-a-second stream. libpcap's 2-MB
// default would be touched in full over time, in every one of ten sniffers.
constexpr int SNIFFER_BUFFER_BYTES = 128 * 1024;
constexpr int SNIFFER_READ_TIMEOUT_MS = 100;
constexpr std::size_t SNIFFER_FILTER_SIZE = 128;
#define SNIFFER_LOG_CONF "./log_port_sniffer.conf"

struct SnifferWatch {
    std::uint16_t no;
    std::uint16_t flg;
    std::uint16_t priority;
    std::uint8_t addr[4];
    std::uint16_t port;
};

struct SnifferState {
    SnifferWatch watch{};
    int rcv_flg = 0;         // 1: a start was reported and no end yet
    timespec lastTime{};     // monotonic time of the last matching packet
    bool endPending = false; // an end that could not be queued, tried again every pass
    rtp_config_s pendingRec{};
    std::uint16_t pendingPort = 0;
    // The channel's allowed senders (empty: any); a packet from another source starts and
    // refreshes nothing. Each refused stream is logged once: a source is logged again when it
    // differs from the last refused one or after 2 s without refused packets.
    CmnNetList senders{};
    unsigned long refused = 0;
    std::uint8_t lastRefused[4] = {};
    timespec lastRefusedTime{};
    // The receiving mark: 1 written, 0 removed, -1 not known yet (a sniffer of this channel
    // that died may have left one, removed on the first pass).
    int marked = -1;
};

enum class SnifferPassResult { Continue, Reopen };

// The command line: fewer than five arguments give the defaults. After the five, an argument
// "--senders=LIST" gives the allowed senders (CmnParseNetList); others are ignored. 0, or -1
// when an argument is not a number in its field's range or the list is not one (nothing is
// changed then).
constexpr const char* SNIFFER_SENDERS_ARG = "--senders=";
int SnifferParseArgs(int argc, char** argv, SnifferWatch* watch,
                     CmnNetList* senders = nullptr) noexcept;

// Copies the first of the ten entries whose no equals `no`: 0, or -1 (out untouched).
int ReadShmConfig(const rtp_monitor_shm_s* shm, std::uint16_t no, rtp_config_s* out) noexcept;

// 1 while the last matching packet is at most 2 s old; otherwise sends the end (or keeps it
// pending) and returns 0.
int RtpStopTimeOut(SnifferState& st, const timespec& now, const rtp_config_s& rec) noexcept;

// One pass: `frame` null for a pass without a packet (the read time-out).
SnifferPassResult SnifferPass(SnifferState& st, const rtp_monitor_shm_s* shm,
                              const std::uint8_t* frame, std::size_t caplen,
                              const timespec& now) noexcept;

// The process is being ended: a pending end and an open reception are reported first.
void SnifferStop(SnifferState& st, const rtp_monitor_shm_s* shm) noexcept;

// The whole program; returns the exit status.
int SnifferRun(int argc, char** argv) noexcept;
