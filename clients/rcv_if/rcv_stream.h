// What a channel's receive pipeline heard of its latest stream, for whoever reports it.
//
// The pipeline host writes "/run/qel_mcast/chN.stream" (N the channel) by renaming a whole
// new file in, so a reader never sees half a record: when a stream begins, when its first
// sample is rendered, and then at most ten times a second while packets come. A stream is
// new when its sender's SSRC changes or after half a second without a packet; `stream`
// then takes a new number (never 0).
//
// Record (little-endian on every target the unit runs on; offsets fixed):
//    0 u32 magic         RCV_STREAM_MAGIC ("QELS")
//    4 u16 version       RCV_STREAM_VERSION; a reader skips versions it does not know
//    6 u16 channel       1-10
//    8 u32 stream        new for every stream
//   12 u32 ssrc          as the sender sent it
//   16 u8  sender[4]     the sender's IPv4 address, in address order; all 0 unknown
//   20 u16 sender_port   0 unknown
//   22 u16 codec         RTP payload type of the pipeline
//   24 u32 packets       received by the pipeline
//   28 u32 lost          the sequence numbers never received (RFC 3550's cumulative loss,
//                        0 when duplicates outnumber them)
//   32 u32 late          packets that came after their time to be played had passed
//   36 u32 jitter_us     RFC 3550's interarrival jitter
//   40 i64 first_packet_us  wall clock, microseconds since 1970-01-01 UTC
//   48 i64 first_sample_us  the instant the sink renders the stream's first sample (a
//                        clocked sink: its clock's render time; else when it is written);
//                        0 until then
//   56 i64 last_packet_us
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr std::uint32_t RCV_STREAM_MAGIC = 0x534C4551u; // "QELS" in file order
constexpr std::uint16_t RCV_STREAM_VERSION = 1;
constexpr const char* RCV_STREAM_DIR = "/run/qel_mcast";

struct rcv_stream_s {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t channel;
    std::uint32_t stream;
    std::uint32_t ssrc;
    std::uint8_t sender[4];
    std::uint16_t sender_port;
    std::uint16_t codec;
    std::uint32_t packets;
    std::uint32_t lost;
    std::uint32_t late;
    std::uint32_t jitter_us;
    std::int64_t first_packet_us;
    std::int64_t first_sample_us;
    std::int64_t last_packet_us;
};
static_assert(sizeof(rcv_stream_s) == 64, "stream record is 64 bytes");
static_assert(offsetof(rcv_stream_s, stream) == 8, "stream record layout");
static_assert(offsetof(rcv_stream_s, sender) == 16, "stream record layout");
static_assert(offsetof(rcv_stream_s, codec) == 22, "stream record layout");
static_assert(offsetof(rcv_stream_s, packets) == 24, "stream record layout");
static_assert(offsetof(rcv_stream_s, jitter_us) == 36, "stream record layout");
static_assert(offsetof(rcv_stream_s, first_packet_us) == 40, "stream record layout");
static_assert(offsetof(rcv_stream_s, first_sample_us) == 48, "stream record layout");
static_assert(offsetof(rcv_stream_s, last_packet_us) == 56, "stream record layout");
static_assert(std::is_trivially_copyable_v<rcv_stream_s> && std::is_standard_layout_v<rcv_stream_s>,
              "stream record is written as bytes");
