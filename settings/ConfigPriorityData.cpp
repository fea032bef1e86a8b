/*
 * Keeps one priority record per source slot in a map and exchanges them with the web server, the
 * slot number completing each label. InitPriorityMap comes first, then AddPriorityMap names the
 * slots, since a read fills only slots already in the map. The map owns its records, and
 * ClearPriorityMap gives them back. AddPriorityMap reports success as 0, while the read and write
 * report it as 1.
 */
#include "settings/ConfigPriorityData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

#include <cstdlib>

namespace
{

using R = PRIORITY_DATA;
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Type, Word, LBL_PRI_TYPE),
};

constexpr settings::Screen kScreen{"ConfigPriority", "ReadJson_Priority", "WriteJson_Priority",
                                   kFields};

} // namespace

void InitPriorityMap(PRIORITY_MAP* map, std::size_t capacity) noexcept
{
    if (map)
        InitMap(&map->Map, capacity);
}

int AddPriorityMap(PRIORITY_MAP* map, int key, const PRIORITY_DATA* data) noexcept
{
    // A slot already present is refused before anything is allocated, so its record stays as it
    // was.
    if (!map || FindMap(&map->Map, key, nullptr) != MAP_NOT_FOUND)
        return -1;
    PRIORITY_DATA* copy = nullptr;
    // Null data still adds the slot, with no record: enough for labels and for a later read, while
    // a write passes over it.
    if (data) {
        copy = static_cast<PRIORITY_DATA*>(std::malloc(sizeof *copy));
        if (!copy)
            return -1;
        *copy = *data;
    }
    // Ownership passes to the map only when AddMap succeeds; on failure the copy is still ours and
    // would leak if not freed here.
    if (AddMap(&map->Map, key, copy) != 0) {
        std::free(copy);
        return -1;
    }
    return 0;
}

void ClearPriorityMap(PRIORITY_MAP* map) noexcept
{
    if (!map)
        return;
    // Records go first, while the entries still hold the pointers to them. Slots without a record
    // are harmless, as free ignores null. Every value in the map must therefore come from malloc.
    for (std::size_t i = 0; i < map->Map.v.Length; ++i)
        std::free(RefMap(&map->Map)[i].Value);
    ClearMap(&map->Map);
}

PyObject* MakeLabels_Priority(const PRIORITY_MAP* map) noexcept
{
    return map ? settings::MakeNumberedLabelList(&map->Map, kFields).release() : nullptr;
}

int ReadConfigPriority(PRIORITY_MAP* map, NGINFO* ng) noexcept
{
    // The map stores untyped values, so the record size is passed along for the new records.
    return map ? settings::ReadNumberedScreen(kScreen, &map->Map, sizeof(PRIORITY_DATA), ng) : 0;
}

int WriteConfigPriority(const PRIORITY_MAP* map, NGINFO* ng) noexcept
{
    return map ? settings::WriteNumberedScreen(kScreen, &map->Map, ng) : 0;
}
