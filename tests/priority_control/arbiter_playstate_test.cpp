// The playing state the arbiter publishes after every message, and the contact-output
// decision: through the running arbiter, and the decision itself over a table of cases.
#include "tests/priority_control/arbiter_events_fixture.h"

#include "priority_control/prictl_EventControl.h"
#include "priority_control/prictl_config.h"

using namespace events_test;

namespace
{

// 3 and 4 play media sets (4 with the contact output), 5 calls, 7 and 8 switch the output.
// Channel 1 outranks everything; channel 2 ranks below the patterns.
const char* const kPatterns = R"({
    "pat_patoptype3": 1, "pat_medter3": 1, "pat_medsor3": "music", "pat_medplaycount3": 1,
    "pat_medoffst3": -3, "pat_medcout3": 0,
    "pat_patoptype4": 1, "pat_medter4": 1, "pat_medsor4": "music", "pat_medplaycount4": 1,
    "pat_medcout4": 1,
    "pat_patoptype5": 2, "pat_1st_callpri5": "192.168.10.1", "pat_aud_att5": -9,
    "pat_patoptype7": 3, "pat_patoptype8": 3
})";
// A smaller number ranks higher. Channel 1 (type 3) has 5 and channel 2 (type 4) has 95, with the
// media patterns at 50 and the contact-output patterns at 10 between them. The tests below depend
// on this order.
const char* const kPriorities = R"({
    "pri_type1": 60, "pri_type2": 70, "pri_type3": 5, "pri_type4": 95,
    "pri_type15": 50, "pri_type16": 50, "pri_type19": 10, "pri_type20": 10
})";
// Channel n listens on port 6000 + n, so the port in a play request tells the tests which channel
// was started.
const char* const kMulticast = R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001, "mul_cod1": 8,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002, "mul_cod2": 8
})";
// The set name must match pat_medsor3 and pat_medsor4, and the path must be the one SetUp gives to
// MakeWav.
const char* const kMedia = R"({"med_setname1": "music", "med_setsel1_1": "/tmp/media/tone.wav"})";

// Builds the Event screen from the three source settings. In the cases below a source switches the
// output only where its own value is 2; 0 and 1 leave it off.
std::string EventScreen(int pa, int talk, int onvif)
{
    return "{\"eve_pa\": " + std::to_string(pa) + ", \"eve_talk\": " + std::to_string(talk) +
           ", \"eve_outonvif\": " + std::to_string(onvif) + "}";
}

class PlayState : public EventsArbiter
{
  protected:
    // Writes the screens but leaves Start() to each test, so that a test can replace a screen
    // first.
    void SetUp() override
    {
        EventsArbiter::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the screens would be written into a half-built fixture.
        if (HasFatalFailure())
            return;
        WriteScreen("Pattern", kPatterns);
        WriteScreen("Priority", kPriorities);
        WriteScreen("Multicast", kMulticast);
        WriteScreen("Media", kMedia);
        WriteScreen("Event", EventScreen(0, 0, 0));
        MakeWav("/tmp/media/tone.wav", 0.3);
    }
};

TEST_F(PlayState, IdleStateIsTheInitialOneAndCarriesTheSipInformation)
{
    Start();
    // The state is published in answer to a message, so a parameter change is posted just to
    // obtain one.
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(PRICTL_MSG_KIND_RTP_CHG_PARAMETER)), 0);
    event_msg_play_state_s idle = State(), init{};
    // Apart from these two registration states, the idle state is expected to be all zero.
    init.sipCallingState = init.sipBroadcastState = PRICTL_SIP_REG_STATE_BLANK;
    EXPECT_EQ(memcmp(&idle, &init, sizeof idle), 0);

    ASSERT_EQ(SipRegInfoNotify(PRICTL_SIP_FLAG_BROADCAST, "bcast", PRICTL_SIP_REG_STATE_REGISTERED),
              0);
    // Each notice publishes a state of its own. It is read here so that the State() after the last
    // notice returns that notice's state and not an older one.
    State();
    ASSERT_EQ(SipRegInfoNotify(PRICTL_SIP_FLAG_TALK, "talk", PRICTL_SIP_REG_STATE_REGISTERING), 0);
    State();
    ASSERT_EQ(SipConnectInfomationNotify("peer"), 0);
    event_msg_play_state_s s = State();
    EXPECT_STREQ(s.sipBroadcastAccount, "bcast");
    EXPECT_EQ(s.sipBroadcastState, unsigned(PRICTL_SIP_REG_STATE_REGISTERED));
    EXPECT_STREQ(s.sipCallingAccount, "talk");
    EXPECT_EQ(s.sipCallingState, unsigned(PRICTL_SIP_REG_STATE_REGISTERING));
    EXPECT_STREQ(s.sipAccount, "peer");
    // Nothing else moved.
    memcpy(s.sipBroadcastAccount, init.sipBroadcastAccount, sizeof s.sipBroadcastAccount);
    memcpy(s.sipCallingAccount, init.sipCallingAccount, sizeof s.sipCallingAccount);
    memcpy(s.sipAccount, init.sipAccount, sizeof s.sipAccount);
    s.sipBroadcastState = s.sipCallingState = PRICTL_SIP_REG_STATE_BLANK;
    // With the five SIP fields put back to their initial values, a change in any other byte of the
    // state fails here.
    EXPECT_EQ(memcmp(&s, &init, sizeof s), 0);
}

TEST_F(PlayState, ContactOutputPatternsSwitchTheOutputWithoutPlaying)
{
    Start();
    // The output is held by each started pattern separately: stopping 7 leaves it on because 8
    // still holds it, and only stopping 8 releases it.
    struct {
        bool start;
        unsigned pattern;
        unsigned controlout;
    } steps[] = {{true, 7, 1}, {true, 8, 1}, {false, 7, 1}, {false, 8, 0}};
    for (auto& st : steps) {
        event_msg_play_state_s s = st.start ? StartPattern(st.pattern) : StopPattern(st.pattern);
        EXPECT_EQ(s.controlout, st.controlout) << st.pattern;
        EXPECT_EQ(s.pattern, 0u) << st.pattern;
    }
    // Switched on, it takes no part in the judgement: even the lowest channel plays.
    StartPattern(7);
    // Channel 2 ranks 95 against 10 for pattern 7, so it would have to wait if the pattern were
    // judged as a rival.
    event_msg_play_state_s s = Reception(PRICTL_STATUS_START, 2);
    // The pair is the request status, 0 for start and 1 for stop, and the port.
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6002));
    EXPECT_EQ(s.rcv_multicast[1], 1u);
    EXPECT_EQ(s.controlout, 1u);
}

TEST_F(PlayState, SourcesSwitchTheOutputWhereTheEventSettingsSaySo)
{
    enum Source { kChannel, kCall, kOnvif };
    // Each source has two cases: first only its own setting is 2, then its own is 1 while the
    // other two are 2. The second shows that the other settings have no say.
    struct {
        int pa, talk, onvif;
        Source source;
        unsigned controlout;
    } cases[] = {
        {2, 0, 0, kChannel, 1}, {1, 2, 2, kChannel, 0}, {0, 2, 0, kCall, 1},
        {2, 1, 2, kCall, 0},    {0, 0, 2, kOnvif, 1},   {2, 2, 1, kOnvif, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Pa " << c.pa << " Talk " << c.talk << " Onvif "
                                        << c.onvif << " source " << c.source);
        WriteScreen("Event", EventScreen(c.pa, c.talk, c.onvif));
        Start();
        event_msg_play_state_s s{};
        switch (c.source) {
        case kChannel:
            s = Reception(PRICTL_STATUS_START, 2);
            EXPECT_EQ(s.rcv_multicast[1], 1u);
            break;
        case kCall:
            // The call carries the broadcast flag, yet Talk decides and not Pa: with Pa 2 and Talk
            // 1 the output stays off.
            ASSERT_EQ(SipStateNotify(PRICTL_SIP_STAT_INVITE, PRICTL_SIP_FLAG_BROADCAST), 0);
            s = State();
            EXPECT_EQ(s.call, 1u);
            break;
        case kOnvif:
            ASSERT_EQ(PriCtlONVIFReception(PRICTL_STATUS_START, PRICTL_ONVIF_FLAG_OBSRV), 0);
            s = State();
            EXPECT_EQ(s.monitoring, 1u);
            break;
        }
        EXPECT_EQ(s.controlout, c.controlout);
    }
}

TEST_F(PlayState, PlayingBgmShowsItsPatternAndOffsetAndSwitchesTheOutputIfEnabled)
{
    Start();
    // Pattern 3 has offset -3 and no contact output; pattern 4 sets no offset, which reads as 0,
    // and enables the output. The Event settings are all 0, so the output can only come from the
    // pattern.
    struct {
        unsigned pattern;
        int offset;
        unsigned controlout;
    } cases[] = {{3, -3, 0}, {4, 0, 1}};
    for (auto& c : cases) {
        event_msg_play_state_s s = StartPattern(c.pattern);
        EXPECT_EQ(s.pattern, c.pattern);
        EXPECT_EQ(s.internal_bgm, 1u);
        EXPECT_EQ(s.volumeAttenuation, c.offset);
        EXPECT_EQ(s.controlout, c.controlout) << c.pattern;
        // With a play count of 1 the BGM ends by itself and publishes another state. Reading it
        // here also keeps it from being taken for the next case's start.
        s = State(); // its end
        EXPECT_EQ(s.pattern, 0u);
        EXPECT_EQ(s.internal_bgm, 0u);
        EXPECT_EQ(s.controlout, 0u);
    }
}

TEST_F(PlayState, LevelContactOutputStaysOnWithoutHoldingBackAudio)
{
    Start();
    Reception(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), std::make_pair(0, 6001));
    Reception(PRICTL_STATUS_START, 2); // waits behind channel 1
    EXPECT_EQ(StartPattern(7, 0, 1).controlout, 1u);
    StartPattern(3, 1, 1); // loses against channel 1, stays wanted
    // Switched off by an ordinary stop while its input stays asserted.
    EXPECT_EQ(StopPattern(7).controlout, 0u);

    // Channel 1 ends: the output is switched on again and the level BGM, which outranks the
    // waiting channel, plays; the contact-output pattern (which outranks both) is no rival.
    event_msg_play_state_s s = Reception(PRICTL_STATUS_END, 1);
    // The player is stopped for channel 1, and a stop carries port -1. Channel 2 (95) keeps
    // waiting because the BGM (50) goes first.
    EXPECT_EQ(NextPlay(), std::make_pair(1, -1));
    EXPECT_EQ(s.rcv_multicast[1], 0u);
    EXPECT_EQ(s.controlout, 1u);
    EXPECT_EQ(s.pattern, 3u);
    EXPECT_EQ(s.internal_bgm, 1u);

    // The BGM ends: the waiting channel is resumed although input 0 still wants pattern 7.
    s = State();
    EXPECT_EQ(NextPlay(), std::make_pair(0, 6002));
    EXPECT_EQ(s.rcv_multicast[1], 1u);
    EXPECT_EQ(s.internal_bgm, 0u);
    EXPECT_EQ(s.controlout, 1u);

    // Naming input 0 withdraws its request as well, unlike the ordinary stop above, after which
    // the output came back.
    EXPECT_EQ(StopPattern(7, 0).controlout, 0u);
    StopPattern(3, 1);
    EXPECT_EQ(Starts(1).size(), 1u);
}

// Calls the decision directly, without a running arbiter. It takes only the state as argument, so
// settings and relay table are prepared through their own functions first.
TEST(ControloutDecision, EachConditionAloneSwitchesTheOutput)
{
    PriorityProcessSetting_s* settings = GetPriorityProcessSetting();
    // The pattern array is zero-based, hence the - 1. Pattern 9 enables the output and pattern 6
    // does not.
    settings->patternScreen.pattern[9 - 1].cout1Enable = 1;
    settings->patternScreen.pattern[6 - 1].cout1Enable = 0;
    // The order must match the flags array in the loop, which is indexed by these values.
    enum Flag {
        kNone,
        kMulticast,
        kCall,
        kRevAudio,
        kSendAudio,
        kMonitoring,
        kInternal,
        kExternal,
        kStream
    };
    // A pattern counts only together with a BGM flag: pattern 9 with kInternal gives 1, but with
    // kNone 0. Pattern 0 with kInternal gives 0, since no pattern is playing.
    struct {
        int pa, talk, onvif;
        bool relay;
        unsigned pattern;
        Flag flag;
        unsigned want;
    } cases[] = {
        {0, 0, 0, false, 0, kNone, 0},       {2, 2, 2, false, 0, kNone, 0},
        {0, 0, 0, true, 0, kNone, 1},        {2, 0, 0, false, 0, kMulticast, 1},
        {1, 2, 2, false, 0, kMulticast, 0},  {0, 2, 0, false, 0, kCall, 1},
        {0, 2, 0, false, 0, kRevAudio, 1},   {0, 2, 0, false, 0, kSendAudio, 1},
        {2, 1, 2, false, 0, kCall, 0},       {0, 0, 2, false, 0, kMonitoring, 1},
        {2, 2, 1, false, 0, kMonitoring, 0}, {0, 0, 0, false, 9, kInternal, 1},
        {0, 0, 0, false, 9, kExternal, 1},   {0, 0, 0, false, 9, kStream, 1},
        {0, 0, 0, false, 6, kInternal, 0},   {0, 0, 0, false, 0, kInternal, 0},
        {0, 0, 0, false, 9, kNone, 0},
    };
    for (auto& c : cases) {
        settings->eventScreen.Pa = static_cast<std::uint16_t>(c.pa);
        settings->eventScreen.Talk = static_cast<std::uint16_t>(c.talk);
        settings->eventScreen.Onvif = static_cast<std::uint16_t>(c.onvif);
        // The table keeps its contents between calls, so without this the relay set in the third
        // case would switch the output on in all later ones.
        prictlInitControloutTable();
        if (c.relay) {
            ASSERT_EQ(prictlSetControloutTable(42, true), 0);
        }
        event_msg_play_state_s s{};
        s.pattern = c.pattern;
        // kNone maps to a null pointer and sets nothing. Multicast uses index 7, so a decision
        // that looked only at the first channels would fail.
        std::uint32_t* flags[] = {nullptr,         &s.rcv_multicast[7], &s.call,
                                  &s.rev_audio,    &s.send_audio,       &s.monitoring,
                                  &s.internal_bgm, &s.external_bgm,     &s.stream_bgm};
        if (flags[c.flag])
            *flags[c.flag] = 1;
        // 7 is neither possible answer, so the check passes only if the decision writes the field
        // itself, also when the result is 0.
        s.controlout = 7;
        ASSERT_EQ(prictlDecideControlout(&s), 0);
        EXPECT_EQ(s.controlout, c.want) << "case " << (&c - cases);
    }
    EXPECT_EQ(prictlDecideControlout(nullptr), -1);
    // Pattern numbers start at 1, so 0 is refused, as is 101 at the upper end.
    EXPECT_EQ(prictlSetControloutTable(0, true), -1);
    EXPECT_EQ(prictlSetControloutTable(101, true), -1);
    prictlInitControloutTable();
    EXPECT_FALSE(prictlIsActiveControlout());
}

} // namespace
