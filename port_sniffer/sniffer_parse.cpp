/*
 * Walks the Ethernet, IPv4, UDP and RTP headers of one captured frame from the outside in; the
 * first check that fails decides the verdict, and view fields belonging to later headers stay
 * unwritten.
 */
#include "port_sniffer/sniffer_parse.h"

namespace
{

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint8_t kProtoUdp = 17;
// RTCP packet types 200 ... 204 read as an RTP second byte, masked with 0x7F (RFC 5761).
constexpr std::uint8_t kRtcpFirst = 72;
constexpr std::uint8_t kRtcpLast = 76;

std::uint16_t Be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

} // namespace

SnifferFrame SnifferParseFrame(const std::uint8_t* frame, std::size_t caplen,
                               SnifferFrameView* view) noexcept
{
    if (!frame || !view || caplen < SNIFFER_ETH_HEADER_SIZE + SNIFFER_IP_HEADER_MIN)
        return SnifferFrame::Truncated;
    if (Be16(frame + 12) != kEtherTypeIpv4)
        return SnifferFrame::NotIpv4;
    const std::uint8_t* ip = frame + SNIFFER_ETH_HEADER_SIZE;
    const std::size_t ipAvail = caplen - SNIFFER_ETH_HEADER_SIZE;
    view->ipHeaderLength = (ip[0] & 0x0Fu) * 4u;
    if ((ip[0] >> 4) != 4)
        return SnifferFrame::NotIpv4;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes and passes, 0x44 gives 16
    // and is refused.
    if (view->ipHeaderLength < SNIFFER_IP_HEADER_MIN)
        return SnifferFrame::BadIpHeaderLength;
    if (ip[9] != kProtoUdp)
        return SnifferFrame::NotUdp;
    // IP options move the UDP header, so the space is checked again with the real length: 0x46
    // needs 24 + 8 bytes after the Ethernet header.
    if (ipAvail < view->ipHeaderLength + SNIFFER_UDP_HEADER_SIZE)
        return SnifferFrame::Truncated;
    const std::uint8_t* udp = ip + view->ipHeaderLength;
    view->udpLength = Be16(udp + 4);
    if (view->udpLength < SNIFFER_UDP_HEADER_SIZE)
        return SnifferFrame::BadUdpLength;
    if (ipAvail < view->ipHeaderLength + SNIFFER_UDP_HEADER_SIZE + SNIFFER_RTP_BYTES_USED)
        return SnifferFrame::Truncated;
    const std::uint8_t* rtp = udp + SNIFFER_UDP_HEADER_SIZE;
    for (int i = 0; i < 4; ++i) {
        view->src[i] = ip[12 + i];
        view->dst[i] = ip[16 + i];
    }
    view->sport = Be16(udp);
    view->dport = Be16(udp + 2);
    // The mask drops the RTP marker bit; RTCP type 200 (0xC8) becomes 0x48 = 72, the first refused
    // value.
    view->payloadType = rtp[1] & 0x7Fu;
    if (view->payloadType >= kRtcpFirst && view->payloadType <= kRtcpLast)
        return SnifferFrame::Rtcp;
    return SnifferFrame::Rtp;
}
