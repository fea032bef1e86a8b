// Device-manager-wide logging: every line goes through the process's switches and name.
#pragma once

#include "common/eqpmng_cmn.h"

// Set once in main; null switches keep LOG_OUT silent (before the log segment exists).
extern char g_eqpMyName[CMN_NAME_SIZE];
extern const log_out_s* g_eqpLogOut;

#define EQP_LOG(level, ...)                                                                        \
    LOG_OUT(g_eqpLogOut, g_eqpMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
// "%s : %s : %d : " traces: source unit, function, line.
#define EQP_TRACE(unit, level, fmt, ...)                                                           \
    EQP_LOG((level), "%s : %s : %d : " fmt, (unit), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
