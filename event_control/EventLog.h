// io_event's log: every line goes through the process's own switches and name.
#pragma once

#include "common/eqpmng_cmn.h"

// Formats into a 1024-byte buffer and hands it on as text, so '%' in the values is inert.
void Log(int type, int level, const char* fmt, ...) noexcept __attribute__((format(printf, 3, 4)));
void ErrorLog(int type, int level, const char* fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

#define EV_LOG(level, ...) Log(LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
// "%s : %s : %d : " traces: source unit, function, line.
#define EV_TRACE(unit, level, fmt, ...)                                                            \
    EV_LOG((level), "%s : %s : %d : " fmt, (unit), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
