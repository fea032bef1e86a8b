/*
 * Keeps the pairs sorted by key in one VECTOR, so a lookup is a binary search over its array.
 * Adding, replacing and removing all start with FindMap and hand its index or insertion position
 * to the vector functions; inserting only there keeps the order and the keys unique.
 */
#include "settings/BinaryMap.h"

namespace
{

const KEYVALUE* Pairs(const BINARY_MAP* map) noexcept
{
    return static_cast<const KEYVALUE*>(map->v.Values);
}

} // namespace

void InitMap(BINARY_MAP* map, std::size_t capacity) noexcept
{
    if (map)
        InitVector(&map->v, sizeof(KEYVALUE), capacity);
}

std::size_t FindMap(const BINARY_MAP* map, int key, std::size_t* position) noexcept
{
    if (!map)
        return MAP_NOT_FOUND;
    const KEYVALUE* kv = Pairs(map);
    std::size_t lower = 0;
    std::size_t upper = map->v.Length;
    // The key, if present, lies in [lower, upper). With keys 10, 20, 30 and key 25, mid is 1, then
    // 2, and the loop ends with lower at 2, between 20 and 30.
    while (lower < upper) {
        const std::size_t mid = (lower + upper) / 2;
        if (kv[mid].Key == key)
            return mid;
        if (kv[mid].Key > key)
            upper = mid;
        else
            lower = mid + 1;
    }
    // Written only for an absent key in a non-null map.
    if (position)
        *position = lower;
    return MAP_NOT_FOUND;
}

int AddMap(BINARY_MAP* map, int key, void* value) noexcept
{
    std::size_t pos = 0;
    if (!map || FindMap(map, key, &pos) != MAP_NOT_FOUND)
        return -1;
    const KEYVALUE kv{key, value};
    return InsertVector(&map->v, pos, &kv);
}

void* SetMap(BINARY_MAP* map, int key, void* value) noexcept
{
    std::size_t pos = 0;
    if (!map)
        return nullptr;
    const std::size_t at = FindMap(map, key, &pos);
    if (at != MAP_NOT_FOUND) {
        auto* kv = static_cast<KEYVALUE*>(GetVector(&map->v, at));
        void* old = kv->Value;
        kv->Value = value;
        return old;
    }
    const KEYVALUE kv{key, value};
    (void)InsertVector(&map->v, pos, &kv);
    return nullptr;
}

void* RemoveMap(BINARY_MAP* map, int key) noexcept
{
    const std::size_t at = FindMap(map, key, nullptr);
    if (at == MAP_NOT_FOUND)
        return nullptr;
    // Read before the removal takes the pair out of the array.
    void* value = static_cast<KEYVALUE*>(GetVector(&map->v, at))->Value;
    (void)RemoveVector(&map->v, at);
    return value;
}

void* FindMapValue(const BINARY_MAP* map, int key) noexcept
{
    const std::size_t at = FindMap(map, key, nullptr);
    return at == MAP_NOT_FOUND ? nullptr : Pairs(map)[at].Value;
}

KEYVALUE* RefMap(BINARY_MAP* map) noexcept
{
    // Length decides, so an empty map gives null even if its vector holds storage.
    return map && map->v.Length ? static_cast<KEYVALUE*>(map->v.Values) : nullptr;
}

const KEYVALUE* RefReadonlyMap(const BINARY_MAP* map) noexcept
{
    return map && map->v.Length ? Pairs(map) : nullptr;
}

void ClearMap(BINARY_MAP* map) noexcept
{
    if (map)
        ClearVector(&map->v);
}
