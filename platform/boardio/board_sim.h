// The simulated board: one shared-memory segment that every process of the unit maps, so the
// library inside the daemons and the `board` tool see the same lines. Writers change it under
// a process-shared robust mutex, append the change to an event ring and bump a futex word;
// readers wait on that word instead of polling.
#pragma once

#include "platform/boardio/BoardIoTypes.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <type_traits>
#include <utility>

// The figure of the ABI this is compiled for: the unit's 32-bit ARM (ILP32) or a 64-bit host.
// The board library stands in for the device's own and depends on nothing of the system.
template <typename T> constexpr T BoardByAbi(T ilp32, T lp64)
{
    return sizeof(void*) == 4 ? ilp32 : lp64;
}

namespace boardsim
{

inline constexpr const char* kShmName = "/shm_boardio";
inline constexpr std::uint32_t kMagic = 0x42494f31; // "BIO1"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxLines = 24;
inline constexpr std::size_t kRingSize = 256;

enum class LineKind : std::uint8_t {
    Input = 1,
    Output = 2,
    LedMono = 3,   // one colour: LED_OFF, LED_ON, LED_AUTO
    LedColour = 4, // LED_OFF and the seven colours
};

// A pulse or blink in progress, driven by the library thread of the process that started it.
struct Job {
    std::uint32_t active;
    std::int32_t owner; // pid
    std::int64_t startMs;
    std::uint32_t cyclesCounted;
    std::uint32_t reserved;
    PulseSetting_s setting;
};
static_assert(sizeof(Job) == 48 && offsetof(Job, startMs) == 8 && offsetof(Job, setting) == 24);

struct Line {
    char name[HW_FUNC_NAME_SIZE];
    LineKind kind;
    std::uint8_t enabled;
    std::uint8_t activeHigh;
    std::uint8_t edgeMode;
    std::uint32_t durationMs;
    // Input: electrical level. Output: logical value (1 = active). LED: what it shows.
    std::uint32_t value;
    std::uint32_t pulses;  // cycles begun by pulses and blinks
    std::uint32_t changes; // value changes
    Job job;
};
static_assert(sizeof(Line) == 80 && offsetof(Line, kind) == 12 && offsetof(Line, value) == 20 &&
              offsetof(Line, job) == 32);

struct Event {
    std::uint64_t seq;
    std::int64_t atMs;
    std::uint32_t line;
    std::uint32_t value;
};
static_assert(sizeof(Event) == 24 && offsetof(Event, atMs) == 8 && offsetof(Event, value) == 20);

struct Board {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t ready;
    std::int32_t model;
    pthread_mutex_t lock;
    std::uint32_t futexSeq;
    std::uint32_t lineCount;
    std::uint64_t head; // seq of the newest event; event n lives in ring[n % kRingSize]
    Event ring[kRingSize];
    Line lines[kMaxLines];
};
// Every process that maps the segment must be of one ABI: the mutex is 24 bytes on 32-bit ARM
// and 40 on x86-64, and all that follows it moves.
struct BoardLayout {
    std::size_t size, lock, futexSeq, head, ring, lines;
};
inline constexpr BoardLayout kBoardLayout = BoardByAbi(
    BoardLayout{.size = 8120, .lock = 16, .futexSeq = 40, .head = 48, .ring = 56, .lines = 6200},
    BoardLayout{.size = 8136, .lock = 16, .futexSeq = 56, .head = 64, .ring = 72, .lines = 6216});
static_assert(sizeof(pthread_mutex_t) == BoardByAbi<std::size_t>(24, 40));
static_assert(sizeof(Board) == kBoardLayout.size && offsetof(Board, lock) == kBoardLayout.lock &&
              offsetof(Board, futexSeq) == kBoardLayout.futexSeq &&
              offsetof(Board, head) == kBoardLayout.head &&
              offsetof(Board, ring) == kBoardLayout.ring &&
              offsetof(Board, lines) == kBoardLayout.lines);
static_assert(std::is_standard_layout_v<Board> && std::is_standard_layout_v<Line>);

// Monotonic clock in milliseconds, the same for every process.
std::int64_t NowMs() noexcept;

// The lines a model has, in board order. False for a model without a board.
bool ModelKnown(int model) noexcept;
const char* ModelName(int model) noexcept;
// Model number from "2" or "HORN_1"; 0 when unknown.
int ParseModel(const char* text) noexcept;

// Whether the model has a line of that name, and its kind.
bool LineOf(int model, const char* name, LineKind* kind) noexcept;

const char* KindName(LineKind kind) noexcept;
// LED value as its enumerator's name; null for a value that is none.
const char* LedName(std::uint32_t value) noexcept;
bool LedAccepts(LineKind kind, std::uint32_t type) noexcept;

// Where a pulse or blink stands after elapsedMs.
struct PulsePhase {
    bool value;
    bool done;            // timed out: the line takes valueRestore
    std::uint32_t cycles; // cycles begun so far
    std::int64_t nextMs;  // elapsed time of the next possible change (done: unused)
};
bool PulseSettingValid(const PulseSetting_s& s) noexcept;
PulsePhase PulsePhaseAt(const PulseSetting_s& s, std::int64_t elapsedMs) noexcept;

// A mapping of the board segment; the segment itself outlives every mapping (it stands for
// hardware) until Remove().
class BoardMap
{
  public:
    enum class OpenResult { Ok, Missing, WrongModel, Failed };

    BoardMap() = default;
    BoardMap(const BoardMap&) = delete;
    BoardMap& operator=(const BoardMap&) = delete;
    BoardMap(BoardMap&& o) noexcept;
    BoardMap& operator=(BoardMap&& o) noexcept;
    ~BoardMap();

    // Opens the board; with a model, creates it for that model when there is none and
    // refuses one of another model. `created` tells whether this call made it.
    OpenResult Open(int model = HW_MODEL_NONE, bool* created = nullptr) noexcept;
    Board* get() const { return b_; }
    Board* operator->() const { return b_; }
    explicit operator bool() const { return b_ != nullptr; }
    void reset() noexcept;
    // Gives up the mapping without unmapping it (a thread may still use it).
    Board* release() noexcept { return std::exchange(b_, nullptr); }

    static int Remove() noexcept;

  private:
    Board* b_ = nullptr;
};

// Holds the board lock; a holder that died leaves the lock to the next one.
class Locked
{
  public:
    explicit Locked(Board& b) noexcept;
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    Board& b_;
};

// A line name into a name field: at most 11 characters, the rest of the field zero.
void CopyName(char (&dst)[HW_FUNC_NAME_SIZE], const char* src) noexcept;

// With the lock held.
int Find(const Board& b, const char* name) noexcept;
// Sets a line's value; a change is counted and appended to the ring. True if it changed.
bool SetValue(Board& b, int index, std::uint32_t value) noexcept;
// The value a pulse phase stands for on this line.
std::uint32_t PhaseValue(const Line& line, bool on) noexcept;
bool ActiveOf(const Line& line) noexcept;

struct DriveResult {
    bool changed = false;
    bool ended = false;  // finished by its time-out
    bool report = false; // ...and asked for an end report
    std::int64_t nextAtMs = 0;
};
// Brings a running job up to nowMs (value, cycle count, end).
DriveResult DriveJob(Board& b, int index, std::int64_t nowMs) noexcept;
// Starts a job on a line and applies its first phase.
bool StartJob(Board& b, int index, const PulseSetting_s& s, std::int64_t nowMs) noexcept;
// Drops a job; with restore the line takes the job's restore value.
bool CancelJob(Board& b, int index, bool restore) noexcept;

// Without the lock: tell waiters something changed / wait for a change (ms < 0: no bound).
void Notify(Board& b) noexcept;
void WaitChange(Board& b, std::uint32_t seenSeq, std::int64_t ms) noexcept;
std::uint32_t Seq(Board& b) noexcept;

// A line value as text: 0/1 for inputs and outputs, the LED name for LEDs.
void ValueText(const Line& line, std::uint32_t value, char* out, std::size_t size) noexcept;

} // namespace boardsim
