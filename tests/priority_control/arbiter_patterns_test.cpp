// Play-control requests in the running arbiter: the pattern checks, the two level-triggered
// inputs, the end of a broadcast and the settings fan-out to the other daemons.
#include "tests/priority_control/arbiter_events_fixture.h"

#include "settings/common.h"

using namespace events_test;

namespace
{

// 1-4 and 11 play media sets, 5 calls, 6 is unused, 7 switches the contact output.
// Channel 1 outranks everything, channel 2 nothing; ONVIF outranks the patterns, SIP does not.
const char* const kPatterns = R"({
    "pat_patoptype1": 1, "pat_medter1": 1, "pat_medsor1": "music", "pat_medplaycount1": 1,
    "pat_patoptype2": 1, "pat_medter2": 1, "pat_medsor2": "music", "pat_medplaycount2": 1,
    "pat_patoptype3": 1, "pat_medter3": 1, "pat_medsor3": "music", "pat_medplaycount3": 1,
    "pat_patoptype4": 1, "pat_medter4": 1, "pat_medsor4": "music", "pat_medplaycount4": 1,
    "pat_patoptype5": 2, "pat_1st_callpri5": "192.168.10.1",
    "pat_patoptype7": 3,
    "pat_patoptype11": 1, "pat_medter11": 1, "pat_medsor11": "long", "pat_medplaycount11": 0
})";
const char* const kPriorities = R"({
    "pri_type1": 60, "pri_type2": 20, "pri_type3": 5, "pri_type4": 95,
    "pri_type13": 50, "pri_type14": 50, "pri_type15": 50, "pri_type16": 45, "pri_type23": 50
})";
const char* const kMulticast = R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001, "mul_cod1": 8,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002, "mul_cod2": 8
})";
const char* const kMedia = R"({
    "med_setname1": "music", "med_setsel1_1": "/tmp/media/tone.wav",
    "med_setname2": "long", "med_setsel2_1": "/tmp/media/long.wav"
})";

constexpr const char* kPlayFailed = "failed in processing(msg_kind[0xd000002])";
constexpr const char* kSettingFailed = "failed in processing(msg_kind[0xd000005])";

class Patterns : public EventsArbiter
{
  protected:
    void SetUp() override
    {
        EventsArbiter::SetUp();
        if (HasFatalFailure())
            return;
        WriteScreen("Pattern", kPatterns);
        WriteScreen("Priority", kPriorities);
        WriteScreen("Multicast", kMulticast);
        WriteScreen("Media", kMedia);
        MakeWav("/tmp/media/tone.wav", 0.3);
        MakeWav("/tmp/media/long.wav", 1.0);
        Start();
    }

    // The pattern numbers of the start commands run so far.
    std::vector<int> StartedPatterns()
    {
        static const std::regex tail(R"( (\d+) (\d+) > /dev/null 2>&1 &$)");
        std::vector<int> out;
        std::smatch m;
        for (auto& l : Starts())
            if (std::regex_search(l, m, tail))
                out.push_back(std::stoi(m[1]));
        return out;
    }
    event_msg_play_state_s BroadcastEnd(unsigned type)
    {
        EXPECT_EQ(PriCtlBroadcastEnd(type), 0);
        return State();
    }
    event_msg_play_state_s Setting(unsigned screen)
    {
        EXPECT_EQ(SendUpdateSettingToPrictl(screen), 0);
        return State();
    }
};

TEST_F(Patterns, RefusedAndFailingRequestsLeaveEverythingAsItWas)
{
    auto raw = [](std::uint16_t type, unsigned broadcast, unsigned pattern, int levelType,
                  int levelState) {
        prictl_msgdata_play_control_s p{broadcast, pattern, 0, levelType, levelState, 0};
        return MakeMsg(PRICTL_MSG_KIND_PLAY_CONTROL, type, &p, sizeof p);
    };
    struct {
        const char* what;
        common_msg_s msg;
        const char* line;
        bool fails;
    } cases[] = {
        {"pattern 0", raw(1, 0, 0, -1, 1), "NG Pattern", false},
        {"pattern 101", raw(1, 0, 101, -1, 1), "parameter error : patternNo = 101", false},
        {"a level input holding a call", raw(1, 0, 5, 0, 1), "NG Pattern", false},
        {"an unused pattern", raw(1, 0, 6, -1, 1), "not found operation type(0)", true},
        {"a level state that is neither", raw(1, 0, 7, 1, 5), "abnormal parameter : level_state= 5",
         true},
        {"an unknown request type", raw(3, 0, 7, -1, 1), "failed in prictlPlay", true},
        {"an unknown broadcast type", raw(2, 3, 0, -1, 0), "failed in prictlPlay", true},
        {"a start for a number beyond the patterns", raw(1, 1, 65537, -1, 1),
         "invalid pattern number", true},
    };
    for (auto& c : cases) {
        std::size_t lines = Count(c.line), failures = Count(kPlayFailed);
        ASSERT_EQ(Post(PRICTL_QUE_NAME, c.msg), 0);
        event_msg_play_state_s s = State();
        EXPECT_TRUE(WaitCount(c.line, lines + 1)) << c.what;
        EXPECT_TRUE(WaitCount(kPlayFailed, failures + (c.fails ? 1 : 0))) << c.what;
        EXPECT_EQ(s.pattern, 0u) << c.what;
        EXPECT_EQ(s.controlout, 0u) << c.what;
    }
    // Pattern 65537 must not have wrapped onto pattern 1, nor the refused call been kept for
    // level input 0.
    Reception(PRICTL_STATUS_START, 1);
    Reception(PRICTL_STATUS_END, 1);
    EXPECT_TRUE(Starts().empty());
    EXPECT_TRUE(sip_->ExpectNone(0, 1ms));
}

TEST_F(Patterns, BothLevelInputsEachPlayOnceUnlessTheLaterOutranksTheEarlier)
{
    struct {
        unsigned first, second; // asserted on inputs 0 and 1, in this order
        std::vector<int> played;
    } cases[] = {
        {1, 2, {1, 2}}, // equal priority: the earlier plays first, the later keeps its turn
        {3, 4, {4}},    // the later outranks: it plays, the earlier loses its play
    };
    std::size_t before = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        // Both are wanted while channel 1 plays; neither is queued.
        Reception(PRICTL_STATUS_START, 1);
        ASSERT_EQ(NextPlay(), std::make_pair(0, 6001));
        EXPECT_EQ(StartPattern(c.first, 0, 1).internal_bgm, 0u);
        EXPECT_EQ(StartPattern(c.second, 1, 1).internal_bgm, 0u);

        event_msg_play_state_s s = Reception(PRICTL_STATUS_END, 1);
        EXPECT_EQ(NextPlay(), std::make_pair(1, -1));
        EXPECT_EQ(s.pattern, unsigned(c.played[0]));
        for (std::size_t i = 1; i <= c.played.size(); ++i) {
            s = State(); // the end notice of play i
            EXPECT_EQ(s.pattern, i < c.played.size() ? unsigned(c.played[i]) : 0u);
        }
        // Each input had one play; nothing more starts while they stay asserted.
        EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE, 300ms));
        std::vector<int> started = StartedPatterns();
        EXPECT_EQ(std::vector<int>(started.begin() + before, started.end()), c.played);
        before = started.size();

        StopPattern(c.first, 0);
        StopPattern(c.second, 1);
        EXPECT_EQ(StartedPatterns().size(), before);
    }
    EXPECT_EQ(PlayedFiles().size(), 3u);
}

TEST_F(Patterns, EndOfBroadcastEndsOnlyWhatItsTypeCovers)
{
    EXPECT_EQ(BroadcastEnd(PRICTL_BROADCAST_TYPE_ALL).pattern, 0u);
    EXPECT_TRUE(arbiter_->WaitLine(" : not broadcasting"));

    // A multicast channel is never ended this way.
    Reception(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), std::make_pair(0, 6002));
    for (unsigned type : {PRICTL_BROADCAST_TYPE_SIP, PRICTL_BROADCAST_TYPE_ALL})
        EXPECT_EQ(BroadcastEnd(type).rcv_multicast[1], 1u) << type;
    EXPECT_TRUE(NoPlay());
    EXPECT_TRUE(WaitCount("now broadcasting multicast", 2));

    // A BGM with channel 2 waiting behind it: type 2 leaves it, type 1 stops it and the channel
    // resumes only once the BGM has reported its end.
    StartPattern(11);
    ASSERT_EQ(NextPlay(), std::make_pair(1, -1));
    EXPECT_EQ(BroadcastEnd(PRICTL_BROADCAST_TYPE_SIP).internal_bgm, 1u);
    EXPECT_EQ(Count("exec : sh " + std::string(kStopScript)), 0u);
    event_msg_play_state_s s = BroadcastEnd(PRICTL_BROADCAST_TYPE_ALL);
    EXPECT_TRUE(WaitCount("exec : sh " + std::string(kStopScript), 1));
    EXPECT_EQ(s.internal_bgm, 1u);
    EXPECT_EQ(s.rcv_multicast[1], 0u);
    s = State();
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6002));
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(s.rcv_multicast[1], 1u);
    Reception(PRICTL_STATUS_END, 2);
    ASSERT_EQ(NextPlay(), std::make_pair(1, -1));

    // ONVIF ends at once, so the waiting channel is resumed in the same step.
    ASSERT_EQ(PriCtlONVIFReception(PRICTL_STATUS_START, PRICTL_ONVIF_FLAG_OBSRV), 0);
    EXPECT_EQ(State().monitoring, 1u);
    ASSERT_TRUE(rtsp_->Expect(RTSP_MSG_KIND_NOTICE));
    Reception(PRICTL_STATUS_START, 2);
    EXPECT_TRUE(NoPlay());
    s = BroadcastEnd(PRICTL_BROADCAST_TYPE_ALL);
    auto stop = rtsp_->Expect(RTSP_MSG_KIND_NOTICE);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->msg_type, RTSP_MSG_TYPE_CANCEL);
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6002));
    EXPECT_EQ(s.monitoring, 0u);
    EXPECT_EQ(s.rcv_multicast[1], 1u);

    // A call (which outranks channel 2) is hung up by type 2; the channel waits for the call's
    // end report.
    ASSERT_EQ(SipStateNotify(PRICTL_SIP_STAT_INVITE, PRICTL_SIP_FLAG_BROADCAST), 0);
    s = State();
    ASSERT_EQ(s.call, 1u);
    ASSERT_EQ(NextPlay(), std::make_pair(1, -1));
    ASSERT_TRUE(sip_->Expect(SIP_MSG_KIND_PRICTL)); // OK
    s = BroadcastEnd(PRICTL_BROADCAST_TYPE_SIP);
    auto bye = sip_->Expect(SIP_MSG_KIND_PRICTL);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->msg_type, SIP_CTRL_COMMAND_BYE);
    EXPECT_EQ(s.call, 0u);
    EXPECT_TRUE(NoPlay());
    ASSERT_EQ(SipStateNotify(PRICTL_SIP_STAT_BYE, PRICTL_SIP_FLAG_BROADCAST), 0);
    EXPECT_EQ(State().rcv_multicast[1], 1u);
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6002));
}

TEST_F(Patterns, SettingsChangesReachTheDaemonsTheirScreenConcerns)
{
    // Audio: the player, the RTSP agent and the SIP agent, one message each.
    Setting(LIB_NOTIFY_BUS_SCREEN_ID_AUDIO);
    auto toPlayer = player_->Expect(RTPRCV_KIND_UPDATE_SETTING);
    ASSERT_TRUE(toPlayer);
    rtprcv_update_setting_s upd;
    memcpy(&upd, toPlayer->data, sizeof upd);
    EXPECT_EQ(upd.screenId, 12u);
    auto toRtsp = rtsp_->Expect(RTSP_MSG_KIND_NOTICE);
    ASSERT_TRUE(toRtsp);
    EXPECT_EQ(toRtsp->msg_type, RTSP_MSG_TYPE_VOLUME_SET);
    auto toSip = sip_->Expect(SIP_MSG_KIND_PRICTL);
    ASSERT_TRUE(toSip);
    EXPECT_EQ(toSip->msg_type, SIP_MSG_TYPE_VOLUME_CHANGE);
    for (Inbox* peer : {player_.get(), rtsp_.get(), sip_.get(), monitor_.get()})
        EXPECT_TRUE(peer->ExpectNone(0, 1ms)) << peer->name();
    EXPECT_TRUE(WaitCount(kSettingFailed, 0));

    // Without the player the other two are still told, and the row that failed is named.
    player_.reset();
    Setting(LIB_NOTIFY_BUS_SCREEN_ID_AUDIO);
    EXPECT_TRUE(arbiter_->WaitLine("index[0011] screenID[12]"));
    EXPECT_TRUE(rtsp_->Expect(RTSP_MSG_KIND_NOTICE));
    EXPECT_TRUE(sip_->Expect(SIP_MSG_KIND_PRICTL));
    EXPECT_TRUE(WaitCount(kSettingFailed, 1));

    // Screens nobody here follows are failures without effect; one without a row is not.
    Setting(LIB_NOTIFY_BUS_SCREEN_ID_PRIORITY);
    EXPECT_TRUE(arbiter_->WaitLine("ToDummy screenId = 11"));
    EXPECT_TRUE(arbiter_->WaitLine("index[0010] screenID[11]"));
    EXPECT_TRUE(WaitCount(kSettingFailed, 2));
    prictl_update_setting_s none{0};
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(PRICTL_MSG_KIND_UPDATE_SETTING, 0, &none, sizeof none)),
              0);
    State();
    EXPECT_TRUE(WaitCount(kSettingFailed, 3));
    Setting(LIB_NOTIFY_BUS_SCREEN_ID_MAX);
    EXPECT_TRUE(WaitCount(kSettingFailed, 3));
    for (Inbox* peer : {rtsp_.get(), sip_.get(), monitor_.get()})
        EXPECT_TRUE(peer->ExpectNone(0, 1ms)) << peer->name();

    // Patterns and media are reloaded by the arbiter itself.
    WriteScreen("Pattern", std::string(kPatterns).replace(1, 0, "\"pat_patoptype6\": 3,"));
    WriteScreen("Media", R"({"med_setname1": "music", "med_setsel1_1": "/tmp/media/other.wav"})");
    MakeWav("/tmp/media/other.wav", 0.3);
    EXPECT_EQ(StartPattern(6).controlout, 0u);
    Setting(LIB_NOTIFY_BUS_SCREEN_ID_PATTERN);
    Setting(LIB_NOTIFY_BUS_SCREEN_ID_MEDIA);
    EXPECT_EQ(StartPattern(6).controlout, 1u);
    StartPattern(1);
    ASSERT_EQ(Starts(1).size(), 1u);
    EXPECT_NE(Starts()[0].find("'/tmp/media/other.wav'"), std::string::npos) << Starts()[0];
    State();
    EXPECT_TRUE(WaitCount(kSettingFailed, 3));
}

} // namespace
