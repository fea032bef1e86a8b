/*
 * Forks a child in its own process group and polls for its end every 5 ms, so that a bound or a
 * stop request can cut the wait short and kill the whole group.
 */
#include "RtspProcess/rtsp_outside.h"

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
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        (void)setpgid(0, 0);
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    (void)setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Looked at before the bound, so a child that has just ended still gives its status; one
        // killed by signal 9 gives 128 + 9 = 137.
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
    // The killed child must be reaped or it stays a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -2;
}
