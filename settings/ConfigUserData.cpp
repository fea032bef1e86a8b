/*
 * Binds the four text fields of USER_DATA to their labels in one table that label building,
 * reading and writing all share.
 */
#include "settings/ConfigUserData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = USER_DATA;
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Use_Namein, Text, LBL_USE_USE_NAMEIN),
    QEL_FIELD(R, Use_Oldpass, Text, LBL_USE_USE_OLDPASS),
    QEL_FIELD(R, Adm_Namein, Text, LBL_USE_ADM_NAMEIN),
    QEL_FIELD(R, Adm_Oldpass, Text, LBL_USE_ADM_OLDPASS),
};
static_assert(std::size(kFields) == 4);

constexpr settings::Screen kScreen{"ConfigUser", "ReadJson_User", "WriteJson_User", kFields};

} // namespace

PyObject* MakeLabels_User(void) noexcept
{
    // release() gives the tuple's reference to the caller, who must drop it; null means the labels
    // could not be built.
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigUser(USER_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigUser(const USER_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
