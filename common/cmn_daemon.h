// What every daemon does first: take its name, create its own log segment, load its log
// switches. Teardown is by scope: the owners below undo their step when they go.
#pragma once

#include "common/eqpmng_cmn.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

// Positions of the identity arguments on the command line of every daemon the device
// manager starts.
enum EXEC_PARAM {
    EQPMNG_PROC_NAME_POS = 0,
    EQPMNG_START_NO_POS = 1,
    EQPMNG_MODEL_POS = 2,
    EQPMNG_TERMINAL_NAME_POS = 3,
    EQPMNG_TERMINAL_ID_POS = 4,
    EQPMNG_IPADDRESS_POS = 5,
    EQPMNG_MACADDRESS_POS = 6,
    EQPMNG_EXEC_PARAM_MAX = 7,
};

namespace cmn
{

// A shared-memory segment mapped while the owner lives; a creator's owner also removes
// the name. Non-copyable, movable; an empty owner does nothing.
class Segment
{
  public:
    Segment() = default;
    Segment(void* map, std::size_t size, const char* ownedName) noexcept;
    Segment(Segment&& o) noexcept;
    Segment& operator=(Segment&& o) noexcept;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    ~Segment() { reset(); }

    void* get() const { return map_; }
    template <typename T> T* as() const { return static_cast<T*>(map_); }
    explicit operator bool() const { return map_ != nullptr; }
    // Removes the name now (the mapping stays): shm_unlink's result, 0 when none is owned.
    int Unlink() noexcept;
    // Leaves the name in place at exit, for processes that go on using the segment.
    void KeepName() noexcept { name_[0] = '\0'; }
    // Hands the mapping on, to stay for the life of the process (or be unmapped by the
    // taker); an owned name stays in place.
    void* release() noexcept
    {
        name_[0] = '\0';
        size_ = 0;
        return std::exchange(map_, nullptr);
    }
    template <typename T> T* release_as() noexcept { return static_cast<T*>(release()); }
    // Unmaps and removes an owned name.
    void reset() noexcept;

  private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::array<char, CMN_NAME_SIZE> name_{};
};

// Points a daemon's global (its log-switch pointer, its segment pointer) at `value` and
// clears it again on scope exit, so nothing reaches a segment that is gone. Declare it
// after the owner of what it points at.
template <typename T> class Binding
{
  public:
    Binding(T*& global, T* value) noexcept : global_(global) { global_ = value; }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() { global_ = nullptr; }

  private:
    T*& global_;
};
using LogBinding = Binding<const log_out_s>;

} // namespace cmn

// The last "/" component of argv[0] (`fallback` when there is none) into out, terminated.
void CmnProgramName(int argc, char* const* argv, const char* fallback, char* out,
                    std::size_t outSize = CMN_NAME_SIZE) noexcept;

// A new segment: a leftover is removed, then created exclusively (owner only, whatever the
// umask), sized, mapped shared and zeroed; its owner removes the name. Empty after ERR_OUT
// of the failing step.
cmn::Segment CmnCreateSegment(const char* name, std::size_t size, const char* who) noexcept;
// Another process's segment, mapped shared for reading and writing; its name is never
// removed by this owner. With `resize` the segment is first set to `size` bytes. Empty on
// failure, after "<who>：shm_open failed. err=..." (or ftruncate, mmap) on standard output
// when `who` is given.
cmn::Segment CmnOpenSegment(const char* name, std::size_t size, bool resize,
                            const char* who = nullptr) noexcept;

// Fills record from path and reports "Init Log[...]" under who; a missing file, like a
// missing key, turns the switches on. The record to log through, or null after
// "ReadLogConfigFile failed".
const log_out_s* CmnLoadLogSwitches(const char* path, log_out_s* record, const char* who) noexcept;

// A zeroed receive buffer of `size` bytes; empty when memory ran out (never throws).
std::vector<char> CmnReceiveBuffer(std::size_t size) noexcept;
