// The commands the unit takes from the broker when its screen allows: exactly "start pattern
// N", "end pattern N" (N 1-100) and "blink LED", each a real-time event as the console's, on
// the unit's own topic and on the group topic of each zone it is in.
#pragma once

#include "fleet_report/fleet_message.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FleetCommandKind { Refused, StartPattern, EndPattern, BlinkLed };

struct FleetCommand {
    FleetCommandKind kind = FleetCommandKind::Refused;
    int pattern = 0;
};

// The command a payload names; anything else, a near miss included, is Refused.
FleetCommand FleetParseCommand(std::string_view payload) noexcept;

// Outside text made safe to log and to send back: printable ASCII only (others become '?'),
// cut to 64 characters.
std::string FleetShownCommand(std::string_view payload);

// The event that answers a command that came on `topic`: `result` "sent", "refused" or
// "failed".
std::string FleetCommandResultJson(const FleetIdentity& who, std::uint64_t seq, std::int64_t timeUs,
                                   std::string_view payload, std::string_view result, int code,
                                   std::string_view topic);

// The Fleet screen's zones: names split at commas, spaces around them dropped. False, `out`
// untouched, for a list the screen refuses: more than FLEET_ZONES_MAX names, a name empty,
// longer than FLEET_ZONE_NAME_MAX or not of A-Z a-z 0-9 - _, a name twice.
bool FleetParseZones(std::string_view text, std::vector<std::string>* out);

// The group topic of a zone: "<prefix>/zone/<zone>/command". A unit ID is digits only, so
// "zone" never is one.
std::string FleetZoneTopic(std::string_view prefix, std::string_view zone);
