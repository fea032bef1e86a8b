// The one check of a dotted IPv4 address text, for every text that reaches a command
// line, a filter or a table.
#pragma once

#include <cstdint>

// True for exactly four "."-separated decimal parts of 1 to 3 digits, each 0 ... 255, and
// nothing else (no sign, space or trailing text). Fills out, when given, only then.
bool CmnParseDottedIPv4(const char* text, std::uint8_t out[4] = nullptr) noexcept;
