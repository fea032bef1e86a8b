#include "common/cmn_proc.h"

#include "common/cmn_raii.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cmn
{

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
