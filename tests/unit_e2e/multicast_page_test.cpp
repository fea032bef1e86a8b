// The whole unit receiving multicast pages: device_manager starts every daemon of its start-up
// list as the device does, tones are sent from the peer side of eth1, and the test watches
// what a listener would notice: the firewall, the audio captures, the status file and the LED.
#include "testkit/harness.h"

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

namespace
{

const std::string kApp = kAppDir;
const std::string kManager = kApp + "/device_manager";
const std::string kSystemInfo = kApp + "/system_info.csv";
constexpr const char* kCaptureDir = "/tmp/qel_audio";
constexpr const char* kDaemons[] = {"prio_arbiter", "io_event", "mcast_player", "mcast_monitor",
                                    "port_sniffer"};

struct Chan {
    int no;
    std::string ip;
    int port;
    double freq; // of the tone sent to it, so each capture shows whose audio it holds
};
const Chan kLow{3, "239.0.1.33", 5108, 440.0};
const Chan kHigh{5, "239.0.1.55", 5310, 1000.0};

std::string Shell(const std::string& cmd)
{
    return Chomp(RunShell(cmd).out);
}

int DropRules(const Chan& c)
{
    std::istringstream in(Shell("iptables -S INPUT"));
    std::string want =
        "-A INPUT -d " + c.ip + "/32 -p udp -m udp --dport " + std::to_string(c.port) + " -j DROP";
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == want;
    return n;
}

std::string Capture(const Chan& c)
{
    return std::string(kCaptureDir) + "/mcast-ch" + std::to_string(c.no) + ".wav";
}

long CaptureSize(const Chan& c)
{
    struct stat st {
    };
    return stat(Capture(c).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// How much of the capture's newest half second is a tone of `freq` (1 for a pure tone), by a
// Goertzel filter over the samples; 0 when there is too little or it is silent.
double ToneShare(const Chan& c, double freq)
{
    std::string wav = ReadFile(Capture(c));
    if (wav.size() < 44 + 800)
        return 0;
    std::uint32_t rate;
    std::uint16_t chans;
    std::memcpy(&rate, wav.data() + 24, 4);
    std::memcpy(&chans, wav.data() + 22, 2);
    if (rate == 0 || chans == 0)
        return 0;
    std::size_t frames = (wav.size() - 44) / (2u * chans);
    std::size_t n = std::min<std::size_t>(frames, rate / 2);
    std::size_t first = frames - n;
    double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w), s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v;
        std::memcpy(&v, wav.data() + 44 + (first + i) * 2u * chans, 2);
        double x = v / 32768.0;
        energy += x * x;
        double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    if (energy / n < 1e-4) // quieter than -40 dBFS: nothing was heard
        return 0;
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * power / (n * energy);
}

bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    while (!f()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the capture has grown by at least `bytes` past `from`.
bool Grew(const Chan& c, long from, long bytes, std::chrono::milliseconds timeout = 4000ms)
{
    return WaitFor([&] { return CaptureSize(c) >= from + bytes; }, timeout);
}

std::string Led()
{
    return Shell("cd " + kApp + " && ./board get SIDELED0 2>&1");
}

std::string WaitLed(const std::string& want, std::chrono::milliseconds timeout = 3000ms)
{
    std::string v;
    WaitFor([&] { return (v = Led()) == want; }, timeout);
    return v;
}

// Status and channel columns of the status file, e.g. "4,3".
std::string StatusColumns()
{
    std::vector<std::string> col;
    std::istringstream in(ReadFile(kSystemInfo));
    for (std::string f; std::getline(in, f, ',');)
        col.push_back(f);
    return col.size() == 15 ? col[8] + "," + col[14] : "unreadable: " + ReadFile(kSystemInfo);
}

std::string WaitStatus(const std::string& want, std::chrono::milliseconds timeout = 3000ms)
{
    std::string v;
    WaitFor([&] { return (v = StatusColumns()) == want; }, timeout);
    return v;
}

// Live processes (not zombies) running one of the unit's daemons, by pid.
std::vector<std::pair<pid_t, std::string>> UnitProcesses()
{
    std::vector<std::pair<pid_t, std::string>> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 1)
            continue;
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        if (stat[close + 2] == 'Z')
            continue;
        for (const char* name : kDaemons)
            if (comm == name)
                out.emplace_back(pid, comm);
    }
    closedir(d);
    return out;
}

// The player's pipeline host: one process that holds every channel's pipeline.
std::vector<pid_t> Pipelines()
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid > 1 &&
            ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("gstreamer_host.py") !=
                std::string::npos)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Channels whose pipeline the host holds.
int PipelineCount()
{
    if (Pipelines().empty())
        return 0;
    int n = 0;
    for (int ch = 1; ch <= 10; ++ch)
        n += access(("/run/qel_mcast/ch" + std::to_string(ch) + ".pipe").c_str(), F_OK) == 0;
    return n;
}

// A live PCMU tone from the peer's namespace to one channel, until stopped.
class Sender
{
  public:
    explicit Sender(const Chan& c)
    {
        const char* ns = getenv("UNIT_PEER_NETNS");
        std::string net = std::string("--net=") + (ns ? ns : "");
        std::string freq = "freq=" + std::to_string(static_cast<int>(c.freq));
        std::string host = "host=" + c.ip, port = "port=" + std::to_string(c.port);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("nsenter", "nsenter", net.c_str(), "gst-launch-1.0", "-q", "audiotestsrc",
                   freq.c_str(), "is-live=true", "!", "audioconvert", "!", "audioresample", "!",
                   "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "rtppcmupay", "!",
                   "udpsink", host.c_str(), port.c_str(), "multicast-iface=eth1-peer",
                   "auto-multicast=true", "ttl-mc=4", nullptr);
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~Sender() { Stop(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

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
        for (auto& [pid, name] : UnitProcesses())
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
    long closed = CaptureSize(kLow);
    low_ = std::make_unique<Sender>(kLow);
    ASSERT_TRUE(TimeUntilRule(kLow, 0, 5000ms)) << "channel 3 never opened";
    ASSERT_TRUE(Grew(kLow, std::max(closed, 44L), 8000)) << "channel 3 heard nothing";
    EXPECT_GT(ToneShare(kLow, kLow.freq), 0.6);
    EXPECT_EQ(DropRules(kHigh), 1);
    EXPECT_EQ(WaitStatus("4,3"), "4,3");
    EXPECT_EQ(WaitLed("LED_ON_BLUE"), "LED_ON_BLUE");

    // Channel 5 ranks higher: channel 3 is closed again and channel 5 plays.
    long high0 = CaptureSize(kHigh);
    high_ = std::make_unique<Sender>(kHigh);
    ASSERT_TRUE(TimeUntilRule(kHigh, 0, 5000ms)) << "channel 5 never opened";
    ASSERT_TRUE(TimeUntilRule(kLow, 1, 2000ms)) << "channel 3 kept playing";
    // What was in its jitter buffer may still drain; after that nothing may pass the rule.
    std::this_thread::sleep_for(400ms);
    long held = CaptureSize(kLow);
    ASSERT_TRUE(Grew(kHigh, std::max(high0, 44L), 16000)) << "channel 5 heard nothing";
    EXPECT_GT(ToneShare(kHigh, kHigh.freq), 0.6);
    EXPECT_EQ(CaptureSize(kLow), held) << "channel 3 was heard while preempted";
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
    long back = CaptureSize(kLow);
    ASSERT_TRUE(Grew(kLow, back, 8000)) << "channel 3 resumed but nothing was heard";
    EXPECT_GT(ToneShare(kLow, kLow.freq), 0.6);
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
            for (auto& [pid, name] : UnitProcesses())
                if (name == "mcast_player" || name == "mcast_monitor")
                    told += name + "[" + std::to_string(pid) + "] ";
            return told.empty();
        },
        5000ms);
    EXPECT_EQ(told, "") << "still running";
    EXPECT_TRUE(manager_->HasLine("<mcast_player>process is ended"));
    EXPECT_TRUE(manager_->HasLine("<mcast_monitor>process is ended"));
}

} // namespace
