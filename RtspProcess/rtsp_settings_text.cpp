/*
 * Turns two fixed-size text fields into range-checked numbers, and writes the result only after
 * both have passed, so a bad second field cannot leave a half-filled record.
 */
#include "RtspProcess/rtsp_settings_text.h"

#include <cstring>

namespace
{

constexpr long kMaxPort = 65535;
constexpr long kMaxPayload = 127;

// Decimal digits only, within the field, terminated or not.
bool DecimalField(const char* text, std::size_t size, long max, long* out)
{
    // Stops at the field's end when there is no terminator.
    std::size_t n = strnlen(text, size);
    if (n == 0)
        return false;
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
        // Checked after each digit, so a long field cannot overflow: "65536" is refused at its
        // last digit.
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

} // namespace

int RtspParseSettingFileInfo(const char* port, std::size_t portSize, const char* payload,
                             std::size_t payloadSize, Rtsp_setting_file_info_s* out) noexcept
{
    long p = 0, t = 0;
    if (!port || !payload || !out || !DecimalField(port, portSize, kMaxPort, &p) || p < 1 ||
        !DecimalField(payload, payloadSize, kMaxPayload, &t))
        return -1;
    out->iPort = static_cast<int>(p);
    out->iPayloadType = static_cast<int>(t);
    return 0;
}
