// RTSP sending and ONVIF arbitration in the running arbiter: the test stands in for the RTSP
// agent, the port sniffers and the web bridge, and owns every peer's inbox.
#include "tests/priority_control/arbiter_peers_fixture.h"

#include "clients/Process_if/Process_if.h"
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

// The handler name under which Handled() looks up the table dump that follows an ONVIF request.
constexpr const char* kOnvif = "prictlOnvifReception";

// ONVIF ranks 20, channel 1 30 (below it), channel 2 15 (above it); channel n is at
// 239.1.1.n, port 6000 + n.
const char* const kPriorities = R"({
    "pri_type1": 10, "pri_type2": 20, "pri_type3": 30, "pri_type4": 15
})";
// Channel 1's codec is what Resumed() expects as payload type after a wait. It differs from the 0
// a sniffer reports, so a resumption from the settings can be told from a replayed report.
std::string MulticastScreen(int codec1)
{
    return R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001, "mul_cod1": )" +
           std::to_string(codec1) + R"(,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002, "mul_cod2": 9
})";
}

// A notice to the RTSP agent: permission (1) or stop (2), with stream data for RTSP sending.
struct Notice {
    int type;
    bool stream;
    bool operator==(const Notice&) const = default;
};
// Lets a failed comparison print readable text; a type that is neither of the two known ones
// appears as a question mark.
std::ostream& operator<<(std::ostream& os, const Notice& n)
{
    return os << (n.type == RTSP_MSG_TYPE_OK       ? "OK"
                  : n.type == RTSP_MSG_TYPE_CANCEL ? "CANCEL"
                                                   : "?")
              << (n.stream ? " with stream" : "");
}
// A refusal and the stop of a running ONVIF session are the same notice, so kRefuse is expected in
// both situations.
const Notice kPermit{RTSP_MSG_TYPE_OK, false}, kRefuse{RTSP_MSG_TYPE_CANCEL, false};
const Notice kSendStart{RTSP_MSG_TYPE_OK, true}, kSendStop{RTSP_MSG_TYPE_CANCEL, true};

class RtspOnvif : public ArbiterPeers
{
  protected:
    // Runs before the arbiter starts, so the ranks and channels are in place from its first
    // message on.
    void SetUpScreens() override
    {
        WriteScreen("Priority", kPriorities);
        WriteScreen("Multicast", MulticastScreen(8));
    }
    // ONVIF is answered through the RTSP agent, never straight to the outside server.
    std::vector<Inbox*> SilentPeers() override
    {
        // The RTSP agent and the player are left out because the tests expect messages there and
        // check those inboxes themselves.
        return {monitor_.get(), sip_.get(), onvif_.get()};
    }

    // Returns once the playing state has arrived. As that state is sent last, the notices and
    // player requests caused by this message are already queued for the checks that follow.
    Outcome Onvif(int status)
    {
        EXPECT_EQ(PriCtlONVIFReception(status, PRICTL_ONVIF_FLAG_OBSRV), 0);
        return Handled(kOnvif);
    }

    // The next message to the RTSP agent: its type, and whether it carried stream data.
    std::optional<Notice> NextNotice()
    {
        // The kind is checked by Expect(), and a timeout after one second gives an empty optional,
        // which compares unequal to any notice instead of crashing the test.
        auto m = rtsp_->Expect(RTSP_MSG_KIND_NOTICE, 1000ms);
        if (!m)
            return std::nullopt;
        return Notice{m->msg_type, m->snd_type == 1};
    }
    // One millisecond is enough only after Handled() has returned, since anything the message
    // caused is queued by then.
    bool NoNotice() { return rtsp_->ExpectNone(0, 1ms); }
};

// A repeated request neither adds a second row nor goes unanswered, so an agent that asks again
// still gets its permission.
TEST_F(RtspOnvif, OnvifWithNothingPlayingIsPermittedAgainAndAgain)
{
    Outcome o = Onvif(PRICTL_STATUS_START);
    EXPECT_EQ(NextNotice(), kPermit);
    EXPECT_EQ(o.rows, (Rows{{"pri_onvif_obsrv", ACTIVE}}));
    EXPECT_EQ(o.state.monitoring, 1u);
    EXPECT_TRUE(arbiter_->HasLine("ONVIF Starting request"));

    // A repeated request while ONVIF plays gets the permission again.
    o = Onvif(PRICTL_STATUS_START);
    EXPECT_EQ(NextNotice(), kPermit);
    EXPECT_EQ(o.rows, (Rows{{"pri_onvif_obsrv", ACTIVE}}));

    o = Onvif(PRICTL_STATUS_END);
    // The end came from the agent's side, so it is not echoed back as a cancel.
    EXPECT_TRUE(NoNotice());
    EXPECT_EQ(o.rows, Rows{});
    EXPECT_EQ(o.state.monitoring, 0u);
    EXPECT_TRUE(player_->ExpectNone(0, 1ms));
}

// ONVIF (20) outranks channel 1 (30), so the channel is stopped but keeps its row as WAIT, and
// that row is what brings it back.
TEST_F(RtspOnvif, OnvifPreemptsALowerChannelWhichResumesAfterIt)
{
    Report(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), Reported(1));

    Outcome o = Onvif(PRICTL_STATUS_START);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextNotice(), kPermit);
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", WAIT}, {"pri_onvif_obsrv", ACTIVE}}));
    EXPECT_EQ(o.state.monitoring, 1u);
    // One digit per channel, with channel 1 first. A waiting channel shows 0, as only the playing
    // one is marked.
    EXPECT_EQ(Channels(o.state), "0000000000");

    o = Onvif(PRICTL_STATUS_END);
    // The resumed request carries volume 20, codec 8 and delay 0 instead of the 55, 0 and 120 of
    // the original report.
    EXPECT_EQ(NextPlay(), Resumed(1, 8));
    EXPECT_TRUE(NoNotice());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(o.state.monitoring, 0u);
    EXPECT_EQ(Channels(o.state), "1000000000");
}

// Channel 2 (15) outranks ONVIF (20). Unlike a losing channel, a losing ONVIF request gets no WAIT
// row, so nothing is left to resume later.
TEST_F(RtspOnvif, OnvifBelowAPlayingChannelIsRefusedAndNotQueued)
{
    Report(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), Reported(2));

    Outcome o = Onvif(PRICTL_STATUS_START);
    EXPECT_EQ(NextNotice(), kRefuse);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul2", ACTIVE}}));
    EXPECT_EQ(o.state.monitoring, 0u);

    // When the channel ends, ONVIF is not resumed.
    Report(PRICTL_STATUS_END, 2);
    // The stop for the ended channel is the last player request; the two checks after it show that
    // nothing takes its place.
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_TRUE(NoPlay());
    EXPECT_TRUE(NoNotice());
}

// The ranks are channel 2 (15), ONVIF (20), channel 1 (30), so the playing session meets one
// weaker and one stronger rival in turn.
TEST_F(RtspOnvif, ChannelsAgainstPlayingOnvif)
{
    Onvif(PRICTL_STATUS_START);
    ASSERT_EQ(NextNotice(), kPermit);

    // Channel 1 ranks below ONVIF and waits; channel 2 ranks above and stops it for good.
    Outcome o = Report(PRICTL_STATUS_START, 1);
    EXPECT_TRUE(NoPlay());
    EXPECT_TRUE(NoNotice());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", WAIT}, {"pri_onvif_obsrv", ACTIVE}}));

    o = Report(PRICTL_STATUS_START, 2);
    // The cancel reaches an agent whose session was already permitted, so here it ends that
    // session. Its row is removed, whereas channel 1 keeps waiting.
    EXPECT_EQ(NextNotice(), kRefuse);
    EXPECT_EQ(NextPlay(), Reported(2));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", WAIT}, {"pri_mul2", ACTIVE}}));
    EXPECT_EQ(o.state.monitoring, 0u);
    EXPECT_EQ(Channels(o.state), "0100000000");

    // The waiting channel comes back, the stopped ONVIF session does not.
    o = Report(PRICTL_STATUS_END, 2);
    // The order matters: the player is told to stop channel 2 before it is told to start channel
    // 1.
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Resumed(1, 8));
    EXPECT_TRUE(NoNotice());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
}

TEST_F(RtspOnvif, AfterSigusr1OnvifIsAlwaysRefused)
{
    arbiter_->Signal(SIGUSR1);
    // Waited for, however long a loaded machine takes to answer the signal.
    for (int i = 0; i < 4000 && !FileExists(kAckFile); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(FileExists(kAckFile));
    Outcome o = Onvif(PRICTL_STATUS_START);
    EXPECT_EQ(NextNotice(), kRefuse);
    EXPECT_EQ(o.rows, Rows{});
}

TEST_F(RtspOnvif, RtspSendingIsPassedOnOnceAndEndedOnce)
{
    // RTSP sending is not judged against the playing channel.
    Report(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), Reported(1));

    // A path that fills its field without a terminator is cut to 107 characters.
    prictl_msgdata_send_start_s req{};
    const unsigned char addr[4] = {192, 168, 10, 1};
    memcpy(req.address, addr, sizeof addr);
    req.port = 8554;
    req.payloadtype = 96;
    memset(req.path, 'p', sizeof req.path);
    // Posted as a raw message because the path has to fill its field to the last byte, with no
    // terminator.
    ASSERT_EQ(Post(PRICTL_QUE_NAME, MakeMsg(PRICTL_MSG_KIND_RTSP_SEND, 1, &req, sizeof req)), 0);
    // Without a handler name only the playing state is consumed and no table dump is read.
    Handled();
    auto m = rtsp_->Expect(RTSP_MSG_KIND_NOTICE, 1000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ((Notice{m->msg_type, m->snd_type == 1}), kSendStart);
    rtsp_msgdata_send_start_s got;
    memcpy(&got, m->data, sizeof got);
    EXPECT_EQ(std::vector<int>(got.address, got.address + 4), (std::vector<int>{192, 168, 10, 1}));
    EXPECT_EQ(got.port, 8554);
    EXPECT_EQ(got.payloadtype, 96);
    // The length is bounded by the field, so a missing terminator would show as a wrong length
    // instead of reading past the structure.
    EXPECT_EQ(std::string(got.path, strnlen(got.path, sizeof got.path)), std::string(107, 'p'));
    EXPECT_TRUE(NoPlay());

    // A second start while sending is only logged; the agent gets no second notice, even though
    // the path differs.
    ASSERT_EQ(PriCtlRTSPSend(PRICTL_STATUS_START, addr, 8554, 96, "live"), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("During sending RTSP already"));
    EXPECT_TRUE(NoNotice());

    ASSERT_EQ(PriCtlDebug(), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("[000] kind[RTSP(4)] status[PLAY(2)]"));
    EXPECT_TRUE(arbiter_->WaitLine("RTP送信状態：終了"));
    // A single row means that the repeated start added none, and that the playing channel 1 is not
    // listed in this table.
    EXPECT_FALSE(arbiter_->HasLine("[001] kind["));

    // The path differs from the one sending was started with, yet the end is accepted, and the
    // notice carries the path of the end request.
    ASSERT_EQ(PriCtlRTSPSend(PRICTL_STATUS_END, addr, 8554, 96, "live"), 0);
    Handled();
    m = rtsp_->Expect(RTSP_MSG_KIND_NOTICE, 1000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ((Notice{m->msg_type, m->snd_type == 1}), kSendStop);
    memcpy(&got, m->data, sizeof got);
    EXPECT_STREQ(got.path, "live");
    EXPECT_TRUE(arbiter_->WaitLine("RTSP：STSTBL_STS_NONE"));

    // With no sending left to end, the request is logged and the agent hears nothing.
    ASSERT_EQ(PriCtlRTSPSend(PRICTL_STATUS_END, addr, 8554, 96, "live"), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("During a RTSP transmission  Nothing"));
    EXPECT_TRUE(NoNotice());

    // The row was removed: sending can start again.
    ASSERT_EQ(PriCtlRTSPSend(PRICTL_STATUS_START, addr, 8554, 96, "live"), 0);
    Handled();
    EXPECT_EQ(NextNotice(), kSendStart);
}

// Types 1 and 2 are the valid results; 0 and 3 lie just outside and are logged as unjust. A zero
// type is printed as plain 0, without the 0x prefix the other values carry.
TEST_F(RtspOnvif, RepliesAndMalformedRequestsAreOnlyLogged)
{
    struct {
        common_msg_s msg;
        const char* line;
    } cases[] = {
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND_RESULT, 1), "RTSP Result Notice(OK)"},
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND_RESULT, 2), "RTSP Result Notice(NG)"},
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 1), "RTSP Transmission reply(OK)"},
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 2), "RTSP Transmission reply(NG)"},
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND_RESULT, 3),
         "prictlRtspResult The reception contents are unjust(msg_kind[0x5000014], msg_type[0x3])"},
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 0),
         "prictlRtspSendReply The reception contents are unjust(msg_kind[0x5020016], "
         "msg_type[0])"},
        {MakeMsg(PRICTL_MSG_KIND_RTSP_SEND, 3),
         "The reception contents are unjust(msg_kind[0xf000017], msg_type[0x3])"},
        {MakeMsg(PRICTL_MSG_KIND_ONVIF_RECEPTION, 0),
         "ONVIF The reception contents are unjust(msg_kind[0x10000008], msg_type[0])"},
    };
    for (auto& c : cases) {
        ASSERT_EQ(Post(PRICTL_QUE_NAME, c.msg), 0);
        // Even a rejected message is followed by a playing state, which has to be taken before the
        // next case.
        Handled();
        EXPECT_TRUE(arbiter_->WaitLine(c.line)) << c.line;
    }
    // Checked once after the loop, this covers all the cases, because unexpected messages would
    // have stayed in the inboxes.
    EXPECT_TRUE(NoNotice());
    EXPECT_TRUE(player_->ExpectNone(0, 1ms));
}

} // namespace
