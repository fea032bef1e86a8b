// Internal background music in the running arbiter: the judgement of a BGM pattern, the media
// checks with the real ffprobe, the one-shot override files, and playback through the real
// start and stop scripts, whose end comes back through bgm_status_cmd.
#include "tests/priority_control/arbiter_events_fixture.h"

#include <sys/stat.h>

using namespace events_test;

namespace
{

// Patterns 3-9 play media sets; channel 1 outranks them, channel 2 and the SIP call do not.
const char* const kPatterns = R"({
    "pat_patoptype3": 1, "pat_medter3": 1, "pat_medsor3": "music", "pat_medplaycount3": 1,
    "pat_medoffst3": -6, "pat_medcout3": 1,
    "pat_patoptype4": 1, "pat_medter4": 1, "pat_medsor4": "checks", "pat_medplaycount4": 1,
    "pat_patoptype5": 1, "pat_medter5": 1, "pat_medsor5": "bad", "pat_medplaycount5": 1,
    "pat_patoptype6": 1, "pat_medter6": 1, "pat_medsor6": "hostile", "pat_medplaycount6": 1,
    "pat_patoptype7": 1, "pat_medter7": 1, "pat_medsor7": "dash", "pat_medplaycount7": 1,
    "pat_patoptype8": 1, "pat_medter8": 1, "pat_medsor8": "long", "pat_medplaycount8": 0,
    "pat_patoptype9": 1, "pat_medter9": 1, "pat_medsor9": "music", "pat_medplaycount9": 1,
    "pat_patoptype10": 1, "pat_medter10": 1, "pat_medsor10": "nosuch"
})";
// A lower number wins. pri_type3 and pri_type4 rank channels 1 and 2, and pattern n takes
// pri_type(n + 12), so pattern 9 reads pri_type21. At 40 it beats pattern 8 at 50, while channel 1
// at 10 beats them both.
const char* const kPriorities = R"({
    "pri_type1": 80, "pri_type3": 10, "pri_type4": 90,
    "pri_type15": 50, "pri_type16": 50, "pri_type17": 50, "pri_type18": 50, "pri_type19": 50,
    "pri_type20": 50, "pri_type21": 40, "pri_type22": 50
})";
// The addresses and ports must match what Reception reports (239.1.1.ch, 6000 + ch). NextPlay
// returns the port, so 6001 or 6002 tells the tests which channel was started.
const char* const kMulticast = R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001, "mul_cod1": 8,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002, "mul_cod2": 8
})";

// Names that a shell would split, expand or run, and one that a program would take for an
// option; the second lies in the arbiter's working directory.
const std::string kHostile = "/tmp/media/a b/it's \"x\"; $(touch PWNED) `touch PWNED2` & y.wav";
const std::string kDash = "-n it's $(touch PWNED).wav";

std::string MediaScreen()
{
    // Each set name answers a pat_medsor value in kPatterns; "nosuch" has no set on purpose. In
    // "checks" the good file comes last, so it plays only if all five before it are skipped. The
    // raw string keeps \" as a JSON escape, so the decoded names must stay equal to kHostile and
    // kDash.
    return R"({
    "med_setname1": "music", "med_setsel1_1": "/tmp/media/tone.wav",
    "med_setname2": "checks",
    "med_setsel2_1": "/tmp/media/missing.wav", "med_setsel2_2": "/tmp/media/empty.wav",
    "med_setsel2_3": "/tmp/media/fifo.wav", "med_setsel2_4": "/tmp/media/short.wav",
    "med_setsel2_5": "/tmp/media/text.wav", "med_setsel2_6": "/tmp/media/good.wav",
    "med_setname3": "bad",
    "med_setsel3_1": "/tmp/media/missing.wav", "med_setsel3_2": "/tmp/media/empty.wav",
    "med_setsel3_3": "/tmp/media/short.wav",
    "med_setname4": "hostile", "med_setsel4_1": "/tmp/media/a b/it's \"x\"; $(touch PWNED) `touch PWNED2` & y.wav",
    "med_setname5": "dash", "med_setsel5_1": "-n it's $(touch PWNED).wav",
    "med_setname6": "long", "med_setsel6_1": "/tmp/media/long.wav"
})";
}

constexpr const char* kTone = "/tmp/media/tone.wav";
// MakeWav builds files from 10 ms buffers (160 samples at 16 kHz), so 0.4 s gives 40 buffers.
// Lengths that are not multiples of 0.01 s get rounded.
constexpr double kToneSeconds = 0.4;
constexpr double kLongSeconds = 10.0;

// Runs the arbiter with the screens above and two generated media files. A test starts a pattern,
// reads the state and the table dump that follow, then calls Ended to wait for the player's own
// end notice. States and dumps are consumed in order, so a step that skips one shifts what later
// steps read.
class Bgm : public EventsArbiter
{
  protected:
    void SetUp() override
    {
        EventsArbiter::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be
        // checked here before going on without a sandbox or inboxes.
        if (HasFatalFailure())
            return;
        // Screens are written before Start because the arbiter reads its priorities only when it
        // starts. The media files come after the base SetUp, which empties the media directory.
        WriteScreen("Pattern", kPatterns);
        WriteScreen("Priority", kPriorities);
        WriteScreen("Multicast", kMulticast);
        WriteScreen("Media", MediaScreen());
        MakeWav(kTone, kToneSeconds);
        // Long enough that no loaded machine gets through one play before a test stops it.
        MakeWav("/tmp/media/long.wav", kLongSeconds);
        Start();
    }

    // The state published after the BGM end notice, with the notice's table dump.
    event_msg_play_state_s Ended(Rows* rows = nullptr)
    {
        event_msg_play_state_s s = State();
        // The dump is read even when the caller does not want it: LastDump counts dumps per
        // handler, and skipping one would make the next Ended return these old rows.
        Rows r = Dump(kBgmNotice);
        if (rows)
            *rows = r;
        return s;
    }
};

TEST_F(Bgm, PlaysTheSetAndItsEndFreesTheRow)
{
    event_msg_play_state_s s = StartPattern(3);
    EXPECT_EQ(s.pattern, 3u);
    EXPECT_EQ(s.internal_bgm, 1u);
    EXPECT_EQ(s.volumeAttenuation, -6);
    EXPECT_EQ(s.controlout, 1u) << "cout1Enable of a playing BGM";
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat3", ACTIVE}}));
    // Log lines can arrive after the state, so Starts(1) waits for the first command. ASSERT
    // guards the index below.
    ASSERT_EQ(Starts(1).size(), 1u);
    // After the file come the offset in dB, the play count, the interval in seconds and the
    // pattern number; the first two are pat_medoffst3 and pat_medplaycount3.
    EXPECT_NE(Starts()[0].find("start_bgm.sh '/tmp/media/tone.wav' -6.000000 1 0 3 0 > /dev/null "
                               "2>&1 &"),
              std::string::npos)
        << Starts()[0];

    Rows rows;
    s = Ended(&rows);
    EXPECT_EQ(s.pattern, 0u);
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(s.controlout, 0u);
    EXPECT_EQ(rows, Rows{});

    // Played once, whole, 6 dB down.
    auto files = PlayedFiles();
    ASSERT_EQ(files.size(), 1u);
    auto in = ReadWav(kTone), out = ReadWav(files[0]);
    ASSERT_TRUE(in && out);
    EXPECT_NEAR(out->seconds, kToneSeconds, 0.05);
    // A gain of -6 dB is 10^(-6/20), about 0.501, so the output peak should be half the input
    // peak.
    EXPECT_NEAR(double(out->peak) / in->peak, 0.5, 0.03);
}

TEST_F(Bgm, OverrideFilesApplyToOneStartOnly)
{
    WriteFile("/tmp/playcount", "2\n");
    WriteFile("/tmp/interval", "1");
    WriteFile("/tmp/offsetVolume", "6\n");
    // Taken before the start request, so the measured time covers both plays and the pause
    // whatever the start-up delay.
    auto begin = Clock::now();
    StartPattern(3);
    ASSERT_EQ(Starts(1).size(), 1u);
    // The volume file is added to the pattern's own offset, -6 + 6 = 0, whereas count and interval
    // replace the pattern's values.
    EXPECT_NE(Starts()[0].find("'/tmp/media/tone.wav' 0.000000 2 1 3 0 "), std::string::npos)
        << Starts()[0];
    for (const char* f : {"/tmp/playcount", "/tmp/interval", "/tmp/offsetVolume"})
        EXPECT_FALSE(FileExists(f)) << f;
    Ended();
    // Two plays with a second between them.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(int(2 * kToneSeconds * 1000) + 900));
    auto files = PlayedFiles();
    ASSERT_EQ(files.size(), 2u);
    auto in = ReadWav(kTone);
    for (auto& f : files) {
        auto w = ReadWav(f);
        ASSERT_TRUE(w && in) << f;
        EXPECT_NEAR(double(w->peak) / in->peak, 1.0, 0.03) << f;
    }

    // Something that is not a number is used up as well, and the pattern's own values return.
    WriteFile("/tmp/playcount", "many");
    StartPattern(3);
    ASSERT_EQ(Starts(2).size(), 2u);
    EXPECT_NE(Starts()[1].find("'/tmp/media/tone.wav' -6.000000 1 0 3 0 "), std::string::npos)
        << Starts()[1];
    EXPECT_FALSE(FileExists("/tmp/playcount"));
    EXPECT_TRUE(arbiter_->WaitLine(" : EOF"));
    Ended();
    // Each play writes its own file and nothing clears the directory within a test: two from the
    // first start plus one from this one.
    EXPECT_EQ(PlayedFiles().size(), 3u);
}

TEST_F(Bgm, MediaChecksSkipWhatCannotPlay)
{
    WriteFile("/tmp/media/empty.wav", "");
    WriteFile("/tmp/media/text.wav", "this is not audio\n");
    // A FIFO exists by name but is no regular file, and opening it for reading would block without
    // a writer. The log lines below show it turned down just like the missing file.
    ASSERT_EQ(mkfifo("/tmp/media/fifo.wav", 0644), 0);
    MakeWav("/tmp/media/short.wav", 0.05);
    MakeWav("/tmp/media/good.wav", 0.3);

    StartPattern(4);
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat4", ACTIVE}}));
    ASSERT_EQ(Starts(1).size(), 1u);
    EXPECT_NE(Starts()[0].find("start_bgm.sh '/tmp/media/good.wav' "), std::string::npos)
        << Starts()[0];
    for (const char* line : {"[/tmp/media/missing.wav] exist = 1",
                             "[/tmp/media/fifo.wav] exist = 1", "[/tmp/media/empty.wav] size = 0",
                             "failed to check[play time]", "[/tmp/media/good.wav] size = "})
        EXPECT_TRUE(arbiter_->HasLine(line)) << line;
    auto shortLine = Matching(arbiter_->Lines(), "[/tmp/media/short.wav] size = ");
    // The size text is logged twice for this file, and only the second line carries the play time,
    // hence index 1.
    ASSERT_EQ(shortLine.size(), 2u);
    EXPECT_NE(shortLine[1].find("playTime = 0.05"), std::string::npos) << shortLine[1];
    Ended();
    ASSERT_EQ(PlayedFiles().size(), 1u);
    EXPECT_NEAR(ReadWav(PlayedFiles()[0])->seconds, 0.3, 0.05);

    // Nothing playable, or no such set: the start fails, the row stays free, no script runs.
    struct {
        unsigned pattern;
        const char* line;
    } failing[] = {{5, "check error play list(bad)"}, {10, "failed to get play list(nosuch)"}};
    for (auto& f : failing) {
        event_msg_play_state_s s = StartPattern(f.pattern);
        EXPECT_EQ(s.pattern, 0u) << f.pattern;
        EXPECT_EQ(s.internal_bgm, 0u) << f.pattern;
        EXPECT_EQ(Dump(kBgmOp), Rows{}) << f.pattern;
        EXPECT_TRUE(arbiter_->HasLine(f.line)) << f.line;
    }
    // Still the single command from pattern 4, so neither failing pattern reached the script.
    EXPECT_EQ(Starts(1).size(), 1u);
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE, 500ms)) << "an end notice came";
}

TEST_F(Bgm, HostileNamesArePlayedAsFilesAndRunNothing)
{
    ASSERT_EQ(mkdir("/tmp/media/a b", 0755), 0);
    MakeWav(kHostile, 0.3);
    // The media screen names this file without a directory, so it must be created where the
    // arbiter runs for the relative name to resolve.
    const std::string dash = std::string(kAppDir) + "/" + kDash;
    MakeWav(dash, 0.3);

    StartPattern(6);
    Ended();
    StartPattern(7);
    Ended();
    // This file lies outside the directories that SetUp clears. It is removed before the ASSERTs,
    // which could otherwise return early and leave it behind.
    unlink(dash.c_str());

    ASSERT_EQ(Starts(2).size(), 2u);
    // The leading ./ keeps the name from being read as an option. Inside single quotes the
    // apostrophe becomes '\'', which closes the quote, adds an escaped apostrophe and opens it
    // again, so $(...) stays literal text.
    EXPECT_NE(Starts()[1].find("start_bgm.sh './-n it'\\''s $(touch PWNED).wav' "),
              std::string::npos)
        << Starts()[1];
    auto files = PlayedFiles();
    ASSERT_EQ(files.size(), 2u);
    for (auto& f : files)
        EXPECT_NEAR(ReadWav(f)->seconds, 0.3, 0.05) << f;
    // Every command runs in the arbiter's working directory.
    for (const char* f : {"PWNED", "PWNED2"})
        EXPECT_FALSE(FileExists(std::string(kAppDir) + "/" + f)) << f;
}

TEST_F(Bgm, LowerChannelIsStoppedAndResumesWhenTheBgmEnds)
{
    Reception(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), std::make_pair(0, 6002));

    event_msg_play_state_s s = StartPattern(3);
    // A stop request reads as (1, -1): message type 1 and no port.
    EXPECT_EQ(NextPlay(), std::make_pair(1, -1));
    EXPECT_EQ(s.internal_bgm, 1u);
    EXPECT_EQ(s.rcv_multicast[1], 0u);
    // Channel 2 at 90 loses to the pattern at 50 but keeps its row as WAIT, which is what lets the
    // end notice start it again.
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_mul2", WAIT}, {"pri_pat3", ACTIVE}}));

    Rows rows;
    s = Ended(&rows);
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6002));
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(s.rcv_multicast[1], 1u);
    EXPECT_EQ(rows, (Rows{{"pri_mul2", ACTIVE}}));
}

TEST_F(Bgm, HigherChannelEndsTheBgmForGood)
{
    StartPattern(8);
    ASSERT_EQ(Starts(1).size(), 1u);
    // Playing: its output has reached the disk (0.2 s of 16 kHz mono after the header).
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        struct stat st {
        };
        auto files = PlayedFiles();
        // 6400 bytes are 3200 samples of 2 bytes. The wait makes sure there is sound to measure
        // once the BGM is cut off.
        if (!files.empty() && stat(files[0].c_str(), &st) == 0 && st.st_size > 44 + 6400)
            break;
    }

    // The row stays ACTIVE until the player says it has stopped.
    event_msg_play_state_s s = Reception(PRICTL_STATUS_START, 1);
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6001));
    EXPECT_EQ(s.rcv_multicast[0], 1u);
    // Channel 1 is started without waiting for the BGM's end, so both flags are set until the
    // notice arrives.
    EXPECT_EQ(s.internal_bgm, 1u);
    Rows rows;
    s = Ended(&rows);
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(s.rcv_multicast[0], 1u);
    EXPECT_EQ(rows, (Rows{{"pri_mul1", ACTIVE}}));

    // Stopped part-way through its first play, and the part played was written out properly.
    auto files = PlayedFiles();
    ASSERT_EQ(files.size(), 1u);
    auto w = ReadWav(files[0]);
    ASSERT_TRUE(w);
    // At least 0.2 s was seen on disk above; the looser bound leaves some margin.
    EXPECT_GT(w->seconds, 0.1);
    EXPECT_LT(w->seconds, kLongSeconds - 0.1);

    // A BGM that loses is not queued, and the preempted one is not resumed.
    s = StartPattern(3);
    EXPECT_EQ(s.internal_bgm, 0u);
    s = Reception(PRICTL_STATUS_END, 1);
    EXPECT_EQ(NextPlay(), std::make_pair(1, -1));
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(s.pattern, 0u);
    EXPECT_EQ(Starts(1).size(), 1u);
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE, 300ms));
}

TEST_F(Bgm, HigherBgmWaitsForTheStoppedOneToReportItsEnd)
{
    StartPattern(8);
    event_msg_play_state_s s = StartPattern(9);
    // The state still names pattern 8: the winner only queues until the end notice frees the
    // player.
    EXPECT_EQ(s.pattern, 8u);
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat8", ACTIVE}}));
    // The stop of pattern 8 runs inside the start of pattern 9.
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat8", ACTIVE}}));
    // Third dump of the same handler: the start of 8, the nested stop of 8, then the outer start
    // of 9, whose dump closes last and is the first to show the WAIT row.
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat8", ACTIVE}, {"pri_pat9", WAIT}}));

    Rows rows;
    s = Ended(&rows);
    EXPECT_EQ(s.pattern, 9u);
    EXPECT_EQ(s.internal_bgm, 1u);
    // The end notice itself promotes the waiting row and runs its start script, with no new
    // pattern request.
    EXPECT_EQ(rows, (Rows{{"pri_pat9", ACTIVE}}));
    ASSERT_EQ(Starts(2).size(), 2u);
    EXPECT_NE(Starts()[1].find(" 9 0 > /dev/null"), std::string::npos) << Starts()[1];

    s = Ended(&rows);
    EXPECT_EQ(s.pattern, 0u);
    EXPECT_EQ(rows, Rows{});
}

TEST_F(Bgm, LowerCallIsHungUpAndTheBgmStartsWhenTheCallHasEnded)
{
    ASSERT_EQ(SipStateNotify(PRICTL_SIP_STAT_INVITE, PRICTL_SIP_FLAG_BROADCAST), 0);
    event_msg_play_state_s s = State();
    auto ok = sip_->Expect(SIP_MSG_KIND_PRICTL);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->msg_type, SIP_CTRL_COMMAND_OK);
    EXPECT_EQ(s.call, 1u);

    s = StartPattern(3);
    auto bye = sip_->Expect(SIP_MSG_KIND_PRICTL);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->msg_type, SIP_CTRL_COMMAND_BYE);
    EXPECT_EQ(s.call, 0u);
    EXPECT_EQ(s.internal_bgm, 0u);
    // The BGM at 50 outranks the call at 80, but hanging up takes an answer from the SIP side.
    // Until the BYE is reported back the pattern waits and no script runs.
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat3", WAIT}}));
    EXPECT_TRUE(Starts().empty());

    ASSERT_EQ(SipStateNotify(PRICTL_SIP_STAT_BYE, PRICTL_SIP_FLAG_BROADCAST), 0);
    s = State();
    EXPECT_EQ(s.internal_bgm, 1u);
    EXPECT_EQ(s.pattern, 3u);
    EXPECT_EQ(Starts(1).size(), 1u);
    Ended();
}

TEST_F(Bgm, StopKeepsTheRowUntilTheEndNoticeAndAFreeRowRunsNothing)
{
    StartPattern(8);
    // A stop before the player has opened its output leaves no file to count.
    ASSERT_TRUE(WaitFor([] { return PlayedFiles().size() == 1; }, 20s));
    event_msg_play_state_s s = StopPattern(8);
    EXPECT_EQ(s.internal_bgm, 1u);
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat8", ACTIVE}}));
    // One dump belongs to the start and one to the stop; both show ACTIVE because only the end
    // notice frees the row.
    EXPECT_EQ(Dump(kBgmOp), (Rows{{"pri_pat8", ACTIVE}}));
    EXPECT_TRUE(WaitCount("exec : sh " + std::string(kStopScript), 1));

    s = Ended();
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(PlayedFiles().size(), 1u);

    StopPattern(8);
    // Status 1 is INACTIVE. Waiting for this line first matters: WaitCount returns at once when
    // the count is already 1, so without it the check could run before the second stop was
    // handled.
    EXPECT_TRUE(arbiter_->WaitLine("Pattern(BGM)：[status:1]"));
    EXPECT_TRUE(WaitCount("exec : sh " + std::string(kStopScript), 1));
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE, 300ms));
}

TEST_F(Bgm, EndNoticesTheArbiterCannotUse)
{
    const prictl_msgdata_notify_bgm_status_s bad{500, 0};
    ASSERT_EQ(
        Post(PRICTL_QUE_NAME, MakeMsg(PRICTL_MSG_KIND_NOTIFY_BGM_STATUS, 0, &bad, sizeof bad)), 0);
    // A rejected notice still publishes a playing state, which has to be taken here so that the
    // next State call reads its own.
    State();
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing(msg_kind[0xf000001])"));
    // The 0 returned says only that the message was sent; the arbiter's refusal shows in its log.
    ASSERT_EQ(PriCtlNotifyBgmStatus(1, 3, 0), 0);
    State();
    EXPECT_TRUE(arbiter_->WaitLine("failed in msg_type[1]"));
}

} // namespace
