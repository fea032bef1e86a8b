/*
 * Carries the time, NTP server and language settings between OTHERS_DATA and the web server
 * through one five-row table.
 */
#include "settings/ConfigOthersData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = OTHERS_DATA;
// Tset has room for 8 characters and Ntpurl for 256, each with a terminator. Their odd sizes add
// up to an even one, 4 + 9 + 257 = 270, so Lang follows without padding; resizing one array alone
// can shift it.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Ttyp, Word, LBL_OTH_TTYP), QEL_FIELD(R, Tzone, Word, LBL_OTH_TZONE),
    QEL_FIELD(R, Tset, Text, LBL_OTH_TSET), QEL_FIELD(R, Ntpurl, Text, LBL_OTH_NTPURL),
    QEL_FIELD(R, Lang, Word, LBL_OTH_LANG),
};
static_assert(std::size(kFields) == 5);

constexpr settings::Screen kScreen{"ConfigOthers", "ReadJson_Others", "WriteJson_Others", kFields};

} // namespace

PyObject* MakeLabels_Others(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigOthers(OTHERS_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigOthers(const OTHERS_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
