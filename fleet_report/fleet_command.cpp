#include "fleet_report/fleet_command.h"

#include <cstdio>

namespace
{

// 1-100 in plain decimal: no sign, no leading zero, nothing after.
int PatternNumber(std::string_view t)
{
    if (t.empty() || t.size() > 3 || t[0] == '0')
        return 0;
    int n = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 100 ? n : 0;
}

} // namespace

FleetCommand FleetParseCommand(std::string_view p) noexcept
{
    constexpr std::string_view kStart = "start pattern ", kEnd = "end pattern ";
    FleetCommand c;
    if (p == "blink LED") {
        c.kind = FleetCommandKind::BlinkLed;
    } else if (p.substr(0, kStart.size()) == kStart) {
        c.pattern = PatternNumber(p.substr(kStart.size()));
        c.kind = c.pattern ? FleetCommandKind::StartPattern : FleetCommandKind::Refused;
    } else if (p.substr(0, kEnd.size()) == kEnd) {
        c.pattern = PatternNumber(p.substr(kEnd.size()));
        c.kind = c.pattern ? FleetCommandKind::EndPattern : FleetCommandKind::Refused;
    }
    if (c.kind == FleetCommandKind::Refused)
        c.pattern = 0;
    return c;
}

std::string FleetShownCommand(std::string_view payload)
{
    std::string out;
    for (unsigned char ch : payload.substr(0, 64))
        out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    return out;
}

std::string FleetCommandResultJson(const FleetIdentity& who, std::uint64_t seq, std::int64_t timeUs,
                                   std::string_view payload, std::string_view result, int code)
{
    std::string out = FleetEventHead(who, seq, timeUs);
    char tail[64];
    std::snprintf(tail, sizeof tail, ",\"code\":%d}", code);
    out +=
        ",\"kind\":\"command_result\",\"command\":" + FleetJsonString(FleetShownCommand(payload)) +
        ",\"result\":" + FleetJsonString(result) + tail;
    return out;
}
