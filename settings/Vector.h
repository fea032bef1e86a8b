// A growable array of fixed-size elements, copied in and out by value.
#pragma once

#include <cstddef>
#include <type_traits>

extern "C" {

struct VECTOR {
    std::size_t Length;   // elements in use
    std::size_t Capacity; // elements allocated
    std::size_t Unit;     // bytes per element
    void* Values;         // null when Capacity is 0
};
static_assert(sizeof(VECTOR) == 4 * sizeof(void*));
static_assert(std::is_trivially_copyable_v<VECTOR> && std::is_standard_layout_v<VECTOR>);

// Empty vector of `unit`-byte elements; storage is allocated only for a non-zero capacity.
void InitVector(VECTOR* vector, std::size_t unit, std::size_t capacity) noexcept;
// Appends a copy of the element. 0, or -1 (vector unchanged) on a null argument or no memory.
int AddVector(VECTOR* vector, const void* element) noexcept;
// Inserts a copy of the element at index 0 ... Length. 0, or -1 (vector unchanged).
int InsertVector(VECTOR* vector, std::size_t index, const void* element) noexcept;
// Removes the element at index (below Length); the storage stays. 0, or -1.
int RemoveVector(VECTOR* vector, std::size_t index) noexcept;
// Frees the storage and leaves an empty vector of capacity 0 with the same Unit.
void ClearVector(VECTOR* vector) noexcept;
// Address of the element, or null when index >= Length.
void* GetVector(const VECTOR* vector, std::size_t index) noexcept;

} // extern "C"
