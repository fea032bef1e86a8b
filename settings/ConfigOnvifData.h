// Screen "Onvif": ONVIF audio switch, mode and account.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct ONVIF_DATA {
    std::uint16_t Act;
    std::uint16_t Mode;
    char User[16];
    char Pass[16];
};
static_assert(sizeof(ONVIF_DATA) == 36);
static_assert(offsetof(ONVIF_DATA, User) == 4);
static_assert(offsetof(ONVIF_DATA, Pass) == 20);
static_assert(std::is_trivially_copyable_v<ONVIF_DATA> && std::is_standard_layout_v<ONVIF_DATA>);

// The screen's 4 labels as a new tuple, or null.
PyObject* MakeLabels_Onvif(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigOnvif(ONVIF_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigOnvif(const ONVIF_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
