// Multicast arbitration in the running arbiter: the test stands in for the port sniffers and
// the web bridge, owns every peer's inbox and watches what the arbiter sends and publishes.
#include "tests/harness/harness.h"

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

using namespace harness;

namespace
{

constexpr const char* kArbiter = "/home/root/QEL_R8KM/Application/prio_arbiter";
constexpr const char* kAckFile = "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt";
constexpr const char* kReception = "prictlRtpReception";
constexpr cmn_inbox_attr_s kOnvifInbox{ONVIF_QUE_NAME, 10, 1024};
constexpr int ACTIVE = 2, WAIT = 3;

// Channel n: settings address 239.1.1.n, port 6000 + n. Priorities: 1 -> 30, 2 -> 20, 3 -> 40,
// 4 -> 20.
const char* const kPriorities = R"({
    "pri_type3": 30, "pri_type4": 20, "pri_type5": 40, "pri_type6": 20
})";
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

// What the player was asked.
struct PlayReq {
    int status;
    std::array<int, 4> address;
    int port, volume, payloadtype, delay;
    bool operator==(const PlayReq&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PlayReq& p)
{
    return os << (p.status == 0 ? "start " : "stop ") << p.address[0] << "." << p.address[1] << "."
              << p.address[2] << "." << p.address[3] << ":" << p.port << " vol=" << p.volume
              << " pt=" << p.payloadtype << " delay=" << p.delay;
}
const PlayReq kStop{1, {255, 255, 255, 255}, -1, -1, -1, -1};
// A channel as its sniffer reports it: volume 55, payload type 0, delay 120.
PlayReq Reported(int ch)
{
    return {0, {239, 1, 1, ch}, 6000 + ch, 55, 0, 120};
}
// A channel resumed from the settings.
PlayReq Resumed(int ch, int codec)
{
    return {0, {239, 1, 1, ch}, 6000 + ch, 20, codec, 0};
}

using Rows = std::map<std::string, int>;

struct Outcome {
    event_msg_play_state_s state{};
    Rows rows; // the ACTIVE and WAIT rows after the handler
};

std::string Channels(const event_msg_play_state_s& s)
{
    std::string out;
    for (auto v : s.rcv_multicast)
        out += static_cast<char>('0' + v);
    return out;
}

class Multicast : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        events_ = std::make_unique<Inbox>(EVENT_QUE_ATTR);
        player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
        monitor_ = std::make_unique<Inbox>(RTPMON_QUE_ATTR);
        sip_ = std::make_unique<Inbox>(SIP_QUE_ATTR);
        rtsp_ = std::make_unique<Inbox>(RTSP_QUE_ATTR);
        onvif_ = std::make_unique<Inbox>(kOnvifInbox);
        WriteScreen("Priority", kPriorities);
        WriteScreen("Multicast", MulticastScreen(8));
        Start();
    }
    // Starts the arbiter and leads it through the wake-up until it reads its inbox; priorities
    // are read only at start.
    void Start()
    {
        arbiter_.reset();
        manager_.reset();
        dumps_.clear();
        manager_ = std::make_unique<DeviceManagerSide>();
        arbiter_ = std::make_unique<Daemon>(Daemon::Options{kArbiter, {}, kAppDir, {}});
        ASSERT_TRUE(manager_->WakeUp());
        ASSERT_TRUE(events_->Expect(EVENT_KIND_PLAY_STATE)) << "no initial playing state";
    }
    void TearDown() override
    {
        arbiter_.reset();
        // Nothing of multicast arbitration concerns the other peers.
        for (Inbox* peer : {monitor_.get(), sip_.get(), rtsp_.get(), onvif_.get()})
            EXPECT_TRUE(peer->ExpectNone(0, 1ms)) << peer->name();
        for (auto& [path, content] : saved_)
            WriteFile(path, content);
        ResetUnitState();
    }

    void WriteScreen(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        if (!saved_.count(path))
            saved_[path] = ReadFile(path);
        WriteFile(path, json);
    }

    // A sniffer's report for channel ch, as Reported(ch) describes it.
    Outcome Report(int status, int ch, int priority = 0)
    {
        const unsigned char addr[4] = {239, 1, 1, static_cast<unsigned char>(ch)};
        EXPECT_EQ(PriCtlRTPReception(status, ch, priority, addr, 6000 + ch, 55, 0, 120), 0);
        return Handled(kReception);
    }

    // The playing state published after the message, and the table dumped by `handler`.
    Outcome Handled(const std::string& handler = "")
    {
        Outcome o;
        auto m = events_->Expect(EVENT_KIND_PLAY_STATE);
        EXPECT_TRUE(m) << "no playing state";
        if (m)
            memcpy(&o.state, m->data, sizeof o.state);
        if (!handler.empty())
            o.rows = LastDump(handler);
        return o;
    }

    Rows LastDump(const std::string& handler)
    {
        static const std::regex row(R"(--- debug --- : kind:\s*(\S+), status:\s*(\d+))");
        int wanted = ++dumps_[handler];
        const std::string open = handler + " end >>>", close = handler + " end <<<";
        auto deadline = Clock::now() + 5s;
        for (;;) {
            auto lines = arbiter_->Lines();
            int seen = 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].find(close) == std::string::npos || ++seen < wanted)
                    continue;
                std::size_t j = i;
                while (j > 0 && lines[j].find(open) == std::string::npos)
                    --j;
                Rows rows;
                std::smatch mt;
                for (std::size_t k = j; k < i; ++k)
                    if (std::regex_search(lines[k], mt, row))
                        rows[mt[1]] = std::stoi(mt[2]);
                return rows;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "no table dump " << wanted << " of " << handler;
                return {};
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // The next request to the player; the playing state that follows a message is sent last,
    // so once it has arrived every request of that message is already queued.
    std::optional<PlayReq> NextPlay()
    {
        auto m = player_->Expect(RTPRCV_KIND_PLAY_START, 1000ms);
        if (!m)
            return std::nullopt;
        rtprcv_msgdata_playstart_s p;
        memcpy(&p, m->data, sizeof p);
        return PlayReq{m->msg_type,   {p.address[0], p.address[1], p.address[2], p.address[3]},
                       p.port,        p.volume,
                       p.payloadtype, p.delay};
    }
    bool NoPlay() { return player_->ExpectNone(RTPRCV_KIND_PLAY_START, 1ms); }

    std::map<std::string, std::string> saved_;
    std::map<std::string, int> dumps_;
    std::unique_ptr<Inbox> events_, player_, monitor_, sip_, rtsp_, onvif_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> arbiter_;
};

TEST_F(Multicast, HigherChannelPreemptsAndTheLowerResumesFromTheCurrentSettings)
{
    Outcome o = Report(PRICTL_STATUS_START, 1, 30);
    EXPECT_EQ(NextPlay(), Reported(1));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "1000000000");
    EXPECT_TRUE(arbiter_->HasLine("RTPRCV_STATUS_START(port:6001 pri:30)"));

    o = Report(PRICTL_STATUS_START, 2, 20);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Reported(2));
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", WAIT}, {"pri_mul2", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "0100000000");

    // The channel's codec changed on the web UI while it waited.
    WriteScreen("Multicast", MulticastScreen(10));
    o = Report(PRICTL_STATUS_END, 2, 20);
    EXPECT_EQ(NextPlay(), kStop);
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
    Report(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), Reported(2));

    // Lower (40) and equal (20) newcomers: nothing reaches the player.
    Report(PRICTL_STATUS_START, 3);
    Outcome o = Report(PRICTL_STATUS_START, 4);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul2", ACTIVE}, {"pri_mul3", WAIT}, {"pri_mul4", WAIT}}));
    EXPECT_EQ(Channels(o.state), "0100000000");

    o = Report(PRICTL_STATUS_END, 2);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Resumed(4, 11));
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul3", WAIT}, {"pri_mul4", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "0001000000");

    // A waiting channel's end only clears its row.
    o = Report(PRICTL_STATUS_END, 3);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul4", ACTIVE}}));
}

TEST_F(Multicast, RepeatedStartOfAPlayingChannelIsIgnoredAndItsEndStillStopsIt)
{
    Report(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), Reported(1));

    Outcome o = Report(PRICTL_STATUS_START, 1);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(Channels(o.state), "1000000000");
    EXPECT_TRUE(arbiter_->WaitLine("channel 1 already playing: start report ignored"));

    o = Report(PRICTL_STATUS_END, 1);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(o.rows, Rows{});
}

TEST_F(Multicast, AfterSigusr1NewStreamsWaitButWaitingOnesStillResume)
{
    Report(PRICTL_STATUS_START, 1);
    ASSERT_EQ(NextPlay(), Reported(1));
    arbiter_->Signal(SIGUSR1);
    for (int i = 0; i < 200 && !FileExists(kAckFile); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(FileExists(kAckFile));

    // Channel 2 outranks channel 1 but is refused.
    Outcome o = Report(PRICTL_STATUS_START, 2);
    EXPECT_TRUE(NoPlay());
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}, {"pri_mul2", WAIT}}));

    o = Report(PRICTL_STATUS_END, 1);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Resumed(2, 9));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul2", ACTIVE}}));

    // Even with nothing playing a new stream only waits.
    Report(PRICTL_STATUS_END, 2);
    ASSERT_EQ(NextPlay(), kStop);
    o = Report(PRICTL_STATUS_START, 3);
    EXPECT_TRUE(NoPlay());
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
    Start();

    Report(PRICTL_STATUS_START, 2);
    ASSERT_EQ(NextPlay(), Reported(2));
    Report(PRICTL_STATUS_START, 1);
    ASSERT_TRUE(NoPlay());
    ASSERT_EQ(PriCtlStartPlayPattern(7, 0, 0, 1, 0), 0);
    Outcome o = Handled();
    EXPECT_EQ(o.state.controlout, 1u);

    // The relay stays on and the waiting channel is heard all the same.
    o = Report(PRICTL_STATUS_END, 2);
    EXPECT_EQ(NextPlay(), kStop);
    EXPECT_EQ(NextPlay(), Resumed(1, 8));
    EXPECT_EQ(o.rows, (Rows{{"pri_mul1", ACTIVE}}));
    EXPECT_EQ(o.state.controlout, 1u);
    EXPECT_EQ(o.state.pattern, 0u);
}

TEST_F(Multicast, AStartThePlayerCannotReceiveLeavesTheChannelUnplayed)
{
    player_.reset();
    Outcome o = Report(PRICTL_STATUS_START, 1);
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
        Handled();
        EXPECT_TRUE(arbiter_->WaitLine(c.line)) << c.line;
    }
    // A channel the unit does not have.
    const unsigned char addr[4] = {239, 1, 1, 11};
    ASSERT_EQ(PriCtlRTPReception(PRICTL_STATUS_START, 11, 30, addr, 6011, 55, 0, 120), 0);
    EXPECT_EQ(Handled(kReception).rows, Rows{});
    EXPECT_TRUE(arbiter_->WaitLine("prictlRTPPriorityCtrl() error[-1]"));
    EXPECT_TRUE(player_->ExpectNone(0, 1ms));
}

TEST_F(Multicast, TransmissionRequestsArePassedOnOnceEach)
{
    // A path that fills its field without a terminator is cut to 107 characters.
    prictl_msgdata_send_start_s req{};
    const unsigned char addr[4] = {239, 2, 2, 2};
    memcpy(req.address, addr, sizeof addr);
    req.port = 7000;
    req.payloadtype = 8;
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
    EXPECT_EQ(std::string(got.path, strnlen(got.path, sizeof got.path)), std::string(107, 'a'));

    ASSERT_EQ(PriCtlRTPSend(PRICTL_STATUS_START, addr, 7000, 8, "/tmp/b.wav"), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("<prictlRtpSendReq>RTP Send Start error(status:start)"));
    EXPECT_TRUE(player_->ExpectNone(RTPRCV_KIND_SEND_START, 1ms));

    ASSERT_EQ(PriCtlRTPSend(PRICTL_STATUS_END, addr, 7000, 8, "/tmp/b.wav"), 0);
    Handled();
    m = player_->Expect(RTPRCV_KIND_SEND_START, 1000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_type, RTPRCV_STATUS_END);
    memcpy(&got, m->data, sizeof got);
    EXPECT_STREQ(got.path, "/tmp/b.wav");

    ASSERT_EQ(PriCtlRTPSend(PRICTL_STATUS_END, addr, 7000, 8, "/tmp/b.wav"), 0);
    Handled();
    EXPECT_TRUE(arbiter_->WaitLine("<prictlRtpSendReq>RTP Send End error(status:end)"));
    EXPECT_TRUE(player_->ExpectNone(0, 1ms));
}

} // namespace
