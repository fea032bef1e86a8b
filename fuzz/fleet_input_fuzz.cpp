// What reaches the fleet reporter from outside: a command payload from the broker, the
// system-information line and the zones of its screen. A command is taken only in its exact
// form, a zone only as one plain topic level, and every text sent back is plain printable
// JSON, whatever the input held.
#include "fleet_report/fleet_command.h"
#include "fleet_report/fleet_message.h"
#include "settings/ConfigFleetData.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace
{

void ExpectPlain(const std::string& json)
{
    if (json.empty() || json.front() != '{' || json.back() != '}')
        __builtin_trap();
    for (unsigned char c : json)
        if (c < 0x20 || c >= 0x7F)
            __builtin_trap();
}

FleetIdentity Who()
{
    return FleetIdentity{"Hall", "17", "192.168.10.50", "02:00:00:00:00:32", "1", "1.0"};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        FleetState st;
        if (FleetParseSystemInfo(text, &st)) {
            if (!st.infoRead || st.playing < 0 || st.channel < 0 || st.talkState < 0)
                __builtin_trap();
            FleetIdentity who = Who();
            who.name = st.connectedAccount; // any decoded text, escaped on the way out
            ExpectPlain(FleetStatusJson(who, st, 0, 0));
        }
        return 0;
    }
    FleetCommand c = FleetParseCommand(text);
    std::string canon;
    switch (c.kind) {
    case FleetCommandKind::StartPattern:
        canon = "start pattern " + std::to_string(c.pattern);
        break;
    case FleetCommandKind::EndPattern:
        canon = "end pattern " + std::to_string(c.pattern);
        break;
    case FleetCommandKind::BlinkLed:
        canon = "blink LED";
        break;
    case FleetCommandKind::Refused:
        if (c.pattern != 0)
            __builtin_trap();
        break;
    }
    if (c.kind != FleetCommandKind::Refused && (canon != text || c.pattern > 100))
        __builtin_trap();
    if (FleetShownCommand(text).size() > 64)
        __builtin_trap();
    ExpectPlain(FleetCommandResultJson(Who(), 1, 0, text, "refused", -1, "building/17/command"));

    std::vector<std::string> zones;
    if (FleetParseZones(text, &zones)) {
        if (zones.size() > static_cast<std::size_t>(FLEET_ZONES_MAX))
            __builtin_trap();
        for (std::size_t i = 0; i < zones.size(); ++i) {
            const std::string& z = zones[i];
            if (z.empty() || z.size() > static_cast<std::size_t>(FLEET_ZONE_NAME_MAX) ||
                z.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-_") != std::string::npos)
                __builtin_trap();
            for (std::size_t j = 0; j < i; ++j)
                if (zones[j] == z)
                    __builtin_trap();
        }
    }
    return 0;
}
