/*
 * Turns text from the broker into typed commands and zone lists, and builds the reply events and
 * topic names that go back out. A payload is matched against fixed wording, and a pattern number
 * counts only if it passes a strict decimal check. The reply echoes the payload only after it has
 * been reduced to short printable text. Nothing here keeps state between calls, so the functions
 * can be called in any order.
 */
#include "fleet_report/fleet_command.h"

#include "settings/ConfigFleetData.h"

#include <algorithm>
#include <cstdio>

namespace
{

// 1-100 in plain decimal: no sign, no leading zero, nothing after.
int PatternNumber(std::string_view t)
{
    // Three digits at most keep the sum below 1000, so it cannot overflow. 0 is free to mean
    // failure because no valid number starts with 0.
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
        // The matched prefix guarantees this substr is in range. "start pattern 7" gives 7, while
        // "start pattern 07" and "start pattern 101" give 0 and are refused.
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
    // Works on bytes, so a two-byte UTF-8 character becomes two question marks.
    for (unsigned char ch : payload.substr(0, 64))
        out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    return out;
}

std::string FleetCommandResultJson(const FleetIdentity& who, std::uint64_t seq, std::int64_t timeUs,
                                   std::string_view payload, std::string_view result, int code,
                                   std::string_view topic)
{
    // The head must be a JSON object still open, since members are appended with a leading comma
    // and the brace is closed below.
    std::string out = FleetEventHead(who, seq, timeUs);
    char tail[64];
    std::snprintf(tail, sizeof tail, ",\"code\":%d,\"topic\":", code);
    out +=
        ",\"kind\":\"command_result\",\"command\":" + FleetJsonString(FleetShownCommand(payload)) +
        ",\"result\":" + FleetJsonString(result) + tail + FleetJsonString(topic) + "}";
    return out;
}

bool FleetParseZones(std::string_view text, std::vector<std::string>* out)
{
    auto trim = [](std::string_view t) {
        std::size_t b = t.find_first_not_of(' ');
        if (b == std::string_view::npos)
            return std::string_view{};
        return t.substr(b, t.find_last_not_of(' ') - b + 1);
    };
    std::vector<std::string> zones;
    // Empty text is a valid list of no zones, but a lone space or a trailing comma, as in "a,",
    // leaves an empty name and is refused.
    if (!text.empty()) {
        while (true) {
            std::size_t comma = text.find(',');
            std::string_view name = trim(text.substr(0, comma));
            if (name.empty() || name.size() > static_cast<std::size_t>(FLEET_ZONE_NAME_MAX) ||
                zones.size() >= static_cast<std::size_t>(FLEET_ZONES_MAX))
                return false;
            for (char c : name)
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_'))
                    return false;
            // The comparison is case-sensitive, so "Hall" and "hall" are two zones.
            if (std::find(zones.begin(), zones.end(), name) != zones.end())
                return false;
            zones.emplace_back(name);
            if (comma == std::string_view::npos)
                break;
            text.remove_prefix(comma + 1);
        }
    }
    *out = std::move(zones);
    return true;
}

std::string FleetZoneTopic(std::string_view prefix, std::string_view zone)
{
    std::string t;
    // 14 is the 6 characters of "/zone/" plus the 8 of "/command".
    t.reserve(prefix.size() + zone.size() + 14);
    t.append(prefix).append("/zone/").append(zone).append("/command");
    return t;
}
