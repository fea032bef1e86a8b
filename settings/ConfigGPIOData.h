// Screen "GPIO": contact inputs 1 and 2 and the contact output.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct GPIO_DATA {
    std::uint16_t Inact1;
    std::uint16_t Insig1;
    std::uint16_t Intri;
    std::uint16_t Indur;
    std::uint16_t Inact2; // no label: always reads 0
    std::uint16_t Insig2;
    std::uint16_t Intri2;
    std::uint16_t Indur2;
    std::uint16_t Outact1;
    std::uint16_t Outsig1;
    std::uint16_t Outtri;
    std::uint16_t Outdur;
};
static_assert(sizeof(GPIO_DATA) == 24);
static_assert(offsetof(GPIO_DATA, Inact2) == 8);
static_assert(offsetof(GPIO_DATA, Outdur) == 22);
static_assert(std::is_trivially_copyable_v<GPIO_DATA> && std::is_standard_layout_v<GPIO_DATA>);

// The screen's 11 labels as a new tuple, or null.
PyObject* MakeLabels_GPIO(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigGPIO(GPIO_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigGPIO(const GPIO_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
