// What io_event last set on the board: the status-LED pattern and the contact output, for
// programs that report the unit's state and may not touch the board themselves.
//
// io_event writes "/run/qel_io_state" by renaming a whole new file in at every change, so a
// reader never sees half a record.
//
// Record (little-endian on every target the unit runs on; offsets fixed):
//    0 u32 magic        EVENT_BOARD_STATE_MAGIC ("QELB")
//    4 u16 version      EVENT_BOARD_STATE_VERSION
//    6 u8  led          status-LED pattern: 0 idle, 1 playing, 2 failure, 3 blinking on
//                       command, 4 not set yet
//    7 u8  output       the contact output: 0 inactive, 1 active
//    8 u8  output_pulse 1 when the output was last pulsed rather than held
//    9 u8  pad[7]       0
//   16 i64 time_us      when it last changed, wall clock, microseconds since 1970-01-01 UTC
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr std::uint32_t EVENT_BOARD_STATE_MAGIC = 0x424C4551u; // "QELB" in file order
constexpr std::uint16_t EVENT_BOARD_STATE_VERSION = 1;
constexpr const char* EVENT_BOARD_STATE_FILE = "/run/qel_io_state";

struct event_board_state_s {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint8_t led;
    std::uint8_t output;
    std::uint8_t output_pulse;
    std::uint8_t pad[7];
    std::int64_t time_us;
};
static_assert(sizeof(event_board_state_s) == 24, "board state record is 24 bytes");
static_assert(offsetof(event_board_state_s, led) == 6, "board state record layout");
static_assert(offsetof(event_board_state_s, output_pulse) == 8, "board state record layout");
static_assert(offsetof(event_board_state_s, time_us) == 16, "board state record layout");
static_assert(std::is_trivially_copyable_v<event_board_state_s> &&
                  std::is_standard_layout_v<event_board_state_s>,
              "board state record is written as bytes");
