// Player-wide logging: every line goes through the process's switches and name.
#pragma once

#include "common/eqpmng_cmn.h"

extern "C" {
extern char cMyName[CMN_NAME_SIZE];
extern const log_out_s* pLogOut;
}

#define RTP_LOG(level, ...) LOG_OUT(pLogOut, cMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
// "%s : %s : %d : " traces: source unit, function, line.
#define RTP_TRACE(unit, level, fmt, ...)                                                           \
    RTP_LOG((level), "%s : %s : %d : " fmt, (unit), __func__, __LINE__, ##__VA_ARGS__)
