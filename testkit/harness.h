// Integration-test harness. Test binaries run inside a unit sandbox (tools/unit), so the
// queues, semaphores, segments and device paths used here are the sandbox's own.
#pragma once

#include "common/eqpmng_cmn.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace harness
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kAppDir = "/home/root/QEL_R8KM/Application";

// Fails the calling test unless it runs inside a sandbox.
bool InSandbox();

// Removes every queue, semaphore and segment name of the system and the files the daemons
// leave in /tmp, so each test starts from a fresh unit.
void ResetUnitState();

// An envelope with the given header and payload.
common_msg_s MakeMsg(std::uint32_t kind, std::uint16_t type = 0, const void* data = nullptr,
                     std::size_t n = 0, std::uint16_t proc = 0, std::uint16_t sndType = 0);

// Posts raw bytes to a queue; returns 0 or errno.
int Post(const std::string& queue, const void* bytes, std::size_t n);
inline int Post(const std::string& queue, const common_msg_s& m)
{
    return Post(queue, &m, sizeof m);
}

// A peer's inbox owned by the test: everything the daemon sends there is seen.
class Inbox
{
  public:
    Inbox(const cmn_inbox_attr_s& attr);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // The next message (of any kind, or of `kind`), waiting at most `timeout`. Messages of
    // other kinds taken while waiting for one kind are kept for later calls.
    std::optional<common_msg_s> Expect(std::chrono::milliseconds timeout = 5000ms);
    std::optional<common_msg_s> Expect(std::uint32_t kind,
                                       std::chrono::milliseconds timeout = 5000ms);
    // True if nothing (of `kind`, or at all with kind 0) arrives within `quiet`.
    bool ExpectNone(std::uint32_t kind = 0, std::chrono::milliseconds quiet = 300ms);
    std::size_t lastSize() const { return lastSize_; }
    const std::string& name() const { return name_; }

  private:
    std::optional<common_msg_s> Take(std::chrono::milliseconds timeout);
    std::string name_;
    long msgsize_;
    int mq_ = -1;
    std::deque<common_msg_s> kept_;
    std::size_t lastSize_ = 0;
};

// A daemon started as a child with its standard output and error collected line by line.
class Daemon
{
  public:
    struct Options {
        std::string path;
        std::vector<std::string> args;
        std::string cwd = kAppDir;
        std::map<std::string, std::string> env;
    };
    explicit Daemon(Options opts);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for a line containing `text`; returns it.
    std::optional<std::string> WaitLine(const std::string& text,
                                        std::chrono::milliseconds timeout = 5000ms);
    bool HasLine(const std::string& text) const;
    std::vector<std::string> Lines() const;
    // Exit status (or 128 + signal), waiting at most `timeout`.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 5000ms);
    void Signal(int sig);

  private:
    void Reader(int fd);
    // Waits for the end of the output; false when `timeout` passed first.
    bool WaitEof(std::chrono::milliseconds timeout);
    // Kills the processes that still hold the output pipe; how many.
    int EndHolders() const;
    pid_t pid_ = -1;
    unsigned long pipeIno_ = 0; // names the output pipe in /proc/<pid>/fd
    int stopRead_ = -1;         // readable: the reader gives up
    int stopWrite_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::optional<int> status_;
};

// The device manager's side of the start-up handshake.
class DeviceManagerSide
{
  public:
    DeviceManagerSide();
    ~DeviceManagerSide();
    DeviceManagerSide(const DeviceManagerSide&) = delete;
    DeviceManagerSide& operator=(const DeviceManagerSide&) = delete;

    bool WaitInitEnd(int n = 1, std::chrono::milliseconds timeout = 10000ms);
    void ReleaseDataSync(int n = 1);
    bool WaitDataSyncEnd(int n = 1, std::chrono::milliseconds timeout = 10000ms);
    void ReleaseWakeUp(int n = 1);
    // The whole sequence for n programs.
    bool WakeUp(int n = 1, std::chrono::milliseconds timeout = 10000ms);
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// The path of a settings screen's JSON file ("Priority" -> .../Config_Priority.json).
std::string ScreenFile(const std::string& screen);

// Files a test rewrites (settings screens, configuration files), put back as they were when
// Restore runs or the owner goes; a file that did not exist is removed again.
class SavedFiles
{
  public:
    SavedFiles() = default;
    SavedFiles(const SavedFiles&) = delete;
    SavedFiles& operator=(const SavedFiles&) = delete;
    ~SavedFiles() { Restore(); }

    // Keeps what path held the first time, then writes content.
    void Write(const std::string& path, const std::string& content);
    void WriteScreen(const std::string& screen, const std::string& json)
    {
        Write(ScreenFile(screen), json);
    }
    // Keeps what path holds now without writing it.
    void Keep(const std::string& path);
    void Restore();

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs a program to its end without a shell: its exit status, -1 on time-out.
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = 10000ms);

// A shell command's exit status (-1 when it did not start or end normally) and its
// standard output.
struct CommandResult {
    int status;
    std::string out;
};
CommandResult RunShell(const std::string& cmd);
// text without one trailing newline.
std::string Chomp(std::string text);
// A shell command's standard output without its one trailing newline; empty when it did
// not start.
std::string Shell(const std::string& cmd);

// Polls `done` every `step` until it holds (true) or `timeout` has passed (false).
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = 20ms);

// The arguments a process was started with (/proc/PID/cmdline). When qemu-user runs a program
// of another architecture, the emulator and its own arguments come first; they are left out.
std::vector<std::string> ProcessArgs(pid_t pid);

} // namespace harness
