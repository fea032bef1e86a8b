// The device_manager process frame: start-up, the inbox "/EQPMNG_IFRecv" and its dispatch.
#pragma once

#include "common/eqpmng_cmn.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#define EQPMNG_SHM_NAME "/shm_eqpmng_ctrl"
#define EQPMNG_LOG_CONF "./log_eqpmng_process.conf"

extern "C" {

// The log switches segment.
struct eqp_shm_s {
    log_out_s log_inf;
};
static_assert(sizeof(eqp_shm_s) == 8);
static_assert(std::is_trivially_copyable_v<eqp_shm_s> && std::is_standard_layout_v<eqp_shm_s>);

// Settings-updated handler: reloads the named screen; 0, or -1 for a screen it does not hold.
int EqpmntLoadUpdateSetting(const common_msg_s* msg, std::size_t bufSize) noexcept;
// The restart request: ends the set, runs the reset script, starts the set again.
int EqpmntRestartRequest(const common_msg_s* msg, std::size_t bufSize) noexcept;

// Creates the inbox and the failure flag and loads the settings; 0 or -1.
int EqpmntProcessInit() noexcept;
// The receive loop: 0 when ended by the exit kind, -1 when receiving failed.
int EqpmntProcessMain() noexcept;
// Releases the receive buffer and removes the inbox.
void EqpmntProcessFinal() noexcept;

} // extern "C"

namespace eqpmnt
{

using handler_t = int (*)(const common_msg_s* msg, std::size_t bufSize) noexcept;

struct func_table_s {
    std::uint32_t msg_kind;
    handler_t pfunc;
};

constexpr std::size_t FNC_TBL_ROWS = 2;
extern const std::array<func_table_s, FNC_TBL_ROWS> fnc_tbl;

// The row for a kind, or nullptr.
const func_table_s* FindHandler(std::uint32_t kind) noexcept;

} // namespace eqpmnt

// Everything main does; returns the exit status.
int EqpmntProcessRun(int argc, char** argv) noexcept;
