#include "settings/ConfigFleetData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = FLEET_DATA;
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Act, Word, LBL_FLT_ACT),           QEL_FIELD(R, Host, Text, LBL_FLT_HOST),
    QEL_FIELD(R, Port, Word, LBL_FLT_PORT),         QEL_FIELD(R, User, Text, LBL_FLT_USER),
    QEL_FIELD(R, Pass, Text, LBL_FLT_PASS),         QEL_FIELD(R, Tls, Word, LBL_FLT_TLS),
    QEL_FIELD(R, Cafile, Text, LBL_FLT_CAFILE),     QEL_FIELD(R, Prefix, Text, LBL_FLT_PREFIX),
    QEL_FIELD(R, Interval, Word, LBL_FLT_INTERVAL), QEL_FIELD(R, Cmd, Word, LBL_FLT_CMD),
    QEL_FIELD(R, Zones, Text, LBL_FLT_ZONES),
};
static_assert(std::size(kFields) == 11);

constexpr settings::Screen kScreen{"ConfigFleet", "ReadJson_Fleet", "WriteJson_Fleet", kFields};

} // namespace

PyObject* MakeLabels_Fleet(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigFleet(FLEET_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigFleet(const FLEET_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
