// io_event as the unit runs it, alone with the simulated board: the test owns the arbiter's
// and the device manager's inboxes and drives the board with the `board` tool.
#include "testkit/harness.h"

#include "clients/pri_if/pri_if.h"
#include "common/eqpmng_if.h"
#include "event_control/event_if.h"
#include "event_control/libNotifyBus.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace harness;

namespace
{

// Runs the real io_event process and checks what comes out of it: messages in the two inboxes,
// lines of the simulated board, log lines and the system information file. A typical test writes
// its settings screens, brings the daemon into its receive loop with StartRunning, and then
// changes a board line or posts to the daemon's queue. Screens are read at start-up, so a later
// change needs a settings message to take effect. The daemon answers in its own time: expected
// results are polled for up to a time limit, and that something does not happen is shown by
// waiting a while. A test that needs a second daemon calls Stop first.
const std::string kIoEvent = std::string(kAppDir) + "/io_event";
const std::string kBoard = std::string(kAppDir) + "/board";
const std::string kSystemInfo = std::string(kAppDir) + "/system_info.csv";

using Cli = CommandResult;

// Error output is merged into the normal output, so a failing command's message reaches the
// caller. The trailing line end is cut off so that values can be compared exactly.
Cli Board(const std::string& args)
{
    Cli r = RunShell(kBoard + " " + args + " 2>&1");
    r.out = Chomp(std::move(r.out));
    return r;
}

// A failure becomes a text that matches no line value, so polling simply goes on and the reason
// appears in the test's message.
std::string Get(const std::string& name)
{
    Cli r = Board("get " + name);
    return r.status == 0 ? r.out : "error: " + r.out;
}

// Gives -1 when the tool fails. That is below any count a test waits for, so a failed read never
// looks like an arrived pulse.
int PulseCount(const std::string& name)
{
    Cli r = Board("pulse-count " + name);
    return r.status == 0 ? std::stoi(r.out) : -1;
}

// Polls a line until it shows `want`; returns what it showed last.
std::string WaitValue(const std::string& name, const std::string& want,
                      std::chrono::milliseconds timeout = 3000ms)
{
    // The line is read before the clock is checked, so there is at least one read even with a
    // timeout of 0. Returning the last value lets the caller's comparison print what the line
    // really showed.
    auto end = Clock::now() + timeout;
    std::string v;
    while ((v = Get(name)) != want && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    return v;
}

// Returns as soon as the count is reached, so it cannot show that no further pulse follows. A test
// that needs an exact number has to pause and count again.
int WaitPulses(const std::string& name, int atLeast, std::chrono::milliseconds timeout = 3000ms)
{
    auto end = Clock::now() + timeout;
    int n;
    while ((n = PulseCount(name)) < atLeast && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    return n;
}

// A complete GPIO screen in which a test changes only the fields it is about. In the signal fields
// 1 stands for level; 2 stands for edge on an input and for pulse on the output.
struct Gpio {
    int inact1 = 1, insig1 = 1, intri = 1, insig2 = 1, intri2 = 1;
    int outact1 = 1, outsig1 = 1, outtri = 1, outdur = 0;
    std::string Json() const
    {
        char b[512];
        snprintf(b, sizeof b,
                 "{\"gpi_inact1\": %d, \"gpi_insig1\": %d, \"gpi_intri\": %d, \"gpi_indur\": 0, "
                 "\"gpi_insig2\": %d, \"gpi_intri2\": %d, \"gpi_indur2\": 0, "
                 "\"gpi_outact1\": %d, \"gpi_outsig1\": %d, \"gpi_outtri\": %d, "
                 "\"gpi_outdur\": %d}",
                 inact1, insig1, intri, insig2, intri2, outact1, outsig1, outtri, outdur);
        return b;
    }
};

// The two arguments are the pattern numbers that inputs 1 and 2 ask for; 0 means that the input
// asks for nothing.
std::string EventJson(int ctlin, int ctlin2)
{
    return "{\"eve_ctlin\": " + std::to_string(ctlin) +
           ", \"eve_ctlin2\": " + std::to_string(ctlin2) +
           ", \"eve_pa\": 0, \"eve_talk\": 0, \"eve_outonvif\": 0, \"eve_realtime\": 0}";
}

// With an offset of 0, the volume number lies 121 above the level it stands for: 60 gives 60 - 121
// = -61 and 61 gives -60, the two sides of the mute limit that the settings test uses.
std::string AudioJson(int mute, int mavol, int offset)
{
    std::string j = "{\"sp_mute\": " + std::to_string(mute) +
                    ", \"sp_mavol\": " + std::to_string(mavol) +
                    ", \"sp_maoffset\": " + std::to_string(offset) +
                    ", \"sp_buftime\": 200, \"mic_gain\": 0, \"mic_mute\": 0, \"mic_ecocan\": 1, "
                    "\"mic_agc\": 0, \"au_nocan\": 0, \"au_taback\": 0";
    for (int i = 1; i <= 10; ++i)
        j += ", \"input_vol_multicast" + std::to_string(i) + "\": 0";
    return j + ", \"input_vol_onvif\": 0, \"input_vol_sip\": 0}";
}

// Copied out with memcpy because the payload is a plain byte area, which need not be aligned for
// the struct.
prictl_msgdata_play_control_s PlayControl(const common_msg_s& m)
{
    prictl_msgdata_play_control_s p;
    memcpy(&p, m.data, sizeof p);
    return p;
}

// Holds one daemon at a time and everything it talks to. SetUp leaves no board and no system
// information file, so that what a test finds there comes from its own run.
class IoEvent : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)Board("remove");
        (void)remove(kSystemInfo.c_str());
        // Both inboxes exist before any daemon starts, so a message sent during start-up already
        // has a receiver.
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        manager_ = std::make_unique<Inbox>(EQPMNG_QUE_ATTR);
        // Plain defaults: level mode for inputs and output, and no pattern on either input. A test
        // then writes only the screen it cares about.
        WriteScreen("GPIO", Gpio{}.Json());
        WriteScreen("Event", EventJson(0, 0));
        WriteScreen("Audio", AudioJson(0, 101, 0));
    }
    void TearDown() override
    {
        // The daemon goes first, so that it no longer uses the screens, the board or the queues
        // while they are put back.
        Stop();
        files_.Restore();
        (void)Board("remove");
        (void)remove(kSystemInfo.c_str());
        ResetUnitState();
    }

    void WriteScreen(const std::string& screen, const std::string& json)
    {
        files_.WriteScreen(screen, json);
    }

    void Stop()
    {
        // Asks a running daemon to end and gives it 3 seconds before the object is dropped.
        // Without a daemon nothing is posted, so a second call, such as TearDown's after a test
        // has stopped it itself, does no harm.
        if (daemon_) {
            common_msg_s end = MakeMsg(EVENT_KIND_PROCESS_END);
            (void)Post(EVENT_QUE_NAME, end);
            (void)daemon_->WaitExit(3000ms);
        }
        daemon_.reset();
        wakeup_.reset();
    }

    // The six default arguments make seven with the program name, the count the start-up expects.
    // The model is at position 2, followed by name, id, IP address and MAC address; these four
    // return in the system information file.
    Daemon& Launch(int model, std::vector<std::string> args = {})
    {
        if (args.empty())
            args = {"1",  std::to_string(model), "unit-a",
                    "42", "192.168.0.10",        "00:11:22:33:44:55"};
        // The manager's side of the wake-up must be there before the process starts, since the
        // daemon looks for it during its start-up.
        wakeup_ = std::make_unique<DeviceManagerSide>();
        daemon_ = std::make_unique<Daemon>(
            Daemon::Options{kIoEvent, args, kAppDir, {{"EQPMNG_HANDSHAKE_TIMEOUT", "3"}}});
        return *daemon_;
    }

    // Starts io_event for a model and leads it into its receive loop.
    void StartRunning(int model)
    {
        // Waiting for the completion line makes sure that start-up is over before the test acts.
        // The screens a test wants read at start-up must be written before this call.
        Launch(model);
        ASSERT_TRUE(wakeup_->WakeUp());
        ASSERT_TRUE(daemon_->WaitLine("Wakeup Sequence completion"));
    }

    void PostState(const event_msg_play_state_s& s)
    {
        ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_PLAY_STATE, 0, &s, sizeof s, 1)), 0);
    }

    // Hardware messages have an envelope of their own, and the whole of it is posted whatever the
    // payload's size, because the daemon drops a message that is too short for its kind. The
    // payload must fit into m.data; n is not checked.
    void PostHw(std::uint32_t kind, const void* data, std::size_t n)
    {
        hw_msg_s m{};
        m.snd_proc = 13;
        m.msg_kind = kind;
        memcpy(m.data, data, n);
        ASSERT_EQ(Post(EVENT_QUE_NAME, &m, sizeof m), 0);
    }

    void PostSetting(std::uint32_t screen)
    {
        event_update_setting_s u{screen};
        ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_UPDATE_SETTING, 0, &u, sizeof u, 13)), 0);
    }

    SavedFiles files_;
    std::unique_ptr<Inbox> arbiter_, manager_;
    std::unique_ptr<DeviceManagerSide> wakeup_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(IoEvent, TooFewArgumentsEndsWithZero)
{
    // One argument and the program name make 2, the number in the log line. The process ends
    // before any wake-up, so Launch is used alone, and its status is 0 in spite of the error.
    Daemon& d = Launch(0, {"1"});
    EXPECT_TRUE(d.WaitLine("Exec parameter error : 2"));
    EXPECT_EQ(d.WaitExit(), 0);
    // The process has already ended. Dropping the object here keeps TearDown's Stop from posting
    // an end message to it.
    daemon_.reset();
}

TEST_F(IoEvent, LevelInputSendsOneStartAndOneEnd)
{
    WriteScreen("Event", EventJson(7, 0));
    StartRunning(HW_MODEL_HORN_1);
    ASSERT_EQ(Board("set CNT_IN_0 1").status, 0);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
    ASSERT_TRUE(start);
    // Type 1 is a start and type 2 an end. In the payload, level_type 0 names the first input and
    // level_state tells whether it is active.
    EXPECT_EQ(start->msg_type, 1);
    auto p = PlayControl(*start);
    EXPECT_EQ(p.pattern, 7u);
    EXPECT_EQ(p.level_type, 0);
    EXPECT_EQ(p.level_state, 1);
    EXPECT_EQ(p.digitalGain, 0);
    // A level that stays active must not be reported again.
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_CONTROL));

    ASSERT_EQ(Board("set CNT_IN_0 0").status, 0);
    auto end = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->msg_type, 2);
    p = PlayControl(*end);
    EXPECT_EQ(p.pattern, 7u);
    EXPECT_EQ(p.level_type, 0);
    EXPECT_EQ(p.level_state, 0);
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_CONTROL));
}

TEST_F(IoEvent, LevelInputActiveAtStartUpStartsOnce)
{
    WriteScreen("Event", EventJson(9, 0));
    // The board is set up before the daemon, because the input can only be active at start-up if
    // the board already exists. The 2 is the number of HW_MODEL_HORN_1, the model started below.
    ASSERT_EQ(Board("init 2").status, 0);
    ASSERT_EQ(Board("set CNT_IN_0 1").status, 0);
    StartRunning(HW_MODEL_HORN_1);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->msg_type, 1);
    EXPECT_EQ(PlayControl(*start).pattern, 9u);
    EXPECT_EQ(PlayControl(*start).level_state, 1);
    // Monitoring began with the input already reported: no second start.
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_CONTROL, 500ms));
}

TEST_F(IoEvent, EdgeInputStartsOnEveryEdgeAndNeverEnds)
{
    Gpio g;
    g.insig1 = 2;
    WriteScreen("GPIO", g.Json());
    WriteScreen("Event", EventJson(3, 0));
    // The levels 1, 0, 1, 0 hold two rises and two falls, and two starts are expected: with this
    // trigger setting only one direction counts.
    StartRunning(HW_MODEL_HORN_2);
    for (int level : {1, 0, 1, 0})
        ASSERT_EQ(Board("set CNT_IN_0 " + std::to_string(level)).status, 0);
    for (int i = 0; i < 2; ++i) {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
        ASSERT_TRUE(m) << "edge " << i;
        EXPECT_EQ(m->msg_type, 1);
        auto p = PlayControl(*m);
        EXPECT_EQ(p.pattern, 3u);
        // -1 in both fields marks a start that is not tied to a level, so no end belongs to it.
        EXPECT_EQ(p.level_type, -1);
        EXPECT_EQ(p.level_state, -1);
    }
    // Covers both a third start and an end, since both would arrive as this kind.
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_CONTROL, 500ms));
}

TEST_F(IoEvent, SecondInputOnlyOnTheMassModel)
{
    Gpio g;
    g.insig2 = 1;
    WriteScreen("GPIO", g.Json());
    WriteScreen("Event", EventJson(0, 11));
    StartRunning(HW_MODEL_HORN_MASS);
    ASSERT_EQ(Board("set CNT_IN_1 1").status, 0);
    auto m = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
    ASSERT_TRUE(m);
    EXPECT_EQ(PlayControl(*m).pattern, 11u);
    // Level type 1 tells the arbiter that the second input is meant; the first one reports 0.
    EXPECT_EQ(PlayControl(*m).level_type, 1);
    // Input 1 has no pattern: nothing is asked for.
    ASSERT_EQ(Board("set CNT_IN_0 1").status, 0);
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_CONTROL, 500ms));
}

TEST_F(IoEvent, ContactOutputLevelAndPulseModes)
{
    StartRunning(HW_MODEL_HORN_1);
    event_msg_play_state_s s{};
    s.controlout = 1;
    PostState(s);
    EXPECT_EQ(WaitValue("CNT_OUT_0", "1"), "1");
    s.controlout = 0;
    PostState(s);
    EXPECT_EQ(WaitValue("CNT_OUT_0", "0"), "0");
    // The daemon is stopped and the board removed so that the second half begins with a new board,
    // whose pulse count is 0.
    Stop();
    (void)Board("remove");

    Gpio g;
    g.outsig1 = 2;
    WriteScreen("GPIO", g.Json());
    StartRunning(HW_MODEL_HORN_1);
    ASSERT_EQ(PulseCount("CNT_OUT_0"), 0);
    s.controlout = 1;
    // The same state is posted twice on purpose: a pulse marks a change, so the second message
    // must not make one.
    PostState(s);
    PostState(s);
    ASSERT_TRUE(daemon_->WaitLine("ControloutEvent -> Edge [1] Pulse"));
    EXPECT_EQ(WaitPulses("CNT_OUT_0", 1), 1);
    s.controlout = 0;
    PostState(s);
    // Switching off is a change too and makes the second pulse. In this mode the line does not
    // show the state itself.
    EXPECT_EQ(WaitPulses("CNT_OUT_0", 2), 2);
    ASSERT_TRUE(daemon_->WaitLine("ControloutEvent -> Edge [0] Pulse"));
    // The second "on" made no pulse.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(PulseCount("CNT_OUT_0"), 2);
}

TEST_F(IoEvent, SideLedFollowsStateFailureAndBlink)
{
    StartRunning(HW_MODEL_HORN_1);
    event_msg_play_state_s idle{}, call{};
    call.call = 1;
    PostState(idle);
    EXPECT_EQ(WaitValue("SIDELED0", "LED_ON_GREEN"), "LED_ON_GREEN");
    PostState(call);
    EXPECT_EQ(WaitValue("SIDELED0", "LED_ON_BLUE"), "LED_ON_BLUE");

    // The flag is raised from the test's process and shared with the daemon. The idle state posted
    // next makes the daemon choose the colour again: yellow now, where the same state gave green
    // before.
    ASSERT_EQ(EqpmngSetFailureInfo(), 0);
    PostState(idle);
    EXPECT_EQ(WaitValue("SIDELED0", "LED_ON_YELLOW"), "LED_ON_YELLOW");

    // The count is taken before the request, so that even a blink that starts at once is seen as
    // an increase.
    int before = PulseCount("SIDELED0");
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_CONTROL_LED_BLINK, 0, nullptr, 0, 13)), 0);
    EXPECT_GT(WaitPulses("SIDELED0", before + 1), before) << "no blink began";
    // A playing state during the blink leaves it running.
    PostState(call);
    // Gives the daemon time to handle the state, as there is no line value to wait for when
    // nothing should change.
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(Get("SIDELED0"), "LED_ON_BLUE");

    // The board reports the 6 s blink's end with this message; send it now rather than wait.
    event_msg_hw_blink_end_s other{"CNT_OUT_0"};
    // The end of a blink on another line is only logged, and must not be taken for the side LED's.
    PostHw(EVENT_KIND_HW_BLINK_END, &other, sizeof other);
    EXPECT_TRUE(daemon_->WaitLine("CNT_OUT_0 is Unimplemented"));
    event_msg_hw_blink_end_s end{"SIDELED0"};
    PostHw(EVENT_KIND_HW_BLINK_END, &end, sizeof end);
    // Yellow and not blue, although the last state was a call: the failure flag is still up and
    // outranks it.
    EXPECT_EQ(WaitValue("SIDELED0", "LED_ON_YELLOW"), "LED_ON_YELLOW");
}

TEST_F(IoEvent, LanLedsOnTheMassModel)
{
    StartRunning(HW_MODEL_HORN_MASS);
    PostState(event_msg_play_state_s{});
    EXPECT_EQ(WaitValue("SPEED_LED", "LED_ON"), "LED_ON");
    EXPECT_EQ(WaitValue("LINK_LED", "LED_AUTO"), "LED_AUTO");
    ASSERT_EQ(EqpmngSetFailureInfo(), 0);
    int before = PulseCount("SPEED_LED");
    event_msg_play_state_s call{};
    call.call = 1;
    PostState(call);
    // Failure outranks playing: the speed LED blinks without end.
    EXPECT_GE(WaitPulses("SPEED_LED", before + 2), before + 2);
    EXPECT_EQ(Get("LINK_LED"), "LED_AUTO");
}

TEST_F(IoEvent, OtherModelsStopAtTheAmplifierLimit)
{
    // Launch is used instead of StartRunning because this model fails after the wake-up and never
    // gets to the completion line.
    Launch(HW_MODEL_AF);
    ASSERT_TRUE(wakeup_->WakeUp());
    EXPECT_TRUE(daemon_->WaitLine("Abnormal function"));
    EXPECT_TRUE(daemon_->WaitLine("failed to InitialHwDetection"));
    auto rc = daemon_->WaitExit();
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0);
    daemon_.reset();
}

// The power lines that are active at start-up decide the limit lines. For the Horn models, DC
// power gives 0 on all three, PoE alone gives 0, 1, 1, and no detected source gives 1 on all. On
// the mass model the extra POE_PLSDET line means PoE+ and turns AMPOUT_8W to 0.
TEST_F(IoEvent, AmplifierLimitFromPowerLinesAtStartUp)
{
    struct Case {
        int model;
        std::vector<std::string> active;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {HW_MODEL_HORN_1,
         {"DC_POW_DET"},
         {{"AMPOUT_4W", "0"}, {"AMPOUT_8W", "0"}, {"AMPOUT_15W", "0"}}},
        {HW_MODEL_HORN_2,
         {"POE_POWDET"},
         {{"AMPOUT_4W", "0"}, {"AMPOUT_8W", "1"}, {"AMPOUT_15W", "1"}}},
        {HW_MODEL_HORN_1, {}, {{"AMPOUT_4W", "1"}, {"AMPOUT_8W", "1"}, {"AMPOUT_15W", "1"}}},
        {HW_MODEL_HORN_MASS,
         {"POE_PLSDET", "POE_POWDET"},
         {{"AMPOUT_8W", "0"}, {"AMPOUT_15W", "1"}}},
        {HW_MODEL_HORN_MASS, {"POE_POWDET"}, {{"AMPOUT_8W", "1"}, {"AMPOUT_15W", "1"}}},
    };
    for (const Case& c : cases) {
        (void)Board("remove");
        // The board has to exist, with its power lines set, before the daemon starts, because this
        // test is about the state found at start-up.
        ASSERT_EQ(Board("init " + std::to_string(c.model)).status, 0);
        for (const auto& line : c.active)
            ASSERT_EQ(Board("set " + line + " 1").status, 0);
        StartRunning(c.model);
        // The long limit allows for a decision that takes a while after the wake-up. If it fails,
        // the message shows the daemon's own limit line, or says that there was none.
        for (const auto& [line, value] : c.want)
            EXPECT_EQ(WaitValue(line, value, 20000ms), value)
                << "model " << c.model << " " << line << ": "
                << daemon_->WaitLine("Amp limit :", 0ms).value_or("no amp limit decided");
        // Among the mass model's rows, only the PoE+ one has two active lines.
        if (c.model == HW_MODEL_HORN_MASS && c.active.size() == 2) {
            EXPECT_TRUE(daemon_->HasLine("Pow : PoE+"));
        }
        // Stopped before the next row removes the board.
        Stop();
    }
}

TEST_F(IoEvent, SettingsFanOutAndReloads)
{
    WriteScreen("Audio", AudioJson(0, 60, 0)); // level -61: muted
    StartRunning(HW_MODEL_HORN_1);
    // The start-up's settings reach the board after the wake-up, not before it ends.
    EXPECT_EQ(WaitValue("AMP_MUTE", "1", 20000ms), "1");

    // For each screen: who must be told of the change, and a piece of the line that the daemon
    // logs for it.
    struct Case {
        std::uint32_t screen;
        bool toArbiter, toManager;
        const char* line;
    } cases[] = {
        {0, false, false, "EventProcess : "},
        {5, true, false, "succeeded to load Config(screenID[5])"},
        {10, false, true, "I/F Check screenId = 10"},
        {13, false, false, "ToDummy screenId = 13"},
        {16, false, false, "succeeded to load Config(screenID[16])"},
    };
    for (const Case& c : cases) {
        PostSetting(c.screen);
        EXPECT_TRUE(daemon_->WaitLine(c.line)) << c.screen;
        if (c.toArbiter) {
            auto m = arbiter_->Expect(PRICTL_MSG_KIND_UPDATE_SETTING);
            ASSERT_TRUE(m) << c.screen;
            prictl_update_setting_s u;
            // The screen number must be passed on unchanged.
            memcpy(&u, m->data, sizeof u);
            EXPECT_EQ(u.screenId, c.screen);
        }
        if (c.toManager) {
            auto m = manager_->Expect(EQPMNG_KIND_UPDATE_SETTING);
            ASSERT_TRUE(m) << c.screen;
            eqpmng_update_setting_s u;
            memcpy(&u, m->data, sizeof u);
            EXPECT_EQ(u.screenId, c.screen);
        }
        // An expected message has been taken out by now, so anything still arriving is one too
        // many or sent to the wrong side.
        EXPECT_TRUE(arbiter_->ExpectNone(0, 100ms)) << c.screen;
        EXPECT_TRUE(manager_->ExpectNone(0, 50ms)) << c.screen;
    }

    // Screen 12 reloads the audio screen and the mute before the arbiter hears of it.
    WriteScreen("Audio", AudioJson(0, 61, 0)); // level -60: not muted
    PostSetting(12);
    auto m = arbiter_->Expect(PRICTL_MSG_KIND_UPDATE_SETTING);
    ASSERT_TRUE(m);
    // Read once, without polling: the arbiter's message has arrived, so the mute must already be
    // set. WaitValue would hide a wrong order.
    EXPECT_EQ(Get("AMP_MUTE"), "0");
    // Volume 121 stands for level 0, far above the mute limit, so here only the mute switch can
    // silence the amplifier.
    WriteScreen("Audio", AudioJson(1, 121, 0));
    PostSetting(12);
    ASSERT_TRUE(arbiter_->Expect(PRICTL_MSG_KIND_UPDATE_SETTING));
    EXPECT_EQ(Get("AMP_MUTE"), "1");

    // Screen 16's new output mode takes effect at once.
    Gpio g;
    g.outsig1 = 2;
    WriteScreen("GPIO", g.Json());
    PostSetting(16);
    ASSERT_TRUE(daemon_->WaitLine("succeeded to load Config(screenID[16])"));
    event_msg_play_state_s s{};
    s.controlout = 1;
    PostState(s);
    // A pulse can only come from the new output mode, as the daemon was started with level mode.
    EXPECT_EQ(WaitPulses("CNT_OUT_0", 1), 1);
}

TEST_F(IoEvent, WebRequestsReachTheArbiter)
{
    StartRunning(HW_MODEL_HORN_1);
    // Pattern 5 with gain -3; both must reach the arbiter unchanged. There is no input behind the
    // request, so the level type is -1.
    event_run_event_s run{5, -3};
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_RUN_EVENT, 1, &run, sizeof run, 13)), 0);
    auto m = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, 1);
    EXPECT_EQ(PlayControl(*m).pattern, 5u);
    EXPECT_EQ(PlayControl(*m).digitalGain, -3);
    EXPECT_EQ(PlayControl(*m).level_type, -1);

    // Type 3 is neither start nor end. It is refused and logged, and nothing is passed on.
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_RUN_EVENT, 3, &run, sizeof run, 13)), 0);
    EXPECT_TRUE(daemon_->WaitLine("failed in Realtime Event I/F Error msg_type[3]"));
    EXPECT_TRUE(arbiter_->ExpectNone(0, 100ms));

    // The end of a broadcast reaches the arbiter as an ordinary play control message of type 2,
    // with the broadcast type in the payload.
    event_broadcast_end_s be{2};
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_BROADCAST_END, 0, &be, sizeof be, 13)), 0);
    m = arbiter_->Expect(PRICTL_MSG_KIND_PLAY_CONTROL);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, 2);
    EXPECT_EQ(PlayControl(*m).broadcast_type, 2u);

    const std::uint8_t debug[] = {7, 3};
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_DEBUG, 0, debug, sizeof debug, 999)), 0);
    EXPECT_TRUE(daemon_->WaitLine("D_HW_FUNC_SIDELED_0 : LED_ON_GREEN"));
    EXPECT_EQ(Get("SIDELED0"), "LED_ON_GREEN");
}

TEST_F(IoEvent, PlayingStateIsWrittenAsSystemInformation)
{
    StartRunning(HW_MODEL_HORN_1);
    event_msg_play_state_s s{};
    // An account name is foreign text. With format directives in it, the log must still show it
    // character by character.
    strcpy(s.sipCallingAccount, "%n%s");
    strcpy(s.sipBroadcastAccount, "bc");
    s.sipCallingState = 3;
    s.sipBroadcastState = 1;
    // Two channels are set, at index 1 and 4. The information has room for one number and shows 5,
    // which is index 4 counted from 1.
    s.rcv_multicast[1] = 1;
    s.rcv_multicast[4] = 1;
    s.pattern = 3;
    s.schedule = 0;
    s.volumeMax = 80;
    s.volumeAttenuation = -12;
    PostState(s);
    ASSERT_TRUE(daemon_->WaitLine("sipCallingAccount = %n%s"));
    auto end = Clock::now() + 2000ms;
    // The library escapes '%' and ',' in texts; an empty account is a single space.
    const std::string want =
        "unit-a,42,%25n%25s,bc,192.168.0.10,00:11:22:33:44:55,3,1,4,3,0,80,-12, ,5";
    // The log line can come before the file is complete, so the content is polled until it matches
    // or the time is up.
    while (ReadFile(kSystemInfo) != want && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ReadFile(kSystemInfo), want);
    // Reads the file back through the library in the test's own process: the escapes are undone
    // and the single space becomes an empty account again.
    ASSERT_EQ(LibNotifyBusInitSlave(), 0);
    event_system_info_s info{};
    ASSERT_EQ(GetSystemInfo(&info), 0);
    EXPECT_STREQ(info.sipCallingAccount, "%n%s");
    EXPECT_STREQ(info.sipAccount, "");
    EXPECT_EQ(info.status, LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_MULTICAST);
    EXPECT_EQ(info.statusMulticast, 5);
}

TEST_F(IoEvent, ShortMessagesAreDroppedBeforeTheirHandlers)
{
    StartRunning(HW_MODEL_HORN_1);
    common_msg_s state = MakeMsg(EVENT_KIND_PLAY_STATE, 0, nullptr, 0, 1);
    // Only the first 100 bytes of a valid message are posted, so the kind can be read but the
    // payload is cut off.
    ASSERT_EQ(Post(EVENT_QUE_NAME, &state, 100), 0);
    EXPECT_TRUE(daemon_->WaitLine("message too short(100 bytes)"));
    // A hardware kind in a common envelope is short too.
    common_msg_s level = MakeMsg(EVENT_KIND_HW_LEVEL_STATE, 0, nullptr, 0, 13);
    ASSERT_EQ(Post(EVENT_QUE_NAME, level), 0);
    EXPECT_TRUE(daemon_->WaitLine("message too short(248 bytes)"));
    // The missing file shows that the cut state message never got to its handler, which would have
    // written it.
    EXPECT_FALSE(FileExists(kSystemInfo));
    // 0x12345678 is 305419896 in decimal, the form in which the log shows it.
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(0x12345678)), 0);
    EXPECT_TRUE(daemon_->WaitLine("invalid kind message 305419896"));
    // The loop goes on.
    PostState(event_msg_play_state_s{});
    EXPECT_EQ(WaitValue("SIDELED0", "LED_ON_GREEN"), "LED_ON_GREEN");
    // The same file that was missing above now exists, so its absence there really meant that the
    // short message was dropped.
    EXPECT_TRUE(FileExists(kSystemInfo));
}

TEST_F(IoEvent, RejectedLabelsAndUnreadableScreens)
{
    // A rejected GPIO or event label raises the failure flag; a rejected audio label does not.
    struct Case {
        const char* screen;
        std::string json;
        const char* led;
        bool flag;
    } cases[] = {
        {"GPIO", "{\"gpi_inact1\": 1, \"gpi_insig1\": 9}", "LED_ON_YELLOW", true},
        {"Event", "{\"eve_ctlin\": \"seven\"}", "LED_ON_YELLOW", true},
        {"Audio", "{\"sp_mavol\": \"loud\"}", "LED_ON_GREEN", false},
    };
    for (const Case& c : cases) {
        // Lowers the flag that an earlier row raised; otherwise the audio row would find it up.
        ResetUnitState();
        WriteScreen(c.screen, c.json);
        StartRunning(HW_MODEL_HORN_1);
        // No waiting is needed: the screens are read before the completion line for which
        // StartRunning has already waited.
        EXPECT_TRUE(daemon_->HasLine("NgList : [")) << c.screen;
        EXPECT_EQ(FileExists(EQPMNG_FAILURE_FILE), c.flag) << c.screen;
        PostState(event_msg_play_state_s{});
        // The first state shows the flag on the board: yellow when a label raised it, green when
        // it stayed down.
        EXPECT_EQ(WaitValue("SIDELED0", c.led), c.led) << c.screen;
        Stop();
        files_.Restore();
    }

    // Without the GPIO settings module the screen cannot be read: start-up ends.
    const std::string module = "/home/root/QEL_R8KM/Webserver/ConfigGPIO.py";
    ASSERT_EQ(rename(module.c_str(), (module + ".off").c_str()), 0);
    Launch(HW_MODEL_HORN_1);
    // The results are only collected here and checked after the module has its name back, so that
    // a failed check cannot leave it renamed for the tests that follow.
    bool read = daemon_->WaitLine("failed to read Gpio").has_value();
    bool load = daemon_->WaitLine("failed to load Gpio Config").has_value();
    bool init = daemon_->WaitLine("Initialization failed").has_value();
    auto rc = daemon_->WaitExit();
    daemon_.reset();
    ASSERT_EQ(rename((module + ".off").c_str(), module.c_str()), 0);
    EXPECT_TRUE(read && load && init);
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0);
}

TEST_F(IoEvent, ProcessEndKindEndsTheLoop)
{
    StartRunning(HW_MODEL_HORN_1);
    ASSERT_EQ(Post(EVENT_QUE_NAME, MakeMsg(EVENT_KIND_PROCESS_END)), 0);
    auto rc = daemon_->WaitExit();
    // The daemon's whole log goes into the failure message, as the status alone would not tell why
    // it ended differently.
    std::string lines;
    for (const auto& l : daemon_->Lines())
        lines += l + "\n";
    // Without an exit in time there is no value in rc, and that fails this comparison as well.
    EXPECT_EQ(rc, 0) << lines;
    EXPECT_TRUE(daemon_->HasLine("process end"));
    EXPECT_TRUE(daemon_->HasLine("Process communication normal end"));
    daemon_.reset();
}

} // namespace
