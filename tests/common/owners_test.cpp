// The shared owners of POSIX chores against real semaphores, segments and processes.
#include "common/cmn_daemon.h"
#include "common/cmn_proc.h"
#include "common/cmn_raii.h"
#include "common/cmn_sem.h"
#include "testkit/harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

// These tests create and unlink system-wide names and send signals, so they refuse to run
// elsewhere. A fatal failure in SetUp keeps the test body from running.
class Owners : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(InSandbox()) << "run through tools/unit"; }
};

// For the binary locks here 1 means free and 0 means held; -1 remains when the value could not be
// read.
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
    // The unlink before it clears a leftover of an earlier run, which would make O_EXCL fail or
    // bring a stale count along. The lock starts free, at 1.
    return cmn::SemHandle(sem_open(name, O_CREAT | O_EXCL, 0777, 1), name);
}

// Polls until `ok`, with a bound no loaded machine reaches.
template <typename F> bool WaitUntil(F ok)
{
    // 30000 rounds of at least a millisecond give about 30 seconds or more. The condition is tried
    // once again after the last sleep.
    for (int i = 0; i < 30000; ++i) {
        if (ok())
            return true;
        usleep(1000);
    }
    return ok();
}

// Raised from a signal handler and read by the test thread, hence atomic.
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
    // The name in parentheses may itself contain parentheses, so the last one closes it; the state
    // letter stands two characters on. In "12 (a) b) S 1" that gives S. A thread that is gone
    // yields an empty line and '?'.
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
    // Both ways of having no semaphore count: a null pointer and the SEM_FAILED that sem_open
    // returns. Neither may be waited on or posted.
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
    // The disposition belongs to the whole process, so the old one is kept and put back at the
    // end.
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> passed{false};
    std::atomic<int> valueInside{-1};
    // Declared outside the holder's scope because the join has to come after the holder lets go;
    // joining inside would wait forever for a thread that is itself waiting for the lock.
    std::thread waiter;
    {
        cmn::SemGuard holder(lock.get());
        waiter = std::thread([&] {
            // The kernel's thread id, which both /proc/self/task and tgkill need. Storing it
            // before the wait tells the test that the thread is up.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            cmn::SemGuard g(lock.get());
            valueInside = Value(lock.get());
            passed = true;
        });
        ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0; }));
        for (int i = 1; i <= 3; ++i) {
            // Each signal goes out once the thread sleeps, so that it interrupts the wait, and the
            // next one follows after the handler has counted this one. Otherwise pending signals
            // could merge and the count fall short.
            ASSERT_TRUE(WaitUntil([&] { return ThreadState(tid) == 'S'; }));
            // tgkill aims at the waiting thread; a signal sent to the process could be handled by
            // the main thread and leave the wait undisturbed.
            ASSERT_EQ(syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR2), 0);
            ASSERT_TRUE(WaitUntil([&] { return g_signals.load() >= i; }));
        }
        // After three interruptions the guard must still be waiting: a wait that took EINTR for
        // success would have let the thread through.
        EXPECT_FALSE(passed.load());
    }
    waiter.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(valueInside.load(), 0);
    // Holder and waiter each took the lock and posted it once; a missing post would leave 0, an
    // extra one 2.
    EXPECT_EQ(Value(lock.get()), 1);
    (void)sigaction(SIGUSR2, &old, nullptr);
}

TEST_F(Owners, SemGuardWithABoundGivesUpOnAHolderAndTakesAFreeLock)
{
    cmn::SemHandle lock = MakeLock("/qel_owners_bound");
    ASSERT_TRUE(lock);
    {
        cmn::SemGuard holder(lock.get());
        // The bound has passed as the wait begins: a lock held elsewhere is not waited for.
        cmn::SemGuard g(lock.get(), std::chrono::milliseconds(0));
        EXPECT_FALSE(g.held());
        EXPECT_EQ(Value(lock.get()), 0);
    }
    EXPECT_EQ(Value(lock.get()), 1) << "a guard that gave up posted nothing";
    {
        // The bound limits waiting, not taking: with a zero bound a free lock is still acquired.
        cmn::SemGuard g(lock.get(), std::chrono::milliseconds(0));
        EXPECT_TRUE(g.held());
        EXPECT_EQ(Value(lock.get()), 0);
    }
    EXPECT_EQ(Value(lock.get()), 1);
    // With no handle there is nothing to wait for, and the guard reports not held whatever the
    // bound.
    cmn::SemGuard none(nullptr, std::chrono::milliseconds(1000));
    EXPECT_FALSE(none.held());
}

// The size and permission bits of a named segment; size -1 when it does not exist.
std::pair<long, mode_t> SegmentStat(const char* name)
{
    cmn::UniqueFd fd(shm_open(name, O_RDONLY, 0));
    struct stat st {
    };
    if (!fd || fstat(fd.get(), &st) != 0)
        return {-1, 0};
    // The mask strips the file type from st_mode, leaving the permission bits to compare.
    return {static_cast<long>(st.st_size), st.st_mode & 07777};
}

TEST_F(Owners, CreatedSegmentReplacesALeftoverAndIsTheOwnersAlone)
{
    constexpr const char* kName = "/qel_owners_seg";
    // A leftover of a crashed run, larger and full of old bytes.
    {
        (void)shm_unlink(kName);
        // The leftover differs in size, mode and content, so reusing it in place of making a new
        // segment would show in at least one of the checks below.
        cmn::UniqueFd fd(shm_open(kName, O_RDWR | O_CREAT, 0666));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), 8192), 0);
        void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        ASSERT_NE(p, MAP_FAILED);
        std::memset(p, 0xAB, 8192);
        (void)munmap(p, 8192);
    }
    // Whatever the umask takes away, the segment is the owner's to read and write alone.
    const mode_t old = umask(0277);
    // The umask 0277 set above would turn a requested 0600 into 0400, so the creator has to set
    // the mode itself after opening to end up with 0600.
    cmn::Segment seg = CmnCreateSegment(kName, 100, "owners_test");
    umask(old);
    ASSERT_TRUE(seg);
    // The size is the 100 bytes asked for, neither the leftover's 8192 nor a whole page.
    EXPECT_EQ(SegmentStat(kName), std::make_pair(100L, mode_t{0600}));
    const auto* bytes = seg.as<unsigned char>();
    EXPECT_TRUE(std::all_of(bytes, bytes + 100, [](unsigned char b) { return b == 0; }));

    // An opener sees the same memory and leaves the name when it goes.
    {
        cmn::Segment other = CmnOpenSegment(kName, 100, false);
        ASSERT_TRUE(other);
        // Written through one mapping and read through the other, which proves that both share
        // memory and hold no private copies.
        other.as<unsigned char>()[7] = 42;
        EXPECT_EQ(bytes[7], 42);
    }
    EXPECT_EQ(SegmentStat(kName).first, 100);
    // A released mapping outlives its owner.
    unsigned char* kept = CmnOpenSegment(kName, 100, false).release_as<unsigned char>();
    // The temporary Segment is already destroyed here; release_as took the mapping out of it, so
    // the unmapping falls to the test.
    ASSERT_NE(kept, nullptr);
    // The creator's reset removes the name, unlike the opener's end above. The memory itself lasts
    // until its last mapping goes, so byte 7 still reads 42.
    seg.reset();
    EXPECT_EQ(SegmentStat(kName).first, -1);
    EXPECT_EQ(kept[7], 42);
    (void)munmap(kept, 100);
}

TEST_F(Owners, OpeningASegment)
{
    constexpr const char* kName = "/qel_owners_open";
    cmn::Segment made = CmnCreateSegment(kName, 64, "owners_test");
    ASSERT_TRUE(made);
    // The order of the cases matters: the second grows the shared segment to 256 bytes, and the
    // first expects to find it at 64.
    struct Case {
        const char* what;
        const char* name;
        bool resize;
        std::size_t size;
        bool opens;
        // A size of -1 says the name still does not exist, so a failed open must not create it.
        long sizeAfter;
        const char* line; // on standard output, "" for none
    } cases[] = {
        {"as it is", kName, false, 64, true, 64, ""},
        {"set to the record's size", kName, true, 256, true, 256, ""},
        {"a missing name", "/qel_owners_none", false, 64, false, -1,
         "opener：shm_open failed. err=No such file or directory\n"},
        {"a missing name, quietly", "/qel_owners_none", false, 64, false, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout();
        // A null `line` passes no caller name, which asks for silence; an empty one passes the
        // name and expects nothing to be said.
        cmn::Segment s = CmnOpenSegment(c.name, c.size, c.resize, c.line ? "opener" : nullptr);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(static_cast<bool>(s), c.opens);
        EXPECT_EQ(SegmentStat(c.name).first, c.sizeAfter);
        EXPECT_EQ(out, c.line ? c.line : "");
    }
}

TEST_F(Owners, ProcStatusNamesOneProcessThroughItsLife)
{
    cmn::ProcStatus self;
    ASSERT_TRUE(cmn::ReadProcStatus(getpid(), &self));
    // The kernel takes this name from the executable, so renaming the test binary changes what is
    // expected here.
    EXPECT_STREQ(self.comm.data(), "owners_test");
    // The state is read from a busy child, as the daemons read other processes: an emulator
    // fakes a process's view of its own status, state included.
    const pid_t busy = fork();
    ASSERT_GE(busy, 0);
    // The empty asm statement counts as a side effect, so the compiler may not drop the endless
    // loop. The child stays runnable and does not return into the test framework.
    if (busy == 0)
        for (;;)
            asm volatile("" ::: "memory");
    cmn::ProcStatus running;
    // These two checks are not fatal, so the test goes on to kill the spinning child even when
    // they fail.
    EXPECT_TRUE(cmn::ReadProcStatus(busy, &running));
    EXPECT_EQ(running.state, 'R');
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);
    // Process ids are reused, so a process is identified by its id together with its start time.
    EXPECT_TRUE(cmn::StillRunning(getpid(), self.start));
    // The same id with another start time is another process.
    EXPECT_FALSE(cmn::StillRunning(getpid(), self.start + 1));

    // Names may hold what the parser looks for.
    for (const char* name : {"a) b (c", "))", "plain"}) {
        SCOPED_TRACE(name);
        // The child writes a byte after renaming itself, so once the read below returns the new
        // name is in place. Without this the parent could still see the name inherited from the
        // fork.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)prctl(PR_SET_NAME, name);
            (void)!write(ready[1], "x", 1);
            // The child must not leave this block, or it would go on running the tests as a second
            // copy.
            for (;;)
                pause();
        }
        (void)close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        (void)close(ready[0]);
        cmn::ProcStatus st;
        ASSERT_TRUE(cmn::ReadProcStatus(child, &st));
        EXPECT_STREQ(st.comm.data(), name);
        EXPECT_EQ(cmn::LiveComm(child), name);
        EXPECT_TRUE(cmn::StillRunning(child, st.start));

        // Ended but not yet reaped: gone for every purpose but the table.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        siginfo_t info{};
        // WNOWAIT waits for the end but leaves the zombie in the process table, so the state in
        // between can be looked at; the waitpid further down removes it.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
        cmn::ProcStatus zombie;
        // A zombie still has a status to read, which is why LiveComm and StillRunning must judge
        // by its state and not by whether the read works.
        ASSERT_TRUE(cmn::ReadProcStatus(child, &zombie));
        EXPECT_EQ(zombie.state, 'Z');
        EXPECT_EQ(cmn::LiveComm(child), "");
        EXPECT_FALSE(cmn::StillRunning(child, st.start));

        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        cmn::ProcStatus gone;
        // A marker that no real state uses, to show that a failed read does not touch the result.
        gone.state = '?';
        EXPECT_FALSE(cmn::ReadProcStatus(child, &gone));
        EXPECT_EQ(gone.state, '?') << "left as it was";
        EXPECT_FALSE(cmn::StillRunning(child, st.start));
    }
    cmn::ProcStatus none;
    EXPECT_FALSE(cmn::ReadProcStatus(0, &none));
    EXPECT_FALSE(cmn::ReadProcStatus(-1, &none));
    EXPECT_FALSE(cmn::ReadProcStatus(getpid(), nullptr));
}

// Everything a descriptor gives until its end.
std::string ReadAll(int fd)
{
    std::string text;
    char buf[256];
    // Zero bytes mean the end, an interrupted read is tried again, and other errors return what
    // has come so far. The end arrives once every writing end is closed, so callers close their
    // own copy first.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;)
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    return text;
}

TEST_F(Owners, StartChildRunsTheProgramAsAskedAndWaitChildSaysHowItEnded)
{
    // The expected status is the exit code, or -1 for an end by signal. A program that could not
    // be run gives 127 and a folder that could not be entered 126, as shells report the first.
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        bool searchPath;
        const char* cwd;
        const char* feed; // on its standard input, null for /dev/null
        int status;
        const char* printed;
    } cases[] = {
        {"its exit status", {"/bin/sh", "-c", "exit 3"}, false, nullptr, "", 3, ""},
        {"a program that is not there", {"/qel/none"}, false, nullptr, "", 127, ""},
        {"found in PATH when asked", {"sh", "-c", "exit 4"}, true, nullptr, "", 4, ""},
        {"not looked up otherwise", {"sh", "-c", "exit 4"}, false, nullptr, "", 127, ""},
        {"arguments stay arguments",
         {"/bin/echo", "$HOME;", "a b"},
         false,
         nullptr,
         "",
         0,
         "$HOME; a b\n"},
        {"its folder", {"/bin/sh", "-c", "pwd"}, false, "/tmp", "", 0, "/tmp\n"},
        {"a folder it cannot enter", {"/bin/sh", "-c", "pwd"}, false, "/qel/none", "", 126, ""},
        {"its input",
         {"/bin/sh", "-c", "read x; echo \"$x\""},
         false,
         nullptr,
         "hello\n",
         0,
         "hello\n"},
        {"no input", {"/bin/sh", "-c", "read x || exit 9"}, false, nullptr, nullptr, 9, ""},
        {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, false, nullptr, "", -1, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // exec needs a null at the end of the arguments. It goes in before data() is taken, since
        // growing the vector may move its storage.
        c.argv.push_back(nullptr);
        int in[2], out[2];
        // Close-on-exec keeps the test's pipe ends out of the program. A child holding a copy of
        // in[1] would keep its own input open and could not see it end.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        cmn::ChildPlan plan;
        plan.argv = c.argv.data();
        plan.searchPath = c.searchPath;
        plan.cwd = c.cwd;
        // A null feed means the null device, where `read x` hits the end at once and the shell
        // exits with 9; an empty feed is a pipe that carries nothing.
        plan.in = c.feed ? in[0] : cmn::kChildNull;
        plan.out = out[1];
        plan.err = cmn::kChildNull;
        const pid_t pid = cmn::StartChild(plan);
        ASSERT_GT(pid, 0);
        (void)close(in[0]);
        (void)close(out[1]);
        if (c.feed) {
            // Only the child that reads is sent bytes. For the others the write has length zero,
            // which succeeds on a pipe even if the child has already ended.
            ASSERT_EQ(write(in[1], c.feed, strlen(c.feed)), static_cast<ssize_t>(strlen(c.feed)));
        }
        (void)close(in[1]);
        // The output is drained before the wait: a child blocked on a full pipe could not end, and
        // the two would wait for each other.
        EXPECT_EQ(ReadAll(out[0]), c.printed);
        (void)close(out[0]);
        EXPECT_EQ(cmn::WaitChild(pid), c.status);
    }
    // To waitpid a 0 means any child in the caller's group, so WaitChild has to turn it away
    // itself.
    EXPECT_EQ(cmn::WaitChild(0), -1);
    EXPECT_EQ(cmn::WaitChild(getpid()), -1) << "not a child";
    // A plan without arguments names no program and is refused before there is a child.
    cmn::ChildPlan none;
    EXPECT_EQ(cmn::StartChild(none), -1);
}

// The bits of a "Sig...:" line of /proc/<pid>/status in what a child printed.
unsigned long long SignalBits(const std::string& printed, const char* field)
{
    // A missing field gives all bits set, so a case that expects a clear bit fails instead of
    // passing on absent output.
    const std::size_t at = printed.find(field);
    if (at == std::string::npos)
        return ~0ULL;
    return std::strtoull(printed.c_str() + at + std::strlen(field), nullptr, 16);
}

constexpr unsigned long long Bit(int sig)
{
    // The status masks put signal n at bit n-1: where SIGUSR1 is 10, its bit is 0x200.
    return 1ULL << (sig - 1);
}

TEST_F(Owners, StartChildGivesTheChildItsEnvironmentMaskAndSignals)
{
    // The parent blocks SIGUSR1 and ignores SIGUSR2, as the daemons block and ignore theirs.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked and ignored signals both survive exec, unlike handlers, so the child inherits them
    // unless the plan says otherwise.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &old), 0);
    struct sigaction ign {
    }, oldUsr2{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ign, &oldUsr2), 0);
    sigset_t none, usr2;
    sigemptyset(&none);
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // grep reads its own status, so the masks are those the started program got, with no shell in
    // between to alter them.
    const char* status[] = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status", nullptr};
    const char* env[] = {"A=1", "B=two words", nullptr};
    const char* printEnv[] = {"env", nullptr};
    struct Case {
        const char* what;
        const char* const* argv;
        bool searchPath;
        const char* const* env;
        // A null here, as for `env` and `defaults`, leaves the child with what the parent has.
        const sigset_t* mask;
        const sigset_t* defaults;
        bool usr1Blocked;
        bool usr2Ignored;
        const char* printed; // null: not looked at
    } cases[] = {
        {"the parent's mask and dispositions", status, false, nullptr, nullptr, nullptr, true, true,
         nullptr},
        {"a mask of its own", status, false, nullptr, &none, nullptr, false, true, nullptr},
        {"a signal back at its default", status, false, nullptr, nullptr, &usr2, true, false,
         nullptr},
        {"both", status, false, nullptr, &none, &usr2, false, false, nullptr},
        {"an environment of its own", printEnv, true, env, nullptr, nullptr, true, true,
         "A=1\nB=two words\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        cmn::ChildPlan plan;
        plan.argv = c.argv;
        plan.searchPath = c.searchPath;
        plan.env = c.env;
        plan.mask = c.mask;
        plan.defaults = c.defaults;
        plan.out = out[1];
        const pid_t pid = cmn::StartChild(plan);
        ASSERT_GT(pid, 0);
        (void)close(out[1]);
        const std::string printed = ReadAll(out[0]);
        (void)close(out[0]);
        EXPECT_EQ(cmn::WaitChild(pid), 0);
        if (c.printed) {
            // The whole output is compared, so one variable leaking in from the parent would fail
            // the case. The program must also be found although this environment holds no PATH.
            EXPECT_EQ(printed, c.printed);
            continue;
        }
        EXPECT_EQ((SignalBits(printed, "SigBlk:") & Bit(SIGUSR1)) != 0, c.usr1Blocked) << printed;
        EXPECT_EQ((SignalBits(printed, "SigIgn:") & Bit(SIGUSR2)) != 0, c.usr2Ignored) << printed;
    }
    (void)sigaction(SIGUSR2, &oldUsr2, nullptr);
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(Owners, AProgramThatCannotRunIsReportedAsAsked)
{
    const char* none[] = {"/qel/none", "x", nullptr};
    const char* runs[] = {"/bin/sh", "-c", "exit 5", nullptr};
    // Says so on the standard output it was given, as a daemon logs from the child.
    auto say = +[](const char* const* argv, int err) noexcept -> int {
        // This runs in the child. write sends the text straight to the descriptor, leaving no
        // stdio buffer that would need a flush before the child ends.
        char line[128];
        const int n =
            std::snprintf(line, sizeof line, "not run: %s %s %d\n", argv[0], argv[1], err);
        (void)!write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
        // The returned value becomes the child's exit status, so the case that uses it expects 1
        // where the plain one gets 127.
        return 1;
    };
    struct Case {
        const char* what;
        const char* const* argv;
        const char* cwd;
        bool failWhenNotRun;
        // Called with the arguments and the errno of the failed start; the 2 at the end of the
        // printed text is ENOENT.
        int (*notRun)(const char* const*, int) noexcept;
        int started; // the errno StartChild gives, 0 when it gives a child
        int status;
        const char* printed;
    } cases[] = {
        {"a child that ends with 127", none, nullptr, false, nullptr, 0, 127, ""},
        {"no child, the reason", none, nullptr, true, nullptr, ENOENT, 0, ""},
        {"a folder it cannot enter, no child", runs, "/qel/none", true, nullptr, ENOENT, 0, ""},
        {"a program that runs is a child", runs, nullptr, true, nullptr, 0, 5, ""},
        {"the child says so and ends as told", none, nullptr, false, say, 0, 1,
         "not run: /qel/none x 2\n"},
        {"said, and no child", none, nullptr, true, say, ENOENT, 0, "not run: /qel/none x 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        cmn::ChildPlan plan;
        plan.argv = c.argv;
        plan.cwd = c.cwd;
        plan.failWhenNotRun = c.failWhenNotRun;
        plan.notRun = c.notRun;
        plan.out = out[1];
        errno = 0;
        const pid_t pid = cmn::StartChild(plan);
        // errno is saved at once because the close and the reads that follow may change it.
        const int e = errno;
        (void)close(out[1]);
        EXPECT_EQ(ReadAll(out[0]), c.printed);
        (void)close(out[0]);
        // With failWhenNotRun the reason reaches the parent as errno. ECHILD from the wait below
        // holds as long as every earlier test has reaped its own children too.
        if (c.started != 0) {
            EXPECT_EQ(pid, -1);
            EXPECT_EQ(e, c.started);
            // Reaped already: nothing of it is left to wait for.
            EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            continue;
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(cmn::WaitChild(pid), c.status);
    }
}

TEST_F(Owners, AChildMayLeadItsOwnGroupAndEndWithItsParent)
{
    // The shell blocks on its input while the test keeps in[1] open, so it cannot end by itself
    // and a signal has to end it.
    const char* argv[] = {"/bin/sh", "-c", "read x", nullptr};
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    {
        cmn::ChildPlan plan;
        plan.argv = argv;
        plan.in = in[0];
        plan.ownGroup = true;
        const pid_t pid = cmn::StartChild(plan);
        ASSERT_GT(pid, 0);
        // The group must exist by the time StartChild returns, since the caller may signal it
        // straight away.
        EXPECT_EQ(getpgid(pid), pid);
        EXPECT_NE(getpgid(pid), getpgrp());
        // A negative id addresses the whole group, so this would fail if the child had stayed in
        // the test's group.
        ASSERT_EQ(kill(-pid, SIGKILL), 0);
        EXPECT_EQ(cmn::WaitChild(pid), -1);
    }
    // A parent in between that ends at once: its child is told to end, and comes to us.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        // EINVAL means the option is unknown here, which skips the rest; another error fails the
        // test.
        ASSERT_EQ(errno, EINVAL);
        GTEST_SKIP() << "no child subreaper here (an emulator that does not pass it on)";
    }
    int report[2];
    // The id of the grandchild is known only to the process in between, which sends it back
    // through this pipe.
    ASSERT_EQ(pipe(report), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        cmn::ChildPlan plan;
        plan.argv = argv;
        plan.in = in[0];
        plan.endWithParent = true;
        const pid_t child = cmn::StartChild(plan);
        (void)!write(report[1], &child, sizeof child);
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // test process.
        _exit(0);
    }
    (void)close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    (void)close(report[0]);
    // A failed start would report -1, which the waitpid below would take as any child.
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
    int status = 0;
    // Waiting for a grandchild works because the test process, as subreaper, adopts it when its
    // parent ends.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The input is still open, so SIGTERM on the parent's end is the expected cause, and an
    // ordinary exit fails the check.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
    (void)close(in[0]);
    (void)close(in[1]);
}

} // namespace
