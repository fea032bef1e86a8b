/*
 * Watches the started programs, restarts the set when one dies and ends it on request. The signal
 * handlers only leave a note in a pipe, which EqpmntSuperviseWaitInbox polls beside the inbox, so
 * reaping and restarting happen outside them. A death that Reap finds leads to Restart, which ends
 * the rest of the set and repeats the wake-up until it succeeds, a stop signal comes or the limit
 * is reached. Processes to end are found by a mark in their environment, not through g_members, so
 * programs they started are reached too if they inherited it.
 */
#include "equipment_manage/eqpmnt_supervise.h"

#include "common/cmn_journal.h"
#include "common/cmn_proc.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "equipment_manage/eqpmnt_fnc.h"
#include "equipment_manage/eqpmnt_log.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char* kUnit = "eqpmnt_supervise";
constexpr int kTermMs = 1000; // from SIGTERM to SIGKILL
constexpr int kKillMs = 1000; // from SIGKILL to giving up
// An earlier device manager ends its own unit within its exit grace and these two steps.
constexpr int kEarlierManagerMs = 8000;

// One started program. Reap clears alive, and the entry stays until EqpmntSuperviseEndSet empties
// the list, so a reused pid cannot match a dead entry.
struct Member {
    pid_t pid;
    std::string path;
    bool alive;
};

// Both ends are non-blocking: the drain stops at an empty pipe, and a handler does not hang on a
// full one, whose bytes are enough to wake the poll.
cmn::UniqueFd g_wakeRead;
cmn::UniqueFd g_wakeWrite;
std::vector<Member> g_members;
int g_model = 0;
// Borrowed: EqpmntProcessRun owns the semaphores. Null entries mean that no wake-up can be
// repeated yet.
std::array<sem_t*, 4> g_sems{};
volatile sig_atomic_t g_stopSignal = 0;
// While set, Reap still collects the children but takes their deaths as wanted: no log, no journal
// entry, no restart.
bool g_ending = false;
// Set when the restart limit is reached; deaths then start nothing until EqpmntSuperviseStartAgain
// clears it.
bool g_down = false;
int g_restarts = 0;
std::deque<std::int64_t> g_restartTimes; // monotonic seconds

extern "C" void OnStop(int sig)
{
    // write may change errno, and the interrupted code may be about to read its own.
    const int e = errno;
    // Stored before the byte is written, so that whoever the pipe wakes finds the signal.
    g_stopSignal = sig;
    const char b = 0;
    (void)!::write(g_wakeWrite.get(), &b, 1);
    errno = e;
}

extern "C" void OnChild(int)
{
    const int e = errno;
    const char b = 0;
    (void)!::write(g_wakeWrite.get(), &b, 1);
    errno = e;
}

// 64 bits: a 32-bit long of milliseconds since boot runs over after 24 days.
std::int64_t NowMs()
{
    struct timespec ts {
    };
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int RestartLimit()
{
    const char* v = std::getenv("EQPMNG_RESTART_LIMIT");
    if (!v || !*v)
        return EQPMNG_RESTART_LIMIT_DEFAULT;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // The whole text has to be a number from 0 to 100: "5" gives 5 and "0" forbids restarts, while
    // "5x", "-1" and "101" give the default.
    return (*end == '\0' && n >= 0 && n <= 100) ? static_cast<int>(n)
                                                : EQPMNG_RESTART_LIMIT_DEFAULT;
}

// Reads a small /proc file whole (at most size bytes); its length, or -1.
ssize_t ReadProc(pid_t pid, const char* what, char* buf, std::size_t size)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), what);
    cmn::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    std::size_t n = 0;
    while (n < size) {
        const ssize_t r = ::read(fd.get(), buf + n, size - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(n);
}

// A running (not ended) process that carries `mark` in its environment.
bool IsLiveMember(pid_t pid, const char* mark)
{
    if (cmn::LiveComm(pid).empty())
        return false;
    static std::array<char, 64 * 1024> env;
    const ssize_t en = ReadProc(pid, "environ", env.data(), env.size());
    if (en <= 0)
        return false;
    // Entries are separated by '\0'. Comparing the terminator as well keeps a mark "M=1" from
    // matching an entry "M=10": the fourth byte is '0' there, not '\0'.
    const std::size_t markLen = std::strlen(mark) + 1; // with its terminator
    // i stands at the start of an entry on every pass, so the mark is not found in the middle of
    // another value, and the bound keeps memcmp inside the bytes read.
    for (std::size_t i = 0; i + markLen <= static_cast<std::size_t>(en);) {
        if (std::memcmp(env.data() + i, mark, markLen) == 0)
            return true;
        const void* nul = std::memchr(env.data() + i, '\0', static_cast<std::size_t>(en) - i);
        if (!nul)
            break;
        i = static_cast<std::size_t>(static_cast<const char*>(nul) - env.data()) + 1;
    }
    return false;
}

template <typename Pred> std::vector<pid_t> LiveProcesses(Pred keep)
{
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d)
        return pids;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        if (keep(static_cast<pid_t>(pid)))
            pids.push_back(static_cast<pid_t>(pid));
    }
    (void)::closedir(d);
    return pids;
}

// The program's name and how it ended, for the journal.
void JournalDeath(const Member& m, int status)
{
    cmn_journal_rec_s r = CmnJournalRecord(CMN_JOURNAL_DAEMON_ENDED);
    const std::size_t slash = m.path.rfind('/');
    CmnJournalSetText(&r, m.path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    if (WIFEXITED(status)) {
        r.reason = CMN_JOURNAL_REASON_EXITED;
        r.value = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.reason = CMN_JOURNAL_REASON_SIGNALLED;
        r.value = WTERMSIG(status);
    }
    (void)CmnJournalWrite(r);
}

bool Reap();

std::vector<pid_t> LiveMembers(const char* mark)
{
    return LiveProcesses([mark](pid_t pid) { return IsLiveMember(pid, mark); });
}

// Ends every process that carries `mark`: graceMs for them to end on their own, then SIGTERM,
// then SIGKILL; reaps what are our children meanwhile.
void EndMarked(const char* mark, int graceMs)
{
    const std::int64_t start = NowMs();
    // Phase 0 waits, 1 sends SIGTERM, 2 sends SIGKILL. With graceMs 2000 they begin at 0, 2000 and
    // 3000 ms and the loop gives up at 4000; with graceMs 0 SIGTERM goes out on the first pass.
    int phase = graceMs > 0 ? 0 : 1;
    bool signalled = false;
    for (;;) {
        (void)Reap();
        std::vector<pid_t> live;
        try {
            live = LiveMembers(mark);
        } catch (...) {
        }
        if (live.empty())
            break;
        const std::int64_t elapsed = NowMs() - start;
        if (phase == 0 && elapsed >= graceMs) {
            phase = 1;
            signalled = false;
        }
        if (phase == 1 && elapsed >= graceMs + kTermMs) {
            phase = 2;
            signalled = false;
        }
        if (phase == 2 && elapsed >= graceMs + kTermMs + kKillMs) {
            EQP_LOG(LOG_LV_ERR, "%zu processes of the application did not end", live.size());
            break;
        }
        if (phase > 0 && !signalled) {
            for (pid_t pid : live)
                (void)::kill(pid, phase == 1 ? SIGTERM : SIGKILL);
            signalled = true;
        }
        struct timespec ts {
            0, 10 * 1000 * 1000
        };
        (void)nanosleep(&ts, nullptr);
    }
    (void)Reap();
}

void LogDeath(const Member& m, int status)
{
    JournalDeath(m, status);
    if (WIFEXITED(status))
        EQP_LOG(LOG_LV_ERR, "process ended: %s[%d] exit status %d", m.path.c_str(),
                static_cast<int>(m.pid), WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        EQP_LOG(LOG_LV_ERR, "process ended: %s[%d] killed by signal %d(%s)", m.path.c_str(),
                static_cast<int>(m.pid), WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        EQP_LOG(LOG_LV_ERR, "process ended: %s[%d] status %#x", m.path.c_str(),
                static_cast<int>(m.pid), status);
}

// Collects every ended child (programs of the set and orphans handed to us); true if a
// program of the set ended while nobody was ending the set.
bool Reap()
{
    bool died = false;
    int status = 0;
    pid_t pid;
    // One SIGCHLD can stand for several deaths, so children are collected until none is ready;
    // WNOHANG makes that end at once while others still run.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (Member& m : g_members) {
            if (m.pid != pid || !m.alive)
                continue;
            m.alive = false;
            if (!g_ending) {
                LogDeath(m, status);
                died = true;
            }
        }
    }
    return died;
}

void DrainWakeupSems()
{
    // Posts left by the old set would let the new one through a phase it has not reached.
    for (sem_t* s : g_sems)
        while (s && sem_trywait(s) == 0) {
        }
}

// The application woke up (rc 0) or not, for the console's wait after a restart.
void JournalUp(int rc)
{
    cmn_journal_rec_s r = CmnJournalRecord(CMN_JOURNAL_APP_UP);
    r.value = rc;
    (void)CmnJournalWrite(r);
}

void Restart()
{
    const int limit = RestartLimit();
    for (;;) {
        if (g_stopSignal != 0)
            return; // the stop ends the unit instead
        const std::int64_t now = NowMs() / 1000;
        // Restarts that have left the window no longer count. With a limit of 3, a fourth restart
        // inside the window is refused; with 0 the first one is.
        while (!g_restartTimes.empty() && now - g_restartTimes.front() >= EQPMNG_RESTART_WINDOW_SEC)
            g_restartTimes.pop_front();
        if (static_cast<int>(g_restartTimes.size()) >= limit) {
            EQP_LOG(LOG_LV_ERR,
                    "restart limit reached(%d restarts in %d s): the application stays down",
                    static_cast<int>(g_restartTimes.size()), EQPMNG_RESTART_WINDOW_SEC);
            EqpmntSuperviseEndSet(0);
            g_down = true;
            (void)CmnJournalWrite(CmnJournalRecord(CMN_JOURNAL_APP_DOWN));
            return;
        }
        // Counted before the attempt, so a wake-up that keeps failing uses up the limit instead of
        // looping for ever.
        g_restartTimes.push_back(now);
        ++g_restarts;
        EQP_LOG(LOG_LV_WARNING, "restarting the application(restart %d)", g_restarts);
        cmn_journal_rec_s r = CmnJournalRecord(CMN_JOURNAL_APP_RESTART);
        r.value = g_restarts;
        (void)CmnJournalWrite(r);
        // Ending comes before draining, since a survivor could still post to a semaphore already
        // emptied.
        EqpmntSuperviseEndSet(0);
        DrainWakeupSems();
        const int rc =
            EqpmngSystemWakeupSequence(g_model, g_sems[0], g_sems[1], g_sems[2], g_sems[3]);
        EQP_LOG(LOG_LV_NOTICE, "system wake up sequence end:%d", rc);
        JournalUp(rc);
        // A program can have died after its part of the wake-up, which rc does not show; that
        // counts as a failed attempt.
        const bool died = Reap();
        if (rc == 0 && !died)
            return;
        (void)EqpmngSetFailureInfo();
    }
}

} // namespace

extern "C" {

int EqpmntSuperviseInit() noexcept
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    // The pipe exists before the handlers are installed, since they write to it from the first
    // signal on.
    g_wakeRead = cmn::UniqueFd(fds[0]);
    g_wakeWrite = cmn::UniqueFd(fds[1]);
    // Orphans of the set (pipelines, players, sniffers of a dead monitor) become our children,
    // so that they are reaped here and none is left behind unseen.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {
    };
    sa.sa_handler = OnChild;
    sigemptyset(&sa.sa_mask);
    // SA_NOCLDSTOP leaves out children that are merely stopped. SA_RESTART does not cover poll,
    // hence the EINTR case in EqpmntSuperviseWaitInbox.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        return -1;
    // What an init system sends: the unit stops as on the exit request.
    struct sigaction st {
    };
    st.sa_handler = OnStop;
    sigemptyset(&st.sa_mask);
    st.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT})
        if (sigaction(sig, &st, nullptr) != 0)
            return -1;
    return 0;
}

int EqpmntSuperviseStopSignal() noexcept
{
    return static_cast<int>(g_stopSignal);
}

int EqpmntSuperviseEndEarlier() noexcept
{
    int found = 0;
    try {
        const std::string self = cmn::LiveComm(::getpid());
        // A manager still running would restart the programs ended here, and at its end
        // remove the names this one is about to create: it ends its unit first.
        std::vector<pid_t> managers = LiveProcesses(
            [&self](pid_t pid) { return !self.empty() && cmn::LiveComm(pid) == self; });
        for (pid_t pid : managers) {
            ERR_OUT(g_eqpMyName, LOG_TYPE_DEVELOP, LOG_LV_WARNING,
                    "ending the device manager of an earlier unit[%d]", static_cast<int>(pid));
            (void)::kill(pid, SIGTERM);
        }
        const std::int64_t start = NowMs();
        while (!managers.empty()) {
            std::erase_if(managers, [](pid_t pid) { return cmn::LiveComm(pid).empty(); });
            // An earlier manager waits up to 2000 + 1000 + 1000 ms for its set and 1000 + 1000 ms
            // for the rest of its unit, 6000 ms in all, so 8000 ms leaves a margin of 2000 ms
            // before SIGKILL.
            if (NowMs() - start >= kEarlierManagerMs) {
                for (pid_t pid : managers)
                    (void)::kill(pid, SIGKILL);
                break;
            }
            struct timespec ts {
                0, 10 * 1000 * 1000
            };
            (void)nanosleep(&ts, nullptr);
        }
        found += static_cast<int>(managers.size());
        // The set goes first; what carries both marks is ended in that round and is not counted
        // twice.
        for (const char* mark : {EQPMNG_SET_MARK, EQPMNG_UNIT_MARK}) {
            for (pid_t pid : LiveMembers(mark)) {
                ERR_OUT(g_eqpMyName, LOG_TYPE_DEVELOP, LOG_LV_WARNING,
                        "ending a program of an earlier unit: %s[%d]", cmn::LiveComm(pid).c_str(),
                        static_cast<int>(pid));
                ++found;
            }
            EndMarked(mark, 0);
        }
    } catch (...) {
        ERR_OUT(g_eqpMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "earlier unit not looked for");
    }
    if (found > 0)
        ERR_OUT(g_eqpMyName, LOG_TYPE_DEVELOP, LOG_LV_WARNING,
                "ended %d programs of an earlier unit", found);
    (void)::putenv(const_cast<char*>(EQPMNG_UNIT_MARK));
    return found;
}

void EqpmntSuperviseSetWakeup(int model, sem_t* const sems[4]) noexcept
{
    g_model = model;
    for (std::size_t i = 0; i < g_sems.size(); ++i)
        g_sems[i] = sems ? sems[i] : nullptr;
}

void EqpmntSuperviseAdd(pid_t pid, const char* path) noexcept
{
    try {
        // A child that is not in this list is still reaped, but its death causes no restart.
        g_members.push_back({pid, path ? path : "", true});
    } catch (...) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "cannot keep pid %d", static_cast<int>(pid));
    }
}

void EqpmntSuperviseChildren() noexcept
{
    char b[64];
    // Emptied before reaping: a child that ends after Reap has looked leaves a new byte, so the
    // next poll returns at once.
    while (::read(g_wakeRead.get(), b, sizeof b) > 0) {
    }
    if (!Reap() || g_down)
        return;
    (void)EqpmngSetFailureInfo();
    Restart();
}

int EqpmntSuperviseWaitInbox(mqd_t q) noexcept
{
    for (;;) {
        // Deaths during the wake-up, before the loop began, are handled first.
        EqpmntSuperviseChildren();
        struct pollfd p[2] = {{static_cast<int>(q), POLLIN, 0}, {g_wakeRead.get(), POLLIN, 0}};
        // Tested after the pipe was drained: a signal that came before is seen here, one that
        // comes later leaves a byte that ends the poll.
        if (g_stopSignal != 0)
            return 1;
        const int n = ::poll(p, g_wakeRead ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (p[0].revents & POLLIN)
            return 0;
        if (p[0].revents & (POLLERR | POLLNVAL))
            return -1;
    }
}

void EqpmntSuperviseEndSet(int graceMs) noexcept
{
    g_ending = true;
    EndMarked(EQPMNG_SET_MARK, graceMs);
    // Cleared before g_ending falls, so no ended program is left to be taken for a death.
    g_members.clear();
    g_ending = false;
}

bool EqpmntSuperviseCanStartAgain() noexcept
{
    for (sem_t* s : g_sems)
        if (!s)
            return false;
    return true;
}

int EqpmntSuperviseStartAgain() noexcept
{
    if (!EqpmntSuperviseCanStartAgain())
        return -1;
    // A requested start lifts the stay-down and is not itself counted against the limit; the
    // retries in Restart are. The caller has to end the old set first, as nothing here does.
    g_down = false;
    DrainWakeupSems();
    const int rc = EqpmngSystemWakeupSequence(g_model, g_sems[0], g_sems[1], g_sems[2], g_sems[3]);
    EQP_LOG(LOG_LV_NOTICE, "system wake up sequence end:%d", rc);
    JournalUp(rc);
    const bool died = Reap();
    if (rc == 0 && !died)
        return 0;
    (void)EqpmngSetFailureInfo();
    Restart();
    return -1;
}

void EqpmntSuperviseJournalUp(int rc) noexcept
{
    JournalUp(rc);
}

void EqpmntSuperviseEndUnit(int graceMs) noexcept
{
    EqpmntSuperviseEndSet(graceMs);
    g_ending = true;
    // The set has already had its grace, so the rest, marked only as belonging to the unit, gets
    // SIGTERM at once.
    EndMarked(EQPMNG_UNIT_MARK, 0);
    g_ending = false;
}

} // extern "C"
