// The multicast player process: start-up, handshake, receive loop and dispatch.
#pragma once

#include "common/eqpmng_cmn.h"

#include <cstddef>
#include <mqueue.h>

extern "C" {

#define RTP_SHM_NAME "/shm_rtp_ctrl"
#define RTP_LOG_CONF "./log_rtp_ctrl.conf"

struct rtp_ctrl_shm_s {
    log_out_s log_inf;
};
static_assert(sizeof(rtp_ctrl_shm_s) == 8);
}

// The whole process; returns its exit status.
int RtpCtrlRun(int argc, char** argv) noexcept;
// The receive loop over the inbox q until the exit request; the process result.
int RtpCtrlReceiveLoop(mqd_t q, char* buf, std::size_t size) noexcept;
