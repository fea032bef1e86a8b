// The whole unit while its multicast settings change: channels enabled or moved while the unit
// runs are heard, a page on a channel that did not change plays on untouched, and a port
// sniffer that dies is replaced. Settings change as the web UI changes them: the screen file is
// written, then the monitor's bridge message is posted.
#include "testkit/unit_e2e.h"

#include "clients/mon_if/mon_if.h"
#include "common/eqpmng_if.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace
{

struct Setting {
    Chan c;
    int en;
    int beep;
};

class MulticastSettings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio /run/qel_sniffer");
        (void)Shell("cd " + kApp + " && ./board remove");
        unlink(kSystemInfo.c_str());
        saved_ = ReadFile(kScreen);
    }
    void TearDown() override
    {
        senders_.clear();
        if (manager_ && !manager_->WaitExit(0ms)) {
            (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
            (void)manager_->WaitExit(5000ms);
        }
        manager_.reset();
        for (pid_t pid : UnitProcesses())
            kill(pid, SIGKILL);
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast /run/qel_sniffer");
        WriteFile(kScreen, saved_);
        (void)Shell("cd " + kApp + " && ./board remove");
        unlink(kSystemInfo.c_str());
        ResetUnitState();
    }

    // Channels not named keep their factory group and port, disabled.
    static void WriteMulticast(const std::vector<Setting>& set)
    {
        std::string j = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
        for (const Setting& s : set) {
            std::string n = std::to_string(s.c.no);
            j += ",\n    \"mul_en" + n + "\": " + std::to_string(s.en) + ",\n    \"mul_ip" + n +
                 "\": \"" + s.c.ip + "\",\n    \"mul_port" + n + "\": " + std::to_string(s.c.port) +
                 ",\n    \"mul_cod" + n + "\": 0,\n    \"mul_beep" + n +
                 "\": " + std::to_string(s.beep);
        }
        WriteFile(kScreen, j + "\n}\n");
    }

    void Start(const std::vector<Setting>& set)
    {
        WriteMulticast(set);
        manager_ = std::make_unique<Daemon>(Daemon::Options{
            kManager,
            {},
            kApp,
            {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}, {"RTPMON_SNIFFER_BACKOFF_MS", "200"}}});
        ASSERT_TRUE(manager_->WaitLine("equipment manage start", 30000ms));
        // Every channel's pipeline runs from start-up, enabled or not.
        ASSERT_TRUE(WaitFor(
            [] {
                for (int n = 1; n <= 10; ++n)
                    if (PipelineOf(n) < 0)
                        return false;
                return true;
            },
            15000ms));
    }

    // What the web UI does on a save of the multicast screen.
    void Change(const std::vector<Setting>& set)
    {
        WriteMulticast(set);
        const unsigned char addr[4] = {239, 0, 0, 1};
        ASSERT_EQ(ConfigSettingChg(0, 1, addr, 5004, 3, 0, 0), 0);
    }

    Sender& Send(const Chan& c) { return *senders_.emplace_back(std::make_unique<Sender>(c)); }

    // The channel opens and its tone is heard in its capture.
    void ExpectHeard(const Chan& c)
    {
        long from = std::max(CaptureSize(c.no), 44L);
        ASSERT_TRUE(WaitFor([&] { return DropRules(c) == 0; }, 8000ms))
            << "channel " << c.no << " never opened: " << Shell("iptables -S INPUT");
        ASSERT_TRUE(Grew(c.no, from, 8000, 8000ms)) << "channel " << c.no << " heard nothing";
        EXPECT_GT(ToneShare(c.no, c.freq), 0.6);
    }

    static constexpr const char* kScreen = "/mnt/data/config/Config_Multicast.json";
    std::string saved_;
    std::unique_ptr<Daemon> manager_;
    std::vector<std::unique_ptr<Sender>> senders_;
};

TEST_F(MulticastSettings, AChannelEnabledWhileTheUnitRunsIsHeard)
{
    // The factory group of channel 2, disabled at start.
    const Chan two{2, "239.0.1.2", 5006, 700.0};
    Start({{two, 0, 0}});
    Change({{two, 1, 0}});
    Send(two);
    ExpectHeard(two);
    EXPECT_EQ(WaitStatus("4,2"), "4,2");
}

TEST_F(MulticastSettings, AChannelMovedToAnotherGroupIsHeardThere)
{
    const Chan before{3, "239.0.1.33", 5108, 440.0}, after{3, "239.0.7.3", 5208, 440.0};
    Start({{before, 1, 0}});
    pid_t pipeline = PipelineOf(3);
    Change({{after, 1, 0}});
    ASSERT_TRUE(WaitFor([&] { return PipelineOf(3) > 0 && PipelineOf(3) != pipeline; }, 8000ms))
        << "channel 3's pipeline was not restarted";
    Send(after);
    ExpectHeard(after);
    EXPECT_EQ(WaitStatus("4,3"), "4,3");
}

TEST_F(MulticastSettings, APageGoesOnUntouchedWhileAnotherChannelChanges)
{
    const Chan one{1, "239.0.1.1", 5004, 500.0}, four{4, "239.0.1.4", 5010, 900.0},
        moved{4, "239.0.7.4", 5210, 900.0};
    Start({{one, 1, 1}, {four, 1, 0}});
    Send(one);
    ExpectHeard(one);
    ASSERT_EQ(Chimes(), 1) << "the page began without its chime";
    ASSERT_EQ(WaitStatus("4,1"), "4,1");
    pid_t pipeline = PipelineOf(1), sniffer = SnifferOf(1), sniffer4 = SnifferOf(4);
    ASSERT_GT(sniffer, 0);

    long from = CaptureSize(1);
    auto t0 = Clock::now();
    Change({{one, 1, 1}, {moved, 1, 0}});
    // Watched for three seconds: the channel is never closed, not even for a moment.
    int closedSeen = 0;
    while (Clock::now() - t0 < 3000ms) {
        closedSeen += DropRules(one);
        std::this_thread::sleep_for(20ms);
    }
    auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    long to = CaptureSize(1);
    EXPECT_EQ(closedSeen, 0) << "channel 1 was closed during the change";
    EXPECT_EQ(Chimes(), 1) << "the page was started again";
    EXPECT_EQ(PipelineOf(1), pipeline);
    EXPECT_EQ(SnifferOf(1), sniffer);
    EXPECT_NE(SnifferOf(4), sniffer4) << "channel 4 did not take its change";
    EXPECT_EQ(StatusColumns(), "4,1");

    // No gap in what was heard: the capture grew in real time, tone all along.
    std::string wav = ReadFile(Capture(1));
    std::uint32_t rate = 0;
    std::uint16_t chans = 0;
    ASSERT_TRUE(CaptureFormat(wav, &rate, &chans));
    double heard = static_cast<double>(to - from) / (2.0 * chans * rate);
    // A restarted page loses about a second here (the end, the stop, the chime again).
    EXPECT_GT(heard, elapsed - 0.5) << "seconds heard in " << elapsed << " s";
    std::size_t first = static_cast<std::size_t>(from - 44) / (2u * chans);
    std::size_t frames = static_cast<std::size_t>(to - from) / (2u * chans);
    std::size_t window = rate / 10;
    for (std::size_t f = first; f + window <= first + frames; f += window)
        ASSERT_GT(ToneShareOf(wav, f, window, one.freq), 0.5)
            << "no tone at " << static_cast<double>(f - first) / rate << " s into the change";
}

TEST_F(MulticastSettings, ASnifferThatDiesIsReplacedAndThePageComesBack)
{
    const Chan one{1, "239.0.1.1", 5004, 500.0};
    Start({{one, 1, 0}});
    Send(one);
    ExpectHeard(one);
    pid_t sniffer = SnifferOf(1);
    ASSERT_GT(sniffer, 0);
    ASSERT_EQ(kill(sniffer, SIGKILL), 0);
    // Its reception is ended for it, a new sniffer reports the stream, the page plays again.
    EXPECT_TRUE(manager_->WaitLine("<mcast_monitor>reception end of channel 1 sent", 3000ms));
    EXPECT_TRUE(
        manager_->WaitLine("<mcast_monitor>port_sniffer of channel 1 started again", 3000ms));
    ASSERT_TRUE(WaitFor([&] { return SnifferOf(1) > 0 && SnifferOf(1) != sniffer; }, 3000ms));
    EXPECT_TRUE(manager_->WaitLine("prictlRtpReception", 3000ms));
    ExpectHeard(one);
    EXPECT_EQ(WaitStatus("4,1"), "4,1");
}

} // namespace
