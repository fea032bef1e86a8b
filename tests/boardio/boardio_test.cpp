// libBoardIo over the simulated board: this process is the daemon, the staged `board` tool is
// the world outside, and both meet in the real shared segment.
#include "platform/boardio/board_sim.h"
#include "platform/boardio/libBoardIo.h"
#include "testkit/harness.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace
{

// RunShell in Board and the Daemon options in Tool both start from this path, so the two ways of
// running the tool use the same binary.
const std::string kBoard = std::string(kAppDir) + "/board";

using Cli = CommandResult;

// Runs one tool command to its end and returns its exit status and output. The 2>&1 puts error
// text into `out` as well, which lets tests search refusal messages there. The arguments are
// pasted into a shell line unquoted, so the shell splits them at spaces.
Cli Board(const std::string& args)
{
    return RunShell(kBoard + " " + args + " 2>&1");
}

// The tool started in the background, its output collected line by line.
Daemon::Options Tool(std::vector<std::string> args)
{
    // The arguments stay separate strings here and pass through no shell line, unlike in Board.
    // This is for commands such as watch that must run while the test goes on.
    Daemon::Options o;
    o.path = kBoard;
    o.args = std::move(args);
    return o;
}

std::string Get(const std::string& name)
{
    // A failing command comes back as text starting with "error: " instead of stopping the test,
    // so the caller's comparison fails and prints the tool's own message. One trailing newline is
    // dropped so that a value compares as plain "1" or "LED_OFF".
    Cli r = Board("get " + name);
    if (r.status != 0)
        return "error: " + r.out;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// Drives an input from outside. It returns void because ASSERT_EQ needs that, and a failed
// assertion leaves only this helper: the calling test is marked failed but carries on.
void Set(const std::string& name, int level)
{
    Cli r = Board("set " + name + " " + std::to_string(level));
    ASSERT_EQ(r.status, 0) << r.out;
}

int PulseCount(const std::string& name)
{
    // std::stoi stops at the newline after the digits. A failed command gives -1, which no real
    // count equals, so a poll such as "count >= 7" simply goes on.
    Cli r = Board("pulse-count " + name);
    return r.status == 0 ? std::stoi(r.out) : -1;
}

// What the library's thread handed to the callbacks.
struct Recorder {
    // Guards the three vectors below. The library's thread appends to them while the test thread
    // reads, so a test takes this lock before looking at entries while monitoring runs.
    std::mutex mu;
    std::condition_variable cv;
    // Whole tables by value, one for each callback, so a test can look back at the state each
    // change left.
    std::vector<ReadLevelDataAll_s> levels;
    std::vector<std::string> edges;
    // The time is kept with the name so that a blink's length can be measured from the moment it
    // was started.
    std::vector<std::pair<std::string, Clock::time_point>> ends;

    // The recorder lives as long as the process, so SetUp empties it; otherwise one test would
    // find the callbacks of the test before it.
    void Clear()
    {
        std::lock_guard lk(mu);
        levels.clear();
        edges.clear();
        ends.clear();
    }
    // Without a bound of its own it waits for what must come, however loaded the machine.
    template <typename Pred> bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20000ms)
    {
        // The predicate runs with `mu` held, so it reads the vectors directly and must not lock
        // again. On a time-out the result is the predicate's last value, which lets tests pass a
        // short bound and expect false to show that nothing arrived. The lock is gone on return,
        // so reading entries afterwards needs a new one.
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return pred(); });
    }
};
// Global because the callbacks are plain functions whose parameters carry no context of the test's
// own.
Recorder g_rec;

int OnLevel(const ReadLevelDataAll_s* t)
{
    std::lock_guard lk(g_rec.mu);
    // The table is copied, so nothing recorded depends on the pointer once the callback has
    // returned.
    g_rec.levels.push_back(*t);
    g_rec.cv.notify_all();
    return 0;
}
int OnEdge(const char* name)
{
    std::lock_guard lk(g_rec.mu);
    g_rec.edges.emplace_back(name);
    g_rec.cv.notify_all();
    return 0;
}
int OnBlinkEnd(const char* name)
{
    std::lock_guard lk(g_rec.mu);
    // The clock is read after the lock is taken. Waiting for the lock can only make the recorded
    // end later, which keeps a "not before" check valid.
    g_rec.ends.emplace_back(name, Clock::now());
    g_rec.cv.notify_all();
    return 0;
}

// Looks up the logical state, not the electrical level. A name missing from the table gives
// nullopt, which equals neither true nor false, so a comparison with false still fails when the
// line is absent.
std::optional<bool> ActiveIn(const ReadLevelDataAll_s& t, const char* name)
{
    for (const auto& e : t.readHwData)
        if (strncmp(e.funcName, name, HW_FUNC_NAME_SIZE) == 0)
            return e.isActive != 0;
    return std::nullopt;
}

std::vector<std::string> Names(const ReadLevelDataAll_s& t)
{
    std::vector<std::string> out;
    // Slots with an empty name are unused and skipped, and the table's order is kept. strnlen
    // bounds the read for a name that fills its field without a terminator.
    for (const auto& e : t.readHwData)
        if (e.funcName[0])
            out.emplace_back(e.funcName, strnlen(e.funcName, HW_FUNC_NAME_SIZE));
    return out;
}

// By default the input is enabled, active-high and has no duration, so a test spells out only what
// it is about. HW_SIGNAL_LOW as the trigger makes it active-low.
HwInSettingInfo_s In(const char* name, std::uint32_t mode, std::uint32_t trigger = 1,
                     std::uint32_t durationMs = 0, std::uint32_t enable = 1)
{
    HwInSettingInfo_s s{};
    boardsim::CopyName(s.funcName, name);
    s.isEnable = enable;
    s.trigger = trigger;
    s.signaleMode = mode;
    s.duration = durationMs;
    return s;
}

// `initial` is an electrical level, not a state: with trigger HW_SIGNAL_LOW and initial 1 the line
// starts inactive and the tool reads it as 0. Trigger comes before initial, and swapping the two
// compiles without a word.
HwOutSettingInfo_s Out(const char* name, std::uint32_t trigger, std::uint32_t initial,
                       std::uint32_t enable = 1)
{
    HwOutSettingInfo_s s{};
    boardsim::CopyName(s.funcName, name);
    s.isEnable = enable;
    s.initialValue = initial;
    s.trigger = trigger;
    return s;
}

HwSetting_s Setting(std::initializer_list<HwInSettingInfo_s> in = {},
                    std::initializer_list<HwOutSettingInfo_s> out = {})
{
    // Slots beyond the listed entries stay zero, that is without a name, and such a configuration
    // is accepted. The lists must fit the two arrays, as the index is not checked.
    HwSetting_s s{};
    int i = 0;
    for (const auto& e : in)
        s.inInfo[i++] = e;
    i = 0;
    for (const auto& e : out)
        s.outInfo[i++] = e;
    return s;
}

// Each cycle shows v1 for activeMs and v2 for the rest of cycleMs; once timeoutMs has passed the
// line takes `restore`. The initialiser goes by position, so the parameters must keep the order of
// the struct's members.
PulseSetting_s Pulse(bool v1, bool v2, bool restore, int activeMs, int cycleMs,
                     std::uint32_t timeoutMs, bool endless = false, bool report = false,
                     _HW_LED_TYPE colour = LED_OFF)
{
    return PulseSetting_s{v1, v2, restore, activeMs, cycleMs, timeoutMs, endless, report, colour};
}

class BoardIo : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        // All tests share one process, so the library may still hold state. It is finalised before
        // the segment is removed, and the next initialisation then makes a fresh board of whatever
        // model the test wants.
        FinalizeHwLibrary();
        boardsim::BoardMap::Remove();
        g_rec.Clear();
    }
    void TearDown() override
    {
        FinalizeHwLibrary();
        boardsim::BoardMap::Remove();
    }

    // The daemon's start-up: configure, read the table, register, start.
    void StartDaemon(_HW_MODEL model, const HwSetting_s& s, ReadLevelDataAll_s* table = nullptr)
    {
        // The order matters: InitializeHw fails before a successful InitializeHwLibrary, and the
        // callbacks are registered before the start so that the first report finds them. An ASSERT
        // here ends only this helper, not the test that called it.
        ASSERT_EQ(InitializeHwLibrary(model, &s), 0);
        ReadLevelDataAll_s local{};
        // InitializeHw refuses a null table, so a caller that does not want the initial state gets
        // a local one that is thrown away.
        ASSERT_EQ(InitializeHw(table ? table : &local, HW_READ_LEVEL_COUNT), 0);
        ASSERT_EQ(RegisterReadLevelEvent(OnLevel), 0);
        ASSERT_EQ(RegisterReadEdgeEvent(OnEdge), 0);
        ASSERT_EQ(RegisterBlinkEndEvent(OnBlinkEnd), 0);
        ASSERT_EQ(StartHwContorl(), 0);
    }
};

// ---------------------------------------------------------------- timing, pure

TEST(PulsePhase, FollowsTheSetting)
{
    // Traced at 249 ms: two whole cycles of 100 have passed, so this is the third, 49 ms in and
    // past the 40 ms active range, which gives value2. The cycle would end at 300, but the
    // time-out at 250 comes first and is the next change.
    const PulseSetting_s p = Pulse(true, false, false, 40, 100, 250);
    // An active range longer than the cycle leaves no room for value2. At 1500 ms the second cycle
    // shows value1 and the next instant is the cycle's end at 2000.
    const PulseSetting_s longActive = Pulse(true, false, false, 5000, 1000, 60000);
    // With no active range value2 fills the whole cycle, so at 10 ms the next instant is 100, the
    // cycle's end.
    const PulseSetting_s noActive = Pulse(true, false, true, 0, 100, 300);
    // At 100000 ms exactly 250 cycles of 400 are over, so cycle 251 begins with value1 until
    // 100200. At 100250 it is in its second half, until 100400. The time-out of 400 plays no part.
    const PulseSetting_s endless = Pulse(false, true, true, 200, 400, 400, true);
    // No cycle ever begins, so the count is 0 and the restore value applies from the first
    // instant.
    const PulseSetting_s none = Pulse(true, false, true, 40, 100, 0);
    struct Case {
        const char* what;
        const PulseSetting_s& s;
        std::int64_t at;
        bool value;
        bool done;
        // Counts the cycles begun, so the one cut short by the time-out is included: 250 ms of 100
        // ms cycles makes 3.
        std::uint32_t cycles;
        std::int64_t next; // -1: not checked
    } cases[] = {
        {"start shows value1", p, 0, true, false, 1, 40},
        {"end of the active range", p, 39, true, false, 1, 40},
        {"rest of the cycle", p, 40, false, false, 1, 100},
        {"second cycle", p, 100, true, false, 2, 140},
        {"last cycle cut by the time-out", p, 249, false, false, 3, 250},
        {"time-out restores", p, 250, false, true, 3, -1},
        {"long after", p, 100000, false, true, 3, -1},
        {"clock before the start", p, -5, true, false, 1, 40},
        {"active range past the cycle", longActive, 1500, true, false, 2, 2000},
        {"no active range", noActive, 10, false, false, 1, 100},
        {"no active range, ended", noActive, 300, true, true, 3, -1},
        {"endless ignores the time-out", endless, 100000, false, false, 251, 100200},
        {"endless second half", endless, 100250, true, false, 251, 100400},
        {"zero time-out ends at once", none, 0, true, true, 0, -1},
    };
    for (const auto& c : cases) {
        boardsim::PulsePhase ph = boardsim::PulsePhaseAt(c.s, c.at);
        EXPECT_EQ(ph.value, c.value) << c.what;
        EXPECT_EQ(ph.done, c.done) << c.what;
        EXPECT_EQ(ph.cycles, c.cycles) << c.what;
        // A finished pulse has no next change, so the ended rows carry -1 and skip the check.
        if (c.next >= 0) {
            EXPECT_EQ(ph.nextMs, c.next) << c.what;
        }
    }
    // A cycle must last at least 1 ms and an active range may not be negative. An active range of
    // 0 and a time-out of 0 are both valid, as the table above relies on.
    EXPECT_FALSE(boardsim::PulseSettingValid(Pulse(true, false, false, 10, 0, 100)));
    EXPECT_FALSE(boardsim::PulseSettingValid(Pulse(true, false, false, -1, 10, 100)));
    EXPECT_TRUE(boardsim::PulseSettingValid(Pulse(true, false, false, 0, 1, 0)));
}

// ---------------------------------------------------------------- models and configuration

// A program of the other ABI (64-bit host tool, 32-bit device build) made the segment: its
// header reads right, everything after the mutex does not.
TEST_F(BoardIo, ABoardOfTheOtherAbiIsRefused)
{
    {
        // The block closes this mapping while the segment keeps its name, so the board is there to
        // be resized below.
        boardsim::BoardMap made;
        ASSERT_EQ(made.Open(HW_MODEL_HORN_2), boardsim::BoardMap::OpenResult::Ok);
    }
    const std::size_t other = BoardByAbi<std::size_t>(8136, 8120);
    // Were the chosen size equal to this build's, ftruncate would change nothing and the test
    // would prove nothing. A change to the layout of Board can require new numbers here.
    ASSERT_NE(other, sizeof(boardsim::Board));
    int fd = shm_open(boardsim::kShmName, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Only the length changes; the leading bytes stay as Open wrote them. The refusal therefore
    // has to come from the size, not from a damaged header.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(other)), 0);
    close(fd);

    boardsim::BoardMap map;
    // Attaching to an existing board and opening one for a given model must both refuse it; the
    // second must not quietly make it anew.
    EXPECT_EQ(map.Open(), boardsim::BoardMap::OpenResult::Failed);
    EXPECT_EQ(map.Open(HW_MODEL_HORN_2), boardsim::BoardMap::OpenResult::Failed);
    EXPECT_FALSE(map);
}

TEST_F(BoardIo, EachModelHasItsLines)
{
    struct Case {
        _HW_MODEL model;
        std::vector<std::string> inputs;
        // Whether a write to SIDELED0, to SPEED_LED and to AMPOUT_4W is expected to succeed on
        // this model.
        bool sideLed, lanLeds, amp4w;
    } cases[] = {
        {HW_MODEL_AF, {"CNT_IN_0", "DC_POW_DET", "POE_PLSDET", "POE_POWDET"}, false, false, true},
        {HW_MODEL_HORN_1,
         {"CNT_IN_0", "DC_POW_DET", "POE_PLSDET", "POE_POWDET"},
         true,
         false,
         true},
        {HW_MODEL_HORN_2,
         {"CNT_IN_0", "DC_POW_DET", "POE_PLSDET", "POE_POWDET"},
         true,
         false,
         true},
        {HW_MODEL_HORN_MASS,
         {"CNT_IN_0", "CNT_IN_1", "POE_PLSDET", "POE_POWDET"},
         false,
         true,
         false},
    };
    for (const auto& c : cases) {
        // A board keeps its model, so the old one has to go before the next case; otherwise the
        // initialisation with another model would be refused.
        FinalizeHwLibrary();
        boardsim::BoardMap::Remove();
        HwSetting_s s = Setting();
        ASSERT_EQ(InitializeHwLibrary(c.model, &s), 0) << c.model;
        ReadLevelDataAll_s t;
        // The filler makes every untouched slot look like a named one, so the checks below notice
        // if InitializeHw leaves any slot after the inputs uncleared.
        memset(&t, 0x5A, sizeof t);
        ASSERT_EQ(InitializeHw(&t, HW_READ_LEVEL_COUNT), 0);
        EXPECT_EQ(Names(t), c.inputs) << c.model;
        EXPECT_EQ(t.readHwData[c.inputs.size()].funcName[0], '\0') << "rest cleared";
        // Each LED gets a value it accepts where it exists, since SIDELED0 takes colours but
        // refuses plain LED_ON. A failure then means that the model lacks the line.
        EXPECT_EQ(WriteHwLed("SIDELED0", LED_ON_GREEN) == 0, c.sideLed) << c.model;
        EXPECT_EQ(WriteHwLed("SPEED_LED", LED_ON) == 0, c.lanLeds) << c.model;
        EXPECT_EQ(WriteHw("AMPOUT_4W", 1) == 0, c.amp4w) << c.model;
        for (const char* out : {"CNT_OUT_0", "AMP_MUTE", "AMPOUT_8W", "AMPOUT_15W", "STAT_LED_0"})
            EXPECT_EQ(WriteHw(out, 1), 0) << c.model << " " << out;
        Cli list = Board("list");
        // rfind with position 0 can match only at the start, so this is a prefix test. The space
        // after the number keeps a longer number from matching.
        EXPECT_EQ(list.out.rfind("model " + std::to_string(c.model) + " ", 0), 0u) << list.out;
    }
}

TEST_F(BoardIo, RefusesWhatTheBoardCannotDo)
{
    // Valid on HORN_1, as the initialisation further down shows, so the rows that use it with a
    // wrong model fail for the model alone.
    HwSetting_s ok = Setting({In("CNT_IN_0", HW_SIGNAL_LEVEL)}, {Out("CNT_OUT_0", 1, 0)});
    HwSetting_s unterminated = ok;
    // memcpy fills the field with characters to its last byte. CopyName is not used because the
    // point is a name without its terminator.
    memcpy(unterminated.inInfo[0].funcName, "CNT_IN_0XXXX", HW_FUNC_NAME_SIZE);
    const HwSetting_s mass = Setting({In("CNT_IN_1", HW_SIGNAL_EDGE)});
    const HwSetting_s outAsIn = Setting({In("CNT_OUT_0", HW_SIGNAL_LEVEL)});
    const HwSetting_s inAsOut = Setting({}, {Out("CNT_IN_0", 1, 0)});
    const HwSetting_s badTrigger = Setting({In("CNT_IN_0", HW_SIGNAL_LEVEL, 2)});
    const HwSetting_s badMode = Setting({In("CNT_IN_0", 2)});
    const HwSetting_s badInitial = Setting({}, {Out("CNT_OUT_0", 1, 2)});
    const HwSetting_s unknown = Setting({In("CNT_IN_9", HW_SIGNAL_LEVEL)});
    struct Case {
        const char* what;
        // An int, because the table also holds 5, which is no model; it is cast at the call.
        int model;
        const HwSetting_s* s;
    } cases[] = {
        {"no model", HW_MODEL_NONE, &ok},
        {"model 5", 5, &ok},
        {"no configuration", HW_MODEL_HORN_1, nullptr},
        {"input 2 on a Q horn", HW_MODEL_HORN_1, &mass},
        {"output as input", HW_MODEL_HORN_1, &outAsIn},
        {"input as output", HW_MODEL_HORN_1, &inAsOut},
        {"trigger 2", HW_MODEL_HORN_1, &badTrigger},
        {"signal mode 2", HW_MODEL_HORN_1, &badMode},
        {"initial value 2", HW_MODEL_HORN_1, &badInitial},
        {"unknown line", HW_MODEL_HORN_1, &unknown},
        {"name without end", HW_MODEL_HORN_1, &unterminated},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InitializeHwLibrary(static_cast<_HW_MODEL>(c.model), c.s), -1) << c.what;

    // Nothing works before a successful initialisation; finalising is harmless.
    PulseSetting_s p = Pulse(true, false, false, 10, 20, 40);
    ReadLevelDataAll_s t{};
    EXPECT_EQ(InitializeHw(&t, HW_READ_LEVEL_COUNT), -1);
    EXPECT_EQ(StartHwContorl(), -1);
    EXPECT_EQ(WriteHw("CNT_OUT_0", 1), -1);
    EXPECT_EQ(WriteHwLed("SIDELED0", LED_ON_RED), -1);
    EXPECT_EQ(StartPulseHw("CNT_OUT_0", &p), -1);
    EXPECT_EQ(FinalizeHwLibrary(), 0);
    // The refused initialisations must leave nothing behind in shared memory, so the tool finds no
    // board to read.
    EXPECT_EQ(Board("get CNT_OUT_0").status, 1) << "no board was made";

    // The board is hardware: once made for a model it stays that model.
    ASSERT_EQ(InitializeHwLibrary(HW_MODEL_HORN_1, &ok), 0);
    // HORN_1 has four inputs, so a table of 3 cannot hold them. A count of 71 is refused too:
    // being large enough is not sufficient.
    EXPECT_EQ(InitializeHw(&t, 3), -1) << "table smaller than the inputs";
    EXPECT_EQ(InitializeHw(&t, 71), -1);
    EXPECT_EQ(InitializeHw(nullptr, HW_READ_LEVEL_COUNT), -1);
    EXPECT_EQ(RegisterReadLevelEvent(nullptr), -1);
    FinalizeHwLibrary();
    // Finalising lets go of the library's state but not of the segment. The configuration is one
    // HORN_MASS could take, so the model is the only reason to refuse.
    EXPECT_EQ(InitializeHwLibrary(HW_MODEL_HORN_MASS, &ok), -1);
    Cli init = Board("init 4");
    EXPECT_EQ(init.status, 1);
    EXPECT_NE(init.out.find("the board is model 2 (HORN_1)"), std::string::npos) << init.out;
    EXPECT_EQ(InitializeHwLibrary(HW_MODEL_HORN_1, &ok), 0);
}

// ---------------------------------------------------------------- inputs across processes

TEST_F(BoardIo, InputsDrivenOutsideReachTheCallbacks)
{
    // Power detection wired before the daemon starts, for its start-up decisions.
    ASSERT_EQ(Board("init HORN_MASS").status, 0);
    // The tool made this board and sets the level before the library attaches. The daemon's
    // initialisation must keep the level, which the first table then shows as active.
    Set("POE_POWDET", 1);
    ReadLevelDataAll_s table{};
    StartDaemon(HW_MODEL_HORN_MASS,
                Setting({In("CNT_IN_0", HW_SIGNAL_LEVEL), In("CNT_IN_1", HW_SIGNAL_EDGE)}), &table);
    EXPECT_EQ(ActiveIn(table, "POE_POWDET"), true);
    EXPECT_EQ(ActiveIn(table, "POE_PLSDET"), false);
    EXPECT_EQ(ActiveIn(table, "CNT_IN_0"), false);

    // A level input: one full table per change, each with exactly that change.
    Set("CNT_IN_0", 1);
    // Waiting for each table before the next change ties levels[0], [1] and [2] to the three
    // changes in order.
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.levels.size() >= 1; }));
    Set("CNT_IN_0", 0);
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.levels.size() >= 2; }));
    // This input is in no entry of the configuration and is still reported by level.
    Set("POE_PLSDET", 1);
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.levels.size() >= 3; }));
    // An edge input: a name each time it becomes active, nothing on release.
    for (int level : {1, 0, 1, 0})
        Set("CNT_IN_1", level);
    ASSERT_TRUE(g_rec.WaitFor([] { return g_rec.edges.size() >= 2; }));
    // Leaves time for a surplus callback to arrive; without the pause the exact counts below could
    // pass before it did.
    std::this_thread::sleep_for(150ms);

    std::lock_guard lk(g_rec.mu);
    ASSERT_EQ(g_rec.levels.size(), 3u);
    EXPECT_EQ(ActiveIn(g_rec.levels[0], "CNT_IN_0"), true);
    EXPECT_EQ(ActiveIn(g_rec.levels[0], "POE_POWDET"), true);
    EXPECT_EQ(ActiveIn(g_rec.levels[1], "CNT_IN_0"), false);
    EXPECT_EQ(ActiveIn(g_rec.levels[2], "POE_PLSDET"), true);
    // Each callback carries all inputs in the order of the start-up table, not just the line that
    // changed.
    EXPECT_EQ(Names(g_rec.levels[2]), Names(table));
    EXPECT_EQ(g_rec.edges, (std::vector<std::string>{"CNT_IN_1", "CNT_IN_1"}));
}

TEST_F(BoardIo, ChangesBeforeStartComeAfterIt)
{
    HwSetting_s s = Setting({In("CNT_IN_0", HW_SIGNAL_LEVEL, HW_SIGNAL_LOW)});
    // The steps of StartDaemon are done by hand, since the test needs a change between reading the
    // table and starting.
    ASSERT_EQ(InitializeHwLibrary(HW_MODEL_HORN_2, &s), 0);
    ReadLevelDataAll_s t{};
    ASSERT_EQ(InitializeHw(&t, HW_READ_LEVEL_COUNT), 0);
    // A fresh board rests inactive: an active-low input sits high.
    EXPECT_EQ(ActiveIn(t, "CNT_IN_0"), false);
    EXPECT_EQ(Get("CNT_IN_0"), "1");
    ASSERT_EQ(RegisterReadLevelEvent(OnLevel), 0);
    Set("CNT_IN_0", 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(g_rec.levels.empty()) << "monitoring has not started";
    // The change came after the table was read, so this start has to deliver it; otherwise the
    // daemon would go on believing the input inactive.
    ASSERT_EQ(StartHwContorl(), 0);
    ASSERT_TRUE(g_rec.WaitFor([] { return !g_rec.levels.empty(); }));
    std::lock_guard lk(g_rec.mu);
    EXPECT_EQ(ActiveIn(g_rec.levels[0], "CNT_IN_0"), true);
}

TEST_F(BoardIo, InputDurationFiltersShortChanges)
{
    StartDaemon(HW_MODEL_HORN_1, Setting({In("CNT_IN_0", HW_SIGNAL_LEVEL, 1, 200)}));
    // A blip shorter than the duration is never reported.
    {
        boardsim::BoardMap map;
        ASSERT_EQ(map.Open(), boardsim::BoardMap::OpenResult::Ok);
        // Both changes in one hold of the lock, the fall stamped 30 ms after the rise: the
        // blip lasts 30 ms by the board's clock however long this process is kept waiting.
        {
            // The segment is used directly because two runs of the tool would be two separate
            // holds of the lock, with an unknown time between them.
            boardsim::Board& b = *map.get();
            boardsim::Locked lock(b);
            const int i = boardsim::Find(b, "CNT_IN_0");
            ASSERT_GE(i, 0);
            ASSERT_TRUE(boardsim::SetValue(b, i, 1));
            // `head` numbers the newest entry, not the next free one, so right after SetValue this
            // slot holds the rise. It is read before the second SetValue moves `head` on.
            const std::int64_t rise = b.ring[b.head % boardsim::kRingSize].atMs;
            ASSERT_TRUE(boardsim::SetValue(b, i, 0));
            b.ring[b.head % boardsim::kRingSize].atMs = rise + 30;
        }
        // Called once the inner block has released the lock, so whoever wakes can take it at once.
        boardsim::Notify(*map.get());
    }
    // The wait is twice the 200 ms duration, so a blip reported late would still be caught.
    EXPECT_FALSE(g_rec.WaitFor([] { return !g_rec.levels.empty(); }, 400ms));
    // A change that holds is reported once it has held for the duration.
    auto t0 = Clock::now();
    Set("CNT_IN_0", 1);
    ASSERT_TRUE(g_rec.WaitFor([] { return !g_rec.levels.empty(); }));
    // The bound leaves 10 ms of slack. `t0` is taken before the tool is started, so a slow run
    // only lengthens the measured time.
    EXPECT_GE(Clock::now() - t0, 190ms);
    std::lock_guard lk(g_rec.mu);
    EXPECT_EQ(g_rec.levels.size(), 1u);
    EXPECT_EQ(ActiveIn(g_rec.levels[0], "CNT_IN_0"), true);
}

// ---------------------------------------------------------------- outputs, pulses and blinks

TEST_F(BoardIo, OutputsWrittenHereAreSeenOutside)
{
    StartDaemon(HW_MODEL_HORN_1, Setting({}, {Out("CNT_OUT_0", HW_SIGNAL_LOW, 1)}));
    // An active-low output starts electrically high, that is inactive.
    EXPECT_EQ(Get("CNT_OUT_0"), "0");
    EXPECT_NE(Board("list").out.find("active-low"), std::string::npos);
    struct Case {
        const char* line;
        int value;
        int rc;
        const char* seen; // null: not read back
    } cases[] = {
        {"CNT_OUT_0", 1, 0, "1"}, {"AMPOUT_8W", 1, 0, "1"},           {"AMP_MUTE", 1, 0, "1"},
        {"AMP_MUTE", 0, 0, "0"},  {"STAT_LED_0", 1, 0, "LED_ON"},     {"CNT_OUT_0", 2, -1, "1"},
        {"CNT_IN_0", 1, -1, "0"}, {"SIDELED0", 1, -1, "LED_OFF"},     {"SPEED_LED", 1, -1, nullptr},
        {"", 1, -1, nullptr},     {"CNT_OUT_0_LONG", 1, -1, nullptr},
    };
    // The rows run in order on one board. After a refused write the value read back is the earlier
    // one: CNT_OUT_0=2 fails and still shows the 1 from the first row. SIDELED0 refuses WriteHw,
    // while STAT_LED_0 takes it and reads back as an LED.
    for (const auto& c : cases) {
        EXPECT_EQ(WriteHw(c.line, c.value), c.rc) << c.line << "=" << c.value;
        if (c.seen) {
            EXPECT_EQ(Get(c.line), c.seen) << c.line;
        }
    }
    EXPECT_EQ(WriteHw(nullptr, 1), -1);
    EXPECT_EQ(Board("set CNT_OUT_0 0").status, 1) << "outputs are not driven from outside";

    // A disabled output does not move.
    FinalizeHwLibrary();
    HwSetting_s off = Setting({}, {Out("CNT_OUT_0", 1, 0, 0)});
    // The board is kept, and the last accepted write left CNT_OUT_0 active. The 0 read below
    // therefore shows two things: the new initial value was applied, and the write after it was
    // not.
    ASSERT_EQ(InitializeHwLibrary(HW_MODEL_HORN_1, &off), 0);
    EXPECT_EQ(WriteHw("CNT_OUT_0", 1), -1);
    EXPECT_EQ(Get("CNT_OUT_0"), "0");
}

// The library's thread drives a job at whatever instant it wakes and arms its next wake-up at
// the time DriveJob names; here the instants are chosen, so the schedule is exact however
// loaded the machine is. A late wake lands in the phase of its instant and arms the schedule's
// next change, never one measured from the late wake.
TEST(PulseSchedule, EachWakeArmsTheNextChangeOfTheSetting)
{
    struct Step {
        // Board time in ms, not time since the start: every case starts its job at 1000.
        std::int64_t at;
        const char* value;
        std::int64_t next; // the wake-up armed; 0: ended
        std::uint32_t pulses;
        bool report;
    };
    struct Case {
        const char* what;
        boardsim::LineKind kind;
        PulseSetting_s setting;
        std::vector<Step> steps;
    };
    // The late wakes traced: 1130 is 130 ms in, the second cycle at offset 50, so the value is 0
    // and the next change is 1160. 1175 is the third cycle at offset 15, so 1 until 1200. 1390
    // lies past the end at 1240 and gives the restore value. The count goes from 1 to 2 to 3
    // although phases were slept through.
    const Case cases[] = {
        {"three 80 ms cycles, 40 ms on",
         boardsim::LineKind::Output,
         Pulse(true, false, false, 40, 80, 240),
         {{1000, "1", 1040, 1, false},
          {1040, "0", 1080, 1, false},
          {1080, "1", 1120, 2, false},
          {1120, "0", 1160, 2, false},
          {1160, "1", 1200, 3, false},
          {1200, "0", 1240, 3, false},
          {1240, "0", 0, 3, false}}},
        {"late wakes",
         boardsim::LineKind::Output,
         Pulse(true, false, false, 40, 80, 240),
         {{1000, "1", 1040, 1, false},
          {1130, "0", 1160, 2, false},
          {1175, "1", 1200, 3, false},
          {1390, "0", 0, 3, false}}},
        {"a wake before the change changes nothing",
         boardsim::LineKind::Output,
         Pulse(true, false, true, 40, 80, 240),
         {{1000, "1", 1040, 1, false},
          {1039, "1", 1040, 1, false},
          {1040, "0", 1080, 1, false},
          {1500, "1", 0, 3, false}}},
        {"an endless pulse starting low",
         boardsim::LineKind::Output,
         Pulse(false, true, true, 20, 40, 0, true),
         {{1000, "0", 1020, 1, false},
          {1020, "1", 1040, 1, false},
          {1040, "0", 1060, 2, false},
          {1000 + 40 * 1000 + 25, "1", 1000 + 40 * 1000 + 40, 1001, false}}},
        {"a blink that reports its end",
         boardsim::LineKind::LedColour,
         Pulse(false, true, true, 60, 120, 360, false, true, LED_ON_GREEN),
         {{1000, "LED_OFF", 1060, 1, false},
          {1060, "LED_ON_GREEN", 1120, 1, false},
          {1300, "LED_ON_GREEN", 1360, 3, false},
          {1360, "LED_ON_GREEN", 0, 3, true}}},
    };
    for (const auto& c : cases) {
        // A board on the heap, zeroed for each case: no segment, thread or library takes part, and
        // the pulse count starts at 0.
        auto board = std::make_unique<boardsim::Board>();
        boardsim::Line& line = board->lines[0];
        boardsim::CopyName(line.name, "LINE");
        line.kind = c.kind;
        line.enabled = 1;
        line.activeHigh = 1;
        board->lineCount = 1;
        ASSERT_TRUE(boardsim::PulseSettingValid(c.setting)) << c.what;
        // The job starts at the instant of the first step, so that step shows the first phase. The
        // endless case later wakes 40025 ms in: 1000 cycles of 40 are over, cycle 1001 is at
        // offset 25, and value2 holds until the cycle ends.
        boardsim::StartJob(*board, 0, c.setting, c.steps.front().at);
        for (const auto& step : c.steps) {
            const boardsim::DriveResult r = boardsim::DriveJob(*board, 0, step.at);
            // The value is compared as text, so one table serves both kinds of line: "0" and "1"
            // for an output, colour names for the LED.
            std::array<char, 32> text{};
            boardsim::ValueText(line, line.value, text.data(), text.size());
            EXPECT_STREQ(text.data(), step.value) << c.what << " at " << step.at;
            EXPECT_EQ(r.ended, step.next == 0) << c.what << " at " << step.at;
            if (step.next != 0) {
                EXPECT_EQ(r.nextAtMs, step.next) << c.what << " at " << step.at;
            }
            EXPECT_EQ(line.pulses, step.pulses) << c.what << " at " << step.at;
            // True only on the ending step of the blink whose setting asks for a report; the other
            // endings stay silent.
            EXPECT_EQ(r.report, step.report) << c.what << " at " << step.at;
        }
    }
}

// Polls the board until `pred` holds, at most `bound`.
template <typename Pred> bool BoardShows(Pred pred, std::chrono::milliseconds bound = 10000ms)
{
    // The deadline is fixed once and the pause sits in the loop's step, so the predicate is tried
    // at least once and again after each pause, before the time is checked.
    for (auto end = Clock::now() + bound;; std::this_thread::sleep_for(10ms)) {
        if (pred())
            return true;
        if (Clock::now() >= end)
            return false;
    }
}

bool JobRuns(const char* line)
{
    const std::string list = Board("list").out;
    // The space after the name keeps it from matching the beginning of a longer one.
    const auto at = list.find(std::string(line) + " ");
    const auto eol = list.find('\n', at);
    // `at` is tested first because substr throws for a position past the end. A line that is not
    // listed, or a failed command, counts as no job running. The text searched for leaves the
    // start of the word open; "pulsing(pid " is one that fits.
    return at != std::string::npos &&
           list.substr(at, eol - at).find("ing(pid ") != std::string::npos;
}

TEST_F(BoardIo, PulsesAreTimedAsTheirSettingSays)
{
    StartDaemon(HW_MODEL_HORN_1, Setting({}, {Out("CNT_OUT_0", 1, 0)}));
    // What the world outside sees: rises and falls in turn, ending at the restore value. A
    // thread woken late skips the phases it slept through (the schedule above), so the count
    // of changes is bounded, not fixed; the watch's own bound only ends it in that case.
    Daemon watch(Tool({"watch", "--count", "6", "--for", "10000", "CNT_OUT_0"}));
    // The pulse may start only once the tool is watching, or its first rise would be missed.
    ASSERT_TRUE(watch.WaitLine("# watching"));
    // 240 ms hold three cycles of 80, so six changes at most. The restore value equals the low
    // half, so the end adds no seventh.
    const PulseSetting_s p = Pulse(true, false, false, 40, 80, 240);
    ASSERT_EQ(StartPulseHw("CNT_OUT_0", &p), 0);
    ASSERT_TRUE(watch.WaitExit(20000ms));

    std::vector<std::string> values;
    for (const auto& l : watch.Lines()) {
        if (l.empty() || l[0] == '#')
            continue;
        std::istringstream in(l);
        long long ms;
        std::string name, value;
        in >> ms >> name >> value;
        EXPECT_EQ(name, "CNT_OUT_0");
        values.push_back(value);
    }
    ASSERT_FALSE(values.empty());
    ASSERT_LE(values.size(), 6u);
    // The line rests at 0, so changes counted from zero must be a rise at even places and a fall
    // at odd ones.
    for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_EQ(values[k], k % 2 == 0 ? "1" : "0") << k;
    EXPECT_EQ(values.back(), "0");
    // The sixth change is due at 200 ms but the job lasts until 240, so the watch can exit while
    // it still runs.
    ASSERT_TRUE(BoardShows([] { return !JobRuns("CNT_OUT_0"); }));
    EXPECT_EQ(Get("CNT_OUT_0"), "0");
    // Exact even when wakes came late, because the count follows the time elapsed and not the
    // changes driven.
    EXPECT_EQ(PulseCount("CNT_OUT_0"), 3);

    // An endless pulse runs until it is stopped, then rests at its restore value.
    const PulseSetting_s endless = Pulse(false, true, true, 20, 40, 0, true);
    ASSERT_EQ(StartPulseHw("CNT_OUT_0", &endless), 0);
    // The count carries on from the 3 of the first pulse, so 3 + 4 means that at least four cycles
    // of this one have begun.
    EXPECT_TRUE(BoardShows([] { return PulseCount("CNT_OUT_0") >= 3 + 4; }));
    EXPECT_NE(Board("list").out.find("pulsing(pid "), std::string::npos);
    ASSERT_EQ(StopPulseHw("CNT_OUT_0"), 0);
    int count = PulseCount("CNT_OUT_0");
    // Two and a half cycles of 40 ms, enough for a job still running to raise the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(PulseCount("CNT_OUT_0"), count);
    EXPECT_EQ(Get("CNT_OUT_0"), "1");
    EXPECT_EQ(StopPulseHw("CNT_OUT_0"), 0) << "nothing running is not a failure";

    // Writing the line stops a pulse too; finalising stops what this process runs.
    ASSERT_EQ(StartPulseHw("CNT_OUT_0", &endless), 0);
    ASSERT_EQ(WriteHw("CNT_OUT_0", 0), 0);
    std::this_thread::sleep_for(80ms);
    // The pulse's restore value is 1, so reading 0 shows that the written value stands and is not
    // overwritten by the stopped pulse.
    EXPECT_EQ(Get("CNT_OUT_0"), "0");
    ASSERT_EQ(StartPulseHw("AMP_MUTE", &endless), 0);
    FinalizeHwLibrary();
    // Here nothing was written, so the stopped pulse leaves its restore value.
    EXPECT_EQ(Get("AMP_MUTE"), "1");
    EXPECT_EQ(Board("list").out.find("pulsing"), std::string::npos);

    const PulseSetting_s bad = Pulse(true, false, false, 10, 0, 100);
    HwSetting_s s = Setting();
    // The library is set up again so that the refusals below come from their arguments and not
    // from a missing initialisation.
    ASSERT_EQ(InitializeHwLibrary(HW_MODEL_HORN_1, &s), 0);
    EXPECT_EQ(StartPulseHw("CNT_OUT_0", &bad), -1);
    EXPECT_EQ(StartPulseHw("CNT_OUT_0", nullptr), -1);
    EXPECT_EQ(StartPulseHw("CNT_IN_0", &p), -1);
    EXPECT_EQ(StartPulseHw("SIDELED0", &p), -1);
    EXPECT_EQ(StopPulseHw("CNT_IN_0"), -1);
}

TEST_F(BoardIo, BlinkEndIsReportedWhenAsked)
{
    StartDaemon(HW_MODEL_HORN_1, Setting());
    // A colour is lit first, so that the LED_OFF read after the blink starts must come from its
    // first phase.
    ASSERT_EQ(WriteHwLed("SIDELED0", LED_ON_YELLOW), 0);
    // Off, green, off, green, off, green: three 120 ms cycles, then green and the report.
    const PulseSetting_s lumvex = Pulse(false, true, true, 60, 120, 360, false, true, LED_ON_GREEN);
    auto t0 = Clock::now();
    ASSERT_EQ(WriteHwLedBlink("SIDELED0", &lumvex), 0);
    EXPECT_EQ(Get("SIDELED0"), "LED_OFF");
    ASSERT_TRUE(g_rec.WaitFor([] { return !g_rec.ends.empty(); }));
    {
        // The block frees the lock before the WaitFor at the end of the test, which takes the same
        // mutex.
        std::lock_guard lk(g_rec.mu);
        EXPECT_EQ(g_rec.ends[0].first, "SIDELED0");
        // Never before its time; how late a loaded machine reports it is no measure.
        EXPECT_GE(g_rec.ends[0].second - t0, 355ms);
    }
    EXPECT_EQ(Get("SIDELED0"), "LED_ON_GREEN");
    EXPECT_EQ(PulseCount("SIDELED0"), 3);

    // Without isEndResponse the end is silent.
    const PulseSetting_s quiet = Pulse(true, false, false, 100, 200, 200, false, false, LED_ON_RED);
    // One cycle of 200 ms, red for its first 100; with restore false the LED is off at the end.
    ASSERT_EQ(WriteHwLedBlink("SIDELED0", &quiet), 0);
    EXPECT_EQ(Get("SIDELED0"), "LED_ON_RED");
    ASSERT_TRUE(BoardShows([] { return !JobRuns("SIDELED0"); }));
    EXPECT_EQ(Get("SIDELED0"), "LED_OFF");
    EXPECT_FALSE(g_rec.WaitFor([] { return g_rec.ends.size() > 1; }, 400ms));
}

TEST_F(BoardIo, BlinkEndBeforeStartIsHeldForIt)
{
    HwSetting_s s = Setting();
    ASSERT_EQ(InitializeHwLibrary(HW_MODEL_HORN_MASS, &s), 0);
    ASSERT_EQ(RegisterBlinkEndEvent(OnBlinkEnd), 0);
    const PulseSetting_s p = Pulse(true, false, false, 20, 40, 40, false, true);
    ASSERT_EQ(WriteHwLedBlink("SPEED_LED", &p), 0);
    // The blink runs and ends without StartHwContorl; only its report waits for the start.
    ASSERT_TRUE(BoardShows([] { return !JobRuns("SPEED_LED"); }));
    EXPECT_EQ(Get("SPEED_LED"), "LED_OFF");
    EXPECT_TRUE(g_rec.ends.empty());
    ASSERT_EQ(StartHwContorl(), 0);
    ASSERT_TRUE(g_rec.WaitFor([] { return !g_rec.ends.empty(); }));
    std::lock_guard lk(g_rec.mu);
    EXPECT_EQ(g_rec.ends[0].first, "SPEED_LED");
}

TEST_F(BoardIo, LedModes)
{
    struct Case {
        _HW_MODEL model;
        const char* led;
        // An int, so that a row can pass 8, which is no LED mode.
        int type;
        int rc;
        // After a refused write this is the mode set by the row before, so the order of the rows
        // matters.
        const char* seen;
    } cases[] = {
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_RED, 0, "LED_ON_RED"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_BLUE, 0, "LED_ON_BLUE"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_PINK, 0, "LED_ON_PINK"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_GREEN, 0, "LED_ON_GREEN"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_YELLOW, 0, "LED_ON_YELLOW"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_LIGHTBLUE, 0, "LED_ON_LIGHTBLUE"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON_WHITE, 0, "LED_ON_WHITE"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_ON, -1, "LED_ON_WHITE"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_AUTO, -1, "LED_ON_WHITE"},
        {HW_MODEL_HORN_1, "SIDELED0", 8, -1, "LED_ON_WHITE"},
        {HW_MODEL_HORN_1, "SIDELED0", LED_OFF, 0, "LED_OFF"},
        {HW_MODEL_HORN_1, "CNT_OUT_0", LED_ON, -1, "0"},
        {HW_MODEL_HORN_MASS, "SPEED_LED", LED_ON, 0, "LED_ON"},
        {HW_MODEL_HORN_MASS, "LINK_LED", LED_AUTO, 0, "LED_AUTO"},
        {HW_MODEL_HORN_MASS, "LINK_LED", LED_ON_GREEN, -1, "LED_AUTO"},
        {HW_MODEL_HORN_MASS, "SPEED_LED", LED_OFF, 0, "LED_OFF"},
        {HW_MODEL_HORN_MASS, "STAT_LED_0", LED_ON, 0, "LED_ON"},
    };
    int model = HW_MODEL_NONE;
    for (const auto& c : cases) {
        // The board is rebuilt only when the model changes, which keeps LED states from row to
        // row. Rows of one model must therefore stay together.
        if (c.model != model) {
            FinalizeHwLibrary();
            boardsim::BoardMap::Remove();
            StartDaemon(c.model, Setting());
            model = c.model;
        }
        EXPECT_EQ(WriteHwLed(c.led, static_cast<_HW_LED_TYPE>(c.type)), c.rc)
            << c.led << " " << c.type;
        EXPECT_EQ(Get(c.led), c.seen) << c.led << " " << c.type;
    }

    // A blink needs an LED, and on the side LED a colour to show.
    const PulseSetting_s noColour = Pulse(true, false, false, 20, 40, 80, false, false, LED_OFF);
    const PulseSetting_s green = Pulse(true, false, false, 20, 40, 80, false, false, LED_ON_GREEN);
    // The board is still the HORN_MASS of the last row. LED_OFF as the colour is accepted here,
    // since SPEED_LED has no colours, but refused for SIDELED0 below.
    EXPECT_EQ(WriteHwLedBlink("SPEED_LED", &noColour), 0);
    EXPECT_EQ(WriteHwLedBlink("CNT_OUT_0", &green), -1);
    FinalizeHwLibrary();
    boardsim::BoardMap::Remove();
    StartDaemon(HW_MODEL_HORN_2, Setting());
    EXPECT_EQ(WriteHwLedBlink("SIDELED0", &noColour), -1);
    EXPECT_EQ(WriteHwLedBlink("SIDELED0", &green), 0);

    // An endless blink yields to the next LED command.
    const PulseSetting_s failure = Pulse(true, false, false, 20, 40, 40, true, false, LED_ON_RED);
    ASSERT_EQ(WriteHwLedBlink("SIDELED0", &failure), 0);
    // Longer than the 40 ms time-out, so only an endless blink is still there for the next command
    // to stop.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(WriteHwLed("SIDELED0", LED_ON_BLUE), 0);
    int count = PulseCount("SIDELED0");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(PulseCount("SIDELED0"), count);
    EXPECT_EQ(Get("SIDELED0"), "LED_ON_BLUE");
}

TEST_F(BoardIo, WatchAndListShowTheBoard)
{
    StartDaemon(HW_MODEL_HORN_1, Setting({In("CNT_IN_0", HW_SIGNAL_EDGE)}));
    // Without a line name the tool watches the whole board, and it leaves after the third change.
    Daemon watch(Tool({"watch", "--for", "3000", "--count", "3"}));
    ASSERT_TRUE(watch.WaitLine("# watching model 2 (HORN_1)"));
    Set("DC_POW_DET", 1);
    ASSERT_EQ(WriteHwLed("SIDELED0", LED_ON_PINK), 0);
    ASSERT_EQ(WriteHw("AMPOUT_15W", 1), 0);
    ASSERT_TRUE(watch.WaitExit(20000ms));
    std::vector<std::string> seen;
    // Notes starting with '#' are skipped, and the text up to the first space, the time, is cut
    // off because it differs from run to run.
    for (const auto& l : watch.Lines())
        if (!l.empty() && l[0] != '#')
            seen.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"DC_POW_DET 1", "SIDELED0 LED_ON_PINK", "AMPOUT_15W 1"}));

    Cli list = Board("list");
    EXPECT_EQ(list.status, 0);
    for (const char* part :
         {"CNT_IN_0    input  0", "active=0 edge active-high", "DC_POW_DET  input  1",
          "SIDELED0    led    LED_ON_PINK", "AMPOUT_15W  output 1"})
        EXPECT_NE(list.out.find(part), std::string::npos) << part << "\n" << list.out;
    // Exit status 1 means that the board could not do it, such as an unknown line; 2 means that
    // the command itself was wrong, such as level 2 or an unknown verb.
    EXPECT_EQ(Board("get NO_SUCH").status, 1);
    EXPECT_EQ(Board("set CNT_IN_0 2").status, 2);
    EXPECT_EQ(Board("frobnicate").status, 2);
}

} // namespace
