// The shared owners of POSIX chores against real semaphores, segments and processes.
#include "common/cmn_raii.h"
#include "common/cmn_sem.h"
#include "tests/harness/harness.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace
{

class Owners : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(InSandbox()) << "run through tools/unit"; }
};

int Value(sem_t* s)
{
    int v = -1;
    (void)sem_getvalue(s, &v);
    return v;
}

// A named binary lock, removed at the end.
cmn::SemHandle MakeLock(const char* name)
{
    (void)sem_unlink(name);
    return cmn::SemHandle(sem_open(name, O_CREAT | O_EXCL, 0777, 1), name);
}

// Polls until `ok`, with a bound no loaded machine reaches.
template <typename F> bool WaitUntil(F ok)
{
    for (int i = 0; i < 30000; ++i) {
        if (ok())
            return true;
        usleep(1000);
    }
    return ok();
}

std::atomic<int> g_signals{0};
void CountSignal(int)
{
    ++g_signals;
}

// The scheduler state letter of a thread of this process.
char ThreadState(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST_F(Owners, SemGuardHoldsForItsScopeAndNothingWithoutAHandle)
{
    cmn::SemHandle lock = MakeLock("/qel_owners_lock");
    ASSERT_TRUE(lock);
    {
        cmn::SemGuard g(lock.get());
        EXPECT_TRUE(g.held());
        EXPECT_EQ(Value(lock.get()), 0);
        // Another opener of the same name finds it taken.
        sem_t* other = sem_open("/qel_owners_lock", 0);
        ASSERT_NE(other, SEM_FAILED);
        EXPECT_EQ(sem_trywait(other), -1);
        EXPECT_EQ(errno, EAGAIN);
        (void)sem_close(other);
    }
    EXPECT_EQ(Value(lock.get()), 1);
    for (sem_t* none : {static_cast<sem_t*>(nullptr), SEM_FAILED}) {
        cmn::SemGuard g(none);
        EXPECT_FALSE(g.held());
    }
    EXPECT_EQ(Value(lock.get()), 1);
}

TEST_F(Owners, SemGuardWaitsThroughSignalsUntilTheHolderLetsGo)
{
    cmn::SemHandle lock = MakeLock("/qel_owners_wait");
    ASSERT_TRUE(lock);
    struct sigaction sa {
    };
    sa.sa_handler = CountSignal;
    sa.sa_flags = 0; // no restart: the wait sees EINTR
    struct sigaction old {
    };
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> passed{false};
    std::atomic<int> valueInside{-1};
    std::thread waiter;
    {
        cmn::SemGuard holder(lock.get());
        waiter = std::thread([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            cmn::SemGuard g(lock.get());
            valueInside = Value(lock.get());
            passed = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(WaitUntil([&] { return ThreadState(tid) == 'S'; }));
            ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR2), 0);
            ASSERT_TRUE(WaitUntil([&] { return g_signals.load() >= i; }));
        }
        EXPECT_FALSE(passed.load());
    }
    waiter.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(valueInside.load(), 0);
    EXPECT_EQ(Value(lock.get()), 1);
    (void)sigaction(SIGUSR2, &old, nullptr);
}

} // namespace
