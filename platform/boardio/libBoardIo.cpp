/*
 * Drives the simulated board on behalf of one process: exported C functions change lines in the
 * shared segment, while a worker thread times pulses and turns input changes into callbacks. Calls
 * that write a line reach the single HwLibrary object through Guard, change the board under its
 * lock and then call Notify, which also wakes the worker. Run copies the lines and new events
 * under that lock, filters them against what was last reported, and calls back with no lock held.
 * InitializeHwLibrary has to come before anything that reads or writes lines, InitializeHw sets
 * the baseline for reports, and StartHwContorl lets them flow.
 */
#include "platform/boardio/libBoardIo.h"

#include "platform/boardio/board_sim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace boardsim;

// Without a change the thread still looks every second, e.g. for pulses of a dead process.
constexpr std::int64_t kIdleWakeMs = 1000;
// Ends of reports pile up in heldEnds_ until Start is called, so the list is bounded; once 32
// names are waiting, further ends are dropped.
constexpr std::size_t kHeldEndsMax = 32;

using Name = std::array<char, HW_FUNC_NAME_SIZE>;

// An input change waiting until it has held for the line's duration.
struct Pending {
    bool has = false;
    bool active = false;
    // Time of the change itself, taken from the event, so a late pass of the thread does not
    // lengthen the hold.
    std::int64_t atMs = 0;
};

// Checks the whole setting before Initialize takes a lock or opens the board, so a bad entry
// leaves everything as it was. Entries with an empty name are unused slots and are skipped.
int CheckSetting(int model, const HwSetting_s& s)
{
    for (const auto& in : s.inInfo) {
        if (in.funcName[0] == '\0')
            continue;
        LineKind kind{};
        // The terminator is looked for first because LineOf gets the field as a C string; a name
        // filling all 12 bytes without a zero is refused.
        if (!memchr(in.funcName, '\0', sizeof in.funcName) || !LineOf(model, in.funcName, &kind) ||
            kind != LineKind::Input)
            return -1;
        if (in.trigger > 1 || in.signaleMode > HW_SIGNAL_EDGE)
            return -1;
    }
    for (const auto& out : s.outInfo) {
        if (out.funcName[0] == '\0')
            continue;
        LineKind kind{};
        if (!memchr(out.funcName, '\0', sizeof out.funcName) ||
            !LineOf(model, out.funcName, &kind) || kind != LineKind::Output)
            return -1;
        if (out.trigger > 1 || out.initialValue > 1)
            return -1;
    }
    return 0;
}

void FillTable(const Line* lines, std::uint32_t n, const bool* active, ReadLevelDataAll_s& t,
               int count)
{
    memset(t.readHwData, 0, sizeof(ReadLevelData_s) * static_cast<std::size_t>(count));
    int k = 0;
    for (std::uint32_t i = 0; i < n && k < count; ++i) {
        if (lines[i].kind != LineKind::Input)
            continue;
        CopyName(t.readHwData[k].funcName, lines[i].name);
        t.readHwData[k].isActive = active[i] ? 1 : 0;
        ++k;
    }
}

class HwLibrary
{
  public:
    // Never destroyed: the library thread may still run while the process exits.
    static HwLibrary& Get()
    {
        static HwLibrary* lib = new HwLibrary;
        return *lib;
    }

    int Initialize(int model, const HwSetting_s* s);
    int InitialLevels(ReadLevelDataAll_s* t, int count);
    int Start();
    int Write(const char* name, int value);
    int WriteLed(const char* name, int type);
    int StartJobOn(const char* name, const PulseSetting_s* s, bool led);
    int Stop(const char* name);
    int Finalize();

    // Atomic because registration stores them without taking a mutex while the worker may be
    // loading them.
    std::atomic<HwReadLevelEventFunc> levelCb{nullptr};
    std::atomic<HwReadEdgeEventFunc> edgeCb{nullptr};
    std::atomic<HwBlinkEndEventFunc> endCb{nullptr};

  private:
    HwLibrary() = default;
    void Run(Board* b);
    void Baseline(Board& b);
    void Report(int line, bool active, const Line* lines, std::uint32_t n);
    void HandleInput(int line, bool active, std::int64_t atMs, const Line* lines, std::uint32_t n);
    // One pass of the thread; the first two under the board lock.
    bool DriveJobs(Board& b, std::uint32_t n, std::int64_t now, std::int64_t* wakeAt);
    // `events` needs room for kRingSize entries. `count` is advanced rather than set, so the
    // caller passes it in as zero.
    bool TakeEvents(const Board& b, Event* events, std::size_t* count);
    void HandleInputs(const Line* lines, std::uint32_t n, const Event* events, std::size_t count,
                      bool overflow, std::int64_t now, std::int64_t* wakeAt);
    void RunCallbacks(const std::vector<Name>& endCalls);

    // Lock order: apiMu_, stateMu_, then the board lock.
    std::mutex apiMu_;
    BoardMap board_;
    int model_ = HW_MODEL_NONE;
    // Compared with a job's owner to tell this process's jobs from those that another process has
    // to drive.
    pid_t pid_ = 0;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};

    // What the thread has reported so far; each callback sees one change more.
    std::mutex stateMu_;
    // Sequence number of the newest event already accounted for; the next one to take is cursor_ +
    // 1.
    std::uint64_t cursor_ = 0;
    bool reported_[kMaxLines] = {};
    Pending pending_[kMaxLines] = {};
    std::vector<Name> heldEnds_;
    // This list and edgeCalls_ are touched by the worker alone, which is why RunCallbacks can walk
    // them after stateMu_ has been released.
    std::vector<ReadLevelDataAll_s> levelCalls_;
    std::vector<Name> edgeCalls_;
};

// Takes the board's present state as already reported and forgets changes still waiting out their
// hold. The caller holds stateMu_ and the board lock, so that the cursor and the levels belong to
// the same moment.
void HwLibrary::Baseline(Board& b)
{
    cursor_ = b.head;
    for (std::uint32_t i = 0; i < b.lineCount; ++i) {
        reported_[i] = b.lines[i].kind == LineKind::Input && ActiveOf(b.lines[i]);
        pending_[i] = Pending{};
    }
}

int HwLibrary::Initialize(int model, const HwSetting_s* s)
{
    if (!s || !ModelKnown(model) || CheckSetting(model, *s) != 0)
        return -1;
    std::lock_guard api(apiMu_);
    // A repeated call may change the settings but not the model; switching models needs Finalize
    // first.
    if (board_ && model_ != model)
        return -1;
    bool created = false;
    if (!board_ && board_.Open(model, &created) != BoardMap::OpenResult::Ok)
        return -1;
    model_ = model;
    pid_ = getpid();
    Board& b = *board_.get();
    {
        std::lock_guard st(stateMu_);
        Locked lock(b);
        // Lines the setting does not list end up with these defaults: enabled, active high, level
        // mode, no hold time. The listed ones are overwritten further down, so this loop has to
        // run first.
        for (std::uint32_t i = 0; i < b.lineCount; ++i) {
            Line& l = b.lines[i];
            if (l.kind == LineKind::Input || l.kind == LineKind::Output) {
                l.enabled = 1;
                l.activeHigh = 1;
                l.edgeMode = 0;
                l.durationMs = 0;
            }
            // A pulse whose process has gone would never end: end it now.
            if (l.job.active && l.job.owner != pid_ && kill(l.job.owner, 0) != 0 && errno == ESRCH)
                (void)CancelJob(b, static_cast<int>(i), true);
        }
        for (const auto& in : s->inInfo) {
            int i = in.funcName[0] ? Find(b, in.funcName) : -1;
            if (i < 0)
                continue;
            Line& l = b.lines[i];
            l.enabled = in.isEnable != 0;
            l.activeHigh = in.trigger == HW_SIGNAL_HIGH;
            l.edgeMode = in.signaleMode == HW_SIGNAL_EDGE;
            l.durationMs = in.duration;
        }
        // A board just made rests with every input inactive.
        if (created)
            for (std::uint32_t i = 0; i < b.lineCount; ++i)
                if (b.lines[i].kind == LineKind::Input)
                    b.lines[i].value = b.lines[i].activeHigh ? 0 : 1;
        // With trigger 0 and initialValue 0 the two match and the line starts at logical 1; with
        // trigger 1 and initialValue 0 it starts at 0. A running job is dropped without its
        // restore value because the initial value replaces it at once.
        for (const auto& out : s->outInfo) {
            int i = out.funcName[0] ? Find(b, out.funcName) : -1;
            if (i < 0)
                continue;
            Line& l = b.lines[i];
            l.enabled = out.isEnable != 0;
            l.activeHigh = out.trigger == HW_SIGNAL_HIGH;
            (void)CancelJob(b, i, false);
            // initialValue is the electrical level; the line's value is logical.
            (void)SetValue(b, i, out.initialValue == out.trigger ? 1 : 0);
        }
        // This comes after the settings because whether an input is active depends on its
        // polarity, and because the cursor then also passes the events that the writes above
        // appended.
        Baseline(b);
    }
    Notify(b);
    if (!worker_.joinable()) {
        // Cleared before the thread exists; left set by an earlier Finalize, it would make Run
        // return at once.
        stop_ = false;
        worker_ = std::thread(&HwLibrary::Run, this, &b);
    }
    return 0;
}

int HwLibrary::InitialLevels(ReadLevelDataAll_s* t, int count)
{
    if (!t || count < 1 || count > HW_READ_LEVEL_COUNT)
        return -1;
    std::lock_guard api(apiMu_);
    if (!board_)
        return -1;
    Board& b = *board_.get();
    std::lock_guard st(stateMu_);
    Locked lock(b);
    int inputs = 0;
    for (std::uint32_t i = 0; i < b.lineCount; ++i)
        inputs += b.lines[i].kind == LineKind::Input;
    // A table too small for all inputs is refused rather than cut short, and the baseline stays
    // unmoved.
    if (inputs > count)
        return -1;
    // From here on changes are reported against this table.
    Baseline(b);
    FillTable(b.lines, b.lineCount, reported_, *t, count);
    return 0;
}

int HwLibrary::Start()
{
    std::lock_guard api(apiMu_);
    if (!board_)
        return -1;
    // Set before the wake-up so that the woken pass already sees it. Until then TakeEvents is not
    // called and the cursor stands still, which keeps changes made since the baseline waiting in
    // the ring.
    started_ = true;
    Notify(*board_.get());
    return 0;
}

int HwLibrary::Write(const char* name, int value)
{
    if (value != 0 && value != 1)
        return -1;
    std::lock_guard api(apiMu_);
    if (!board_)
        return -1;
    Board& b = *board_.get();
    {
        Locked lock(b);
        int i = Find(b, name);
        if (i < 0)
            return -1;
        Line& l = b.lines[i];
        // An output has to be enabled, a one-colour LED does not. The test precedes CancelJob, so
        // a refused write leaves a running pulse alone.
        if (!(l.kind == LineKind::Output && l.enabled) && l.kind != LineKind::LedMono)
            return -1;
        (void)CancelJob(b, i, false);
        (void)SetValue(b, i, PhaseValue(l, value == 1));
    }
    Notify(b);
    return 0;
}

int HwLibrary::WriteLed(const char* name, int type)
{
    std::lock_guard api(apiMu_);
    if (!board_)
        return -1;
    Board& b = *board_.get();
    {
        Locked lock(b);
        int i = Find(b, name);
        // A negative type is rejected before the cast, which would turn it into a large unsigned
        // value.
        if (i < 0 || type < 0 || !LedAccepts(b.lines[i].kind, static_cast<std::uint32_t>(type)))
            return -1;
        (void)CancelJob(b, i, false);
        (void)SetValue(b, i, static_cast<std::uint32_t>(type));
    }
    Notify(b);
    return 0;
}

int HwLibrary::StartJobOn(const char* name, const PulseSetting_s* s, bool led)
{
    if (!s || !PulseSettingValid(*s))
        return -1;
    std::lock_guard api(apiMu_);
    if (!board_)
        return -1;
    Board& b = *board_.get();
    {
        Locked lock(b);
        int i = Find(b, name);
        if (i < 0)
            return -1;
        const Line& l = b.lines[i];
        // `led` separates the blink call from the pulse call. A one-colour LED is accepted by
        // both, an enabled output only by the pulse call, and a multi-colour LED only by the blink
        // call with a ledColor from LED_ON_RED to LED_ON_WHITE.
        bool ok = led ? (l.kind == LineKind::LedMono ||
                         (l.kind == LineKind::LedColour && s->ledColor >= LED_ON_RED &&
                          s->ledColor <= LED_ON_WHITE))
                      : ((l.kind == LineKind::Output && l.enabled) || l.kind == LineKind::LedMono);
        if (!ok)
            return -1;
        (void)StartJob(b, i, *s, NowMs());
    }
    // Also wakes our own thread, which now times the job.
    Notify(b);
    return 0;
}

int HwLibrary::Stop(const char* name)
{
    std::lock_guard api(apiMu_);
    if (!board_)
        return -1;
    Board& b = *board_.get();
    {
        Locked lock(b);
        int i = Find(b, name);
        // CancelJob's result is ignored below, so a line with no job running still counts as
        // success.
        if (i < 0 || b.lines[i].kind == LineKind::Input)
            return -1;
        (void)CancelJob(b, i, true);
    }
    Notify(b);
    return 0;
}

int HwLibrary::Finalize()
{
    // The handle is moved out and joined after apiMu_ is released: a callback on the worker may be
    // inside a call such as Write that waits for that mutex, and joining while holding it would
    // deadlock.
    std::thread t;
    Board* b = nullptr;
    {
        std::lock_guard api(apiMu_);
        if (!board_)
            return 0;
        b = board_.get();
        {
            Locked lock(*b);
            // Once the worker is gone nobody in this process would drive these jobs any more, so
            // they are ended now at their restore values.
            for (std::uint32_t i = 0; i < b->lineCount; ++i)
                if (b->lines[i].job.active && b->lines[i].job.owner == pid_)
                    (void)CancelJob(*b, static_cast<int>(i), true);
        }
        // Set before Notify, so the woken worker finds it and leaves its loop.
        stop_ = true;
        started_ = false;
        t = std::move(worker_);
    }
    Notify(*b);
    bool joined = true;
    if (t.joinable()) {
        // A thread cannot join itself. On this path the mapping is given up without unmapping it,
        // since Run goes on using it after the callback returns.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
            joined = false;
        } else {
            t.join();
        }
    }
    std::lock_guard api(apiMu_);
    if (joined)
        board_.reset();
    else
        (void)board_.release(); // the detached thread still reads it
    model_ = HW_MODEL_NONE;
    levelCb = nullptr;
    edgeCb = nullptr;
    endCb = nullptr;
    std::lock_guard st(stateMu_);
    heldEnds_.clear();
    return 0;
}

void HwLibrary::Report(int line, bool active, const Line* lines, std::uint32_t n)
{
    // Recorded even for a disabled input, which makes no call of its own but still appears with
    // its current state in later tables.
    reported_[line] = active;
    const Line& l = lines[line];
    if (!l.enabled)
        return;
    if (l.edgeMode) {
        // An edge input reports the moment it becomes active, not its release.
        if (active) {
            Name name{};
            // Copies at most 11 characters; the last byte stays zero from the initialisation and
            // ends the string.
            memcpy(name.data(), l.name, name.size() - 1);
            edgeCalls_.push_back(name);
        }
        return;
    }
    // Each change gets its own copy of the table. If two inputs change in one pass, the first
    // table shows only the first change and the second shows both.
    levelCalls_.emplace_back();
    FillTable(lines, n, reported_, levelCalls_.back(), HW_READ_LEVEL_COUNT);
}

// Takes one change through the line's hold time. With a duration of 50 ms, active at 1000 and
// inactive at 1030 reports nothing, because 30 ms is too short and the return matches what was
// reported. If the release comes at 1060 instead, the active state is reported here and the
// release waits until 1110.
void HwLibrary::HandleInput(int line, bool active, std::int64_t atMs, const Line* lines,
                            std::uint32_t n)
{
    const std::int64_t duration = lines[line].durationMs;
    Pending& p = pending_[line];
    if (duration == 0) {
        p.has = false;
        if (active != reported_[line])
            Report(line, active, lines, n);
        return;
    }
    // The earlier change held long enough before this one came.
    if (p.has && atMs - p.atMs >= duration && p.active != reported_[line])
        Report(line, p.active, lines, n);
    p = Pending{true, active, atMs};
}

// This process's output jobs one step on; true when a line changed. A job that ended with a
// report is held for the end callback.
bool HwLibrary::DriveJobs(Board& b, std::uint32_t n, std::int64_t now, std::int64_t* wakeAt)
{
    bool changed = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Jobs of other processes are left to their own workers; driving them here as well would
        // have two threads stepping one job.
        if (!b.lines[i].job.active || b.lines[i].job.owner != pid_)
            continue;
        DriveResult r = DriveJob(b, static_cast<int>(i), now);
        changed |= r.changed;
        if (r.ended && r.report && heldEnds_.size() < kHeldEndsMax) {
            Name name{};
            memcpy(name.data(), b.lines[i].name, name.size() - 1);
            heldEnds_.push_back(name);
        } else if (!r.ended) {
            *wakeAt = std::min(*wakeAt, r.nextAtMs);
        }
    }
    return changed;
}

// The input events since the last pass into events; false when the ring has overrun them.
bool HwLibrary::TakeEvents(const Board& b, Event* events, std::size_t* count)
{
    // Event n is overwritten by event n + 256. With the cursor at 10 and head at 266, events 11 to
    // 266 are all still there; at head 267 slot 11 holds the newest event and the sequence is
    // broken.
    bool kept = b.head - cursor_ <= kRingSize;
    if (kept)
        for (std::uint64_t s = cursor_ + 1; s <= b.head; ++s)
            events[(*count)++] = b.ring[s % kRingSize];
    cursor_ = b.head;
    return kept;
}

// The inputs' changes through each line's hold time, then the holds that are now over.
void HwLibrary::HandleInputs(const Line* lines, std::uint32_t n, const Event* events,
                             std::size_t count, bool overflow, std::int64_t now,
                             std::int64_t* wakeAt)
{
    if (overflow) {
        // Too far behind for the ring: take the board as it is now.
        for (std::uint32_t i = 0; i < n; ++i)
            if (lines[i].kind == LineKind::Input)
                HandleInput(static_cast<int>(i), ActiveOf(lines[i]), now, lines, n);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Event& e = events[k];
        // The ring also carries changes of outputs and LEDs. The bound on the line number protects
        // the lookup, as `lines` holds only n entries.
        if (e.line >= n || lines[e.line].kind != LineKind::Input)
            continue;
        // The copy carries the value the event recorded, not the line's latest one, so a short
        // press and release inside one pass is seen as two changes.
        Line at = lines[e.line];
        at.value = e.value;
        HandleInput(static_cast<int>(e.line), ActiveOf(at), e.atMs, lines, n);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        Pending& p = pending_[i];
        if (!p.has)
            continue;
        std::int64_t due = p.atMs + lines[i].durationMs;
        // Reported only if it differs from the last report, so an input that returned to its old
        // state stays silent. A hold not yet over shortens the sleep instead.
        if (now >= due) {
            p.has = false;
            if (p.active != reported_[i])
                Report(static_cast<int>(i), p.active, lines, n);
        } else {
            *wakeAt = std::min(*wakeAt, due);
        }
    }
}

// No lock is held while the daemon's callbacks run.
void HwLibrary::RunCallbacks(const std::vector<Name>& endCalls)
{
    // The pointer is loaded once and then used, so clearing it in the meantime cannot leave a null
    // call. Changes found while no callback is registered are not kept for later.
    if (auto cb = levelCb.load())
        for (const auto& t : levelCalls_)
            (void)cb(&t);
    if (auto cb = edgeCb.load())
        for (const auto& name : edgeCalls_)
            (void)cb(name.data());
    if (auto cb = endCb.load())
        for (const auto& name : endCalls)
            (void)cb(name.data());
}

void HwLibrary::Run(Board* bp)
{
    Board& b = *bp;
    Line lines[kMaxLines];
    Event events[kRingSize];
    std::vector<Name> endCalls;
    while (!stop_) {
        // Read before the board is looked at: a change made during the pass moves the sequence on,
        // and WaitChange then does not sleep through it.
        const std::uint32_t seen = Seq(b);
        std::int64_t now = NowMs();
        std::int64_t wakeAt = now + kIdleWakeMs;
        try {
            bool changed = false;
            levelCalls_.clear();
            edgeCalls_.clear();
            endCalls.clear();
            {
                std::lock_guard st(stateMu_);
                // Read once so that taking the events and handling them agree, even if Start is
                // called in between.
                const bool started = started_;
                std::uint32_t n = 0;
                std::size_t nEvents = 0;
                bool overflow = false;
                {
                    Locked lock(b);
                    n = std::min<std::uint32_t>(b.lineCount, kMaxLines);
                    changed = DriveJobs(b, n, now, &wakeAt);
                    // Copied after the jobs were stepped and under the same lock as the events, so
                    // the copy and the cursor describe one state and the slower work needs no
                    // board lock.
                    memcpy(lines, b.lines, sizeof(Line) * n);
                    if (started)
                        overflow = !TakeEvents(b, events, &nEvents);
                }
                if (started) {
                    HandleInputs(lines, n, events, nEvents, overflow, now, &wakeAt);
                    endCalls.swap(heldEnds_);
                }
            }
            if (changed)
                Notify(b);
            RunCallbacks(endCalls);
        } catch (...) {
            // A callback that throws, or no memory: the thread goes on with the next change.
        }
        if (stop_)
            break;
        // The clock is read again because callbacks may have used up the time. A negative wait
        // would mean no time limit to WaitChange, so an overdue wake-up goes straight to the next
        // pass.
        std::int64_t wait = wakeAt - NowMs();
        if (wait > 0)
            WaitChange(b, seen, wait);
    }
}

// The exported functions are noexcept, so an exception leaving them would terminate the process;
// failed allocations or a thread that cannot start become -1 here.
template <typename F> int Guard(F&& f) noexcept
{
    try {
        return f();
    } catch (...) {
        return -1;
    }
}

} // namespace

extern "C" {

int InitializeHwLibrary(_HW_MODEL model, const HwSetting_s* setting) noexcept
{
    return Guard([&] { return HwLibrary::Get().Initialize(model, setting); });
}

int InitializeHw(ReadLevelDataAll_s* table, int count) noexcept
{
    return Guard([&] { return HwLibrary::Get().InitialLevels(table, count); });
}

int RegisterReadLevelEvent(HwReadLevelEventFunc func) noexcept
{
    // Null is refused, so registration can replace a callback but not remove it; Finalize clears
    // all three.
    if (!func)
        return -1;
    return Guard([&] {
        HwLibrary::Get().levelCb = func;
        return 0;
    });
}

int RegisterReadEdgeEvent(HwReadEdgeEventFunc func) noexcept
{
    if (!func)
        return -1;
    return Guard([&] {
        HwLibrary::Get().edgeCb = func;
        return 0;
    });
}

int RegisterBlinkEndEvent(HwBlinkEndEventFunc func) noexcept
{
    if (!func)
        return -1;
    return Guard([&] {
        HwLibrary::Get().endCb = func;
        return 0;
    });
}

int StartHwContorl() noexcept
{
    return Guard([] { return HwLibrary::Get().Start(); });
}

int WriteHw(const char* funcName, int value) noexcept
{
    return Guard([&] { return HwLibrary::Get().Write(funcName, value); });
}

int WriteHwLed(const char* funcName, _HW_LED_TYPE type) noexcept
{
    return Guard([&] { return HwLibrary::Get().WriteLed(funcName, static_cast<int>(type)); });
}

int WriteHwLedBlink(const char* funcName, const PulseSetting_s* setting) noexcept
{
    return Guard([&] { return HwLibrary::Get().StartJobOn(funcName, setting, true); });
}

int StartPulseHw(const char* funcName, const PulseSetting_s* setting) noexcept
{
    return Guard([&] { return HwLibrary::Get().StartJobOn(funcName, setting, false); });
}

int StopPulseHw(const char* funcName) noexcept
{
    return Guard([&] { return HwLibrary::Get().Stop(funcName); });
}

int FinalizeHwLibrary() noexcept
{
    return Guard([] { return HwLibrary::Get().Finalize(); });
}

} // extern "C"
