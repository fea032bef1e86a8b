#include "settings/ConfigMulticastData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = MULTICAST_DATA;
// Rows run in record order, for each channel En, Ip, Port, Cod and Beep. A row names both a member
// and a label, and their channel numbers must agree: Ip3 paired with LBL_MUL_IP4 would still
// compile, yet tie one channel's group to another's label. The Ip rows are Text over 16 bytes,
// which fits the 15 characters of the longest dotted IPv4 form and its terminator.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Act, Word, LBL_MUL_ACT),     QEL_FIELD(R, Beepsel, Word, LBL_MUL_BEEPSEL),
    QEL_FIELD(R, En1, Word, LBL_MUL_EN1),     QEL_FIELD(R, Ip1, Text, LBL_MUL_IP1),
    QEL_FIELD(R, Port1, Word, LBL_MUL_PORT1), QEL_FIELD(R, Cod1, Word, LBL_MUL_COD1),
    QEL_FIELD(R, Beep1, Word, LBL_MUL_BEEP1), QEL_FIELD(R, En2, Word, LBL_MUL_EN2),
    QEL_FIELD(R, Ip2, Text, LBL_MUL_IP2),     QEL_FIELD(R, Port2, Word, LBL_MUL_PORT2),
    QEL_FIELD(R, Cod2, Word, LBL_MUL_COD2),   QEL_FIELD(R, Beep2, Word, LBL_MUL_BEEP2),
    QEL_FIELD(R, En3, Word, LBL_MUL_EN3),     QEL_FIELD(R, Ip3, Text, LBL_MUL_IP3),
    QEL_FIELD(R, Port3, Word, LBL_MUL_PORT3), QEL_FIELD(R, Cod3, Word, LBL_MUL_COD3),
    QEL_FIELD(R, Beep3, Word, LBL_MUL_BEEP3), QEL_FIELD(R, En4, Word, LBL_MUL_EN4),
    QEL_FIELD(R, Ip4, Text, LBL_MUL_IP4),     QEL_FIELD(R, Port4, Word, LBL_MUL_PORT4),
    QEL_FIELD(R, Cod4, Word, LBL_MUL_COD4),   QEL_FIELD(R, Beep4, Word, LBL_MUL_BEEP4),
    QEL_FIELD(R, En5, Word, LBL_MUL_EN5),     QEL_FIELD(R, Ip5, Text, LBL_MUL_IP5),
    QEL_FIELD(R, Port5, Word, LBL_MUL_PORT5), QEL_FIELD(R, Cod5, Word, LBL_MUL_COD5),
    QEL_FIELD(R, Beep5, Word, LBL_MUL_BEEP5), QEL_FIELD(R, En6, Word, LBL_MUL_EN6),
    QEL_FIELD(R, Ip6, Text, LBL_MUL_IP6),     QEL_FIELD(R, Port6, Word, LBL_MUL_PORT6),
    QEL_FIELD(R, Cod6, Word, LBL_MUL_COD6),   QEL_FIELD(R, Beep6, Word, LBL_MUL_BEEP6),
    QEL_FIELD(R, En7, Word, LBL_MUL_EN7),     QEL_FIELD(R, Ip7, Text, LBL_MUL_IP7),
    QEL_FIELD(R, Port7, Word, LBL_MUL_PORT7), QEL_FIELD(R, Cod7, Word, LBL_MUL_COD7),
    QEL_FIELD(R, Beep7, Word, LBL_MUL_BEEP7), QEL_FIELD(R, En8, Word, LBL_MUL_EN8),
    QEL_FIELD(R, Ip8, Text, LBL_MUL_IP8),     QEL_FIELD(R, Port8, Word, LBL_MUL_PORT8),
    QEL_FIELD(R, Cod8, Word, LBL_MUL_COD8),   QEL_FIELD(R, Beep8, Word, LBL_MUL_BEEP8),
    QEL_FIELD(R, En9, Word, LBL_MUL_EN9),     QEL_FIELD(R, Ip9, Text, LBL_MUL_IP9),
    QEL_FIELD(R, Port9, Word, LBL_MUL_PORT9), QEL_FIELD(R, Cod9, Word, LBL_MUL_COD9),
    QEL_FIELD(R, Beep9, Word, LBL_MUL_BEEP9), QEL_FIELD(R, En10, Word, LBL_MUL_EN10),
    QEL_FIELD(R, Ip10, Text, LBL_MUL_IP10),   QEL_FIELD(R, Port10, Word, LBL_MUL_PORT10),
    QEL_FIELD(R, Cod10, Word, LBL_MUL_COD10), QEL_FIELD(R, Beep10, Word, LBL_MUL_BEEP10),
};
// 2 general rows + 10 channels * 5 rows = 52. Another channel would need five more rows, five more
// members and a larger MULTICAST_CHANNELS.
static_assert(std::size(kFields) == 52);

constexpr settings::Screen kScreen{"ConfigMulticast", "ReadJson_Multicast", "WriteJson_Multicast",
                                   kFields};

using S = MULTICAST_SENDERS;
#define QEL_SRC(n)                                                                                 \
    ::settings::Field(LBL_MUL_SRC##n, ::settings::FieldKind::Text,                                 \
                      offsetof(S, Src) + (n - 1) * MULTICAST_SENDERS_SIZE, MULTICAST_SENDERS_SIZE)
constexpr settings::Field kSenderFields[] = {
    QEL_SRC(1), QEL_SRC(2), QEL_SRC(3), QEL_SRC(4), QEL_SRC(5),
    QEL_SRC(6), QEL_SRC(7), QEL_SRC(8), QEL_SRC(9), QEL_SRC(10),
};
#undef QEL_SRC
static_assert(std::size(kSenderFields) == MULTICAST_CHANNELS);

constexpr settings::Screen kSenderScreen{"ConfigMulticast", "ReadJson_Multicast",
                                         "WriteJson_Multicast", kSenderFields};

} // namespace

const char* MulticastSendersLabel(int n) noexcept
{
    if (n < 1 || n > MULTICAST_CHANNELS)
        return nullptr;
    return kSenderFields[n - 1].label;
}

int ReadConfigMulticastSenders(MULTICAST_SENDERS* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kSenderScreen, data, ng);
}

PyObject* MakeLabels_Multicast(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigMulticast(MULTICAST_DATA* data, NGINFO* ng) noexcept
{
    // Filling the members by name also fills the blocks: channel 3 starts at byte 4 + 2 * 24 = 52,
    // which is En3, and MulticastBlock(data, 3) copies 24 bytes from there.
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigMulticast(const MULTICAST_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
