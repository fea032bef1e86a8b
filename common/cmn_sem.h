// Holding a named semaphore for a scope: the one lock guard of every daemon.
#pragma once

#include <cerrno>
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
