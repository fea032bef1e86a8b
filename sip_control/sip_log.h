// Agent-wide logging: both threads log through the switches kept in the shared record.
#pragma once

#include "common/eqpmng_cmn.h"

extern "C" {
extern char cMyName[CMN_NAME_SIZE];
extern const log_out_s* pLogOut;
}

#define SIP_LOG(level, ...) LOG_OUT(pLogOut, cMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
// "%s : %s : %d : " traces: source unit, function, line.
#define SIP_TRACE(unit, level, fmt, ...)                                                           \
    SIP_LOG((level), "%s : %s : %d : " fmt, (unit), __func__, __LINE__, ##__VA_ARGS__)
