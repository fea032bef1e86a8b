/*
 * Describes the six 16-bit fields of EVENT_DATA in one table, which the label tuple, the read and
 * the write all take as their source.
 */
#include "settings/OperationEventData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = EVENT_DATA;
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Ctlin, Word, LBL_EVE_CTLIN), QEL_FIELD(R, Ctlin2, Word, LBL_EVE_CTLIN2),
    QEL_FIELD(R, Pa, Word, LBL_EVE_PA),       QEL_FIELD(R, Talk, Word, LBL_EVE_TALK),
    QEL_FIELD(R, Onvif, Word, LBL_EVE_ONVIF), QEL_FIELD(R, Realtime, Word, LBL_EVE_REALTIME),
};
// Stops the build when a row is added or dropped, since callers of MakeLabels_Event are promised
// six labels.
static_assert(std::size(kFields) == 6);

constexpr settings::Screen kScreen{"ConfigEvent", "ReadJson_Event", "WriteJson_Event", kFields};

} // namespace

PyObject* MakeLabels_Event(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadOperationEvent(EVENT_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteOperationEvent(const EVENT_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
