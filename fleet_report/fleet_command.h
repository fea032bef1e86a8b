// The commands the unit takes from the broker when its screen allows: exactly "start pattern
// N", "end pattern N" (N 1-100) and "blink LED", each a real-time event as the console's.
#pragma once

#include "fleet_report/fleet_message.h"

#include <cstdint>
#include <string>
#include <string_view>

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

// The event that answers a command: `result` "sent", "refused" or "failed".
std::string FleetCommandResultJson(const FleetIdentity& who, std::uint64_t seq, std::int64_t timeUs,
                                   std::string_view payload, std::string_view result, int code);
