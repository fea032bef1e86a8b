// Arbiter-wide logging: every line goes through the process's switches and name.
#pragma once

#include "common/eqpmng_cmn.h"

extern "C" {
extern char cMyName[CMN_NAME_SIZE];
extern const log_out_s* pLogOut;
}

#define PRI_LOG(level, ...) LOG_OUT(pLogOut, cMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
// "%s : %s : %d : " traces: source unit, function, line.
#define PRI_TRACE(unit, level, fmt, ...)                                                           \
    PRI_LOG((level), "%s : %s : %d : " fmt, (unit), __func__, __LINE__, ##__VA_ARGS__)

// The two phrasings of a client function's failure results: most senders', and the SIP
// agent's ("argument is wrong", "It has ended abnormally").
enum prictl_phrasing_e { PRICTL_PHRASING_COMMON, PRICTL_PHRASING_SIP };

// Logs a client function's result after `sender` at `level`: 0 for 0, else -1.
int LogClientResult(const char* sender, int rc, int level,
                    prictl_phrasing_e phrasing = PRICTL_PHRASING_COMMON) noexcept;

// Logs a reply's OK or NG text: 0, or -2 for another msg_type, logged as unjust.
int LogReply(const common_msg_s* msg, const char* handler, const char* ok, const char* ng) noexcept;
