// Multicast arbitration in the running arbiter: the test stands in for the port sniffers and
// the web bridge, owns every peer's inbox and watches what the arbiter sends and publishes.
#include "tests/priority_control/arbiter_peers_fixture.h"

#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "event_control/event_if.h"

#include <array>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Channel n: settings address 239.1.1.n, port 6000 + n. Priorities: 1 -> 30, 2 -> 20, 3 -> 40,
// 4 -> 20.
const char* const kPriorities = R"({
    "pri_type3": 30, "pri_type4": 20, "pri_type5": 40, "pri_type6": 20
})";
// Only channel 1's codec varies. The four codecs differ for the values used alone at the start, so
// a resumed stream can be told by its codec as well as its port.
std::string MulticastScreen(int codec1)
{
    return R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001, "mul_cod1": )" +
           std::to_string(codec1) + R"(,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002, "mul_cod2": 9,
    "mul_ip3": "239.1.1.3", "mul_port3": 6003, "mul_cod3": 10,
    "mul_ip4": "239.1.1.4", "mul_port4": 6004, "mul_cod4": 11
})";
}

// Each test reports streams as a sniffer would and compares three views of one decision: the
// messages the player gets, the rows left in the priority table and the published channel flags.
// The smaller priority number wins, and SetUpScreens fixes the ranks before the arbiter starts.
class Multicast : public ArbiterPeers
{
  protected:
    void SetUpScreens() override
    {
        WriteScreen("Priority", kPriorities);
        WriteScreen("Multicast", MulticastScreen(8));
    }
    // Nothing of multicast arbitration concerns the other peers.
    std::vector<Inbox*> SilentPeers() override
    {
        return {monitor_.get(), sip_.get(), rtsp_.get(), onvif_.get()};
    }
};

TEST_F(Multicast, HigherChannelPreemptsAndTheLowerResumesFromTheCurrentSettings)
{
    // Report returns what the arbiter published after handling the message, so the rows and flags
    // below belong to this step.
    Outcome o = Report(PRICTL_STATUS_START, 1, 30);
    EXPECT_EQ(NextPlay(), Reported(1));
    // Inactive rows are not listed, which is why an idle table later equals an empty Rows.
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "1000000000");
    EXPECT_TRUE(arbiter_->HasLine("RTPRCV_STATUS_START(port:6001 pri:30)"));

    o = Report(PRICTL_STATUS_START, 2, 20);
    // The stop must come before the new start; NoPlay then shows that nothing else was sent.
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Reported(2));
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", WAIT}, {"pri_mul2", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "0100000000");

    // The channel's codec changed on the web UI while it waited.
    WriteScreen("Multicast", MulticastScreen(10));
    o = Report(PRICTL_STATUS_END, 2, 20);
    EXPECT_EQ(NextPlay(), kStop);
    // Codec 10, not the 8 in force when the channel was first heard: a resumption takes the
    // settings as they are now, not as they were at the preemption.
    EXPECT_EQ(NextPlay(), Resumed(1, 10));
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "1000000000");

    o = Report(PRICTL_STATUS_END, 1, 30);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, Rows{});
    EXPECT_EQ(Channels(o.state), "0000000000");
}

TEST_F(Multicast, LosersWaitSilentlyAndTheBestOfThemResumes)
{
    // The priority is left out from here on, and the ranks come from the screen.
    Report(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), Reported(2));

    // Lower (40) and equal (20) newcomers: nothing reaches the player.
    Report(PRICTL_STATUS_START, 3);
    Outcome o = Report(PRICTL_STATUS_START, 4);
    EXPECT_TRUE(NoPlay());
    // An equal priority does not preempt: channel 4 (20) waits behind channel 2 (20) just as
    // channel 3 (40) does.
    EXPECT_EQ(o.rows, (Rows{{"pri_mul2", ACTIVE}, {"pri_mul3", WAIT}, {"pri_mul4", WAIT}}));
    EXPECT_EQ(Channels(o.state), "0100000000");

    o = Report(PRICTL_STATUS_END, 2);
    EXPECT_EQ(NextPlay(), kStop);
    // Channel 4 (20) beats channel 3 (40) although it began to wait later; 11 is its codec in the
    // settings.
    EXPECT_EQ(NextPlay(), Resumed(4, 11));
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul3", WAIT}, {"pri_mul4", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "0001000000");

    // A waiting channel's end only clears its row.
    o = Report(PRICTL_STATUS_END, 3);
    // A stop here would silence channel 4, which is playing.
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul4", ACTIVE}}));
}

TEST_F(Multicast, RepeatedStartOfAPlayingChannelIsIgnoredAndItsEndStillStopsIt)
{
    Report(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), Reported(1));

    // Must leave the row active and send nothing, or the listener would hear the stream restart.
    Outcome o = Report(PRICTL_STATUS_START, 1);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "1000000000");
    EXPECT_TRUE(arbiter_->WaitLine("channel 1 already playing: start report ignored"));

    o = Report(PRICTL_STATUS_END, 1);
    // One end is enough after two starts; repeated starts are not counted.
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(o.rows, Rows{});
}

TEST_F(Multicast, AfterSigusr1NewStreamsWaitButWaitingOnesStillResume)
{
    Report(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), Reported(1));
    arbiter_->Signal(SIGUSR1);
    // Waited for, however long a loaded machine takes to answer the signal.
    for (int i = 0; i < 4000 && !FileExists(kAckFile); ++i)
        std::this_thread::sleep_for(5ms);
    // The new stream may be reported only after the acknowledgement, or it could be judged before
    // the refusal is in force.
    ASSERT_TRUE(FileExists(kAckFile));

    // Channel 2 outranks channel 1 but is refused.
    Outcome o = Report(PRICTL_STATUS_START, 2);
    EXPECT_TRUE(NoPlay());
    // Channel 2 (20) would normally take over from channel 1 (30); now it only gets a waiting row.
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}, {"pri_mul2", WAIT}}));

    o = Report(PRICTL_STATUS_END, 1);
    EXPECT_EQ(NextPlay(), kStop);
    // The refusal covers new streams only: channel 2 was already waiting, so the end of channel 1
    // starts it.
    EXPECT_EQ(NextPlay(), Resumed(2, 9));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul2", ACTIVE}}));

    // Even with nothing playing a new stream only waits.
    Report(PRICTL_STATUS_END, 2);
    ASSERT_EQ(NextPlay(), kStop);
    o = Report(PRICTL_STATUS_START, 3);
    EXPECT_TRUE(NoPlay());
    // Nothing plays, yet channel 3 stays waiting; only the end of a playing source gives a waiting
    // one its turn here.
    EXPECT_EQ(o.rows, (Rows{{"pri_mul3", WAIT}}));
    EXPECT_EQ(Channels(o.state), "0000000000");
}

TEST_F(Multicast, AnAssertedContactOutputDoesNotHoldBackTheWaitingChannel)
{
    // Pattern 7 switches the contact output and outranks every channel.
    WriteScreen("Pattern", R"({
    "pat_patoptype7": 3
})");
    WriteScreen("Priority", R"({
    "pri_type3": 30, "pri_type4": 20, "pri_type19": 5
})");
    // The other tests rely on the arbiter the fixture started; this one starts it again so that it
    // runs with the two screens written above.
    Start();

    Report(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), Reported(2));
    Report(PRICTL_STATUS_START, 1);
    ASSERT_TRUE(NoPlay());
    // The pattern's priority of 5 beats channel 2's 20, but switching a contact does not need the
    // speaker, so channel 2 plays on.
    ASSERT_EQ(PriCtlStartPlayPattern(7, 0, 0, 1, 0), 0);
    Outcome o = Handled();
    EXPECT_EQ(o.state.controlout, 1u);

    // The relay stays on and the waiting channel is heard all the same.
    o = Report(PRICTL_STATUS_END, 2);
    // The first player message since the pattern started. Had the pattern stopped channel 2, a
    // second stop would turn up where the resumption is expected.
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Resumed(1, 8));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(o.state.controlout, 1u);
    // The asserted output is published in controlout alone and does not count as a playing
    // pattern.
    EXPECT_EQ(o.state.pattern, 0u);
}

TEST_F(Multicast, AStartThePlayerCannotReceiveLeavesTheChannelUnplayed)
{
    // Takes away the player's inbox, so the start request cannot be delivered.
    player_.reset();
    Outcome o = Report(PRICTL_STATUS_START, 1);
    // The row must go back to inactive: left active, it would make the next report look like a
    // repeat and be ignored; left waiting, it would claim a turn.
    EXPECT_EQ(o.rows, Rows{});
    EXPECT_EQ(Channels(o.state), "0000000000");
    EXPECT_TRUE(arbiter_->WaitLine("RTPPlayStartRequest() ended abnormally"));
    EXPECT_TRUE(arbiter_->WaitLine("prictlRTPPriorityCtrl() error[-1]"));
    EXPECT_TRUE(arbiter_->WaitLine("failed in processing(msg_kind[0x2000005])"));

    // The next report of the stream is judged afresh.
    player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
    o = Report(PRICTL_STATUS_START, 1);
    EXPECT_EQ(NextPlay(), Reported(1));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
}

TEST_F(Multicast, RepliesAndMalformedReportsAreOnlyLogged)
{
    // Types 1 and 2 are the accepted and the refused reply; other types are reported as unjust. A
    // zero type is printed as 0 without the 0x prefix, as the # flag of printf does.
    struct {
        common_msg_s msg;
        const char* line;
    } cases[] = {
        {MakeMsg(PRICTL_MSG_KIND_PLAY_REPLY, 1), "RTP Revival reply(OK)"},
        {MakeMsg(PRICTL_MSG_KIND_PLAY_REPLY, 2), "RTP Revival reply(NG)"},
        {MakeMsg(PRICTL_MSG_KIND_SEND_REPLY, 1), "RTP Transmission reply(OK)"},
        {MakeMsg(PRICTL_MSG_KIND_SEND_REPLY, 2), "RTP Transmission reply(NG)"},
        {MakeMsg(PRICTL_MSG_KIND_PLAY_REPLY, 3),
         "prictlRtpPlayReply The reception contents are unjust(msg_kind[0x4020012], "
         "msg_type[0x3])"},
        {MakeMsg(PRICTL_MSG_KIND_SEND_REPLY, 0),
         "prictlRtpSendReply The reception contents are unjust(msg_kind[0x4020013], "
         "msg_type[0])"},
        {MakeMsg(PRICTL_MSG_KIND_RTP_RECEPTION, 3),
         "The reception contents are unjust(msg_kind[0x2000005], msg_type[0x3])"},
        {MakeMsg(PRICTL_MSG_KIND_RTP_SEND, 0),
         "The reception contents are unjust(msg_kind[0xf000011], msg_type[0])"},
    };
    for (auto& c : cases) {
        ASSERT_EQ(Post(PRICTL_QUE_NAME, c.msg), 0);
        // Even a rejected message is answered with a playing state; taking it here keeps the cases
        // apart.
        Handled();
        EXPECT_TRUE(arbiter_->WaitLine(c.line)) << c.line;
    }
    // A channel the unit does not have.
    const unsigned char addr[4] = {239, 1, 1, 11};
    // The client call accepts channel 11 and returns 0; it is the arbiter that turns it down, as
    // the table ends at channel 10.
    ASSERT_EQ(PriCtlRTPReception(PRICTL_STATUS_START, 11, 30, addr, 6011, 55, 0, 120), 0);
    EXPECT_EQ(Handled(kReception).rows, Rows{});
    EXPECT_TRUE(arbiter_->WaitLine("prictlRTPPriorityCtrl() error[-1]"));
    EXPECT_TRUE(player_->ExpectNone(0, 1ms));
}

// The arbiter lets one transmission run at a time: a second start, or an end with nothing running,
// is logged and not passed on.
TEST_F(Multicast, TransmissionRequestsArePassedOnOnceEach)
{
    // A path that fills its field without a terminator is cut to 107 characters.
    prictl_msgdata_send_start_s req{};
    const unsigned char addr[4] = {239, 2, 2, 2};
    memcpy(req.address, addr, sizeof addr);
    req.port = 7000;
    req.payloadtype = 8;
    // Fills the whole field, so no terminator is left for the arbiter to find.
    memset(req.path, 'a', sizeof req.path);
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(PRICTL_MSG_KIND_RTP_SEND, 1, &req, sizeof req)), 0);
    Handled();
    auto m = player_->Expect(RTPRCV_KIND_SEND_START, 1000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, RTPRCV_STATUS_START);
    rtp_msgdata_send_start_s got;
    memcpy(&got, m->data, sizeof got);
    EXPECT_EQ(std::vector<int>(got.address, got.address + 4), (std::vector<int>{239, 2, 2, 2}));
    EXPECT_EQ(got.port, 7000);
    EXPECT_EQ(got.payloadtype, 8);
    // strnlen keeps this read inside the field even if the path came through unterminated.
    EXPECT_EQ(std::string(got.path, strnlen(got.path, sizeof got.path)), std::string(107, 'a'));

    // Refused although its path differs from the running one: what counts is that a transmission
    // is under way. The client call still returns 0, since it only hands the request over.
    ASSERT_EQ(PriCtlRTPSend(PRICTL_STATUS_START, addr, 7000, 8, "/tmp/b.wav"), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("<prictlRtpSendReq>RTP Send Start error(status:start)"));
    EXPECT_TRUE(player_->ExpectNone(RTPRCV_KIND_SEND_START, 1ms));

    ASSERT_EQ(PriCtlRTPSend(PRICTL_STATUS_END, addr, 7000, 8, "/tmp/b.wav"), 0);
    Handled();
    // The end travels under the same message kind as the start; only msg_type tells them apart.
    m = player_->Expect(RTPRCV_KIND_SEND_START, 1000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, RTPRCV_STATUS_END);
    memcpy(&got, m->data, sizeof got);
    // The path is passed on as given in the end request, without being matched to that of the
    // start.
    EXPECT_STREQ(got.path, "/tmp/b.wav");

    // The first end has cleared the running transmission, so this one has nothing to end.
    ASSERT_EQ(PriCtlRTPSend(PRICTL_STATUS_END, addr, 7000, 8, "/tmp/b.wav"), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("<prictlRtpSendReq>RTP Send End error(status:end)"));
    EXPECT_TRUE(player_->ExpectNone(0, 1ms));
}

} // namespace
