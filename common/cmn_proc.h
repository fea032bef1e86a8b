// Child processes: starting one, waiting for it, and what /proc says of a process, one way
// for every daemon.
#pragma once

#include <array>
#include <csignal>
#include <string>
#include <sys/types.h>

namespace cmn
{

// What a child's standard descriptors are: the parent's, /dev/null, or a given descriptor.
constexpr int kChildInherit = -1;
constexpr int kChildNull = -2;

// How to start a child. No shell: the arguments stay arguments whatever they hold.
struct ChildPlan {
    const char* const* argv = nullptr; // argv[0] is the program
    bool searchPath = false;           // look argv[0] up in PATH
    int in = kChildInherit;
    int out = kChildInherit;
    int err = kChildInherit;
    const char* cwd = nullptr;        // the child ends with 126 when it cannot go there
    bool ownGroup = false;            // leads a process group of its own, so it ends with its own
    bool endWithParent = false;       // SIGTERM when the parent ends
    const char* const* env = nullptr; // the child's whole environment; null: the parent's
    const sigset_t* mask = nullptr;   // the child's signal mask; null: the parent's
    // Signals the child takes back at their default action: an ignored one stays ignored
    // across exec.
    const sigset_t* defaults = nullptr;
    // A program that cannot be run (or a folder it cannot enter) is no child: -1 with the
    // reason in errno, as posix_spawn reports it.
    bool failWhenNotRun = false;
    // In the child when the program could not be run: says so, and gives the status the
    // child ends with (127 without it). Runs between fork and exec.
    int (*notRun)(const char* const* argv, int err) noexcept = nullptr;
};

// Starts it: the pid, or -1 with errno. A program that cannot be run ends with 127.
pid_t StartChild(const ChildPlan& plan) noexcept;
// Waits for a child, through signals: its exit status, -1 when it did not exit (a signal
// ended it) or is not ours.
int WaitChild(pid_t pid) noexcept;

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
