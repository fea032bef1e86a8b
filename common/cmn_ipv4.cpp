/*
 * Parses dotted IPv4 addresses and comma-separated lists of hosts and networks, and tests an
 * address against such a list. CmnParseNetList cuts the text into entries, ParseEntry turns each
 * into an address and a mask in host order, and CmnNetListHas then needs one AND and one
 * comparison per entry. Both public parsers build their result in a local and copy it out only
 * once the whole text has passed.
 */
#include "common/cmn_ipv4.h"

#include <cstring>

bool CmnParseDottedIPv4(const char* text, std::uint8_t out[4]) noexcept
{
    if (!text)
        return false;
    std::uint8_t oct[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        int value = 0, digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            // Stopping at three digits keeps value at 999 or less, so it cannot overflow before
            // the range check.
            if (++digits > 3)
                return false;
            value = value * 10 + (*p - '0');
        }
        if (digits == 0 || value > 255)
            return false;
        oct[part] = static_cast<std::uint8_t>(value);
    }
    if (*p != '\0')
        return false;
    if (out)
        std::memcpy(out, oct, sizeof oct);
    return true;
}

namespace
{

std::uint32_t Host32(const std::uint8_t o[4])
{
    return (static_cast<std::uint32_t>(o[0]) << 24) | (static_cast<std::uint32_t>(o[1]) << 16) |
           (static_cast<std::uint32_t>(o[2]) << 8) | o[3];
}

bool ParseEntry(const char* begin, const char* end, CmnNet* out)
{
    // "255.255.255.255/32" is the longest entry.
    char buf[19];
    std::size_t n = static_cast<std::size_t>(end - begin);
    if (n == 0 || n >= sizeof buf)
        return false;
    std::memcpy(buf, begin, n);
    buf[n] = '\0';
    int prefix = 32;
    if (char* slash = std::strchr(buf, '/')) {
        *slash = '\0';
        const char* p = slash + 1;
        // Refuses a missing number and a leading zero: "/0" passes, "/08" does not.
        if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] != '\0'))
            return false;
        prefix = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            prefix = prefix * 10 + (*p - '0');
            if (prefix > 32)
                return false;
        }
        if (*p != '\0')
            return false;
    }
    std::uint8_t oct[4];
    if (!CmnParseDottedIPv4(buf, oct))
        return false;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 has its own case. Prefix 24 gives
    // ~0u << 8, which is 0xFFFFFF00.
    std::uint32_t mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
    std::uint32_t addr = Host32(oct);
    if ((addr & ~mask) != 0)
        return false;
    *out = CmnNet{addr, mask};
    return true;
}

} // namespace

bool CmnParseNetList(const char* text, CmnNetList* out) noexcept
{
    if (!text || !out)
        return false;
    CmnNetList list{};
    const char* p = text;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            break;
        const char* begin = p;
        while (*p && *p != ',' && *p != ' ')
            ++p;
        const char* end = p;
        while (*p == ' ')
            ++p;
        // After an entry and its spaces only a comma or the end may follow, so two addresses
        // parted by a space alone are refused.
        if (*p != '\0' && *p != ',')
            return false;
        if (list.count == CMN_NET_LIST_MAX || !ParseEntry(begin, end, &list.nets[list.count]))
            return false;
        ++list.count;
        if (*p == ',') {
            // An empty entry after a comma is a slip, refused like any other.
            ++p;
            const char* q = p;
            while (*q == ' ')
                ++q;
            if (*q == '\0' || *q == ',')
                return false;
        }
    }
    *out = list;
    return true;
}

bool CmnNetListHas(const CmnNetList& list, const std::uint8_t addr[4]) noexcept
{
    std::uint32_t a = Host32(addr);
    for (unsigned i = 0; i < list.count && i < CMN_NET_LIST_MAX; ++i)
        if ((a & list.nets[i].mask) == list.nets[i].addr)
            return true;
    return false;
}
