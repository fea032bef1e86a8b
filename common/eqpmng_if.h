// Start-up handshake with the device manager, the device manager's inbox clients and the
// system-wide failure flag.
#pragma once

#include <cstdint>

extern "C" {

#define EQPMNG_SEM_INIT_END "/EQPMNG_InitEnd"
#define EQPMNG_SEM_DATA_SYNC "/EQPMNG_DataSync"
#define EQPMNG_SEM_DATA_SYNC_END "/EQPMNG_DataSyncEnd"
#define EQPMNG_SEM_SYSTEM_WAKEUP "/EQPMNG_SystemWakeUp"
#define EQPMNG_SEM_FAILURE "/sem_libif_event_failure"
#define EQPMNG_FAILURE_FILE "/tmp/failure"

constexpr int EQPMNG_HANDSHAKE_TIMEOUT_SEC = 120;

constexpr std::uint32_t EQPMNG_KIND_EXIT = 0x00010004;
// The console's restart of the unit: the set ends, a requested factory reset is applied, and
// the set starts again through the wake-up.
constexpr std::uint32_t EQPMNG_KIND_RESTART = 0x00010005;
constexpr std::uint32_t EQPMNG_KIND_UPDATE_SETTING = 0x0D000006;
constexpr std::uint32_t EQPMNG_KIND_DEBUG = 0xFF000000;

struct eqpmng_update_setting_s {
    std::uint32_t screenId;
};
static_assert(sizeof(eqpmng_update_setting_s) == 4);

// 0 go-ahead arrived, 1 timed out, -1 other failure.
int EqpmngInitNotification() noexcept;
int EqpmngDataNotification() noexcept;

int EqpmngProcExit() noexcept;
int SendUpdateSettingToEqpmng(std::uint32_t screenId) noexcept;
int EqpmntDebug() noexcept;

int EqpmngInitFailureInfo(bool isMaster) noexcept;
void EqpmngDeInitFailureInfo(bool isMaster) noexcept;
int EqpmngSetFailureInfo() noexcept;
int EqpmngGetFailureInfo() noexcept;
int EqpmngGetExecCommandResultInt(const char* command, int* result) noexcept;

} // extern "C"

// Test seam: the handshake wait in seconds. The product always waits 120 s; the variable
// EQPMNG_HANDSHAKE_TIMEOUT (1..120) shortens it for tests that run a daemon.
int EqpmngHandshakeTimeoutSec() noexcept;
void EqpmngSetHandshakeTimeoutSec(int seconds) noexcept;
