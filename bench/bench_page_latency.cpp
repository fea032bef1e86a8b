// Page latency of the whole unit with the beep off: device_manager brings up every daemon with
// one multicast channel enabled, a PCMU tone is sent from the peer's side of eth1, and the
// time from its first packet to the first non-silent sample in the channel's capture file is
// taken, over several pages. In the same run the time until the channel's firewall rule is
// seen lifted is taken too (polled with iptables, as coarse as one poll), which tells the
// decision from the audio path (jitter buffer and decoding).
//
// Inside the sandbox: tools/unit run -- build/bench/bench_page_latency [pages]
#include "bench/bench_sniffer_util.h"
#include "common/eqpmng_if.h"
#include "tests/harness/harness.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace harness;

namespace
{

const std::string kApp = kAppDir;
const std::string kCapture = "/tmp/qel_audio/mcast-ch3.wav";
constexpr const char* kIp = "239.0.1.33";
constexpr int kPort = 5108;
constexpr const char* kDaemons[] = {"prio_arbiter", "io_event", "mcast_player", "mcast_monitor",
                                    "port_sniffer"};

std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

int DropRules()
{
    std::istringstream in(Shell("iptables -S INPUT 2>/dev/null"));
    std::string want = std::string("-A INPUT -d ") + kIp + "/32 -p udp -m udp --dport " +
                       std::to_string(kPort) + " -j DROP";
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == want;
    return n;
}

template <class F> bool WaitFor(F f, std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    while (!f()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<pid_t> ProcessesWith(bool (*match)(pid_t))
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid > 1 && pid != getpid() && match(pid))
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

bool IsDaemon(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() ||
        stat[close + 2] == 'Z')
        return false;
    std::string comm = stat.substr(open + 1, close - open - 1);
    for (const char* name : kDaemons)
        if (comm == name)
            return true;
    return false;
}

bool IsPipeline(pid_t pid)
{
    return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("name=qelmcastch") !=
           std::string::npos;
}

unsigned char Mulaw(int pcm)
{
    const int sign = pcm < 0 ? 0x80 : 0;
    if (pcm < 0)
        pcm = -pcm;
    pcm = std::min(pcm, 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; !(pcm & mask) && exponent > 0; --exponent, mask >>= 1) {
    }
    int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa));
}

// A 1-kHz PCMU tone, one packet every 20 ms by absolute time, until stopped; each one a new
// source with its own random SSRC, sequence and timestamp bases, as a new sender would be.
class ToneSender
{
  public:
    explicit ToneSender(int fd, std::mt19937& rng)
        : fd_(fd), seq_(static_cast<std::uint16_t>(rng())), ts0_(rng()), ssrc_(rng())
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~ToneSender()
    {
        stop_ = true;
        thread_.join();
    }
    Clock::time_point firstSent() const { return first_; }
    // Waits until the first packet is out.
    void WaitFirst() const
    {
        while (!started_)
            std::this_thread::sleep_for(100us);
    }

  private:
    void Run()
    {
        sockaddr_in to = bench::Group(kIp, kPort);
        auto due = Clock::now();
        std::uint32_t ts = 0;
        unsigned char payload[160];
        while (!stop_) {
            for (int i = 0; i < 160; ++i)
                payload[i] = Mulaw(static_cast<int>(
                    16000 * std::sin(2 * M_PI * 1000.0 * (ts + static_cast<unsigned>(i)) / 8000)));
            auto now = Clock::now();
            (void)bench::SendRtp(fd_, to, seq_++, ts0_ + ts, payload, ssrc_);
            if (!started_) {
                first_ = now;
                started_ = true;
            }
            ts += 160;
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
    }
    int fd_;
    std::uint16_t seq_;
    std::uint32_t ts0_, ssrc_;
    Clock::time_point first_{};
    std::atomic<bool> started_{false}, stop_{false};
    std::thread thread_;
};

long FileSize(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Scans the capture from `offset` for a sample louder than `threshold`; moves `offset` on.
bool Heard(long& offset, int threshold)
{
    int fd = open(kCapture.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {
    };
    bool heard = false;
    if (fstat(fd, &st) == 0) {
        if (st.st_size < offset)
            offset = 44; // a new capture
        long avail = std::max(0L, static_cast<long>(st.st_size) - offset);
        std::vector<unsigned char> buf(static_cast<std::size_t>(avail) & ~1UL);
        ssize_t n = buf.empty() ? 0 : pread(fd, buf.data(), buf.size(), offset);
        for (ssize_t i = 0; i + 1 < n; i += 2) {
            auto v = static_cast<std::int16_t>(buf[static_cast<std::size_t>(i)] |
                                               buf[static_cast<std::size_t>(i) + 1] << 8);
            if (std::abs(static_cast<int>(v)) > threshold) {
                heard = true;
                break;
            }
        }
        if (n > 0)
            offset += n & ~1L;
    }
    close(fd);
    return heard;
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Config {
    std::vector<std::pair<std::string, std::string>> saved;
    void Write(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        saved.emplace_back(path, ReadFile(path));
        WriteFile(path, json);
    }
    ~Config()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            WriteFile(it->first, it->second);
    }
};

} // namespace

int main(int argc, char** argv)
{
    int pages = argc > 1 ? std::atoi(argv[1]) : 8;
    if (!InSandbox() || pages <= 0) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- %s [pages]\n", argv[0]);
        return 2;
    }
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ResetUnitState();
    (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio");
    (void)Shell("cd " + kApp + " && ./board remove");
    Config config;
    // Channel 3 only, beep off.
    std::string mul = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
    for (int n = 1; n <= 10; ++n) {
        std::string ip = n == 3 ? kIp : "239.0.1." + std::to_string(n);
        int port = n == 3 ? kPort : 5004 + 2 * (n - 1);
        mul += ",\n    \"mul_en" + std::to_string(n) + "\": " + (n == 3 ? "1" : "0") +
               ",\n    \"mul_ip" + std::to_string(n) + "\": \"" + ip + "\",\n    \"mul_port" +
               std::to_string(n) + "\": " + std::to_string(port) + ",\n    \"mul_cod" +
               std::to_string(n) + "\": 0,\n    \"mul_beep" + std::to_string(n) + "\": 0";
    }
    config.Write("Multicast", mul + "\n}\n");
    int peer = bench::PeerSocket();
    if (peer < 0) {
        fprintf(stderr, "no peer namespace\n");
        return 1;
    }

    std::vector<double> audio, opened, pollMs;
    int missed = 0;
    {
        Daemon manager(Daemon::Options{
            kApp + "/device_manager", {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
        bool up = manager.WaitLine("equipment manage start", 30000ms).has_value() &&
                  WaitFor([] { return DropRules() == 1; }, 10000ms) &&
                  // Every channel has its pipeline, enabled or not.
                  WaitFor([] { return ProcessesWith(IsPipeline).size() == 10; }, 15000ms);
        if (!up) {
            fprintf(stderr, "the unit did not come up\n");
        } else {
            std::this_thread::sleep_for(1000ms);
            std::mt19937 rng(std::random_device{}());
            for (int page = 0; page < pages; ++page) {
                long offset = std::max(FileSize(kCapture), 44L);
                (void)Heard(offset, 0); // skip what is there
                std::atomic<bool> done{false};
                Clock::time_point ruleGone{}, ruleSeen{};
                std::optional<ToneSender> tone;
                tone.emplace(peer, rng);
                tone->WaitFirst();
                const auto t0 = tone->firstSent();
                std::thread rule([&] {
                    while (!done) {
                        auto asked = Clock::now();
                        if (DropRules() == 0) {
                            ruleGone = asked; // lifted before the end of this poll
                            ruleSeen = Clock::now();
                            return;
                        }
                        std::this_thread::sleep_for(2ms);
                    }
                });
                bool heard = false;
                while (Clock::now() - t0 < 5000ms) {
                    if (Heard(offset, 300)) {
                        heard = true;
                        break;
                    }
                    std::this_thread::sleep_for(1ms);
                }
                auto at = Clock::now();
                done = true;
                rule.join();
                tone.reset();
                if (heard) {
                    audio.push_back(Ms(at - t0));
                    bool seen = ruleGone != Clock::time_point{};
                    if (seen) {
                        opened.push_back(Ms(ruleSeen - t0));
                        pollMs.push_back(Ms(ruleSeen - ruleGone));
                    }
                    printf("page %d: first audio after %.1f ms (rule seen lifted after %.1f ms, "
                           "poll of %.1f ms)\n",
                           page + 1, audio.back(), seen ? Ms(ruleSeen - t0) : -1.0,
                           seen ? Ms(ruleSeen - ruleGone) : -1.0);
                } else {
                    ++missed;
                    printf("page %d: nothing heard within 5 s\n", page + 1);
                }
                // The stream ends: about 2 s of silence and the channel is closed again.
                if (!WaitFor([] { return DropRules() == 1; }, 8000ms)) {
                    fprintf(stderr, "the channel did not close\n");
                    break;
                }
                std::this_thread::sleep_for(700ms);
            }
        }
        (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
        (void)manager.WaitExit(5000ms);
        for (pid_t pid : ProcessesWith(IsDaemon))
            kill(pid, SIGKILL);
        for (pid_t pid : ProcessesWith(IsPipeline))
            kill(pid, SIGKILL);
    }
    (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
    (void)Shell("cd " + kApp + " && ./board remove");
    close(peer);
    bench::Spread a = bench::Percentiles(audio), o = bench::Percentiles(opened);
    printf("pages %d, %d without audio\n", pages, missed);
    printf("%-36s %9s %9s %9s\n", "first packet sent ->", "median ms", "p99 ms", "max ms");
    printf("%-36s %9.1f %9.1f %9.1f\n", "first non-silent sample on output", a.p50, a.p99, a.max);
    printf("%-36s %9.1f %9.1f %9.1f\n", "firewall rule seen lifted (polled)", o.p50, o.p99, o.max);
    printf("(a rule poll takes %.1f ms median, so the rule figures are that much late at most; "
           "audio/rule ratio %.2fx)\n",
           bench::Percentiles(pollMs).p50, o.p50 > 0 ? a.p50 / o.p50 : 0.0);
    ResetUnitState();
    return missed == 0 && !audio.empty() ? 0 : 1;
}
