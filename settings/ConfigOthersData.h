// Screen "Others": time source, time zone, NTP server and UI language.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct OTHERS_DATA {
    std::uint16_t Ttyp;
    std::uint16_t Tzone;
    char Tset[9];
    char Ntpurl[257];
    std::uint16_t Lang;
};
static_assert(sizeof(OTHERS_DATA) == 272);
static_assert(offsetof(OTHERS_DATA, Tset) == 4);
static_assert(offsetof(OTHERS_DATA, Ntpurl) == 13);
static_assert(offsetof(OTHERS_DATA, Lang) == 270);
static_assert(std::is_trivially_copyable_v<OTHERS_DATA> && std::is_standard_layout_v<OTHERS_DATA>);

// The screen's 5 labels as a new tuple, or null.
PyObject* MakeLabels_Others(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigOthers(OTHERS_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigOthers(const OTHERS_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
