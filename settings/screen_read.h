// A daemon's read of one settings screen: the record only changes on a read that succeeded,
// and the labels the settings refused reach the daemon's own log, one line each.
#pragma once

#include "common/eqpmng_cmn.h"
#include "settings/common.h"

#include <array>
#include <cstddef>

namespace settings
{

// Holds one "NgList : [   i] = label" line, as long as a log line may be.
using RejectedLine = std::array<char, LOG_MSG_MAX>;

// Rejected entry `index` as the units log it, in `line`; returns the line's text.
const char* FormatRejected(const NGINFO& ng, std::size_t index, RejectedLine& line) noexcept;

// Hands every rejected label to log(const char* line), in the list's order.
template <typename Log> void LogRejected(const NGINFO& ng, Log&& log)
{
    RejectedLine line;
    for (std::size_t i = 0; i < ng.Length; ++i)
        log(FormatRejected(ng, i, line));
}

// read(Rec*, NGINFO*) into a scratch record; on success (1) a non-empty rejected-labels list
// goes to rejected(const NGINFO&) and the record to *dst. False, *dst untouched, otherwise.
template <typename Rec, typename Reader, typename Rejected>
bool ReadScreen(Rec* dst, Reader&& read, Rejected&& rejected)
{
    if (!dst)
        return false;
    NgList ng;
    Rec got{};
    if (read(&got, &ng.ng) != 1)
        return false;
    if (ng.ng.Length != 0)
        rejected(ng.ng);
    *dst = got;
    return true;
}

} // namespace settings
