// The prio_arbiter process frame.
#pragma once

#include "clients/pri_if/pri_if.h"
#include "common/eqpmng_cmn.h"

extern "C" {

#define PRI_SHM_NAME "/shm_pri_ctrl"
#define PRI_LOG_CONF "./log_pri_process.conf"

extern pri_shm_s* gpri_shm_ptr;

void handlerUSR1(int sig) noexcept;

} // extern "C"

// Everything main does; returns the exit status.
int PriProcessRun(int argc, char** argv) noexcept;
