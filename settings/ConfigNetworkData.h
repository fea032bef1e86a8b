// Screen "Network": unit name, ID and IPv4 settings.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct NETWORK_DATA {
    char Name[32];
    std::uint16_t ID;
    char IPAddr[16];
    char Subnet[16];
    char DefGate[16];
};
static_assert(sizeof(NETWORK_DATA) == 82);
static_assert(offsetof(NETWORK_DATA, ID) == 32);
static_assert(offsetof(NETWORK_DATA, IPAddr) == 34);
static_assert(offsetof(NETWORK_DATA, DefGate) == 66);
static_assert(std::is_trivially_copyable_v<NETWORK_DATA> &&
              std::is_standard_layout_v<NETWORK_DATA>);

// The screen's 5 labels as a new tuple, or null.
PyObject* MakeLabels_Network(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigNetwork(NETWORK_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigNetwork(const NETWORK_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
