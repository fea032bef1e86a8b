// Screen "Priority": the priority number of every source slot, one label per slot number.
#pragma once

#include "settings/BinaryMap.h"
#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct PRIORITY_DATA {
    std::uint16_t Type;
};
static_assert(sizeof(PRIORITY_DATA) == 2);

// Slot number -> PRIORITY_DATA* owned by the map.
struct PRIORITY_MAP {
    BINARY_MAP Map;
};
static_assert(std::is_trivially_copyable_v<PRIORITY_MAP> &&
              std::is_standard_layout_v<PRIORITY_MAP>);

void InitPriorityMap(PRIORITY_MAP* map, std::size_t capacity) noexcept;
// Adds the slot with a copy of the record, or with null. 0, or -1 when the slot is present.
int AddPriorityMap(PRIORITY_MAP* map, int key, const PRIORITY_DATA* data) noexcept;
// Frees every record, then empties the map.
void ClearPriorityMap(PRIORITY_MAP* map) noexcept;

// One list of the labels of all the map's slots ("pri_type" label + number), or null.
PyObject* MakeLabels_Priority(const PRIORITY_MAP* map) noexcept;
// For every slot in the map, a new record as its value: 1, or 0 (values unchanged).
int ReadConfigPriority(PRIORITY_MAP* map, NGINFO* ng) noexcept;
// Stores the records of the slots that have one: 1 when accepted, else 0.
int WriteConfigPriority(const PRIORITY_MAP* map, NGINFO* ng) noexcept;

} // extern "C"
