// The whole unit reporting to a real mosquitto on the peer side: a multicast page sent from
// the peer is judged by the arbiter, written to the journal, and reaches the broker as the
// page's start and end, while the retained status shows what plays.
#include "tests/fleet_report/fleet_broker.h"
#include "testkit/unit_e2e.h"

#include "common/eqpmng_if.h"

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

class FleetPage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness::InSandbox()) << "run through tools/unit";
        harness::ResetUnitState();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio");
        (void)e2e::Shell("cd " + e2e::kApp + " && ./board remove");
        unlink(e2e::kSystemInfo.c_str());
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
        files_.Restore();
        (void)e2e::Shell("cd " + e2e::kApp + " && ./board remove");
        unlink(e2e::kSystemInfo.c_str());
        harness::ResetUnitState();
    }

    harness::SavedFiles files_;
    std::unique_ptr<harness::Daemon> manager_;
    std::unique_ptr<e2e::Sender> sender_;
};

TEST_F(FleetPage, APageFromThePeerReachesTheBrokerAsItsStartAndEnd)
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

    sender_ = std::make_unique<e2e::Sender>(e2e::Chan{1, "239.0.1.1", 5004, 440.0});
    auto started = sub.WaitLine("\"kind\":\"page_started\"", 15000ms);
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("source":"multicast","channel":1,"group":"239.0.1.1","port":5004,)"
                            R"("codec":0,"reason":"none")"),
              std::string::npos)
        << *started;
    EXPECT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status"))
                       .find(R"("playing":{"known":true,"kind":4,"channel":1,)") !=
                   std::string::npos;
        },
        10000ms))
        << status;

    sender_->Stop();
    auto ended = sub.WaitLine("\"kind\":\"page_ended\"", 15000ms);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find(R"("channel":1,"group":"239.0.1.1","port":5004,"codec":0,)"
                          R"("reason":"ended")"),
              std::string::npos)
        << *ended;
    // Nothing between the start and the end of this one page, and the end follows at once.
    std::vector<std::string> pages;
    for (const std::string& l : sub.Lines())
        if (l.find("\"kind\":\"page_") != std::string::npos)
            pages.push_back(l);
    ASSERT_EQ(pages.size(), 2u) << ::testing::PrintToString(pages);
    std::smatch a, b;
    std::regex seq("\"seq\":(\\d+),");
    ASSERT_TRUE(std::regex_search(pages[0], a, seq));
    ASSERT_TRUE(std::regex_search(pages[1], b, seq));
    EXPECT_EQ(std::stoi(b[1]), std::stoi(a[1]) + 1);
    EXPECT_TRUE(fleet_test::WaitFor(
        [&] {
            return (status = fleet_test::Retained("building/17/status"))
                       .find(R"("playing":{"known":true,"kind":0,"channel":0,)") !=
                   std::string::npos;
        },
        10000ms))
        << status;
}

} // namespace
