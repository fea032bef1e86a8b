// The one check of a dotted IPv4 address text, for every text that reaches a command
// line, a filter or a table.
#pragma once

#include <cstdint>

// True for exactly four "."-separated decimal parts of 1 to 3 digits, each 0 ... 255, and
// nothing else (no sign, space or trailing text). Fills out, when given, only then.
bool CmnParseDottedIPv4(const char* text, std::uint8_t out[4] = nullptr) noexcept;

// One entry of an address list: a host ("a.b.c.d", prefix 32) or a network ("a.b.c.d/n").
struct CmnNet {
    std::uint32_t addr; // host order, host bits clear
    std::uint32_t mask; // host order
};

// The most entries an address list may hold (allowed senders, allowed callers).
constexpr unsigned CMN_NET_LIST_MAX = 16;

struct CmnNetList {
    CmnNet nets[CMN_NET_LIST_MAX];
    unsigned count; // 0: an empty list
};

// A list of entries separated by commas, spaces around them allowed; an empty or blank text
// is the empty list. Each entry is a dotted address, optionally "/" and a prefix 0 ... 32;
// a network with host bits set is refused (a typing slip, not a wish). False for anything
// else and for more than CMN_NET_LIST_MAX entries; out is filled only on success.
bool CmnParseNetList(const char* text, CmnNetList* out) noexcept;

// True when the address (first octet first) lies in one of the list's entries.
bool CmnNetListHas(const CmnNetList& list, const std::uint8_t addr[4]) noexcept;
