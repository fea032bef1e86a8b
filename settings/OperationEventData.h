// Screen "Event": the pattern each trigger starts and the contact-output sources.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct EVENT_DATA {
    std::uint16_t Ctlin;
    std::uint16_t Ctlin2;
    std::uint16_t Pa;
    std::uint16_t Talk;
    std::uint16_t Onvif;
    std::uint16_t Realtime;
};
static_assert(sizeof(EVENT_DATA) == 12);
static_assert(offsetof(EVENT_DATA, Realtime) == 10);
static_assert(std::is_trivially_copyable_v<EVENT_DATA> && std::is_standard_layout_v<EVENT_DATA>);

// The screen's 6 labels as a new tuple, or null.
PyObject* MakeLabels_Event(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadOperationEvent(EVENT_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteOperationEvent(const EVENT_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
