// The arbiter process as the unit runs it: start-up, handshake, receive loop and dispatch.
#include "testkit/harness.h"

#include "clients/mon_if/mon_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "event_control/event_if.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Run as a separate process; the tests see it only through its queues, log lines, exit code and
// files.
constexpr const char* kArbiter = "/home/root/QEL_R8KM/Application/prio_arbiter";
// The arbiter's log names this file as ./log_pri_process.conf, so this path and the arbiter's
// working directory must lead to the same file.
constexpr const char* kLogConf = "/home/root/QEL_R8KM/Application/log_pri_process.conf";
// One test renames this module to a name ending in .off; TearDown looks for that name to put it
// back.
constexpr const char* kLabelModule = "/home/root/QEL_R8KM/Webserver/GetLabel.py";
// Must be absent when a test begins: one test takes its appearance as the answer to SIGUSR1, and
// another creates a link of this name, which symlink() refuses if the name exists.
constexpr const char* kAckFile = "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt";

// Gives each test a fresh arbiter and owns the inboxes of three peers it sends to. The usual
// course is to prepare files, start the arbiter, lead it through the handshake, take the first
// playing state, post a message and then read what comes back in the inboxes and the log.
class ArbiterFrame : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp before anything is reset or created, and gtest then
        // skips the test body.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        // Kept before a test can unlink or overwrite it; Restore in TearDown is the counterpart.
        files_.Keep(kLogConf);
        // The inboxes exist before the arbiter starts, so that its first playing state already has
        // a queue to arrive in.
        events_ = std::make_unique<Inbox>(EVENT_QUE_ATTR);
        player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
        monitor_ = std::make_unique<Inbox>(RTPMON_QUE_ATTR);
    }
    void TearDown() override
    {
        // The process goes first, because the steps below put back files and reset state that it
        // uses.
        arbiter_.reset();
        files_.Restore();
        // Looks at the disk and not at a flag, so the module also comes back when the test that
        // moved it stopped at a failed assertion.
        if (FileExists(kLabelModule + std::string(".off")))
            rename((kLabelModule + std::string(".off")).c_str(), kLabelModule);
        ResetUnitState();
    }

    void WriteScreen(const std::string& screen, const std::string& json)
    {
        files_.WriteScreen(screen, json);
    }

    // Returns without any handshake. The caller creates the device manager side beforehand and
    // wakes the arbiter afterwards; env adds variables such as the handshake timeout.
    void Start(std::map<std::string, std::string> env = {})
    {
        arbiter_ = std::make_unique<Daemon>(Daemon::Options{kArbiter, {}, kAppDir, env});
    }
    // Starts the arbiter and leads it through the wake-up until it reads its inbox.
    void StartRunning()
    {
        // Must precede Start: without this side the arbiter fails to open its semaphore and ends,
        // as WithoutDeviceManagerTheLoopIsNotEntered shows.
        manager_ = std::make_unique<DeviceManagerSide>();
        Start();
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // line.
        ASSERT_TRUE(manager_->WakeUp());
        // Takes the initial state out of the inbox, so that a later Expect or ExpectNone of this
        // kind speaks only of the messages the test posts.
        auto init = events_->Expect(EVENT_KIND_PLAY_STATE);
        ASSERT_TRUE(init) << "no initial playing state";
    }

    SavedFiles files_;
    std::unique_ptr<Inbox> events_, player_, monitor_;
    std::unique_ptr<DeviceManagerSide> manager_;
    // Declared last and so destroyed first, before the inboxes and the manager side it talks to.
    std::unique_ptr<Daemon> arbiter_;
};

// Does the steps of StartRunning by hand because it needs the content of the first playing state,
// which the helper throws away.
TEST_F(ArbiterFrame, InitialStateThenEveryDispatchedMessageIsAnswered)
{
    manager_ = std::make_unique<DeviceManagerSide>();
    Start();
    ASSERT_TRUE(manager_->WakeUp());
    auto init = events_->Expect(EVENT_KIND_PLAY_STATE);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->snd_proc, 1);
    // The whole message structure is sent, not just the part the playing state fills.
    EXPECT_EQ(events_->lastSize(), sizeof(common_msg_s));
    event_msg_play_state_s st;
    memcpy(&st, init->data, sizeof st);
    EXPECT_EQ(st.sipCallingState, 1u);
    EXPECT_EQ(st.sipBroadcastState, 1u);
    EXPECT_EQ(st.pattern, 0u);
    EXPECT_TRUE(arbiter_->WaitLine("Priority Control Start"));

    // Row 1 (parameter change) always fails: logged, and the state is still published.
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing(msg_kind[0x2000006])"));
}

TEST_F(ArbiterFrame, ExitKindSendsBothExitsAndNoPlayingState)
{
    StartRunning();
    // The one kind here that ends the loop; both exits below must go out before the process does.
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x00010004)), 0);
    EXPECT_TRUE(player_->Expect(RTPRCV_KIND_EXIT));
    EXPECT_TRUE(monitor_->Expect(RTPMON_KIND_EXIT));
    EXPECT_EQ(arbiter_->WaitExit(), 0);
    EXPECT_TRUE(arbiter_->HasLine("process is ended"));
    // A short wait is enough, since the process has already ended and can send nothing more.
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE, 100ms));
}

TEST_F(ArbiterFrame, UnknownKindIsLoggedWithTwoDataBytesAndNotAnswered)
{
    StartRunning();
    // 200 lies above 127, so the log line also shows that the bytes are printed unsigned; as a
    // signed byte it would read -56.
    const std::uint8_t data[] = {7, 200};
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x12345678, 0, data, sizeof data)), 0);
    EXPECT_TRUE(arbiter_->WaitLine("abnormal message was received[0x12345678](7, 200)"));
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE));
}

TEST_F(ArbiterFrame, ShortMessagesAreDroppedAndTheLoopGoesOn)
{
    StartRunning();
    common_msg_s m = MakeMsg(0x02000006);
    // Sends only the first 100 bytes of a message whose kind would otherwise be answered.
    ASSERT_EQ(Post(PRICTL_QUE_NAME, &m, 100), 0);
    EXPECT_TRUE(arbiter_->WaitLine("message too short(100 bytes)"));
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE));
    // The same message at full length is answered, so it was the length alone that had it dropped.
    ASSERT_EQ(Post(PRICTL_QUE_NAME, m), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
}

TEST_F(ArbiterFrame, StaleInboxIsReplacedAndItsMessagesLost)
{
    // A queue left behind by an earlier run, still holding a message.
    {
        struct mq_attr a {
        };
        a.mq_maxmsg = 20;
        a.mq_msgsize = 1024;
        mqd_t q = mq_open(PRICTL_QUE_NAME, O_CREAT | O_WRONLY, 0777, &a);
        ASSERT_NE(q, (mqd_t)-1);
        // An unknown kind, because the arbiter would log it if it ever read it.
        common_msg_s m = MakeMsg(0x12345678);
        ASSERT_EQ(mq_send(q, reinterpret_cast<char*>(&m), sizeof m, 0), 0);
        mq_close(q);
    }
    StartRunning();
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing(msg_kind[0x2000006])"));
    // Means something only after the wait above, when the arbiter has been reading its inbox.
    EXPECT_FALSE(arbiter_->HasLine("abnormal message was received[0x12345678]"));
}

// One rule for every daemon: a missing switch file turns every switch on.
TEST_F(ArbiterFrame, MissingLogConfigurationTurnsEverySwitchOn)
{
    ASSERT_EQ(unlink(kLogConf), 0);
    manager_ = std::make_unique<DeviceManagerSide>();
    Start();
    ASSERT_TRUE(manager_->WakeUp());
    ASSERT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
    // Once this line is read, every earlier one is.
    EXPECT_TRUE(arbiter_->WaitLine("Priority Control Start"));
    EXPECT_TRUE(arbiter_->HasLine("Config File[./log_pri_process.conf] failed openly"));
    EXPECT_TRUE(
        arbiter_->HasLine("Init Log[log_out:1 user:1 develop:1 level1:1 level2:1 level3:1]"));
    EXPECT_FALSE(arbiter_->HasLine("ReadLogConfigFile failed"));
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing"));
}

TEST_F(ArbiterFrame, SwitchedOffLevelsAreSilent)
{
    // Names one switch only; the line checked below shows the other five staying on.
    WriteFile(kLogConf, "LOG_LEVEL3=0\n");
    StartRunning();
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing"));
    EXPECT_TRUE(
        arbiter_->HasLine("Init Log[log_out:1 user:1 develop:1 level1:1 level2:1 level3:0]"));
    // A start-up line that RejectedSettingsAreListedAndRaiseTheFailureFlag does find with the
    // switches on. It is looked for after a later line has been read, so its absence is not a
    // matter of timing.
    EXPECT_FALSE(arbiter_->HasLine("prictlPriorityInit():"));
}

TEST_F(ArbiterFrame, Sigusr1AcknowledgesAndTheLoopKeepsReceiving)
{
    StartRunning();
    arbiter_->Signal(SIGUSR1);
    // Polls for at most 200 times 10 ms, about 2 seconds, and stops as soon as the file is there.
    for (int i = 0; i < 200 && !FileExists(kAckFile); ++i)
        usleep(10000);
    EXPECT_TRUE(FileExists(kAckFile));
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
    EXPECT_FALSE(arbiter_->HasLine("failed in the merit of the message"));
}

TEST_F(ArbiterFrame, Sigusr1DoesNotFollowAPlantedLink)
{
    WriteFile("/tmp/victim", "keep me");
    // Planted before the start, so the arbiter finds the link in place of its acknowledgement
    // file.
    ASSERT_EQ(symlink("/tmp/victim", kAckFile), 0);
    StartRunning();
    arbiter_->Signal(SIGUSR1);
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep me");
    unlink("/tmp/victim");
}

TEST_F(ArbiterFrame, WithoutDeviceManagerTheLoopIsNotEntered)
{
    Start();
    // The exit code is 0 even though start-up failed; the failure shows only in the log, where the
    // end line carries -1.
    EXPECT_EQ(arbiter_->WaitExit(), 0);
    EXPECT_TRUE(arbiter_->HasLine("セマフォのオープンに失敗しました[/EQPMNG_InitEnd]"));
    EXPECT_TRUE(arbiter_->HasLine("Initialization error termination"));
    EXPECT_TRUE(arbiter_->HasLine("Data Synchronization error termination"));
    EXPECT_TRUE(arbiter_->HasLine("Priority Control End(0, -1)"));
    EXPECT_FALSE(arbiter_->HasLine("Priority Control Start"));
}

TEST_F(ArbiterFrame, HandshakeTimeoutsEndTheArbiter)
{
    manager_ = std::make_unique<DeviceManagerSide>();
    Start({{"EQPMNG_HANDSHAKE_TIMEOUT", "1"}});
    // Takes the arbiter's first signal and then stays silent, so both notifications it waits for
    // next run out.
    ASSERT_TRUE(manager_->WaitInitEnd());
    // The two waits time out one after the other, so the limit has to cover both.
    EXPECT_EQ(arbiter_->WaitExit(10000ms), 0);
    EXPECT_TRUE(arbiter_->HasLine("データ同期開始通知の待受けでタイムアウトしました"));
    EXPECT_TRUE(arbiter_->HasLine("システム動作開始通知の待受けでタイムアウトしました"));
    // The second value is 1 for a timeout, against -1 when the semaphore cannot be opened.
    EXPECT_TRUE(arbiter_->HasLine("Priority Control End(0, 1)"));
    EXPECT_FALSE(arbiter_->HasLine("Data Synchronization process completion"));
}

TEST_F(ArbiterFrame, RejectedSettingsAreListedAndRaiseTheFailureFlag)
{
    WriteScreen("Pattern", R"({
    "pat_patoptype2": 99,
    "pat_patname2": "bell"
})");
    WriteScreen("Event", R"({
    "eve_ctlin": 3,
    "eve_pa": 2,
    "eve_realtime": 9
})");
    StartRunning();
    EXPECT_TRUE(arbiter_->WaitLine("NgList : [   0] = pat_patoptype2"));
    EXPECT_TRUE(FileExists("/tmp/failure"));
    // Rejected values do not fail the initialisation: it returns 0 here, against -1 when the
    // settings cannot be read.
    EXPECT_TRUE(arbiter_->WaitLine("prictlPriorityInit():0"));
    EXPECT_TRUE(
        arbiter_->WaitLine("eventScreen : Ctlin = 3, Ctlin2 = 0, Pa = 2, Talk = 0, Realtime = 9"));
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
}

TEST_F(ArbiterFrame, WithoutSettingsTheArbiterStillAnswers)
{
    // With the module gone the labels and then the master settings fail, yet the arbiter still
    // enters its loop and answers.
    ASSERT_EQ(rename(kLabelModule, (kLabelModule + std::string(".off")).c_str()), 0);
    StartRunning();
    EXPECT_TRUE(arbiter_->WaitLine("failed in initial labels"));
    EXPECT_TRUE(arbiter_->WaitLine("failed to init master setting"));
    EXPECT_TRUE(arbiter_->WaitLine("prictlPriorityInit():-1"));
    EXPECT_TRUE(arbiter_->WaitLine("Priority Control Start"));
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(0x02000006)), 0);
    EXPECT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE));
}

} // namespace
