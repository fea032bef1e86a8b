/*
 * Stores elements of one fixed byte size in a single heap block that grows as needed. InitVector
 * must come first, since it sets the Unit from which all offsets are computed. Appending is
 * insertion at index Length, so growth is handled in one place. An address from GetVector is good
 * only until an insertion, removal or clearing.
 */
#include "settings/Vector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

unsigned char* Bytes(const VECTOR* v) noexcept
{
    return static_cast<unsigned char*>(v->Values);
}

} // namespace

void InitVector(VECTOR* vector, std::size_t unit, std::size_t capacity) noexcept
{
    if (!vector)
        return;
    vector->Length = 0;
    vector->Unit = unit;
    // A failed allocation is not reported: Capacity becomes 0 and the first insertion tries again.
    vector->Values = capacity && unit ? std::malloc(capacity * unit) : nullptr;
    vector->Capacity = vector->Values ? capacity : 0;
}

int AddVector(VECTOR* vector, const void* element) noexcept
{
    return vector ? InsertVector(vector, vector->Length, element) : -1;
}

int InsertVector(VECTOR* vector, std::size_t index, const void* element) noexcept
{
    if (!vector || !element || vector->Unit == 0 || index > vector->Length)
        return -1;
    const std::size_t unit = vector->Unit;
    if (!vector->Values || vector->Length == vector->Capacity) {
        // From empty this gives max(0, 1, 4) = 4, and a full vector of 4 grows to 8.
        const std::size_t cap =
            std::max({2 * vector->Capacity, vector->Length + 1, std::size_t{4}});
        auto* block = static_cast<unsigned char*>(std::malloc(cap * unit));
        if (!block)
            return -1;
        // Values may be null in an empty vector, so a copy of zero elements is skipped.
        if (index)
            std::memcpy(block, Bytes(vector), index * unit);
        std::memcpy(block + index * unit, element, unit);
        if (vector->Length > index)
            std::memcpy(block + (index + 1) * unit, Bytes(vector) + index * unit,
                        (vector->Length - index) * unit);
        // Both copies read from the old block, so it is freed only now.
        std::free(vector->Values);
        vector->Values = block;
        vector->Capacity = cap;
    } else {
        unsigned char* at = Bytes(vector) + index * unit;
        // The ranges overlap, hence memmove: inserting at 1 with Length 4 shifts 3 elements.
        std::memmove(at + unit, at, (vector->Length - index) * unit);
        std::memcpy(at, element, unit);
    }
    ++vector->Length;
    return 0;
}

int RemoveVector(VECTOR* vector, std::size_t index) noexcept
{
    if (!vector || index >= vector->Length)
        return -1;
    unsigned char* at = Bytes(vector) + index * vector->Unit;
    // Removing index 1 of 5 moves 5 - 1 - 1 = 3 elements down; removing the last moves none.
    std::memmove(at, at + vector->Unit, (vector->Length - index - 1) * vector->Unit);
    --vector->Length;
    return 0;
}

void ClearVector(VECTOR* vector) noexcept
{
    if (!vector)
        return;
    std::free(vector->Values);
    vector->Values = nullptr;
    vector->Length = 0;
    vector->Capacity = 0;
}

void* GetVector(const VECTOR* vector, std::size_t index) noexcept
{
    if (!vector || index >= vector->Length)
        return nullptr;
    return Bytes(vector) + index * vector->Unit;
}
