// Screen "Pattern": the numbered playback patterns (1 ... 100), read into a map by number.
#pragma once

#include "settings/BinaryMap.h"
#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct PATTERN_DATA {
    char Patname[16];
    std::uint16_t Patoptype;
    std::int16_t Aud_att;
    std::uint16_t Medter;
    std::uint16_t Medrep;
    char Medsor[25];
    char Medipaddr[16];
    std::uint16_t Medtarget;
    std::uint16_t Meddelay;
    char Medtarip[16];
    std::uint16_t Medsipmode;
    char c1st_callpri[32];
    char c2nd_callpri[32];
    char c3rd_callpri[32];
    std::uint16_t playCount;
    std::uint16_t interval;
    std::int16_t offsetVolume;
    std::uint16_t cout1Enable;
};
static_assert(sizeof(PATTERN_DATA) == 192);
static_assert(offsetof(PATTERN_DATA, Medsor) == 24);
static_assert(offsetof(PATTERN_DATA, Medtarget) == 66);
static_assert(offsetof(PATTERN_DATA, c1st_callpri) == 88);
static_assert(offsetof(PATTERN_DATA, playCount) == 184);
static_assert(offsetof(PATTERN_DATA, cout1Enable) == 190);
static_assert(std::is_trivially_copyable_v<PATTERN_DATA> &&
              std::is_standard_layout_v<PATTERN_DATA>);

// What a pattern does (Patoptype).
constexpr std::uint16_t PATTERN_OPTYPE_PLAY = 1;   // plays a media set
constexpr std::uint16_t PATTERN_OPTYPE_CALL = 2;   // places a SIP call
constexpr std::uint16_t PATTERN_OPTYPE_CTLOUT = 3; // switches the contact output
// Where a playing pattern's media come from (Medter).
constexpr std::uint16_t PATTERN_MEDTER_INTERNAL = 1; // files stored on the unit
constexpr std::uint16_t PATTERN_MEDTER_EXTERNAL = 2; // an outside source

// Pattern number -> PATTERN_DATA* owned by the map.
struct PATTERN_MAP {
    BINARY_MAP Map;
};
static_assert(std::is_trivially_copyable_v<PATTERN_MAP> && std::is_standard_layout_v<PATTERN_MAP>);

void InitPatternMap(PATTERN_MAP* map, std::size_t capacity) noexcept;
// Adds the number with a copy of the record, or with null. 0, or -1 when it is present.
int AddPatternMap(PATTERN_MAP* map, int key, const PATTERN_DATA* data) noexcept;
// Frees every pattern, then empties the map.
void ClearPatternMap(PATTERN_MAP* map) noexcept;

// The 18 labels of pattern `key` as a new tuple, or null.
PyObject* MakeLabels_Pattern(int key) noexcept;
// For every number in the map, a new record as its value (one call for all): 1, or 0.
int ReadOperationPattern(PATTERN_MAP* map, NGINFO* ng) noexcept;
// Stores the patterns that have a record: 1 when accepted, else 0.
int WriteOperationPattern(const PATTERN_MAP* map, NGINFO* ng) noexcept;

} // extern "C"
