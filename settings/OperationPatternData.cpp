/*
 * Keeps numbered playback patterns in a map and exchanges them with the web server. Each row of
 * the field table ties a member of PATTERN_DATA to its kind and label, and the numbered-screen
 * helpers apply the table to the whole map. Numbers must be entered with AddPatternMap before a
 * read, which fills in the records of those present.
 */
#include "settings/OperationPatternData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

#include <cstdlib>

namespace
{

using R = PATTERN_DATA;
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Patname, Text, LBL_PAT_PATNAME),
    QEL_FIELD(R, Patoptype, Word, LBL_PAT_PATOPTYPE),
    QEL_FIELD(R, Aud_att, Short, LBL_PAT_AUD_ATT),
    QEL_FIELD(R, Medter, Word, LBL_PAT_MEDTER),
    QEL_FIELD(R, Medrep, Word, LBL_PAT_MEDREP),
    QEL_FIELD(R, Medsor, Text, LBL_PAT_MEDSOR),
    QEL_FIELD(R, Medipaddr, Text, LBL_PAT_MEDIPADDR),
    QEL_FIELD(R, Medtarget, Word, LBL_PAT_MEDTARGET),
    QEL_FIELD(R, Meddelay, Word, LBL_PAT_MEDDELAY),
    QEL_FIELD(R, Medtarip, Text, LBL_PAT_MEDTARIP),
    QEL_FIELD(R, Medsipmode, Word, LBL_PAT_MEDSIPMODE),
    QEL_FIELD(R, c1st_callpri, Text, LBL_PAT_1ST_CALLPRI),
    QEL_FIELD(R, c2nd_callpri, Text, LBL_PAT_2ND_CALLPRI),
    QEL_FIELD(R, c3rd_callpri, Text, LBL_PAT_3RD_CALLPRI),
    QEL_FIELD(R, playCount, Word, LBL_PAT_PLAYCOUNT),
    QEL_FIELD(R, interval, Word, LBL_PAT_INTERVAL),
    QEL_FIELD(R, offsetVolume, Short, LBL_PAT_OFFSETVOLUME),
    QEL_FIELD(R, cout1Enable, Word, LBL_PAT_COUT1_ENABLE),
};
static_assert(std::size(kFields) == 18);

constexpr settings::Screen kScreen{"ConfigPattern", "ReadJson_Pattern", "WriteJson_Pattern",
                                   kFields};

} // namespace

void InitPatternMap(PATTERN_MAP* map, std::size_t capacity) noexcept
{
    if (map)
        InitMap(&map->Map, capacity);
}

int AddPatternMap(PATTERN_MAP* map, int key, const PATTERN_DATA* data) noexcept
{
    if (!map || FindMap(&map->Map, key, nullptr) != MAP_NOT_FOUND)
        return -1;
    PATTERN_DATA* copy = nullptr;
    if (data) {
        // PATTERN_DATA holds no pointers, so plain assignment copies it whole and the block needs
        // no zeroing.
        copy = static_cast<PATTERN_DATA*>(std::malloc(sizeof *copy));
        if (!copy)
            return -1;
        *copy = *data;
    }
    // Until AddMap returns 0 the copy still belongs to this function.
    if (AddMap(&map->Map, key, copy) != 0) {
        std::free(copy);
        return -1;
    }
    return 0;
}

void ClearPatternMap(PATTERN_MAP* map) noexcept
{
    if (!map)
        return;
    // free ignores null, so numbers without a record need no test. Every value in the map must
    // therefore come from malloc or calloc.
    for (std::size_t i = 0; i < map->Map.v.Length; ++i)
        std::free(RefMap(&map->Map)[i].Value);
    ClearMap(&map->Map);
}

PyObject* MakeLabels_Pattern(int key) noexcept
{
    return settings::MakeNumberedLabelTuple(kFields, key).release();
}

int ReadOperationPattern(PATTERN_MAP* map, NGINFO* ng) noexcept
{
    // The map stores untyped pointers, so the record size has to be passed along for the new
    // records.
    return map ? settings::ReadNumberedScreen(kScreen, &map->Map, sizeof(PATTERN_DATA), ng) : 0;
}

int WriteOperationPattern(const PATTERN_MAP* map, NGINFO* ng) noexcept
{
    return map ? settings::WriteNumberedScreen(kScreen, &map->Map, ng) : 0;
}
