// What the arbiter could not deliver reaches its peer later: a stop the player's full inbox
// did not take is sent again until taken and before any later start, a start that could not
// be delivered leaves its channel not playing, and the latest playing state io_event did not
// take is sent again, all without a further message to the arbiter.
#include "tests/priority_control/arbiter_peers_fixture.h"

namespace
{

constexpr std::uint32_t kFiller = 0x7E7E0001; // a kind no peer serves

class Converge : public ArbiterPeers
{
  protected:
    void SetUpScreens() override
    {
        WriteScreen("Priority", R"({"pri_type3": 30, "pri_type4": 20})");
        WriteScreen("Multicast", R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001, "mul_cod1": 0,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002, "mul_cod2": 0
})");
    }
    std::vector<Inbox*> SilentPeers() override
    {
        return {monitor_.get(), sip_.get(), rtsp_.get(), onvif_.get()};
    }
    // Fills a peer's inbox to the brim; the number of fillers.
    int Fill(const char* queue)
    {
        int n = 0;
        while (harness::Post(queue, MakeMsg(kFiller)) == 0)
            ++n;
        EXPECT_GT(n, 0);
        return n;
    }
    void Drain(Inbox& peer, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(peer.Expect(kFiller, 1000ms)) << i;
    }
    void Sniffer(int status, int ch, int priority)
    {
        const unsigned char addr[4] = {239, 1, 1, static_cast<unsigned char>(ch)};
        ASSERT_EQ(PriCtlRTPReception(status, ch, priority, addr, 6000 + ch, 55, 0, 120), 0);
    }
};

TEST_F(Converge, AStopTheFullPlayerDidNotTakeIsSentAgainAndAStartWaitsBehindIt)
{
    Outcome o = Report(PRICTL_STATUS_START, 1, 30);
    EXPECT_EQ(NextPlay(), Reported(1));

    const int fillers = Fill(RTPRCV_QUE_NAME);
    o = Report(PRICTL_STATUS_END, 1, 30);
    EXPECT_EQ(o.rows, Rows{});
    EXPECT_EQ(Channels(o.state), "0000000000");
    // A start while the stop is still pending is not sent, and its channel does not play.
    o = Report(PRICTL_STATUS_START, 2, 20);
    EXPECT_EQ(o.rows, Rows{});
    EXPECT_EQ(Channels(o.state), "0000000000");

    // Room again: the stop arrives by itself, once, and nothing else.
    Drain(*player_, fillers);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_TRUE(player_->ExpectNone(RTPRCV_KIND_PLAY_START, 300ms));

    // The channel reported again plays normally.
    o = Report(PRICTL_STATUS_START, 2, 20);
    EXPECT_EQ(NextPlay(), Reported(2));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul2", ACTIVE}}));
    EXPECT_TRUE(arbiter_->HasLine("stop request not taken by the player"));
    (void)Resumed; // the shared fixture's helper, not needed here
}

TEST_F(Converge, ThePlayingStateIoEventDidNotTakeIsSentAgainTheLatestOne)
{
    const int fillers = Fill(EVENT_QUE_NAME);
    Sniffer(PRICTL_STATUS_START, 1, 30);
    EXPECT_EQ(NextPlay(), Reported(1));
    Sniffer(PRICTL_STATUS_START, 2, 20); // preempts channel 1
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Reported(2));
    ASSERT_TRUE(arbiter_->WaitLine("failed to send event control", 2000ms));

    Drain(*events_, fillers);
    auto m = events_->Expect(EVENT_KIND_PLAY_STATE, 1000ms);
    ASSERT_TRUE(m) << "the lost playing state was not sent again";
    event_msg_play_state_s s;
    memcpy(&s, m->data, sizeof s);
    EXPECT_EQ(Channels(s), "0100000000");
    // Sent again once, not for ever.
    EXPECT_TRUE(events_->ExpectNone(EVENT_KIND_PLAY_STATE, 300ms));
}

} // namespace
