// The RTSP agent's main thread: inbox "/RTSP_IFRecv", the event x state table and the
// answers to the arbiter.
#pragma once

#include "RtspProcess/rtsp_ring.h"
#include "common/eqpmng_cmn.h"

#include <array>
#include <chrono>
#include <cstddef>

#define RTSP_CONF_FILE "./Rtsp.conf"

struct RtspAgent {
    RtspShmView ring;
    D_RTSP_CTRL_STATE state = D_RTSP_ST_INITIALIZE;
    // Woken after each queued command; may be null (tests of the handlers).
    class RtspThreadLink* link = nullptr;
};

using RtspStatFunc = int (*)(RtspAgent&, const common_msg_s&);
extern const std::array<std::array<RtspStatFunc, D_RTSP_ST_MAX>, D_RTSP_CTRL_EVENT_MAX>
    lptRtspStatFunc;

int EventProsessNotifyOk(RtspAgent& a, const common_msg_s& msg);
int EventProsessNotifyCancel(RtspAgent& a, const common_msg_s& msg);
int EventProsessConfInfoSetInit(RtspAgent& a, const common_msg_s& msg);
int EventProsessConfInfoSetStandby(RtspAgent& a, const common_msg_s& msg);
int EventProsessVolumeChangeStandby(RtspAgent& a, const common_msg_s& msg);

// A notice's msg_type to its event and the table cell for the current state; -1 for a type
// without an event.
int proc_msg(RtspAgent& a, const common_msg_s& msg);
// One received message by kind: 0 handled, 1 the exit (the loop ends after this pass), -1
// an invalid kind.
int RtspDispatch(RtspAgent& a, const common_msg_s& msg);
// The audio screen's ONVIF volume into the segment; the old value stays on failure.
void read_config_audio(RtspAgent& a);

// Waits for the RTSP thread's start state, at most `bound`: true when it started.
bool RtspWaitThreadStart(RtspShmView& v, std::chrono::milliseconds bound) noexcept;

// The whole process; returns its exit status.
int RtspAgentRun(int argc, char** argv) noexcept;

// Test seam: the bound on the wait for the RTSP thread's start state and on its end
// (environment RTSP_THREAD_WAIT_MS, default 5000).
int RtspThreadWaitMs() noexcept;
