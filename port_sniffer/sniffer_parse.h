// Reading one captured frame: pure, no I/O, so it can be fuzzed and tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Ethernet header in front of the IP header.
constexpr std::size_t SNIFFER_ETH_HEADER_SIZE = 14;
constexpr std::size_t SNIFFER_IP_HEADER_MIN = 20;
constexpr std::size_t SNIFFER_UDP_HEADER_SIZE = 8;
// The RTP bytes the sniffer looks at: the first two (version and payload type).
constexpr std::size_t SNIFFER_RTP_BYTES_USED = 2;

enum class SnifferFrame {
    Rtp,       // a stream packet: view filled
    Rtcp,      // payload type 72 ... 76 seen through the RTP header: view filled
    Truncated, // the captured bytes end before a header that is needed
    NotIpv4,   // ether type or IP version other than IPv4
    BadIpHeaderLength,
    NotUdp,
    BadUdpLength,
};

struct SnifferFrameView {
    std::uint8_t src[4]; // IP source, first octet first
    std::uint8_t dst[4]; // IP destination, first octet first
    std::uint16_t sport; // UDP ports, host order
    std::uint16_t dport;
    std::uint8_t payloadType;
    unsigned ipHeaderLength; // bytes, also set for BadIpHeaderLength
    unsigned udpLength;      // the UDP length field, also set for BadUdpLength
};

// Classifies the `caplen` captured bytes of an Ethernet frame; never reads beyond them.
// `view` is written only as far as the verdict says.
SnifferFrame SnifferParseFrame(const std::uint8_t* frame, std::size_t caplen,
                               SnifferFrameView* view) noexcept;
