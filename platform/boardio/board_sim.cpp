/*
 * Keeps a simulated I/O board in one shared memory segment, so that several processes see the same
 * lines, pulse jobs and event ring. BoardMap::Open creates or joins the segment; Find turns a name
 * into an index, and SetValue changes that line and records the change in the ring. Pulse jobs
 * have no thread here: StartJob stores the setting and start time, and DriveJob works out the
 * present value from the clock and tells when to call it next. The functions on lines and jobs
 * take no lock themselves, so a Locked must be held around them.
 */
#include "platform/boardio/board_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardsim
{

namespace
{

// One bit per model number: HW_MODEL_HORN_2 is 3, so its bit is 8, and kAll is 2 + 4 + 8 + 16 =
// 30.
constexpr unsigned Bit(int model)
{
    return 1u << model;
}
constexpr unsigned kAf = Bit(HW_MODEL_AF);
constexpr unsigned kHorn1 = Bit(HW_MODEL_HORN_1);
constexpr unsigned kHorn2 = Bit(HW_MODEL_HORN_2);
constexpr unsigned kMass = Bit(HW_MODEL_HORN_MASS);
constexpr unsigned kAll = kAf | kHorn1 | kHorn2 | kMass;
// The DC-supply models detect DC and carry the 4 W step; the mass model runs on PoE only.
constexpr unsigned kDcModels = kAf | kHorn1 | kHorn2;

struct LineSpec {
    const char* name;
    LineKind kind;
    unsigned models;
};

// InitBoard packs the entries of one model into consecutive slots in this order, so an index
// belongs to a model: AMPOUT_8W is 7 on AF but 6 on the mass model.
constexpr LineSpec kLines[] = {
    {"CNT_IN_0", LineKind::Input, kAll},
    {"CNT_IN_1", LineKind::Input, kMass},
    {"DC_POW_DET", LineKind::Input, kDcModels},
    {"POE_PLSDET", LineKind::Input, kAll},
    {"POE_POWDET", LineKind::Input, kAll},
    {"CNT_OUT_0", LineKind::Output, kAll},
    {"AMP_MUTE", LineKind::Output, kAll},
    {"AMPOUT_4W", LineKind::Output, kDcModels},
    {"AMPOUT_8W", LineKind::Output, kAll},
    {"AMPOUT_15W", LineKind::Output, kAll},
    {"SIDELED0", LineKind::LedColour, kHorn1 | kHorn2},
    {"SPEED_LED", LineKind::LedMono, kMass},
    {"LINK_LED", LineKind::LedMono, kMass},
    {"STAT_LED_0", LineKind::LedMono, kAll},
};
// Bounds the whole table, so InitBoard can fill the slots of any model without checking the index.
static_assert(std::size(kLines) <= kMaxLines);

struct ModelSpec {
    int model;
    const char* name;
};
// HW_MODEL_NONE is left out, so ModelKnown refuses it and no board can be created for it.
constexpr ModelSpec kModels[] = {
    {HW_MODEL_AF, "AF"},
    {HW_MODEL_HORN_1, "HORN_1"},
    {HW_MODEL_HORN_2, "HORN_2"},
    {HW_MODEL_HORN_MASS, "HORN_MASS"},
};

struct LedSpec {
    std::uint32_t value;
    const char* name;
};
constexpr LedSpec kLeds[] = {
    {LED_OFF, "LED_OFF"},
    {LED_ON_RED, "LED_ON_RED"},
    {LED_ON_BLUE, "LED_ON_BLUE"},
    {LED_ON_PINK, "LED_ON_PINK"},
    {LED_ON_GREEN, "LED_ON_GREEN"},
    {LED_ON_YELLOW, "LED_ON_YELLOW"},
    {LED_ON_LIGHTBLUE, "LED_ON_LIGHTBLUE"},
    {LED_ON_WHITE, "LED_ON_WHITE"},
    {LED_ON, "LED_ON"},
    {LED_AUTO, "LED_AUTO"},
};

// Base 0 takes decimal, hex and octal: "0x10" gives 16 and "010" gives 8. Trailing characters or
// overflow fail and leave *out untouched.
bool ParseNumber(const char* text, long* out)
{
    // strtol would turn an empty text into 0 with end at the terminator, which would pass as a
    // number.
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// The board stands for hardware outside the system, so it keeps to its own small helpers.
class Fd
{
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(-1); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Takes ownership of fd. While fd_ is negative no close runs, so the errno of a failed
    // shm_open passed in here is still there for Open to test.
    void reset(int fd)
    {
        if (fd_ >= 0)
            (void)close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

std::atomic_ref<std::uint32_t> Word(std::uint32_t& w)
{
    return std::atomic_ref<std::uint32_t>(w);
}

// The creator fills the segment before it sets `ready`; openers wait for that.
void InitBoard(Board& b, int model)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The mutex lies in memory mapped by several processes, so it must be process-shared. Robust
    // lets the next locker go on when a holder died, instead of blocking for ever.
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&b.lock, &attr);
    pthread_mutexattr_destroy(&attr);
    // Only non-zero fields are set here; the rest, such as head, changes and the jobs, rely on a
    // freshly sized segment reading as zero.
    b.magic = kMagic;
    b.version = kVersion;
    b.model = model;
    std::uint32_t n = 0;
    for (const auto& def : kLines) {
        if (!(def.models & Bit(model)))
            continue;
        Line& l = b.lines[n++];
        CopyName(l.name, def.name);
        l.kind = def.kind;
        l.enabled = 1;
        l.activeHigh = 1;
        l.value = 0;
    }
    b.lineCount = n;
    // Must stay last: the release store pairs with the acquire load in Open, so an opener that
    // sees 1 also sees everything written above.
    Word(b.ready).store(1, std::memory_order_release);
}

} // namespace

// Monotonic time is not moved by setting the wall clock, and processes share its base, so a job
// started by one can be driven by another.
std::int64_t NowMs() noexcept
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ModelKnown(int model) noexcept
{
    return std::any_of(std::begin(kModels), std::end(kModels),
                       [model](const ModelSpec& m) { return m.model == model; });
}

const char* ModelName(int model) noexcept
{
    for (const auto& m : kModels)
        if (m.model == model)
            return m.name;
    return "NONE";
}

// "3", "HORN_2" and "HW_MODEL_HORN_2" all give 3. A text that parses as a number is not tried as a
// name, and 0 means no known model.
int ParseModel(const char* text) noexcept
{
    long v = 0;
    if (ParseNumber(text, &v))
        return ModelKnown(static_cast<int>(v)) ? static_cast<int>(v) : 0;
    if (!text)
        return 0;
    const char* name = strncmp(text, "HW_MODEL_", 9) == 0 ? text + 9 : text;
    for (const auto& m : kModels)
        if (strcmp(name, m.name) == 0)
            return m.model;
    return 0;
}

// Answers from the table, so no board need be mapped. kind may be null and is written only on a
// match.
bool LineOf(int model, const char* name, LineKind* kind) noexcept
{
    if (!name || !ModelKnown(model))
        return false;
    for (const auto& def : kLines)
        if ((def.models & Bit(model)) && strncmp(def.name, name, HW_FUNC_NAME_SIZE) == 0) {
            if (kind)
                *kind = def.kind;
            return true;
        }
    return false;
}

const char* KindName(LineKind kind) noexcept
{
    switch (kind) {
    case LineKind::Input:
        return "input";
    case LineKind::Output:
        return "output";
    case LineKind::LedMono:
    case LineKind::LedColour:
        return "led";
    }
    return "?";
}

const char* LedName(std::uint32_t value) noexcept
{
    for (const auto& l : kLeds)
        if (l.value == value)
            return l.name;
    return nullptr;
}

bool LedAccepts(LineKind kind, std::uint32_t type) noexcept
{
    // Relies on the colours being numbered 0 to 7 without a gap; LED_ON (16) and LED_AUTO (32) are
    // refused here.
    if (kind == LineKind::LedColour)
        return type <= LED_ON_WHITE;
    if (kind == LineKind::LedMono)
        return type == LED_OFF || type == LED_ON || type == LED_AUTO;
    return false;
}

// The cycle is a divisor and must be positive. An active range of 0 is allowed and shows value2
// throughout.
bool PulseSettingValid(const PulseSetting_s& s) noexcept
{
    return s.cycleMs > 0 && s.activeRangeMs >= 0;
}

// Depends only on its arguments. With active 200, cycle 1000 and timeout 2500, 1100 ms gives
// value1, nextMs 1200 and cycles 2; at 2300 the next edge, 3000, is cut to 2500; at 2500 it is
// done.
PulsePhase PulsePhaseAt(const PulseSetting_s& s, std::int64_t elapsedMs) noexcept
{
    PulsePhase p{};
    const std::int64_t cycle = s.cycleMs > 0 ? s.cycleMs : 1;
    const std::int64_t elapsed = elapsedMs > 0 ? elapsedMs : 0;
    const std::int64_t timeout = s.timeoutMs;
    if (!s.isEndLess && elapsed >= timeout) {
        p.done = true;
        p.value = s.valueRestore;
        // Rounds up so a cut-off last cycle counts: 2500 over 1000 gives 3, the same count as just
        // before the end.
        p.cycles = static_cast<std::uint32_t>((timeout + cycle - 1) / cycle);
        return p;
    }
    // An active range longer than the cycle shows value1 throughout.
    const std::int64_t active = std::min<std::int64_t>(s.activeRangeMs, cycle);
    const std::int64_t n = elapsed / cycle;
    const std::int64_t pos = elapsed % cycle;
    p.value = pos < active ? s.value1 : s.value2;
    p.nextMs = pos < active ? n * cycle + active : (n + 1) * cycle;
    if (!s.isEndLess)
        p.nextMs = std::min(p.nextMs, timeout);
    p.cycles = static_cast<std::uint32_t>(n + 1);
    return p;
}

BoardMap::BoardMap(BoardMap&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}

BoardMap& BoardMap::operator=(BoardMap&& o) noexcept
{
    // Without this check a self-move would unmap the board and leave the object empty.
    if (this != &o) {
        reset();
        b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
}

BoardMap::~BoardMap()
{
    reset();
}

// Drops this process's mapping only; the named segment lives on until Remove.
void BoardMap::reset() noexcept
{
    if (b_)
        (void)munmap(b_, sizeof(Board));
    b_ = nullptr;
}

namespace
{
// The console shows the board's lines after it dropped root: its group ("qelpost", where the
// unit has it) may open the segment.
void GiveToConsole(int fd) noexcept
{
    struct group gr {
    };
    struct group* found = nullptr;
    char buf[4096];
    if (geteuid() != 0 || getgrnam_r("qelpost", &gr, buf, sizeof buf, &found) != 0 || !found)
        return;
    // The group goes first, then the mode is set explicitly because the umask may have cut the one
    // given to shm_open.
    if (fchown(fd, static_cast<uid_t>(-1), found->gr_gid) == 0)
        (void)fchmod(fd, 0660);
}
} // namespace

// HW_MODEL_NONE joins whatever board exists and never creates one; a known model creates the board
// if there is none. Any earlier mapping is dropped first, and a result other than Ok leaves the
// object empty.
BoardMap::OpenResult BoardMap::Open(int model, bool* created) noexcept
{
    reset();
    if (created)
        *created = false;
    bool mine = false;
    Fd fd(shm_open(kShmName, O_RDWR | O_CLOEXEC, 0));
    if (!fd) {
        if (errno != ENOENT)
            return OpenResult::Failed;
        if (model == HW_MODEL_NONE)
            return OpenResult::Missing;
        if (!ModelKnown(model))
            return OpenResult::Failed;
        // O_EXCL lets just one process become the creator; one that loses the race gets EEXIST and
        // joins instead.
        fd.reset(shm_open(kShmName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
        if (fd)
            mine = true;
        else if (errno == EEXIST)
            fd.reset(shm_open(kShmName, O_RDWR | O_CLOEXEC, 0));
        if (!fd)
            return OpenResult::Failed;
    }
    if (mine) {
        GiveToConsole(fd.get());
        // On failure the name is removed, or later callers would find a segment that never gets
        // its size.
        if (ftruncate(fd.get(), sizeof(Board)) != 0) {
            (void)shm_unlink(kShmName);
            return OpenResult::Failed;
        }
    } else {
        // The creator may sit between shm_open and ftruncate.
        struct stat st {
        };
        // Up to 200 waits of 5 ms, about a second.
        for (int i = 0; i < 200; ++i) {
            if (fstat(fd.get(), &st) != 0)
                return OpenResult::Failed;
            if (static_cast<std::size_t>(st.st_size) >= sizeof(Board))
                break;
            usleep(5000);
        }
        // A segment of another size was made by a program of the other ABI (the mutex and
        // all after it sit elsewhere there): reading it would misplace every line.
        if (static_cast<std::size_t>(st.st_size) != sizeof(Board))
            return OpenResult::Failed;
    }
    // The mapping stays valid after fd closes on return.
    void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        if (mine)
            (void)shm_unlink(kShmName);
        return OpenResult::Failed;
    }
    b_ = static_cast<Board*>(p);
    if (mine) {
        InitBoard(*b_, model);
        if (created)
            *created = true;
        return OpenResult::Ok;
    }
    for (int i = 0; i < 200 && !Word(b_->ready).load(std::memory_order_acquire); ++i)
        usleep(5000);
    // lineCount is checked too, since it bounds loops over the fixed array of lines.
    if (!Word(b_->ready).load(std::memory_order_acquire) || b_->magic != kMagic ||
        b_->version != kVersion || b_->lineCount > kMaxLines) {
        reset();
        return OpenResult::Failed;
    }
    if (model != HW_MODEL_NONE && b_->model != model) {
        reset();
        return OpenResult::WrongModel;
    }
    return OpenResult::Ok;
}

// Removes only the name: processes that have the board mapped keep the old one, while the next
// creating Open makes a new one.
int BoardMap::Remove() noexcept
{
    return shm_unlink(kShmName);
}

Locked::Locked(Board& b) noexcept : b_(b)
{
    // EOWNERDEAD still means the lock was obtained. Unlocking without marking the mutex consistent
    // would make it unusable for everyone.
    if (pthread_mutex_lock(&b_.lock) == EOWNERDEAD)
        (void)pthread_mutex_consistent(&b_.lock);
}

Locked::~Locked()
{
    (void)pthread_mutex_unlock(&b_.lock);
}

void CopyName(char (&dst)[HW_FUNC_NAME_SIZE], const char* src) noexcept
{
    // Clearing first guarantees the terminator, as at most 11 characters are copied. A null src
    // gives an empty name; src must not point into dst.
    std::memset(dst, 0, sizeof dst);
    if (src)
        std::memcpy(dst, src, strnlen(src, sizeof dst - 1));
}

int Find(const Board& b, const char* name) noexcept
{
    if (!name)
        return -1;
    std::size_t n = strnlen(name, HW_FUNC_NAME_SIZE);
    // A name of 12 or more characters is refused, not shortened, so it cannot match a line that
    // shares its start.
    if (n == 0 || n >= HW_FUNC_NAME_SIZE)
        return -1;
    for (std::uint32_t i = 0; i < b.lineCount && i < kMaxLines; ++i)
        if (strncmp(b.lines[i].name, name, HW_FUNC_NAME_SIZE) == 0)
            return static_cast<int>(i);
    return -1;
}

// index must come from Find; it is not checked. Returns whether the value changed, and leaves
// waking the waiters to Notify.
bool SetValue(Board& b, int index, std::uint32_t value) noexcept
{
    Line& l = b.lines[index];
    if (l.value == value)
        return false;
    l.value = value;
    ++l.changes;
    // The first event has seq 1. Each event overwrites the one kRingSize before it, and the seq
    // stored in the slot tells which one it holds.
    std::uint64_t seq = ++b.head;
    b.ring[seq % kRingSize] = Event{
        .seq = seq, .atMs = NowMs(), .line = static_cast<std::uint32_t>(index), .value = value};
    return true;
}

std::uint32_t PhaseValue(const Line& line, bool on) noexcept
{
    switch (line.kind) {
    case LineKind::LedMono:
        return static_cast<std::uint32_t>(on ? LED_ON : LED_OFF);
    case LineKind::LedColour:
        return on ? static_cast<std::uint32_t>(line.job.setting.ledColor) : std::uint32_t{LED_OFF};
    default:
        return on ? 1 : 0;
    }
}

// An active-low line with value 0 compares false with false and so is active.
bool ActiveOf(const Line& line) noexcept
{
    return (line.value != 0) == (line.activeHigh != 0);
}

DriveResult DriveJob(Board& b, int index, std::int64_t nowMs) noexcept
{
    DriveResult r;
    Line& l = b.lines[index];
    Job& j = l.job;
    if (!j.active)
        return r;
    PulsePhase p = PulsePhaseAt(j.setting, nowMs - j.startMs);
    // Adds only cycles not yet counted, so a late call catches up: from 1 counted to cycle 4 adds
    // 3 pulses.
    if (p.cycles > j.cyclesCounted) {
        l.pulses += p.cycles - j.cyclesCounted;
        j.cyclesCounted = p.cycles;
    }
    if (p.done) {
        r.changed = SetValue(b, index, PhaseValue(l, j.setting.valueRestore));
        j.active = 0;
        r.ended = true;
        r.report = j.setting.isEndResponse;
        return r;
    }
    r.changed = SetValue(b, index, PhaseValue(l, p.value));
    // Turns the offset into clock time: a start at 5000 with nextMs 1200 gives 6200.
    r.nextAtMs = j.startMs + p.nextMs;
    return r;
}

bool StartJob(Board& b, int index, const PulseSetting_s& s, std::int64_t nowMs) noexcept
{
    Job& j = b.lines[index].job;
    // Replaces a running job without restoring its line, and zeroes cyclesCounted so that the
    // DriveJob below counts the first cycle.
    j = Job{};
    j.active = 1;
    j.owner = static_cast<std::int32_t>(getpid());
    j.startMs = nowMs;
    j.setting = s;
    return DriveJob(b, index, nowMs).changed;
}

bool CancelJob(Board& b, int index, bool restore) noexcept
{
    Line& l = b.lines[index];
    if (!l.job.active)
        return false;
    l.job.active = 0;
    // The setting is still readable after active is cleared. Without restore the line keeps the
    // value of its last phase; the result is true only if the value changed.
    return restore && SetValue(b, index, PhaseValue(l, l.job.setting.valueRestore));
}

// Read this before looking at the board and pass it to WaitChange: a Notify in between changes the
// word, so the wait returns at once and no change is missed.
std::uint32_t Seq(Board& b) noexcept
{
    return Word(b.futexSeq).load(std::memory_order_acquire);
}

void Notify(Board& b) noexcept
{
    // The count must rise before the wake, or a process about to wait could still see the old
    // value and sleep through it.
    Word(b.futexSeq).fetch_add(1, std::memory_order_acq_rel);
    (void)syscall(SYS_futex, &b.futexSeq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Negative ms waits without limit; 1500 becomes 1 s and 500000000 ns. The wait can also end on a
// signal or timeout, so the caller must look at the board again.
void WaitChange(Board& b, std::uint32_t seenSeq, std::int64_t ms) noexcept
{
    struct timespec ts {
    };
    struct timespec* tp = nullptr;
    if (ms >= 0) {
        ts.tv_sec = static_cast<time_t>(ms / 1000);
        ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        tp = &ts;
    }
    // Not the private futex: the word lives in a segment other processes map.
    (void)syscall(SYS_futex, &b.futexSeq, FUTEX_WAIT, seenSeq, tp, nullptr, 0);
}

void ValueText(const Line& line, std::uint32_t value, char* out, std::size_t size) noexcept
{
    if (!out || size == 0)
        return;
    const char* name = nullptr;
    if (line.kind == LineKind::LedMono || line.kind == LineKind::LedColour)
        name = LedName(value);
    // An LED value without a name is printed as its number, as are the values of inputs and
    // outputs; text too long for size is cut but terminated.
    int n = name ? snprintf(out, size, "%s", name) : snprintf(out, size, "%u", value);
    if (n < 0)
        out[0] = '\0';
}

} // namespace boardsim
