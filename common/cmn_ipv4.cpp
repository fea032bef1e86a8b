/*
 * Walks the text once from left to right and collects the octets in a local array, so a failure at
 * any point leaves the caller's out untouched.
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
            // Stopping at three digits keeps value at 999 or less before the range check. Leading
            // zeros count as digits and stay decimal: "010" gives 10, "0010" is refused.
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
