// fleet_reporter: reports the unit's state and journal to an MQTT broker. It only reads what
// the other programs publish (system_info.csv, the journal, the failure flag, the settings),
// so a slow or absent broker never reaches them.
#pragma once

#include "common/eqpmng_cmn.h"

#define FLEET_LOG(level, ...) LOG_OUT(pLogOut, cMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)

#define FLEET_LOG_CONF "./log_fleet_report.conf"
#define FLEET_VERSION_FILE "./version.txt"

extern "C" {
extern char cMyName[CMN_NAME_SIZE];
extern const log_out_s* pLogOut;
}

// Events kept while the broker is away; past it the oldest go and a "dropped" event says so.
constexpr unsigned FLEET_OUTBOX_RECORDS = 4096;
// Longest wait between connection attempts.
constexpr int FLEET_BACKOFF_CAP_S = 60;

// The daemon: identity arguments, start-up handshake, then the report loop until SIGTERM.
int FleetRun(int argc, char** argv) noexcept;
