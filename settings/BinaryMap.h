// A map from int keys to untyped pointers, kept as a sorted array on a VECTOR. Every
// function accepts a null map and then does nothing (null, -1 or "absent" as its result).
#pragma once

#include "settings/Vector.h"

#include <cstddef>
#include <cstdint>

extern "C" {

struct KEYVALUE {
    int Key;
    void* Value; // owned by whoever put it there
};

struct BINARY_MAP {
    VECTOR v; // KEYVALUE elements, sorted by Key, keys unique
};
static_assert(std::is_trivially_copyable_v<BINARY_MAP> && std::is_standard_layout_v<BINARY_MAP>);

// FindMap's result for a key that is absent.
constexpr std::size_t MAP_NOT_FOUND = SIZE_MAX;

void InitMap(BINARY_MAP* map, std::size_t capacity) noexcept;
// Index of the key, or MAP_NOT_FOUND; then *position (if given) is where it would go.
std::size_t FindMap(const BINARY_MAP* map, int key, std::size_t* position) noexcept;
// Inserts the pair if the key is absent: 0; -1 when present (map unchanged) or no memory.
int AddMap(BINARY_MAP* map, int key, void* value) noexcept;
// Replaces an existing key's value and returns the old one, or inserts and returns null.
void* SetMap(BINARY_MAP* map, int key, void* value) noexcept;
// Removes the pair and returns its value for the caller to free, or null when absent.
void* RemoveMap(BINARY_MAP* map, int key) noexcept;
void* FindMapValue(const BINARY_MAP* map, int key) noexcept;
// The sorted pairs (map->v.Length of them), or null when the map is empty.
KEYVALUE* RefMap(BINARY_MAP* map) noexcept;
const KEYVALUE* RefReadonlyMap(const BINARY_MAP* map) noexcept;
// Frees the pair storage (not the values) and leaves an empty map.
void ClearMap(BINARY_MAP* map) noexcept;

} // extern "C"
