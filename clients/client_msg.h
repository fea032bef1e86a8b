// Envelope building shared by the client units; internal to clients/.
#pragma once

#include "common/eqpmng_cmn.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace clients
{

// Sender identifiers written into snd_proc. Receivers only print them.
constexpr std::uint16_t kProcNone = 0;
constexpr std::uint16_t kProcArbiter = 1;
constexpr std::uint16_t kProcSniffer = 3;
constexpr std::uint16_t kProcPlayer = 4;
constexpr std::uint16_t kProcRtsp = 5;
constexpr std::uint16_t kProcSip = 6;
constexpr std::uint16_t kProcOnvifNotice = 7;
constexpr std::uint16_t kProcSettings = 13;

// Sender classes written into snd_type.
constexpr std::uint16_t kClassCommand = 0;
constexpr std::uint16_t kClassRequest = 1;
constexpr std::uint16_t kClassReply = 2;

constexpr std::size_t kAddressSize = 4;
constexpr std::size_t kPathSize = 108;

// A cleared envelope stamped with the current time.
inline common_msg_s NewEnvelope(std::uint16_t proc, std::uint16_t sndType, std::uint32_t kind,
                                std::uint16_t msgType) noexcept
{
    common_msg_s m{};
    m.snd_time = static_cast<msg_time_t>(time(nullptr));
    m.snd_proc = proc;
    m.snd_type = sndType;
    m.msg_kind = kind;
    m.msg_type = msgType;
    return m;
}

template <typename T> void PutPayload(common_msg_s& m, const T& payload) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(sizeof(T) <= CMN_MSG_DATA_SIZE);
    memcpy(m.data, &payload, sizeof payload);
}

inline void CopyAddress(unsigned char (&dst)[kAddressSize], const unsigned char* src) noexcept
{
    for (std::size_t i = 0; i < kAddressSize; ++i)
        dst[i] = src[i];
}

// True when the text and its terminator fit a field of `size` bytes; reads at most `size`
// characters, so an unterminated text is never run past.
inline bool FitsField(const char* text, std::size_t size) noexcept
{
    return text && strnlen(text, size) < size;
}

// Path rule of the transmission requests: at most 107 characters. A longer path is reported
// with the unit's own prefix, the function name and the length.
inline bool PathFits(const char* prefix, const char* func, const char* path) noexcept
{
    std::size_t len = strlen(path);
    if (len < kPathSize)
        return true;
    printf("%s<%s>：引数サイズ異常[%d]\n", prefix, func,
           len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len));
    return false;
}

} // namespace clients
