// Screen "Multicast": reception switch, attention beep and ten channels.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

extern "C" {

constexpr int MULTICAST_CHANNELS = 10;

// One channel as the record lays it out: the record holds ten of them back to back from En1.
struct MULTICAST_DATA_BLOCK {
    std::uint16_t En;   // channel on/off
    char Ip[16];        // multicast group, dotted
    std::uint16_t Port; // UDP port
    std::uint16_t Cod;  // codec number
    std::uint16_t Beep; // attention beep before this channel
};
static_assert(sizeof(MULTICAST_DATA_BLOCK) == 24);
static_assert(offsetof(MULTICAST_DATA_BLOCK, Ip) == 2 &&
              offsetof(MULTICAST_DATA_BLOCK, Port) == 18);
static_assert(offsetof(MULTICAST_DATA_BLOCK, Beep) == 22);

struct MULTICAST_DATA {
    std::uint16_t Act;     // multicast reception on/off
    std::uint16_t Beepsel; // which attention beep
    std::uint16_t En1;
    char Ip1[16];
    std::uint16_t Port1;
    std::uint16_t Cod1;
    std::uint16_t Beep1;
    std::uint16_t En2;
    char Ip2[16];
    std::uint16_t Port2;
    std::uint16_t Cod2;
    std::uint16_t Beep2;
    std::uint16_t En3;
    char Ip3[16];
    std::uint16_t Port3;
    std::uint16_t Cod3;
    std::uint16_t Beep3;
    std::uint16_t En4;
    char Ip4[16];
    std::uint16_t Port4;
    std::uint16_t Cod4;
    std::uint16_t Beep4;
    std::uint16_t En5;
    char Ip5[16];
    std::uint16_t Port5;
    std::uint16_t Cod5;
    std::uint16_t Beep5;
    std::uint16_t En6;
    char Ip6[16];
    std::uint16_t Port6;
    std::uint16_t Cod6;
    std::uint16_t Beep6;
    std::uint16_t En7;
    char Ip7[16];
    std::uint16_t Port7;
    std::uint16_t Cod7;
    std::uint16_t Beep7;
    std::uint16_t En8;
    char Ip8[16];
    std::uint16_t Port8;
    std::uint16_t Cod8;
    std::uint16_t Beep8;
    std::uint16_t En9;
    char Ip9[16];
    std::uint16_t Port9;
    std::uint16_t Cod9;
    std::uint16_t Beep9;
    std::uint16_t En10;
    char Ip10[16];
    std::uint16_t Port10;
    std::uint16_t Cod10;
    std::uint16_t Beep10;
};
static_assert(sizeof(MULTICAST_DATA) == 244);
static_assert(offsetof(MULTICAST_DATA, En1) == 4);
static_assert(offsetof(MULTICAST_DATA, En2) == 4 + sizeof(MULTICAST_DATA_BLOCK));
static_assert(offsetof(MULTICAST_DATA, Ip3) == 4 + 2 * sizeof(MULTICAST_DATA_BLOCK) + 2);
static_assert(offsetof(MULTICAST_DATA, En10) == 4 + 9 * sizeof(MULTICAST_DATA_BLOCK));
static_assert(offsetof(MULTICAST_DATA, Beep10) == 242);
static_assert(std::is_trivially_copyable_v<MULTICAST_DATA> &&
              std::is_standard_layout_v<MULTICAST_DATA>);

// Channel n (1 ... 10) of the record as a block (a copy); an empty block out of range.
inline MULTICAST_DATA_BLOCK MulticastBlock(const MULTICAST_DATA* data, int n) noexcept
{
    MULTICAST_DATA_BLOCK b{};
    if (data && n >= 1 && n <= MULTICAST_CHANNELS)
        std::memcpy(&b,
                    reinterpret_cast<const unsigned char*>(data) + offsetof(MULTICAST_DATA, En1) +
                        static_cast<std::size_t>(n - 1) * sizeof b,
                    sizeof b);
    return b;
}

// The channels' allowed senders, an optional part of the screen kept out of MULTICAST_DATA
// (whose layout is fixed): per channel a list of addresses and networks (CmnParseNetList);
// empty, or absent from the file, for any sender.
constexpr std::size_t MULTICAST_SENDERS_SIZE = 256;
struct MULTICAST_SENDERS {
    char Src[MULTICAST_CHANNELS][MULTICAST_SENDERS_SIZE];
};
static_assert(sizeof(MULTICAST_SENDERS) == 2560);

// The label of channel n's senders (1 ... 10), or null.
const char* MulticastSendersLabel(int n) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigMulticastSenders(MULTICAST_SENDERS* data, NGINFO* ng) noexcept;

// The screen's 52 labels as a new tuple, or null.
PyObject* MakeLabels_Multicast(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigMulticast(MULTICAST_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigMulticast(const MULTICAST_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
