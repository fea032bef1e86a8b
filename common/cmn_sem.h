// Holding a named semaphore for a scope: the one lock guard of every daemon.
#pragma once

#include <cerrno>
#include <chrono>
#include <ctime>
#include <semaphore.h>

namespace cmn
{

// Takes `s` for the guard's scope. A null or failed handle holds nothing, so a process that
// never opened the semaphore goes on unlocked; a signal does not end the wait; a wait that
// fails otherwise holds nothing and posts nothing, so the count never rises above the lock.
class SemGuard
{
  public:
    explicit SemGuard(sem_t* s) noexcept : s_(s == SEM_FAILED ? nullptr : s)
    {
        if (!s_)
            return;
        int rc;
        while ((rc = sem_wait(s_)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            s_ = nullptr;
    }
    // As above, waiting at most `bound` (one deadline whatever the signals): a holder that
    // never lets go is given up on, and nothing is held.
    SemGuard(sem_t* s, std::chrono::milliseconds bound) noexcept : s_(s == SEM_FAILED ? nullptr : s)
    {
        if (!s_)
            return;
        struct timespec deadline {
        };
        (void)clock_gettime(CLOCK_REALTIME, &deadline);
        const long long ms = bound.count() > 0 ? bound.count() : 0;
        deadline.tv_sec += static_cast<time_t>(ms / 1000);
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1000000000L;
        }
        int rc;
        while ((rc = sem_timedwait(s_, &deadline)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            s_ = nullptr;
    }
    ~SemGuard()
    {
        if (s_)
            (void)sem_post(s_);
    }
    SemGuard(const SemGuard&) = delete;
    SemGuard& operator=(const SemGuard&) = delete;

    // Whether the semaphore is held.
    bool held() const noexcept { return s_ != nullptr; }

  private:
    sem_t* s_;
};

} // namespace cmn
