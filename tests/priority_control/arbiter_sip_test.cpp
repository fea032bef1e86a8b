// SIP calls through the arbiter as the unit runs it: the test plays the SIP agent and the web
// bridge, owns every peer inbox and checks what reaches the SIP agent and the playing state.
#include "testkit/harness.h"
#include "tests/priority_control/journal_records.h"

#include "clients/Process_if/Process_if.h"
#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "clients/sip_if/sip_if.h"
#include "event_control/event_if.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace harness;

namespace
{

constexpr const char* kArbiter = "/home/root/QEL_R8KM/Application/prio_arbiter";
constexpr const char* kAckFile = "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt";
constexpr cmn_inbox_attr_s kOnvifAttr{ONVIF_QUE_NAME, 10, 256};
constexpr auto kQuiet = 60ms;
constexpr const char* kBgmFile = "/tmp/sip_test_bgm.wav";
constexpr const char* kBgmPidFile = "/tmp/bgm_player.pid";

// Channel 1 as the factory settings configure it.
constexpr unsigned char kChannel1[] = {239, 0, 1, 1};
constexpr int kChannel1Port = 5004;

// A mono 16-bit PCM file of `samples` zero samples.
void WriteWav(const std::string& path, std::uint32_t rate, std::uint32_t samples)
{
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::uint32_t data = samples * 2;
    std::string w = "RIFF";
    le(w, 36 + data, 4);
    w += "WAVEfmt ";
    le(w, 16, 4);
    le(w, 1, 2); // PCM
    le(w, 1, 2); // mono
    le(w, rate, 4);
    le(w, rate * 2, 4);
    le(w, 2, 2);
    le(w, 16, 2);
    w += "data";
    le(w, data, 4);
    w.append(data, '\0');
    WriteFile(path, w);
}

// Slots: 1 SIP (and every calling pattern), 3 multicast channel 1.
std::string Priorities(int sip, int channel1)
{
    return "{\n    \"pri_type1\": " + std::to_string(sip) +
           ",\n    \"pri_type3\": " + std::to_string(channel1) + "\n}";
}

// Pattern 5 calls `target`; pattern 6 plays the media set "setA" as background music.
std::string CallPattern(const std::string& target)
{
    return R"({
    "pat_patoptype5": 2,
    "pat_aud_att5": -3,
    "pat_1st_callpri5": ")" +
           target + R"(",
    "pat_patoptype6": 1,
    "pat_medter6": 1,
    "pat_medsor6": "setA",
    "pat_medplaycount6": 2,
    "pat_medinterval6": 60
})";
}

class ArbiterSip : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        for (const char* s : {"Priority", "Pattern", "Media"})
            files_.Keep(ScreenFile(s));
    }
    void TearDown() override
    {
        Stop();
        files_.Restore();
        ResetUnitState();
        unlink(kBgmFile);
    }

    void Stop()
    {
        arbiter_.reset();
        manager_.reset();
        sip_.reset();
        player_.reset();
        rtsp_.reset();
        onvif_.reset();
        monitor_.reset();
        events_.reset();
    }

    // A fresh unit with these screens, the arbiter running and its initial state taken.
    void Fresh(const std::string& priority = "{}", const std::string& pattern = "{}")
    {
        Stop();
        ResetUnitState();
        WriteFile("/mnt/data/config/Config_Priority.json", priority);
        WriteFile("/mnt/data/config/Config_Pattern.json", pattern);
        sip_ = std::make_unique<Inbox>(SIP_QUE_ATTR);
        player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
        rtsp_ = std::make_unique<Inbox>(RTSP_QUE_ATTR);
        onvif_ = std::make_unique<Inbox>(kOnvifAttr);
        monitor_ = std::make_unique<Inbox>(RTPMON_QUE_ATTR);
        events_ = std::make_unique<Inbox>(EVENT_QUE_ATTR);
        manager_ = std::make_unique<DeviceManagerSide>();
        arbiter_ = std::make_unique<Daemon>(Daemon::Options{kArbiter, {}, kAppDir, {}});
        ASSERT_TRUE(manager_->WakeUp());
        ASSERT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE)) << "no initial playing state";
    }

    // The playing state published after the message just posted: the handler has run.
    event_msg_play_state_s State()
    {
        event_msg_play_state_s st{};
        auto m = events_->Expect(EVENT_KIND_PLAY_STATE);
        EXPECT_TRUE(m) << "no playing state";
        if (m)
            memcpy(&st, m->data, sizeof st);
        return st;
    }
    event_msg_play_state_s Post(const common_msg_s& m)
    {
        EXPECT_EQ(harness::Post(PRICTL_QUE_NAME, m), 0);
        return State();
    }
    event_msg_play_state_s Posted(int rc)
    {
        EXPECT_EQ(rc, 0) << "not posted";
        return State();
    }
    event_msg_play_state_s Notify(int stat, int flag = PRICTL_SIP_FLAG_BROADCAST)
    {
        return Posted(SipStateNotify(stat, flag));
    }
    event_msg_play_state_s Control(int type, const unsigned char* address = kChannel1,
                                   int autoAccept = 0)
    {
        return Posted(SipCtlStart(type, address, 0, autoAccept));
    }
    event_msg_play_state_s StartPattern(unsigned int pattern)
    {
        return Posted(PriCtlStartPlayPattern(pattern, 0, -1, 1, 0));
    }
    event_msg_play_state_s EndPattern(unsigned int pattern)
    {
        return Posted(PriCtlEndPlayPattern(pattern, 0, -1, 0, 0));
    }

    // The next command that reached the SIP agent (its msg_type), if any. Everything the
    // handler sent is queued before the playing state, so a short wait is enough.
    std::optional<common_msg_s> SipMsg() { return sip_->Expect(SIP_MSG_KIND_PRICTL, kQuiet); }
    int SipCommand()
    {
        auto m = SipMsg();
        return m ? m->msg_type : 0;
    }
    // The invitation target the SIP agent was given, "" when none came.
    std::string Invited()
    {
        auto m = SipMsg();
        if (!m || m->msg_type != SIP_MSG_TYPE_INVITE)
            return "";
        EXPECT_EQ(m->dat_size, strnlen(reinterpret_cast<const char*>(m->data), sizeof m->data));
        return std::string(reinterpret_cast<const char*>(m->data), m->dat_size);
    }
    // Status of the next play-start request to the player (0 start, 1 stop), -1 for none.
    int PlayerRequest(rtprcv_msgdata_playstart_s* out = nullptr)
    {
        auto m = player_->Expect(RTPRCV_KIND_PLAY_START, kQuiet);
        if (!m)
            return -1;
        if (out)
            memcpy(out, m->data, sizeof *out);
        return m->msg_type;
    }

    void PlayChannel1()
    {
        ASSERT_EQ(PriCtlRTPReception(PRICTL_STATUS_START, 1, 3, kChannel1, kChannel1Port, 30, 0, 0),
                  0);
        event_msg_play_state_s st = State();
        ASSERT_EQ(PlayerRequest(), RTPRCV_STATUS_START);
        EXPECT_EQ(st.rcv_multicast[0], 1u);
    }
    void AnswerCall()
    {
        event_msg_play_state_s st = Notify(PRICTL_SIP_STAT_INVITE);
        ASSERT_EQ(SipCommand(), SIP_MSG_TYPE_OK);
        EXPECT_EQ(st.call, 1u);
    }
    void RefuseBroadcasts()
    {
        arbiter_->Signal(SIGUSR1);
        for (int i = 0; i < 200 && !FileExists(kAckFile); ++i)
            usleep(5000);
        ASSERT_TRUE(FileExists(kAckFile));
    }

    SavedFiles files_;
    std::unique_ptr<Inbox> sip_, player_, rtsp_, onvif_, monitor_, events_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> arbiter_;
};

enum class Playing { Nothing, Channel1, Call, Refusing };

TEST_F(ArbiterSip, IncomingCallIsJudgedAgainstWhatPlays)
{
    struct Case {
        const char* name;
        int sipPriority;
        int channelPriority;
        Playing playing;
        bool autoAccept;
        int command;     // sent to the SIP agent, 0 none
        bool playerStop; // the channel was stopped for the call
        unsigned call;   // playing state afterwards
        unsigned channel;
    };
    const Case cases[] = {
        {"idle, answered", 1, 3, Playing::Nothing, true, SIP_MSG_TYPE_OK, false, 1, 0},
        // Unanswered, the call still holds the SIP row.
        {"idle, answering off", 1, 3, Playing::Nothing, false, 0, false, 1, 0},
        {"lower channel", 1, 3, Playing::Channel1, true, SIP_MSG_TYPE_OK, true, 1, 0},
        {"lower channel, answering off", 1, 3, Playing::Channel1, false, 0, true, 1, 0},
        {"higher channel", 5, 3, Playing::Channel1, true, SIP_MSG_TYPE_BUSY, false, 0, 1},
        {"equal channel", 3, 3, Playing::Channel1, true, SIP_MSG_TYPE_BUSY, false, 0, 1},
        {"a call already plays", 1, 3, Playing::Call, true, SIP_MSG_TYPE_BUSY, false, 1, 0},
        {"broadcasts refused", 1, 3, Playing::Refusing, true, SIP_MSG_TYPE_BUSY, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(Priorities(c.sipPriority, c.channelPriority));
        if (!c.autoAccept) {
            Control(PRICTL_SIP_CTRL_AUTO_ACCEPT, kChannel1, 0);
            EXPECT_TRUE(arbiter_->WaitLine("SIP Automatic requesting response 0"));
        }
        if (c.playing == Playing::Channel1)
            PlayChannel1();
        else if (c.playing == Playing::Call)
            AnswerCall();
        else if (c.playing == Playing::Refusing)
            RefuseBroadcasts();

        event_msg_play_state_s st = Notify(PRICTL_SIP_STAT_INVITE);
        EXPECT_EQ(SipCommand(), c.command);
        EXPECT_EQ(SipCommand(), 0) << "one command per call";
        EXPECT_EQ(PlayerRequest(), c.playerStop ? RTPRCV_STATUS_END : -1);
        EXPECT_EQ(st.call, c.call);
        EXPECT_EQ(st.rcv_multicast[0], c.channel);
    }
}

TEST_F(ArbiterSip, EndOfCallResumesThePreemptedChannel)
{
    for (int end : {PRICTL_SIP_STAT_TERMINATE, PRICTL_SIP_STAT_BYE}) {
        SCOPED_TRACE(end == PRICTL_SIP_STAT_TERMINATE ? "TERMINATE" : "BYE");
        (void)unlink(journal_records::kJournal);
        Fresh(Priorities(1, 3));
        PlayChannel1();
        Notify(PRICTL_SIP_STAT_INVITE);
        ASSERT_EQ(PlayerRequest(), RTPRCV_STATUS_END);
        ASSERT_EQ(SipCommand(), SIP_MSG_TYPE_OK);

        // Progress reports change nothing.
        for (int stat : {PRICTL_SIP_STAT_TRYING, PRICTL_SIP_STAT_RINGING})
            EXPECT_EQ(Notify(stat).call, 1u);

        event_msg_play_state_s st = Notify(end);
        rtprcv_msgdata_playstart_s req{};
        ASSERT_EQ(PlayerRequest(&req), RTPRCV_STATUS_START);
        EXPECT_EQ(memcmp(req.address, kChannel1, 4), 0);
        EXPECT_EQ(req.port, kChannel1Port);
        EXPECT_EQ(req.volume, 20);
        EXPECT_EQ(req.delay, 0);
        EXPECT_EQ(st.call, 0u);
        EXPECT_EQ(st.rcv_multicast[0], 1u);
        EXPECT_EQ(SipCommand(), 0);
        // The journal: the page, its preemption by the call, the call in and its end, the
        // page again.
        EXPECT_EQ(journal_records::Briefs(),
                  (std::vector<std::string>{"1:3/1 r0 by0/0 v0", "3:3/1 r6 by1/0 v1",
                                            "10:1/0 r0 by0/0 v0", "12:1/0 r3 by0/0 v0",
                                            "1:3/1 r1 by0/0 v0"}));
    }
}

TEST_F(ArbiterSip, CallingPatternTakesOverAPlayingCallOfEqualPriority)
{
    Fresh(Priorities(1, 3), CallPattern("192.168.0.10"));
    AnswerCall();

    // Equal rank: the pattern wins, the call is hung up and the pattern waits for its end.
    event_msg_play_state_s st = StartPattern(5);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BYE);
    EXPECT_EQ(SipCommand(), 0) << "no invitation before the call has ended";
    EXPECT_EQ(st.call, 0u);
    EXPECT_EQ(st.pattern, 0u);

    st = Notify(PRICTL_SIP_STAT_BYE);
    EXPECT_EQ(Invited(), "sip:192.168.0.10");
    EXPECT_EQ(st.pattern, 5u);
    EXPECT_EQ(st.send_audio, 1u);
    EXPECT_EQ(st.volumeAttenuation, -3);

    // An incoming call against the calling pattern's call loses the tie.
    st = Notify(PRICTL_SIP_STAT_INVITE);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BUSY);
    EXPECT_EQ(st.pattern, 5u);
}

TEST_F(ArbiterSip, StoppingAWaitingCallingPatternOnlyDropsIt)
{
    Fresh(Priorities(1, 3), CallPattern("192.168.0.10"));
    AnswerCall();
    StartPattern(5);
    ASSERT_EQ(SipCommand(), SIP_MSG_TYPE_BYE);

    EndPattern(5);
    EXPECT_EQ(SipCommand(), 0);
    // The call's end now resumes nothing.
    event_msg_play_state_s st = Notify(PRICTL_SIP_STAT_BYE);
    EXPECT_EQ(SipCommand(), 0);
    EXPECT_EQ(st.pattern, 0u);
    EXPECT_EQ(st.call, 0u);
}

TEST_F(ArbiterSip, CallingPatternFollowsItsCallStates)
{
    struct Case {
        int stat;
        unsigned pattern; // playing state afterwards
        unsigned call;
        unsigned sending;
    };
    const Case cases[] = {
        {PRICTL_SIP_STAT_TRYING, 5, 0, 1},    {PRICTL_SIP_STAT_CONNECT, 5, 1, 0},
        {PRICTL_SIP_STAT_BUSY, 0, 0, 0},      {PRICTL_SIP_STAT_TERMINATE, 0, 0, 0},
        {PRICTL_SIP_STAT_OK_CANCEL, 0, 0, 0}, {PRICTL_SIP_STAT_BYE, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.stat));
        Fresh(Priorities(1, 3), CallPattern("1001"));
        event_msg_play_state_s st = StartPattern(5);
        ASSERT_EQ(Invited(), "1001");
        EXPECT_EQ(st.pattern, 5u);
        EXPECT_EQ(st.send_audio, 1u);

        st = Notify(c.stat);
        EXPECT_EQ(st.pattern, c.pattern);
        EXPECT_EQ(st.call, c.call);
        EXPECT_EQ(st.send_audio, c.sending);
        EXPECT_EQ(SipCommand(), 0);
    }

    // The whole life of a call: connected, hung up by the pattern's end, then reported over.
    Fresh(Priorities(1, 3), CallPattern("192.168.0.10"));
    StartPattern(5);
    ASSERT_EQ(Invited(), "sip:192.168.0.10");
    EXPECT_EQ(Notify(PRICTL_SIP_STAT_CONNECT).call, 1u);
    event_msg_play_state_s st = EndPattern(5);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BYE);
    EXPECT_EQ(st.pattern, 5u) << "the pattern plays until its call is reported over";
    st = Notify(PRICTL_SIP_STAT_BYE);
    EXPECT_EQ(st.pattern, 0u);
    EXPECT_EQ(st.call, 0u);
    // A second end of an idle pattern sends nothing.
    EndPattern(5);
    EXPECT_EQ(SipCommand(), 0);
}

// A calling pattern whose invitation or hang-up the SIP agent never takes (no inbox, or a
// refusal naming the command) gets no end report: its row is freed at once and the channel
// it stopped plays again. A refusal of anything else leaves the call alone.
TEST_F(ArbiterSip, ACallTheAgentDoesNotTakeFreesThePatternAtOnce)
{
    enum class Fault { NoInbox, RefusedInvite, RefusedOther, StopWithoutInbox, RefusedBye };
    struct Case {
        const char* name;
        Fault fault;
        bool freed;
    };
    const Case cases[] = {
        {"invitation with no SIP inbox", Fault::NoInbox, true},
        {"invitation refused", Fault::RefusedInvite, true},
        {"another command refused", Fault::RefusedOther, false},
        {"hang-up with no SIP inbox", Fault::StopWithoutInbox, true},
        {"hang-up refused", Fault::RefusedBye, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(Priorities(1, 3), CallPattern("1001"));
        PlayChannel1();
        if (c.fault == Fault::NoInbox)
            sip_.reset();
        event_msg_play_state_s st = StartPattern(5);
        ASSERT_EQ(PlayerRequest(), RTPRCV_STATUS_END) << "the lower channel was not stopped";
        if (c.fault != Fault::NoInbox) {
            ASSERT_EQ(Invited(), "1001");
            EXPECT_EQ(st.pattern, 5u);
        }
        switch (c.fault) {
        case Fault::NoInbox:
            break;
        case Fault::RefusedInvite:
            st = Posted(SipCtlRespFor(PRICTL_STATUS_NG, SIP_CTRL_COMMAND_INVITE));
            break;
        case Fault::RefusedOther:
            st = Posted(SipCtlRespFor(PRICTL_STATUS_NG, SIP_CTRL_COMMAND_CONFIG_CHANGE));
            break;
        case Fault::StopWithoutInbox:
            EXPECT_EQ(Notify(PRICTL_SIP_STAT_CONNECT).call, 1u);
            sip_.reset();
            st = EndPattern(5);
            break;
        case Fault::RefusedBye:
            EXPECT_EQ(Notify(PRICTL_SIP_STAT_CONNECT).call, 1u);
            EndPattern(5);
            ASSERT_EQ(SipCommand(), SIP_MSG_TYPE_BYE);
            st = Posted(SipCtlRespFor(PRICTL_STATUS_NG, SIP_CTRL_COMMAND_BYE));
            break;
        }
        if (c.freed) {
            EXPECT_EQ(st.pattern, 0u);
            EXPECT_EQ(st.call, 0u);
            EXPECT_TRUE(arbiter_->WaitLine("calling pattern 5 ended"));
            if (c.fault != Fault::StopWithoutInbox) {
                // The stopped channel resumes as soon as the call is known to be over.
                EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_START);
                EXPECT_EQ(st.rcv_multicast[0], 1u);
            }
        } else {
            EXPECT_EQ(st.pattern, 5u);
            EXPECT_EQ(PlayerRequest(), -1);
            EXPECT_FALSE(arbiter_->HasLine("calling pattern 5 ended"));
        }
    }
}

TEST_F(ArbiterSip, CallingPatternIsJudgedAgainstWhatPlays)
{
    struct Case {
        const char* name;
        std::string target;
        int sipPriority;
        int channelPriority;
        bool channelPlays;
        std::string invited;
        bool playerStop;
        unsigned pattern;
    };
    const Case cases[] = {
        {"idle", "192.168.0.10", 1, 3, false, "sip:192.168.0.10", false, 5},
        {"lower channel stopped, call placed at once", "1001", 1, 3, true, "1001", true, 5},
        {"higher channel keeps playing", "1001", 5, 3, true, "", false, 0},
        {"equal channel: the calling pattern wins", "1001", 3, 3, true, "1001", true, 5},
        {"target with a space", "10 01", 1, 3, false, "", false, 0},
        {"empty target", "", 1, 3, false, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(Priorities(c.sipPriority, c.channelPriority), CallPattern(c.target));
        if (c.channelPlays)
            PlayChannel1();
        event_msg_play_state_s st = StartPattern(5);
        EXPECT_EQ(PlayerRequest(), c.playerStop ? RTPRCV_STATUS_END : -1);
        EXPECT_EQ(Invited(), c.invited);
        EXPECT_EQ(st.pattern, c.pattern);
    }
}

TEST_F(ArbiterSip, CallingPatternWaitsForTheEndOfStoppedBackgroundMusic)
{
    // Half a second of silence played twice a minute apart, so that the media check passes and
    // the music is still on when the call comes.
    WriteWav(kBgmFile, 8000, 4000);
    WriteFile("/mnt/data/config/Config_Media.json", std::string(R"({
    "med_setname2": "setA",
    "med_setsel2_1": ")") + kBgmFile + R"("
})");
    Fresh(Priorities(1, 3), CallPattern("1001"));
    event_msg_play_state_s st = StartPattern(6);
    ASSERT_EQ(st.pattern, 6u) << "background music did not start";
    ASSERT_EQ(st.internal_bgm, 1u);
    // The start script runs in the background; a stop that came before its player registered
    // would find nothing to stop.
    for (int i = 0; i < 200 && !FileExists(kBgmPidFile); ++i)
        usleep(10000);
    ASSERT_TRUE(FileExists(kBgmPidFile)) << "background music player did not start";

    // The music ranks below the call: it is stopped, and the call waits for the music's end
    // notice, which the stopped player sends by itself.
    st = StartPattern(5);
    EXPECT_EQ(st.pattern, 6u) << "the music counts as playing until its end is reported";
    EXPECT_TRUE(arbiter_->WaitLine("Pattern(SIP)：PRITBL_STS_WAIT"));
    st = State();
    EXPECT_EQ(Invited(), "1001");
    EXPECT_EQ(st.pattern, 5u);
    EXPECT_EQ(st.internal_bgm, 0u);
}

TEST_F(ArbiterSip, RegistrationAndConnectedAccountReachThePlayingState)
{
    (void)unlink(journal_records::kJournal);
    Fresh();
    event_msg_play_state_s st = Posted(
        SipRegInfoNotify(PRICTL_SIP_FLAG_BROADCAST, "3001", PRICTL_SIP_REG_STATE_REGISTERED));
    EXPECT_STREQ(st.sipBroadcastAccount, "3001");
    EXPECT_EQ(st.sipBroadcastState, 3u);
    EXPECT_STREQ(st.sipCallingAccount, "");
    EXPECT_EQ(st.sipCallingState, 1u);

    st = Posted(SipRegInfoNotify(PRICTL_SIP_FLAG_TALK, "2001", PRICTL_SIP_REG_STATE_REGISTERING));
    EXPECT_STREQ(st.sipCallingAccount, "2001");
    EXPECT_EQ(st.sipCallingState, 2u);
    EXPECT_STREQ(st.sipBroadcastAccount, "3001");

    st = Posted(SipConnectInfomationNotify("4001"));
    EXPECT_STREQ(st.sipAccount, "4001");
    EXPECT_TRUE(arbiter_->WaitLine("sip connect info account = 4001"));

    // A third account flag is refused and changes nothing.
    prictl_msg_sip_reg_info_s bad{2, "9999", PRICTL_SIP_REG_STATE_REGISTERED};
    st = Post(MakeMsg(PRICTL_MSG_KIND_SIP_REG_INFO, 0, &bad, sizeof bad));
    EXPECT_TRUE(arbiter_->WaitLine("undefined parameter = 2"));
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing(msg_kind[0x6000001])"));
    EXPECT_STREQ(st.sipCallingAccount, "2001");
    EXPECT_STREQ(st.sipBroadcastAccount, "3001");
    // Each change of a registration is journalled once, with its account and state.
    EXPECT_EQ(journal_records::Briefs(),
              (std::vector<std::string>{"20:1/0 r0 by0/0 v3 3001", "20:1/1 r0 by0/0 v2 2001"}));
}

TEST_F(ArbiterSip, HostileAccountTextsStayText)
{
    Fresh();
    // Full fields without a terminator, made of printf directives.
    prictl_msg_sip_reg_info_s reg{};
    reg.sipFlag = PRICTL_SIP_FLAG_TALK;
    for (std::size_t i = 0; i < sizeof reg.sipAccount; i += 2)
        memcpy(reg.sipAccount + i, i % 4 ? "%s" : "%n", 2);
    reg.sipState = PRICTL_SIP_REG_STATE_REGISTERED;
    event_msg_play_state_s st = Post(MakeMsg(PRICTL_MSG_KIND_SIP_REG_INFO, 0, &reg, sizeof reg));
    const std::string expected = std::string(reg.sipAccount, 31);
    EXPECT_EQ(std::string(st.sipCallingAccount), expected);
    EXPECT_TRUE(arbiter_->WaitLine("<C Acount> = " + expected + ", <C State> = 3"));

    prictl_msgdata_sip_connect_info_s con;
    memset(con.sipConnectedAccount, 'A', sizeof con.sipConnectedAccount);
    st = Post(MakeMsg(PRICTL_MSG_KIND_SIP_CONNECT_INFO, 0, &con, sizeof con));
    EXPECT_EQ(std::string(st.sipAccount), std::string(31, 'A'));

    // Still answering.
    Notify(PRICTL_SIP_STAT_INVITE);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_OK);
}

TEST_F(ArbiterSip, StartRequestKeepsOneStatusRowPerCall)
{
    const unsigned char target[] = {192, 168, 10, 20};
    Fresh();
    Control(PRICTL_SIP_CTRL_START, target);
    EXPECT_EQ(Invited(), "sip:192.168.10.20");

    // While the call is noted, a second START is refused.
    Control(PRICTL_SIP_CTRL_START, target);
    EXPECT_TRUE(arbiter_->WaitLine("During calling SIP already"));
    EXPECT_EQ(SipCommand(), 0);

    // Each way the call can end frees the row for the next START.
    for (int end : {PRICTL_SIP_STAT_TERMINATE, PRICTL_SIP_STAT_BYE, PRICTL_SIP_STAT_END,
                    PRICTL_SIP_STAT_BUSY}) {
        SCOPED_TRACE("end " + std::to_string(end));
        Notify(end);
        Control(PRICTL_SIP_CTRL_START, target);
        EXPECT_EQ(Invited(), "sip:192.168.10.20");
    }

    // STOP hangs up (a cancel while inviting) and frees the row; a second STOP has no call.
    Control(PRICTL_SIP_CTRL_STOP, target);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BYE);
    EXPECT_TRUE(arbiter_->WaitLine("send CANCEL"));
    Control(PRICTL_SIP_CTRL_STOP, target);
    EXPECT_TRUE(arbiter_->WaitLine("During a SIP call  Nothing"));
    EXPECT_EQ(SipCommand(), 0);
    Control(PRICTL_SIP_CTRL_START, target);
    EXPECT_EQ(Invited(), "sip:192.168.10.20");
}

TEST_F(ArbiterSip, StartRequestStopsARunningRtspTransmission)
{
    Fresh();
    const unsigned char dest[] = {192, 168, 10, 30};
    ASSERT_EQ(PriCtlRTSPSend(PRICTL_STATUS_START, dest, 8554, 0, "/live"), 0);
    State();
    auto started = rtsp_->Expect(RTSP_MSG_KIND_NOTICE);
    ASSERT_TRUE(started) << "transmission did not start";
    ASSERT_EQ(started->msg_type, RTSP_MSG_TYPE_OK);

    const unsigned char target[] = {192, 168, 10, 20};
    Control(PRICTL_SIP_CTRL_START, target);
    auto stopped = rtsp_->Expect(RTSP_MSG_KIND_NOTICE, kQuiet);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->msg_type, RTSP_MSG_TYPE_CANCEL);
    rtsp_msgdata_send_start_s rec;
    memcpy(&rec, stopped->data, sizeof rec);
    EXPECT_EQ(memcmp(rec.address, dest, 4), 0);
    EXPECT_EQ(rec.port, 8554);
    EXPECT_STREQ(rec.path, "/live");
    EXPECT_EQ(Invited(), "sip:192.168.10.20");
}

TEST_F(ArbiterSip, AnswerRequestsOnlyForACallThatWaits)
{
    const unsigned char target[] = {192, 168, 10, 20};
    Fresh(Priorities(1, 3));
    Control(PRICTL_SIP_CTRL_AUTO_ACCEPT, target, 0);
    // No incoming call: nothing to answer.
    Control(PRICTL_SIP_CTRL_OK_SEND, target);
    Control(PRICTL_SIP_CTRL_BUSY_SEND, target);
    EXPECT_EQ(SipCommand(), 0);

    // A call that is only being placed is not answered either.
    Control(PRICTL_SIP_CTRL_START, target);
    ASSERT_EQ(Invited(), "sip:192.168.10.20");
    Control(PRICTL_SIP_CTRL_OK_SEND, target);
    EXPECT_EQ(SipCommand(), 0);
    Notify(PRICTL_SIP_STAT_TERMINATE);

    // A winning call that waits for its answer holds the SIP row: a lower channel that
    // starts meanwhile waits, and the manual OK goes through.
    EXPECT_EQ(Notify(PRICTL_SIP_STAT_INVITE).call, 1u);
    EXPECT_EQ(SipCommand(), 0) << "answering is off";
    ASSERT_EQ(PriCtlRTPReception(PRICTL_STATUS_START, 1, 3, kChannel1, kChannel1Port, 30, 0, 0), 0);
    event_msg_play_state_s st = State();
    EXPECT_EQ(PlayerRequest(), -1) << "a lower channel started over the ringing call";
    EXPECT_EQ(st.call, 1u);
    Control(PRICTL_SIP_CTRL_OK_SEND, target);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_OK);
    // Its end gives the channel back.
    st = Notify(PRICTL_SIP_STAT_TERMINATE);
    EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_START);
    EXPECT_EQ(st.call, 0u);

    // A call refused by hand gives the row back at once.
    EXPECT_EQ(Notify(PRICTL_SIP_STAT_INVITE).call, 1u);
    EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_END);
    st = Control(PRICTL_SIP_CTRL_BUSY_SEND, target);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BUSY);
    EXPECT_EQ(st.call, 0u);
    EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_START) << "the channel was not resumed";
    Control(PRICTL_SIP_CTRL_OK_SEND, target);
    EXPECT_EQ(SipCommand(), 0) << "the refused call was answered";

    // Answering back on: the next winning call is taken at once.
    Control(PRICTL_SIP_CTRL_AUTO_ACCEPT, target, 1);
    EXPECT_EQ(Notify(PRICTL_SIP_STAT_INVITE).call, 1u);
    EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_END);
    EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_OK);
}

TEST_F(ArbiterSip, UnacceptedTypesAndRepliesAreOnlyLogged)
{
    Fresh();
    struct Case {
        std::uint32_t kind;
        std::uint16_t type;
        const char* line;
    };
    const Case cases[] = {
        {PRICTL_MSG_KIND_SIP_CTL_START, 6,
         "SIP Control TYPE Unjust msg_kind[0x1500001a], msg_type[0x6]"},
        {PRICTL_MSG_KIND_SIP_CTL_START, 6, "failed in processing(msg_kind[0x1500001a])"},
        {PRICTL_MSG_KIND_SIP_STATE_NOTIFY, 10,
         "SIP Control status TYPE Unjust msg_kind[0x800000a], msg_type[0xa]"},
        {PRICTL_MSG_KIND_SIP_STATE_NOTIFY, 0, "failed in processing(msg_kind[0x800000a])"},
        {PRICTL_MSG_KIND_SIP_CTL_RESP, 1, "Control command reply OK"},
        {PRICTL_MSG_KIND_SIP_CTL_RESP, 2, "Control command reply NG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        event_msg_play_state_s st = Post(MakeMsg(c.kind, c.type));
        EXPECT_TRUE(arbiter_->WaitLine(c.line));
        EXPECT_EQ(st.call, 0u);
        EXPECT_EQ(SipCommand(), 0);
    }
    EXPECT_FALSE(arbiter_->HasLine("failed in processing(msg_kind[0x802001b])"));
}

TEST_F(ArbiterSip, AnsweringWithoutTheSipAgentIsReportedAndTheCallStillCounts)
{
    Fresh();
    sip_.reset();
    event_msg_play_state_s st = Notify(PRICTL_SIP_STAT_INVITE);
    EXPECT_TRUE(arbiter_->WaitLine("SipPriCtlReception() It has ended abnormally"));
    EXPECT_TRUE(arbiter_->WaitLine("prictlSendSIP() error"));
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing(msg_kind[0x800000a])"));
    EXPECT_EQ(st.call, 1u);
}

} // namespace

namespace
{

// A call from the console takes the SIP row before the agent is asked to place it: a lower
// page that starts meanwhile waits and plays when the call is over, however it ends; a call
// the agent never takes frees the row at once and says so in the journal.
TEST_F(ArbiterSip, AConsoleCallHoldsTheSipRowUntilItEnds)
{
    enum class End { Hangup, FarEndBusy, Cancelled, RefusedInvite, NoInbox };
    struct Case {
        const char* name;
        End end;
        bool connected; // the far end answered first
        std::vector<std::string> journal;
    };
    const std::string out = "11:1/0 r0 by0/0 v0", waits = "4:3/1 r2 by1/0 v0",
                      ended = "12:1/0 r3 by0/0 v0", plays = "1:3/1 r0 by0/0 v0",
                      resumes = "1:3/1 r1 by0/0 v0";
    const Case cases[] = {
        {"hung up after it connected", End::Hangup, true, {out, waits, ended, resumes}},
        {"ended before it connected", End::Hangup, false, {out, waits, ended, resumes}},
        {"refused by the far end", End::FarEndBusy, false, {out, waits, ended, resumes}},
        {"cancelled", End::Cancelled, true, {out, waits, ended, resumes}},
        {"refused by the agent",
         End::RefusedInvite,
         false,
         {out, waits, "13:1/0 r9 by0/0 v0 3001", ended, resumes}},
        {"no SIP inbox", End::NoInbox, false, {"13:1/0 r9 by0/0 v0 3001", plays}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(Priorities(1, 3));
        if (c.end == End::NoInbox)
            sip_.reset();
        const std::size_t before = journal_records::Read().size();
        event_msg_play_state_s st = Posted(PriCtlSipCall("3001"));
        if (c.end == End::NoInbox) {
            EXPECT_EQ(st.call, 0u) << "a call nobody placed holds the unit";
            EXPECT_TRUE(arbiter_->WaitLine("the call to 3001 ended: the SIP agent has no inbox"));
        } else {
            ASSERT_EQ(Invited(), "3001");
            EXPECT_EQ(st.call, 1u);
            // A lower page that starts now waits for the call.
            ASSERT_EQ(
                PriCtlRTPReception(PRICTL_STATUS_START, 1, 3, kChannel1, kChannel1Port, 30, 0, 0),
                0);
            st = State();
            EXPECT_EQ(PlayerRequest(), -1) << "the page plays over the call";
            EXPECT_EQ(st.rcv_multicast[0], 0u);
            EXPECT_EQ(st.call, 1u);
            if (c.connected) {
                st = Notify(PRICTL_SIP_STAT_CONNECT, PRICTL_SIP_FLAG_TALK);
                EXPECT_EQ(st.call, 1u);
                EXPECT_EQ(PlayerRequest(), -1);
                EXPECT_EQ(SipCommand(), 0);
            }
            switch (c.end) {
            case End::Hangup:
                st = Notify(PRICTL_SIP_STAT_TERMINATE, PRICTL_SIP_FLAG_TALK);
                break;
            case End::FarEndBusy:
                st = Notify(PRICTL_SIP_STAT_BUSY, PRICTL_SIP_FLAG_TALK);
                break;
            case End::Cancelled:
                st = Notify(PRICTL_SIP_STAT_OK_CANCEL, PRICTL_SIP_FLAG_TALK);
                break;
            case End::RefusedInvite:
                // Another command's refusal leaves the call alone.
                st = Posted(SipCtlRespFor(PRICTL_STATUS_NG, SIP_CTRL_COMMAND_CONFIG_CHANGE));
                EXPECT_EQ(st.call, 1u);
                EXPECT_EQ(PlayerRequest(), -1);
                st = Posted(SipCtlRespFor(PRICTL_STATUS_NG, SIP_CTRL_COMMAND_INVITE));
                EXPECT_TRUE(arbiter_->WaitLine("the call to 3001 ended: the SIP agent refused"));
                break;
            case End::NoInbox:
                break;
            }
            EXPECT_EQ(st.call, 0u);
            EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_START) << "the page did not resume";
            EXPECT_EQ(st.rcv_multicast[0], 1u);
        }
        if (c.end == End::NoInbox)
            PlayChannel1();
        auto all = journal_records::Briefs();
        ASSERT_GE(all.size(), before);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.journal);
    }
}

// The console's call is judged as the SIP row: it stops a lower page and ends for a higher
// one as a call does, and is not placed while a higher source, another call or the refusal
// of new broadcasts holds the unit.
TEST_F(ArbiterSip, AConsoleCallIsJudgedAgainstWhatPlays)
{
    struct Case {
        const char* name;
        int sipPriority;
        Playing playing;
        bool placed;
        std::string refused; // its journal record, when it was not placed
    };
    const Case cases[] = {
        {"a lower page", 10, Playing::Channel1, true, ""},
        {"a higher page", 40, Playing::Channel1, false, "13:1/0 r2 by3/1 v0 3001"},
        {"a page of equal rank", 30, Playing::Channel1, false, "13:1/0 r2 by3/1 v0 3001"},
        {"an incoming call", 10, Playing::Call, false, "13:1/0 r2 by1/0 v0 3001"},
        {"new broadcasts refused", 10, Playing::Refusing, false, "13:1/0 r5 by0/0 v0 3001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Channel 1 at 30, channel 2 at 5, above every call here.
        Fresh("{\n    \"pri_type1\": " + std::to_string(c.sipPriority) +
              ",\n    \"pri_type3\": 30,\n    \"pri_type4\": 5\n}");
        if (c.playing == Playing::Channel1)
            PlayChannel1();
        else if (c.playing == Playing::Call)
            AnswerCall();
        else if (c.playing == Playing::Refusing)
            RefuseBroadcasts();
        const std::size_t before = journal_records::Read().size();
        event_msg_play_state_s st = Posted(PriCtlSipCall("3001"));
        if (!c.placed) {
            EXPECT_EQ(SipCommand(), 0) << "the agent was asked to call";
            EXPECT_EQ(PlayerRequest(), -1);
            EXPECT_EQ(st.call, c.playing == Playing::Call ? 1u : 0u);
            EXPECT_EQ(st.rcv_multicast[0], c.playing == Playing::Channel1 ? 1u : 0u);
            auto after = journal_records::Briefs();
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.refused);
            continue;
        }
        EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_END) << "the lower page kept playing";
        ASSERT_EQ(Invited(), "3001");
        EXPECT_EQ(st.call, 1u);
        EXPECT_EQ(st.rcv_multicast[0], 0u);
        // An incoming call meanwhile is refused: the row is the console's call's.
        Notify(PRICTL_SIP_STAT_INVITE);
        EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BUSY);
        Notify(PRICTL_SIP_STAT_CONNECT, PRICTL_SIP_FLAG_TALK);
        // A higher page ends the call with BYE and plays at once.
        ASSERT_EQ(
            PriCtlRTPReception(PRICTL_STATUS_START, 2, 0, kChannel1, kChannel1Port + 2, 30, 0, 0),
            0);
        st = State();
        EXPECT_EQ(SipCommand(), SIP_MSG_TYPE_BYE) << "the call was not ended";
        EXPECT_EQ(PlayerRequest(), RTPRCV_STATUS_START);
        EXPECT_EQ(st.call, 0u);
        EXPECT_EQ(st.rcv_multicast[1], 1u);
        // The agent's report of that end changes nothing more.
        st = Notify(PRICTL_SIP_STAT_TERMINATE, PRICTL_SIP_FLAG_TALK);
        EXPECT_EQ(st.rcv_multicast[1], 1u);
        EXPECT_EQ(PlayerRequest(), -1);
    }
}

} // namespace
