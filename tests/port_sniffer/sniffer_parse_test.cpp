// The frame parser alone: every verdict, and no read past the captured bytes (each case is
// copied into a buffer of exactly its captured length, so ASan sees any overrun).
#include "port_sniffer/sniffer_parse.h"

#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Ethernet + IPv4 (ihl words) + UDP + two RTP bytes, to 239.1.1.3:dport.
Bytes Frame(std::uint8_t rtpByte1 = 0, int ihlWords = 5, std::uint8_t proto = 17,
            std::uint16_t udpLen = 20, std::uint16_t dport = 6003)
{
    // Unset fields, such as the MAC addresses and the IP checksum, stay zero. With the defaults
    // the frame is 14 + 20 + 8 + 2 = 44 bytes, the size the cut cases count from.
    Bytes f(14, 0);
    f[12] = 0x08;
    f[13] = 0x00;
    // An ihl below 5 still gets 20 real bytes, so the writes up to ip[19] stay in bounds and only
    // the header's claim is short.
    Bytes ip(static_cast<std::size_t>(ihlWords < 5 ? 20 : ihlWords * 4), 0);
    // Version 4 goes in the high nibble and the length in words in the low one: 15 gives 0x4F, a
    // 60-byte header.
    ip[0] = static_cast<std::uint8_t>(0x40 | (ihlWords & 0x0F));
    ip[9] = proto;
    ip[12] = 192, ip[13] = 168, ip[14] = 10, ip[15] = 1;
    ip[16] = 239, ip[17] = 1, ip[18] = 1, ip[19] = 3;
    f.insert(f.end(), ip.begin(), ip.end());
    // Ports and length are big-endian: 0x13 0x88 is source port 5000. udpLen is only what the
    // header claims; two bytes follow it whatever the value.
    Bytes udp{0x13,
              0x88,
              static_cast<std::uint8_t>(dport >> 8),
              static_cast<std::uint8_t>(dport),
              static_cast<std::uint8_t>(udpLen >> 8),
              static_cast<std::uint8_t>(udpLen),
              0,
              0};
    f.insert(f.end(), udp.begin(), udp.end());
    f.push_back(0x80);
    f.push_back(rtpByte1);
    return f;
}

// n must not exceed the frame's size, or resize would pad with zeros instead of cutting.
Bytes Cut(Bytes f, std::size_t n)
{
    f.resize(n);
    return f;
}

Bytes WithByte(Bytes f, std::size_t at, std::uint8_t v)
{
    f[at] = v;
    return f;
}

// name also becomes the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
    std::string name;
    Bytes frame;
    SnifferFrame verdict;
};

class Parse : public ::testing::TestWithParam<Case>
{
};

TEST_P(Parse, Verdict)
{
    const Case& c = GetParam();
    // Exactly the captured bytes on the heap: one byte more read is an ASan error.
    auto* buf = new std::uint8_t[c.frame.size() ? c.frame.size() : 1];
    if (!c.frame.empty())
        memcpy(buf, c.frame.data(), c.frame.size());
    SnifferFrameView v{};
    // EXPECT, not ASSERT: a wrong verdict must not return before the buffer is freed.
    EXPECT_EQ(SnifferParseFrame(buf, c.frame.size(), &v), c.verdict) << c.name;
    delete[] buf;
}

// RTCP types overlap the RTP marker bit: 200 is 0x80 + 72 and 204 is 0x80 + 76. Hence 71 and 77,
// just outside 72 to 76, must stay RTP.
const Case kCases[] = {
    {"rtp", Frame(0), SnifferFrame::Rtp},
    {"rtp_marker_pt8", Frame(0x88), SnifferFrame::Rtp},
    {"rtcp_sr_200", Frame(200), SnifferFrame::Rtcp},
    {"rtcp_204", Frame(204), SnifferFrame::Rtcp},
    {"pt_71_is_stream", Frame(71), SnifferFrame::Rtp},
    {"pt_77_is_stream", Frame(77), SnifferFrame::Rtp},
    {"udp_length_256_passes", Frame(0, 5, 17, 256), SnifferFrame::Rtp},
    {"udp_length_8_passes", Frame(0, 5, 17, 8), SnifferFrame::Rtp},
    {"udp_length_7", Frame(0, 5, 17, 7), SnifferFrame::BadUdpLength},
    {"udp_length_0", Frame(0, 5, 17, 0), SnifferFrame::BadUdpLength},
    {"ihl_4", Frame(0, 4), SnifferFrame::BadIpHeaderLength},
    {"ihl_0", Frame(0, 0), SnifferFrame::BadIpHeaderLength},
    {"tcp", Frame(0, 5, 6), SnifferFrame::NotUdp},
    {"ipv6_version", WithByte(Frame(), 14, 0x65), SnifferFrame::NotIpv4},
    {"arp_ethertype", WithByte(Frame(), 13, 0x06), SnifferFrame::NotIpv4},
    {"empty", Bytes{}, SnifferFrame::Truncated},
    {"ethernet_only", Cut(Frame(), 14), SnifferFrame::Truncated},
    {"ip_cut_at_19", Cut(Frame(), 14 + 19), SnifferFrame::Truncated},
    {"udp_cut", Cut(Frame(), 14 + 20 + 7), SnifferFrame::Truncated},
    {"rtp_missing", Cut(Frame(), 14 + 20 + 8), SnifferFrame::Truncated},
    {"rtp_one_byte", Cut(Frame(), 14 + 20 + 9), SnifferFrame::Truncated},
    // IP options push the UDP header past a 68-byte snapshot.
    {"ihl_15_past_snapshot", Cut(Frame(0, 15), 68), SnifferFrame::Truncated},
    {"ihl_15_options_cut_in_udp", Cut(Frame(0, 15), 14 + 60 + 4), SnifferFrame::Truncated},
    {"ihl_15_complete", Frame(0, 15), SnifferFrame::Rtp},
};

INSTANTIATE_TEST_SUITE_P(Frames, Parse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(ParseView, FieldsOfAStreamPacket)
{
    // Six words put the UDP header at 14 + 24 = 38, so ports read at a fixed offset would come out
    // wrong. The marker bit in 0x88 must be stripped to give payload type 8.
    Bytes f = Frame(0x80 | 8, 6, 17, 172, 6003);
    SnifferFrameView v{};
    ASSERT_EQ(SnifferParseFrame(f.data(), f.size(), &v), SnifferFrame::Rtp);
    EXPECT_EQ(v.ipHeaderLength, 24u);
    EXPECT_EQ(v.src[0], 192);
    EXPECT_EQ(v.src[3], 1);
    EXPECT_EQ(v.dst[0], 239);
    EXPECT_EQ(v.dst[3], 3);
    EXPECT_EQ(v.dport, 6003);
    EXPECT_EQ(v.sport, 5000);
    EXPECT_EQ(v.payloadType, 8);
    EXPECT_EQ(v.udpLength, 172u);
}

TEST(ParseView, NullFrameIsTruncated)
{
    // The length of 100 would pass a check of size alone, so the pointer itself has to be tested.
    SnifferFrameView v{};
    EXPECT_EQ(SnifferParseFrame(nullptr, 100, &v), SnifferFrame::Truncated);
}

} // namespace
