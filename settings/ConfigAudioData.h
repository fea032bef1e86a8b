// Screen "Audio": speaker, microphone and per-source input levels.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct AUDIO_DATA {
    std::uint16_t Sp_Mute;
    std::uint16_t Sp_Mavol;
    std::int16_t Sp_Maoffset; // may be negative; stored as a 16-bit wrap by the web server
    std::uint16_t Sp_Buftime;
    std::uint16_t Mic_Gain;
    std::uint16_t Mic_Mute;
    std::uint16_t Mic_Ecocan;
    std::uint16_t Mic_Agc;
    std::uint16_t Au_Nocan;
    std::uint16_t Au_Taback;
    std::int16_t Input_vol_multicast1;
    std::int16_t Input_vol_multicast2;
    std::int16_t Input_vol_multicast3;
    std::int16_t Input_vol_multicast4;
    std::int16_t Input_vol_multicast5;
    std::int16_t Input_vol_multicast6;
    std::int16_t Input_vol_multicast7;
    std::int16_t Input_vol_multicast8;
    std::int16_t Input_vol_multicast9;
    std::int16_t Input_vol_multicast10;
    std::int16_t Input_vol_onvif;
    std::int16_t Input_vol_sip;
};
static_assert(sizeof(AUDIO_DATA) == 44);
static_assert(offsetof(AUDIO_DATA, Sp_Maoffset) == 4);
static_assert(offsetof(AUDIO_DATA, Input_vol_multicast1) == 20);
static_assert(offsetof(AUDIO_DATA, Input_vol_sip) == 42);
static_assert(std::is_trivially_copyable_v<AUDIO_DATA> && std::is_standard_layout_v<AUDIO_DATA>);

// The screen's 22 labels as a new tuple, or null.
PyObject* MakeLabels_Audio(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigAudio(AUDIO_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigAudio(const AUDIO_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
