// The RTSP thread: starts streamd, executes the ring's commands against "/shm_rtsp_ctrl" and
// reports the clients' DESCRIBE and TEARDOWN to the arbiter.
#pragma once

#include "RtspProcess/rtsp_shm.h"
#include "common/cmn_raii.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore.h>

// What the main thread and the RTSP thread share besides the segment.
class RtspThreadLink
{
  public:
    RtspThreadLink();
    ~RtspThreadLink();
    RtspThreadLink(const RtspThreadLink&) = delete;
    RtspThreadLink& operator=(const RtspThreadLink&) = delete;

    // A command was queued, the exit was asked or (through RTSP_EVENT_SEM_NAME) streamd wrote
    // an event: the thread looks at once.
    void Wake();
    // Waits for a wake-up at most `d`.
    void WaitWake(std::chrono::milliseconds d);
    // Exit asked, also when the ring had no room for the exit command.
    void AskExit();
    bool ExitAsked() const { return exit_.load(); }
    const std::atomic<bool>& exitFlag() const { return exit_; }
    // The thread's last act.
    void SetDone();
    // True when the thread ended within `d`.
    bool WaitDone(std::chrono::milliseconds d);

  private:
    cmn::SemHandle named_;
    sem_t local_;
    bool localOk_ = false;
    sem_t* wake_ = nullptr;
    std::atomic<bool> exit_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The client request streamd left in `event`. DESCRIBE and TEARDOWN are taken and reset to
// RTSP_IDLE in one atomic exchange, so that a request written meanwhile is never lost; other
// values are returned and left in place. `flag` gets onvif_flag.
int RtspTakeEvent(rtsp_ctrl_shm_s* ctrl, int* flag) noexcept;

// The reception reports (status 0 start, 1 end, with onvif_flag) the arbiter's inbox has not
// taken yet, oldest first. They are sent again, in order, every kRetry until taken: a lost
// end would keep the ONVIF row busy for ever. An end whose start was never taken cancels it.
class RtspPendingReports
{
  public:
    static constexpr auto kRetry = std::chrono::milliseconds(100);
    void Add(int status, int flag) noexcept;
    // Sends what is due through `send` (PriCtlONVIFReception's form: 0 when taken).
    void Flush(std::chrono::steady_clock::time_point now,
               int (*send)(int status, int flag) noexcept) noexcept;
    std::size_t size() const { return count_; }

  private:
    struct Report {
        int status;
        int flag;
    };
    std::array<Report, 16> reports_{};
    std::size_t count_ = 0;
    std::chrono::steady_clock::time_point retryAt_{};
    bool warned_ = false;
};

// Body of the RTSP thread; its result is -1 when it could not set up "/shm_rtsp_ctrl".
int RtspThread(RtspThreadLink* link) noexcept;

// Test seams (environment): the directory streamd is started from, the back-off of its
// restart and the bound on each outside program (milliseconds).
const char* RtspStreamdDir() noexcept;
// The first back-off before a streamd that ended is started again (RTSP_STREAMD_BACKOFF_MS).
std::chrono::milliseconds RtspStreamdBackoff() noexcept;
std::chrono::milliseconds RtspOutsideBound() noexcept;
// The longest wait between two looks at streamd's event (RTSP_EVENT_POLL_MS, a test seam).
std::chrono::milliseconds RtspEventPoll() noexcept;
