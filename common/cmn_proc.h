// Child processes: what /proc says of a process, read one way for every daemon.
#pragma once

#include <array>
#include <string>
#include <sys/types.h>

namespace cmn
{

// The fields of /proc/<pid>/stat the daemons use.
struct ProcStatus {
    char state = 0;               // 'R', 'S', 'Z', 'X', ...
    unsigned long long start = 0; // start time after boot, in clock ticks: with the pid it
                                  // names one process, so a recycled id is never mistaken
    std::array<char, 64> comm{};  // the command name, terminated
};

// Reads it; false when the process is gone or its line does not read as one.
bool ReadProcStatus(pid_t pid, ProcStatus* out) noexcept;
// The command name of a live (not ended) process, or empty.
std::string LiveComm(pid_t pid);
// True while pid is still the live process that started at `start`.
bool StillRunning(pid_t pid, unsigned long long start) noexcept;

} // namespace cmn
