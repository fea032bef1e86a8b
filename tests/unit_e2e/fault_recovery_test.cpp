// The whole unit after a fault: each daemon is killed in the middle of a page and the unit
// must be consistent again within its wake-up time and three seconds (the failure LED, the
// channel's rule as the arbiter plays it, the status file) and page again; a burst of start
// and end reports ends with the channel closed. FAULT_ROUNDS=<n> repeats every kill n times
// and prints the recovery times (the benchmark runs it so).
#include "testkit/unit_e2e.h"

#include "clients/pri_if/pri_if.h"
#include "common/eqpmng_if.h"

#include <algorithm>
#include <map>
#include <vector>
#include <gtest/gtest.h>

using namespace e2e;

namespace
{

const Chan kLow{3, "239.0.1.33", 5108, 440.0};
// One pipeline host process holds the pipelines of every channel.
constexpr size_t kPipelines = 1;

long Ms(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class FaultRecovery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio");
        (void)Shell("cd " + kApp + " && ./board remove");
        unlink(kSystemInfo.c_str());
        unlink(EQPMNG_FAILURE_FILE);
        std::string mul = "{\n    \"mul_act\": 1";
        for (int n = 1; n <= 10; ++n) {
            const bool on = n == kLow.no;
            std::string ip = on ? kLow.ip : "239.0.1." + std::to_string(n);
            int port = on ? kLow.port : 5004 + 2 * (n - 1);
            mul += ",\n    \"mul_en" + std::to_string(n) + "\": " + (on ? "1" : "0") +
                   ",\n    \"mul_ip" + std::to_string(n) + "\": \"" + ip + "\",\n    \"mul_port" +
                   std::to_string(n) + "\": " + std::to_string(port) + ",\n    \"mul_cod" +
                   std::to_string(n) + "\": 0,\n    \"mul_beep" + std::to_string(n) + "\": 0";
        }
        WriteScreen("Multicast", mul + "\n}\n");
    }
    void TearDown() override
    {
        if (HasFailure() && manager_) {
            // The manager's own lines and the daemons' start-up lines tell where it stopped.
            for (const auto& l : manager_->Lines())
                if (l.find("<device_manager>") != std::string::npos ||
                    l.find("process completion") != std::string::npos ||
                    l.find("error termination") != std::string::npos ||
                    l.find("failed") != std::string::npos)
                    std::printf("| %s\n", l.c_str());
        }
        sender_.reset();
        if (manager_ && !manager_->WaitExit(0ms)) {
            (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
            (void)manager_->WaitExit(8000ms);
        }
        manager_.reset();
        for (pid_t pid : UnitProcesses())
            kill(pid, SIGKILL);
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            WriteFile(it->first, it->second);
        (void)Shell("cd " + kApp + " && ./board remove");
        unlink(kSystemInfo.c_str());
        unlink(EQPMNG_FAILURE_FILE);
        ResetUnitState();
    }
    void WriteScreen(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        saved_.emplace_back(path, ReadFile(path));
        WriteFile(path, json);
    }
    // Starts the unit and waits until it is idle with the channel closed; the time it took.
    long StartUnit()
    {
        const auto t0 = Clock::now();
        manager_ = std::make_unique<Daemon>(Daemon::Options{kManager,
                                                            {},
                                                            kApp,
                                                            {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"},
                                                             {"EQPMNG_RESTART_LIMIT", "100"},
                                                             {"RTPMON_SNIFFER_BACKOFF_MS", "50"}}});
        EXPECT_TRUE(manager_->WaitLine("equipment manage start", 30000ms));
        EXPECT_TRUE(WaitFor([] { return DropRules(kLow) == 1 && Pipelines().size() == kPipelines; },
                            10000ms))
            << Shell("iptables -S INPUT");
        EXPECT_EQ(WaitLed("LED_ON_GREEN", 5000ms), "LED_ON_GREEN");
        return Ms(Clock::now() - t0);
    }
    // Completed wake-ups of the set.
    int WakeUps() const
    {
        int n = 0;
        for (const auto& l : manager_->Lines())
            n += l.find("system wake up sequence end:0") != std::string::npos;
        return n;
    }
    // The unit plays the page: the rule is gone, the status file names the channel.
    bool Paging(std::chrono::milliseconds timeout)
    {
        return WaitFor([] { return DropRules(kLow) == 0 && StatusColumns() == "4,3"; }, timeout);
    }

    std::vector<std::pair<std::string, std::string>> saved_;
    std::unique_ptr<Daemon> manager_;
    std::unique_ptr<Sender> sender_;
};

TEST_F(FaultRecovery, KillingAnyDaemonDuringAPageLeavesAConsistentUnitThatPagesAgain)
{
    const long wakeup = StartUnit();
    sender_ = std::make_unique<Sender>(kLow);
    auto t0 = Clock::now();
    ASSERT_TRUE(Paging(8000ms)) << StatusColumns() << " " << Shell("iptables -S INPUT");
    // The floor of a recovery: a cold start and the first page.
    const long floor = wakeup + Ms(Clock::now() - t0);
    EXPECT_EQ(WaitLed("LED_ON_BLUE"), "LED_ON_BLUE");
    const auto bound = std::chrono::milliseconds(floor + 3000);

    const char* env = std::getenv("FAULT_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 1;
    const char* victims[] = {"port_sniffer", "mcast_player", "io_event", "prio_arbiter",
                             "mcast_monitor"};
    std::map<std::string, std::vector<long>> times;
    int restarts = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const char* victim : victims) {
            SCOPED_TRACE(victim);
            const pid_t pid = PidOf(victim);
            ASSERT_GT(pid, 0) << victim << " is not running";
            const size_t mark = manager_->Lines().size();
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            const auto killed = Clock::now();
            if (std::string(victim) == "port_sniffer") {
                // The monitor replaces its own sniffer: the end it could not report is
                // reported, the new sniffer sees the page again. No restart of the set.
                ASSERT_TRUE(WaitFor(
                    [&] {
                        const auto lines = manager_->Lines();
                        for (size_t i = mark; i < lines.size(); ++i)
                            if (lines[i].find("port_sniffer of channel 3 started again") !=
                                std::string::npos)
                                return true;
                        return false;
                    },
                    bound));
                ASSERT_TRUE(Paging(bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - killed)))
                    << StatusColumns() << " " << Shell("iptables -S INPUT");
                times[victim].push_back(Ms(Clock::now() - killed));
                EXPECT_EQ(WaitLed("LED_ON_BLUE"), "LED_ON_BLUE");
                EXPECT_EQ(WakeUps(), restarts + 1) << "a sniffer's death restarted the set";
                continue;
            }
            ++restarts;
            ASSERT_TRUE(manager_->WaitLine(
                "restarting the application(restart " + std::to_string(restarts) + ")", 5000ms));
            // Woken again, then consistent and paging: the failure colour, the channel open
            // as the arbiter plays it, the status file with it.
            ASSERT_TRUE(WaitFor([&] { return WakeUps() == restarts + 1; }, bound))
                << WakeUps() << " wake-ups";
            ASSERT_TRUE(Paging(bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Clock::now() - killed)))
                << StatusColumns() << " " << Shell("iptables -S INPUT");
            times[victim].push_back(Ms(Clock::now() - killed));
            EXPECT_EQ(WaitLed("LED_ON_YELLOW"), "LED_ON_YELLOW");
            EXPECT_EQ(Pipelines().size(), kPipelines) << "old pipelines left behind or missing";
        }
    }
    // The page ends: the channel closes, the status goes idle.
    sender_->Stop();
    EXPECT_TRUE(WaitFor([] { return DropRules(kLow) == 1 && StatusColumns() == "0,0"; }, 6000ms))
        << StatusColumns() << " " << Shell("iptables -S INPUT");
    EXPECT_EQ(Led(), "LED_ON_YELLOW");

    std::printf("recovery floor (cold start to paging): %ld ms\n", floor);
    for (const auto& [victim, t] : times) {
        std::vector<long> s = t;
        std::sort(s.begin(), s.end());
        const long median = s[s.size() / 2];
        std::printf("recovery %-14s median %5ld ms  floor %5ld ms  ratio %.2f  (n=%zu)\n",
                    victim.c_str(), median, floor, static_cast<double>(median) / floor, s.size());
    }
}

TEST_F(FaultRecovery, ABurstOfStartAndEndReportsEndsWithTheChannelClosed)
{
    StartUnit();
    const unsigned char addr[4] = {239, 0, 1, 33};
    // As fast as the arbiter's inbox takes them, every report arriving.
    auto report = [&](int status) {
        while (PriCtlRTPReception(status, kLow.no, 0, addr, kLow.port, 20, 0, 0) != 0)
            std::this_thread::sleep_for(1ms);
    };
    for (int i = 0; i < 1000; ++i) {
        report(PRICTL_STATUS_START);
        report(PRICTL_STATUS_END);
    }
    EXPECT_TRUE(WaitFor([] { return DropRules(kLow) == 1 && StatusColumns() == "0,0"; }, 10000ms))
        << StatusColumns() << " " << Shell("iptables -S INPUT");
    // And it stays closed: nothing arrives late to open it again.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(DropRules(kLow), 1) << Shell("iptables -S INPUT");
    EXPECT_EQ(StatusColumns(), "0,0");
    EXPECT_EQ(WaitLed("LED_ON_GREEN"), "LED_ON_GREEN");
    EXPECT_FALSE(manager_->HasLine("restarting the application"));
}

} // namespace
