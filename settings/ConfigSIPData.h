// Screen "SIP": server account, talk account, codecs, tones and time-outs.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct SIP_DATA {
    std::uint16_t Act;
    char Serip[254];
    std::uint16_t Serport;
    char Serip_Alt[16];
    std::uint16_t Serport_Alt;
    std::uint16_t No;
    char Pass[32];
    std::uint16_t Callno;
    char Userid[32];
    char Callpass[32];
    char Authid[32];
    std::uint16_t Authid_En;
    char Displayname[32];
    std::uint16_t Registerexpiry;
    std::uint16_t Exproxy;
    char Proxyip[16];
    std::uint16_t Proxyport;
    std::uint16_t Exreg;
    char Regip[16];
    std::uint16_t Regport;
    std::uint16_t G711uon;
    std::uint16_t Prig711u;
    std::uint16_t G711aon;
    std::uint16_t Prig711a;
    std::uint16_t G722on;
    std::uint16_t Prig722;
    std::uint16_t G729on;
    std::uint16_t Prig729;
    std::uint16_t w1644kon;
    std::uint16_t Pri1644;
    std::uint16_t Calpick;
    std::uint16_t Caltone;
    std::uint16_t Retonesor;
    std::uint16_t Retonetime;
    std::uint16_t Ringtime;
    std::uint32_t Talktime;
    std::uint16_t Trtone;
    std::uint16_t Trtonesor;
    std::uint16_t Dtmfact;
    std::uint16_t Dtmftype;
    std::uint16_t Dtmfpay;
    std::uint16_t RtpTimeout;
};
static_assert(sizeof(SIP_DATA) == 532);
static_assert(offsetof(SIP_DATA, Serport) == 256);
static_assert(offsetof(SIP_DATA, Callno) == 310);
static_assert(offsetof(SIP_DATA, Regport) == 482);
static_assert(offsetof(SIP_DATA, Talktime) == 516);
static_assert(offsetof(SIP_DATA, RtpTimeout) == 530);
static_assert(std::is_trivially_copyable_v<SIP_DATA> && std::is_standard_layout_v<SIP_DATA>);

// The direct callers the unit answers, an optional part of the screen kept out of SIP_DATA
// (whose layout is fixed): addresses and networks (CmnParseNetList); empty, or absent from
// the file, for none.
constexpr std::size_t SIP_CALLERS_SIZE = 256;
struct SIP_CALLERS {
    char Callers[SIP_CALLERS_SIZE];
};
// 1 when read (record cleared, then filled), 0 on failure (record untouched). The list is
// refused (NG) when the stored text is not one.
int ReadConfigSIPCallers(SIP_CALLERS* data, NGINFO* ng) noexcept;

// The screen's 42 labels as a new tuple, or null.
PyObject* MakeLabels_SIP(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigSIP(SIP_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigSIP(const SIP_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
