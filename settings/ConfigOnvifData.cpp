/*
 * Carries the ONVIF switch, mode and account between ONVIF_DATA and the web server through one
 * four-row table.
 */
#include "settings/ConfigOnvifData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = ONVIF_DATA;
// User and Pass have 16 bytes each, so 15 characters and the terminator are the most either can
// hold.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Act, Word, LBL_ONV_ACT),
    QEL_FIELD(R, Mode, Word, LBL_ONV_MODE),
    QEL_FIELD(R, User, Text, LBL_ONV_USER),
    QEL_FIELD(R, Pass, Text, LBL_ONV_PASS),
};
static_assert(std::size(kFields) == 4);

constexpr settings::Screen kScreen{"ConfigOnvif", "ReadJson_Onvif", "WriteJson_Onvif", kFields};

} // namespace

PyObject* MakeLabels_Onvif(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigOnvif(ONVIF_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigOnvif(const ONVIF_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
