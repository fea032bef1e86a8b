#include "common/cmn_proc.h"

#include "common/cmn_raii.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cmn
{

namespace
{

// In the child, between fork and exec: async-signal-safe calls only.
void Place(int from, int to, int nullFd)
{
    const int fd = from == kChildNull ? nullFd : from;
    if (fd >= 0 && fd != to)
        (void)dup2(fd, to);
}

void TakeDefaults(const sigset_t& set)
{
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sigismember(&set, sig) == 1)
            (void)sigaction(sig, &dfl, nullptr);
}

// In the child: tells the parent why nothing runs, and ends.
[[noreturn]] void NotRun(int report, int status)
{
    const int e = errno;
    if (report >= 0)
        (void)!::write(report, &e, sizeof e);
    _exit(status);
}

// In the parent: the child's report, if the program could not be run (then the child is
// reaped here and the reason is in errno).
bool ChildNotRun(pid_t pid, int report)
{
    int e = 0;
    ssize_t n;
    while ((n = ::read(report, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof e))
        return false;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = e;
    return true;
}

} // namespace

pid_t StartChild(const ChildPlan& plan) noexcept
{
    if (!plan.argv || !plan.argv[0]) {
        errno = EINVAL;
        return -1;
    }
    const bool wantsNull =
        plan.in == kChildNull || plan.out == kChildNull || plan.err == kChildNull;
    // Opened ahead of the fork, so the child needs no allocation to find it.
    UniqueFd null(wantsNull ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
    // Closed by a successful exec, so the parent reads its end only when nothing runs.
    UniqueFd reportRead;
    UniqueFd reportWrite;
    if (plan.failWhenNotRun) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        reportRead = UniqueFd(fds[0]);
        reportWrite = UniqueFd(fds[1]);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (pid > 0 && plan.ownGroup)
            (void)setpgid(pid, pid); // both sides, whichever runs first
        if (pid > 0 && plan.failWhenNotRun) {
            reportWrite = UniqueFd();
            if (ChildNotRun(pid, reportRead.get()))
                return -1;
        }
        return pid;
    }
    const int report = reportWrite.get();
    if (plan.endWithParent) {
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that ended before the request was made sends nothing.
        if (::getppid() != parent)
            (void)raise(SIGTERM);
    }
    if (plan.ownGroup)
        (void)setpgid(0, 0);
    Place(plan.in, STDIN_FILENO, null.get());
    Place(plan.out, STDOUT_FILENO, null.get());
    Place(plan.err, STDERR_FILENO, null.get());
    if (plan.cwd && chdir(plan.cwd) != 0)
        NotRun(report, 126);
    if (plan.defaults)
        TakeDefaults(*plan.defaults);
    // Last: a signal let through now meets the child's own dispositions.
    if (plan.mask)
        (void)sigprocmask(SIG_SETMASK, plan.mask, nullptr);
    char* const* argv = const_cast<char* const*>(plan.argv);
    char* const* env = plan.env ? const_cast<char* const*>(plan.env) : environ;
    if (plan.searchPath)
        execvpe(argv[0], argv, env);
    else
        execve(argv[0], argv, env);
    if (plan.notRun) {
        const int e = errno;
        const int status = plan.notRun(plan.argv, e);
        errno = e;
        NotRun(report, status);
    }
    NotRun(report, 127);
}

int WaitChild(pid_t pid) noexcept
{
    if (pid <= 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ReadProcStatus(pid_t pid, ProcStatus* out) noexcept
{
    if (pid <= 0 || !out)
        return false;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[1024];
    std::size_t n = 0;
    while (n < sizeof buf - 1) {
        const ssize_t r = ::read(fd.get(), buf + n, sizeof buf - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += static_cast<std::size_t>(r);
    }
    buf[n] = '\0';
    // The name in parentheses may hold anything, ')' and spaces too: the fields follow the
    // last ')'.
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open || close[1] != ' ')
        return false;
    char state = 0;
    unsigned long long start = 0;
    if (std::sscanf(close + 1,
                    " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                    "%*s %llu",
                    &state, &start) != 2)
        return false;
    out->state = state;
    out->start = start;
    const std::size_t len = static_cast<std::size_t>(close - open - 1);
    const std::size_t keep = len < out->comm.size() - 1 ? len : out->comm.size() - 1;
    std::memcpy(out->comm.data(), open + 1, keep);
    out->comm[keep] = '\0';
    return true;
}

std::string LiveComm(pid_t pid)
{
    ProcStatus s;
    if (!ReadProcStatus(pid, &s) || s.state == 'Z' || s.state == 'X')
        return {};
    return s.comm.data();
}

bool StillRunning(pid_t pid, unsigned long long start) noexcept
{
    ProcStatus s;
    return ReadProcStatus(pid, &s) && s.start == start && s.state != 'Z' && s.state != 'X';
}

} // namespace cmn
