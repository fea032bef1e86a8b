// The whole unit reporting to a real mosquitto on the peer side: a multicast page sent from
// the peer is judged by the arbiter, written to the journal, and reaches the broker as the
// page's start, its delivery receipt and its end with the stream's figures, while the
// retained status shows what plays. Played to a file (each sample written as it comes) and to a
// clocked sink (each sample played at its running time, after the jitter buffer's latency).
#include "tests/fleet_report/fleet_broker.h"
#include "testkit/unit_e2e.h"

#include "clients/rcv_if/rcv_stream.h"
#include "common/eqpmng_if.h"

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

constexpr unsigned kSsrc = 0x1234ABCD;
// The channel's jitter buffer holds the first packet this long before a clocked sink plays it.
constexpr long long kJitterLatencyUs = 100000;
// The peer drops every tenth packet on its way out: the unit must count exactly those lost.
constexpr const char* kPeerDrop =
    "OUTPUT -p udp -d 239.0.1.1 --dport 5004 -m statistic --mode nth --every 10 --packet 5 -j DROP";

// A number member of a JSON line, or -1.
long long Member(const std::string& line, const std::string& key)
{
    std::smatch m;
    std::regex re("\"" + key + "\":(-?\\d+)");
    return std::regex_search(line, m, re) ? std::stoll(m[1]) : -1;
}

std::int64_t WallUs()
{
    timespec t{};
    (void)clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// How many packets channel 1's pipeline has received of its latest stream, as it publishes.
long long PacketsHeard()
{
    rcv_stream_s s{};
    std::ifstream f(std::string(RCV_STREAM_DIR) + "/ch1.stream", std::ios::binary);
    if (!f.read(reinterpret_cast<char*>(&s), sizeof s) || s.magic != RCV_STREAM_MAGIC)
        return -1;
    return s.packets;
}

// A PCMU page from the peer with a known SSRC and source port, paced by its own clock.
std::unique_ptr<harness::Daemon> PeerPage()
{
    return std::make_unique<harness::Daemon>(
        harness::Daemon::Options{"/usr/bin/nsenter",
                                 {fleet_test::PeerNet(),
                                  "gst-launch-1.0",
                                  "-q",
                                  "audiotestsrc",
                                  "freq=440",
                                  "is-live=true",
                                  "samplesperbuffer=160",
                                  "!",
                                  "audio/x-raw,rate=8000,channels=1",
                                  "!",
                                  "mulawenc",
                                  "!",
                                  "rtppcmupay",
                                  "ssrc=" + std::to_string(kSsrc),
                                  "!",
                                  "udpsink",
                                  "host=239.0.1.1",
                                  "port=5004",
                                  "bind-port=40400",
                                  "multicast-iface=eth1-peer",
                                  "auto-multicast=true",
                                  "ttl-mc=4"},
                                 "/tmp",
                                 {}});
}

struct Output {
    const char* name;
    bool clocked;
};

void PrintTo(const Output& o, std::ostream* os)
{
    *os << o.name;
}

class FleetPage : public ::testing::TestWithParam<Output>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness::InSandbox()) << "run through tools/unit";
        harness::ResetUnitState();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio");
        (void)e2e::Shell("cd " + e2e::kApp + " && ./board remove");
        unlink(e2e::kSystemInfo.c_str());
        files_.Write("/etc/qel/audio/output.conf",
                     std::string("OUTPUT=") + GetParam().name + "\nFILE_DIR=/tmp/qel_audio\n");
        files_.WriteScreen("Multicast",
                           "{\n    \"mul_act\": 1,\n    \"mul_en1\": 1,\n"
                           "    \"mul_ip1\": \"239.0.1.1\",\n    \"mul_port1\": 5004,\n"
                           "    \"mul_cod1\": 0,\n    \"mul_beep1\": 0\n}\n");
        files_.WriteScreen("Network", "{\n    \"net_id\": 17\n}\n");
        files_.WriteScreen("Fleet", fleet_test::FleetScreen());
    }
    void TearDown() override
    {
        sender_.reset();
        if (manager_ && !manager_->WaitExit(0ms)) {
            (void)harness::Post(EQPMNG_QUE_NAME, harness::MakeMsg(EQPMNG_KIND_EXIT));
            (void)manager_->WaitExit(5000ms);
        }
        manager_.reset();
        for (pid_t pid : e2e::UnitProcesses())
            kill(pid, SIGKILL);
        for (auto& [pid, argv] : e2e::Processes(
                 [](const std::string&comm, const auto&) { return comm == "fleet_reporter"; }))
            kill(pid, SIGKILL);
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
        (void)harness::RunShell("nsenter " + fleet_test::PeerNet() + " iptables -D " + kPeerDrop);
        files_.Restore();
        (void)e2e::Shell("cd " + e2e::kApp + " && ./board remove");
        unlink(e2e::kSystemInfo.c_str());
        harness::ResetUnitState();
    }

    harness::SavedFiles files_;
    std::unique_ptr<harness::Daemon> manager_;
    std::unique_ptr<harness::Daemon> sender_;
};

TEST_P(FleetPage, APageFromThePeerReachesTheBrokerAsItsStartReceiptAndEnd)
{
    fleet_test::Broker broker;
    auto args = fleet_test::SubArgs("building/17/event");
    harness::Daemon sub(harness::Daemon::Options{"/usr/bin/nsenter", args, "/tmp", {}});
    manager_ = std::make_unique<harness::Daemon>(harness::Daemon::Options{
        e2e::kManager, {}, e2e::kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
    ASSERT_TRUE(manager_->WaitLine("equipment manage start", 30000ms));
    std::string status;
    ASSERT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status")).find("\"online\":true") !=
                   std::string::npos;
        },
        20000ms))
        << status;
    ASSERT_TRUE(e2e::WaitFor([] { return e2e::PipelineOf(1) > 0; }, 15000ms));

    ASSERT_EQ(
        harness::RunShell("nsenter " + fleet_test::PeerNet() + " iptables -A " + kPeerDrop).status,
        0);
    std::int64_t sentUs = WallUs();
    sender_ = PeerPage();
    auto started = sub.WaitLine("\"kind\":\"page_started\"", 15000ms);
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("source":"multicast","channel":1,"group":"239.0.1.1","port":5004,)"
                            R"("codec":0,"reason":"none")"),
              std::string::npos)
        << *started;
    auto receipt = sub.WaitLine("\"kind\":\"receipt\"", 15000ms);
    ASSERT_TRUE(receipt);
    EXPECT_NE(receipt->find(R"("source":"multicast","channel":1,"group":"239.0.1.1","port":5004,)"
                            R"("codec":0,)"),
              std::string::npos)
        << *receipt;
    EXPECT_NE(receipt->find(R"("sender":"192.168.10.1:40400","ssrc":)" + std::to_string(kSsrc)),
              std::string::npos)
        << *receipt;
    // Rendered after the page was sent and not before its first packet came.
    EXPECT_GE(Member(*receipt, "first_sample_us"), Member(*receipt, "first_packet_us"));
    // A clocked sink's instant is when it plays the sample, not when it was handed the buffer.
    if (GetParam().clocked) {
        EXPECT_GE(Member(*receipt, "first_sample_us") - Member(*receipt, "first_packet_us"),
                  kJitterLatencyUs)
            << *receipt;
    }
    EXPECT_GE(Member(*receipt, "first_packet_us"), sentUs);
    EXPECT_GE(Member(*receipt, "packets"), 1);
    EXPECT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status"))
                       .find(R"("playing":{"known":true,"kind":4,"channel":1,)") !=
                   std::string::npos;
        },
        10000ms))
        << status;
    // The status LED as io_event set it for the page.
    EXPECT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status"))
                       .find(R"("board":{"known":true,"led":"playing","output":)") !=
                   std::string::npos;
        },
        10000ms))
        << status;

    // Long enough a page for its loss to be counted over many packets.
    EXPECT_TRUE(fleet_test::WaitFor([] { return PacketsHeard() >= 60; }, 20000ms));
    sender_.reset();
    std::int64_t stoppedUs = WallUs();
    auto ended = sub.WaitLine("\"kind\":\"page_ended\"", 15000ms);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find(R"("channel":1,"group":"239.0.1.1","port":5004,"codec":0,)"
                          R"("reason":"ended")"),
              std::string::npos)
        << *ended;
    EXPECT_NE(ended->find(R"("heard":true,"stream":{"duration_ms":)"), std::string::npos) << *ended;
    EXPECT_NE(ended->find(R"("sender":"192.168.10.1:40400","ssrc":)" + std::to_string(kSsrc)),
              std::string::npos)
        << *ended;
    // Every tenth packet sent was dropped: of the span the unit heard, a tenth is lost, give
    // or take the one at either edge.
    long long packets = Member(*ended, "packets"), lost = Member(*ended, "lost");
    ASSERT_GT(packets, 20) << *ended;
    long long span = packets + lost;
    EXPECT_GE(lost, span / 10) << *ended;
    EXPECT_LE(lost, (span + 9) / 10) << *ended;
    EXPECT_GE(Member(*ended, "packets"), Member(*receipt, "packets"));
    EXPECT_GE(Member(*ended, "late"), 0);
    EXPECT_GE(Member(*ended, "jitter_us"), 0);
    long long duration = Member(*ended, "duration_ms");
    EXPECT_GT(duration, 0);
    EXPECT_LE(duration, (stoppedUs - sentUs) / 1000) << *ended;
    // Nothing between the start, the receipt and the end of this one page.
    std::vector<std::string> pages;
    for (const std::string& l : sub.Lines())
        if (l.find("\"kind\":\"page_") != std::string::npos ||
            l.find("\"kind\":\"receipt\"") != std::string::npos)
            pages.push_back(l);
    ASSERT_EQ(pages.size(), 3u) << ::testing::PrintToString(pages);
    EXPECT_NE(pages[1].find("\"kind\":\"receipt\""), std::string::npos);
    EXPECT_EQ(Member(pages[1], "seq"), Member(pages[0], "seq") + 1);
    EXPECT_EQ(Member(pages[2], "seq"), Member(pages[0], "seq") + 2);
    EXPECT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status"))
                       .find(R"("playing":{"known":true,"kind":0,"channel":0,)") !=
                   std::string::npos;
        },
        10000ms))
        << status;
    EXPECT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status"))
                       .find(R"("board":{"known":true,"led":"idle","output":false,)") !=
                   std::string::npos;
        },
        10000ms))
        << status;
}

INSTANTIATE_TEST_SUITE_P(Outputs, FleetPage,
                         ::testing::Values(Output{"file", false}, Output{"null", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
