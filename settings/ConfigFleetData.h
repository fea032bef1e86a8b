// Screen "Fleet": the broker the unit reports to, its account, TLS, the topic prefix, how
// often the status is sent when nothing changes, whether it takes commands, and the zones whose
// group topics it takes them on as well.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct FLEET_DATA {
    std::uint16_t Act;      // 1 reports to the broker (factory 0)
    std::uint16_t Port;     // 1-65535
    std::uint16_t Tls;      // 1 TLS, checked against Cafile
    std::uint16_t Interval; // seconds between unchanged status messages, 1-3600
    std::uint16_t Cmd;      // 1 takes the three commands from the broker (factory 0)
    char Host[257];
    char User[65];
    char Pass[65];
    char Cafile[257];
    char Prefix[65];
    char Zones[264]; // "" or up to FLEET_ZONES_MAX names, comma-separated (factory "")
};
static_assert(sizeof(FLEET_DATA) == 984);
static_assert(offsetof(FLEET_DATA, Cmd) == 8);
static_assert(offsetof(FLEET_DATA, Host) == 10);
static_assert(offsetof(FLEET_DATA, User) == 267);
static_assert(offsetof(FLEET_DATA, Pass) == 332);
static_assert(offsetof(FLEET_DATA, Cafile) == 397);
static_assert(offsetof(FLEET_DATA, Prefix) == 654);
static_assert(offsetof(FLEET_DATA, Zones) == 719);
static_assert(std::is_trivially_copyable_v<FLEET_DATA> && std::is_standard_layout_v<FLEET_DATA>);

// A unit is in at most this many zones, each named by 1-32 of A-Z a-z 0-9 - _.
constexpr int FLEET_ZONES_MAX = 8;
constexpr int FLEET_ZONE_NAME_MAX = 32;

// The screen's 11 labels as a new tuple, or null.
PyObject* MakeLabels_Fleet(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigFleet(FLEET_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigFleet(const FLEET_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
