// The whole unit receiving multicast pages: device_manager starts every daemon of its start-up
// list as the device does, tones are sent from the peer side of eth1, and the test watches
// what a listener would notice: the firewall, the audio captures, the status file and the LED.
#include "testkit/unit_e2e.h"

#include "common/eqpmng_if.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;
using namespace e2e;

namespace
{

const Chan kLow{3, "239.0.1.33", 5108, 440.0};
const Chan kHigh{5, "239.0.1.55", 5310, 1000.0};

class MulticastPage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio");
        (void)Shell("cd " + kApp + " && ./board remove");
        unlink(kSystemInfo.c_str());
        std::string mul = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
        for (int n = 1; n <= 10; ++n) {
            const Chan* c = n == kLow.no ? &kLow : n == kHigh.no ? &kHigh : nullptr;
            std::string ip = c ? c->ip : "239.0.1." + std::to_string(n);
            int port = c ? c->port : 5004 + 2 * (n - 1);
            mul += ",\n    \"mul_en" + std::to_string(n) + "\": " + (c ? "1" : "0") +
                   ",\n    \"mul_ip" + std::to_string(n) + "\": \"" + ip + "\",\n    \"mul_port" +
                   std::to_string(n) + "\": " + std::to_string(port) + ",\n    \"mul_cod" +
                   std::to_string(n) + "\": 0,\n    \"mul_beep" + std::to_string(n) + "\": 0";
        }
        WriteScreen("Multicast", mul + "\n}\n");
        // Slots 3..12 are channels 1..10; the lower number wins, so channel 5 preempts 3.
        WriteScreen("Priority", "{\n    \"pri_type5\": 30,\n    \"pri_type7\": 20\n}\n");
        // Contact input 1, level-triggered, starts pattern 7, which switches the contact output.
        WriteScreen("GPIO",
                    "{\n    \"gpi_inact1\": 1,\n    \"gpi_insig1\": 1,\n    \"gpi_outact1\": 1,\n"
                    "    \"gpi_outsig1\": 1\n}\n");
        WriteScreen("Event", "{\n    \"eve_ctlin\": 7\n}\n");
        WriteScreen("Pattern",
                    "{\n    \"pat_patname7\": \"relay\",\n    \"pat_patoptype7\": 3\n}\n");
    }
    void TearDown() override
    {
        low_.reset();
        high_.reset();
        if (manager_ && !manager_->WaitExit(0ms)) {
            (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
            (void)manager_->WaitExit(5000ms);
        }
        manager_.reset();
        // Daemons left behind (by pid), then the player's pipelines, which run in sessions
        // of their own.
        for (pid_t pid : UnitProcesses())
            kill(pid, SIGKILL);
        for (pid_t pid : Pipelines())
            kill(pid, SIGKILL);
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
        files_.Restore();
        (void)Shell("cd " + kApp + " && ./board remove");
        unlink(kSystemInfo.c_str());
        ResetUnitState();
    }

    void WriteScreen(const std::string& screen, const std::string& json)
    {
        files_.WriteScreen(screen, json);
    }

    // Time from now until the channel's rule is present (or absent) again.
    std::optional<std::chrono::milliseconds> TimeUntilRule(const Chan& c, int want,
                                                           std::chrono::milliseconds timeout)
    {
        auto start = Clock::now();
        if (!WaitFor([&] { return DropRules(c) == want; }, timeout))
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    SavedFiles files_;
    std::unique_ptr<Daemon> manager_;
    std::unique_ptr<Sender> low_, high_;
};

TEST_F(MulticastPage, HigherChannelPreemptsAndTheLowerResumesUntilItsStreamEnds)
{
    manager_ = std::make_unique<Daemon>(
        Daemon::Options{kManager, {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
    ASSERT_TRUE(manager_->WaitLine("equipment manage start", 30000ms));
    // Both channels wait behind their rules; every channel has its pipeline running.
    ASSERT_TRUE(WaitFor([] { return DropRules(kLow) == 1 && DropRules(kHigh) == 1; }, 10000ms))
        << Shell("iptables -S INPUT");
    ASSERT_TRUE(WaitFor([] { return PipelineCount() == 10; }, 15000ms))
        << PipelineCount() << " pipelines";
    EXPECT_EQ(WaitLed("LED_ON_GREEN", 5000ms), "LED_ON_GREEN");

    // A page on channel 3 opens it: the tone reaches its capture, the unit shows it.
    long closed = CaptureSize(kLow.no);
    low_ = std::make_unique<Sender>(kLow);
    ASSERT_TRUE(TimeUntilRule(kLow, 0, 5000ms)) << "channel 3 never opened";
    ASSERT_TRUE(Grew(kLow.no, std::max(closed, 44L), 8000)) << "channel 3 heard nothing";
    EXPECT_GT(ToneShare(kLow.no, kLow.freq), 0.6);
    EXPECT_EQ(DropRules(kHigh), 1);
    EXPECT_EQ(WaitStatus("4,3"), "4,3");
    EXPECT_EQ(WaitLed("LED_ON_BLUE"), "LED_ON_BLUE");

    // Channel 5 ranks higher: channel 3 is closed again and channel 5 plays.
    long high0 = CaptureSize(kHigh.no);
    high_ = std::make_unique<Sender>(kHigh);
    ASSERT_TRUE(TimeUntilRule(kHigh, 0, 5000ms)) << "channel 5 never opened";
    ASSERT_TRUE(TimeUntilRule(kLow, 1, 2000ms)) << "channel 3 kept playing";
    // What was in its jitter buffer may still drain; after that nothing may pass the rule.
    std::this_thread::sleep_for(400ms);
    long held = CaptureSize(kLow.no);
    ASSERT_TRUE(Grew(kHigh.no, std::max(high0, 44L), 16000)) << "channel 5 heard nothing";
    EXPECT_GT(ToneShare(kHigh.no, kHigh.freq), 0.6);
    EXPECT_EQ(CaptureSize(kLow.no), held) << "channel 3 was heard while preempted";
    ASSERT_TRUE(low_->Running());
    EXPECT_EQ(WaitStatus("4,5"), "4,5");
    EXPECT_EQ(Led(), "LED_ON_BLUE");

    // Channel 5's stream ends: about two seconds of silence end it, channel 3 comes back.
    high_->Stop();
    auto resumed = TimeUntilRule(kLow, 0, 6000ms);
    ASSERT_TRUE(resumed) << "channel 3 did not resume";
    EXPECT_GE(resumed->count(), 1000);
    EXPECT_LE(resumed->count(), 4500);
    EXPECT_EQ(DropRules(kHigh), 1);
    long back = CaptureSize(kLow.no);
    ASSERT_TRUE(Grew(kLow.no, back, 8000)) << "channel 3 resumed but nothing was heard";
    EXPECT_GT(ToneShare(kLow.no, kLow.freq), 0.6);
    EXPECT_EQ(WaitStatus("4,3"), "4,3");
    EXPECT_EQ(Led(), "LED_ON_BLUE");

    // Channel 3's stream ends too: the reception ends and the unit is idle again.
    low_->Stop();
    auto ended = TimeUntilRule(kLow, 1, 6000ms);
    ASSERT_TRUE(ended) << "channel 3 stayed open";
    EXPECT_GE(ended->count(), 1000);
    EXPECT_LE(ended->count(), 4500);
    EXPECT_EQ(DropRules(kHigh), 1);
    EXPECT_EQ(WaitStatus("0,0"), "0,0");
    EXPECT_EQ(WaitLed("LED_ON_GREEN"), "LED_ON_GREEN");

    // A contact input starts the pattern the event screen names for it: here the pattern
    // switches the contact output, through the arbiter's playing state and io_event.
    auto output = [] { return Shell("cd " + kApp + " && ./board get CNT_OUT_0 2>&1"); };
    EXPECT_EQ(output(), "0");
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 1");
    EXPECT_TRUE(WaitFor([&] { return output() == "1"; }, 5000ms)) << output();
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 0");
    EXPECT_TRUE(WaitFor([&] { return output() == "0"; }, 5000ms)) << output();

    // The exit request ends the manager and the two daemons it passes it on to; the rest of
    // the application is ended by the manager after their grace.
    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    EXPECT_EQ(manager_->WaitExit(10000ms), 0);
    std::string told;
    WaitFor(
        [&] {
            told.clear();
            for (const std::string name : {"mcast_player", "mcast_monitor"})
                if (pid_t pid = PidOf(name); pid > 0)
                    told += name + "[" + std::to_string(pid) + "] ";
            return told.empty();
        },
        5000ms);
    EXPECT_EQ(told, "") << "still running";
    EXPECT_TRUE(manager_->HasLine("<mcast_player>process is ended"));
    EXPECT_TRUE(manager_->HasLine("<mcast_monitor>process is ended"));
}

} // namespace
