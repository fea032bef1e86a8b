/*
 * Carries the unit's name, ID and IPv4 settings between NETWORK_DATA and the web server, the same
 * five rows serving labels, read and write.
 */
#include "settings/ConfigNetworkData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = NETWORK_DATA;
// ID is the only number here. The three IPv4 values stay text in 16-byte arrays, and Name has room
// for 31 characters and a terminator.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Name, Text, LBL_NET_NAME),       QEL_FIELD(R, ID, Word, LBL_NET_ID),
    QEL_FIELD(R, IPAddr, Text, LBL_NET_IPADDR),   QEL_FIELD(R, Subnet, Text, LBL_NET_SUBNET),
    QEL_FIELD(R, DefGate, Text, LBL_NET_DEFGATE),
};
static_assert(std::size(kFields) == 5);

constexpr settings::Screen kScreen{"ConfigNetwork", "ReadJson_Network", "WriteJson_Network",
                                   kFields};

} // namespace

PyObject* MakeLabels_Network(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigNetwork(NETWORK_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigNetwork(const NETWORK_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
