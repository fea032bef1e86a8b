/*
 * Starts a child in its own process group and polls for its end, so that a time limit or a stop
 * flag can cut the wait short.
 */
#include "RtspProcess/rtsp_outside.h"

#include "common/cmn_proc.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

int RtspRunOutside(const char* const argv[], const char* cwd, std::chrono::milliseconds bound,
                   const std::atomic<bool>& stop) noexcept
{
    if (!argv || !argv[0])
        return -1;
    cmn::ChildPlan plan;
    plan.argv = argv;
    plan.cwd = cwd;
    // Lets the kill of -pid below reach what the child itself has started.
    plan.ownGroup = true;
    const pid_t pid = cmn::StartChild(plan);
    if (pid < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (stop.load() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    // SIGKILL cannot be caught; this wait collects the exit record, so that no zombie stays.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -2;
}
