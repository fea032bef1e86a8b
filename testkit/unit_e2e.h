// What the whole-unit tests look at: the firewall, the audio captures, the status file and the
// processes of the unit, and a live tone sent from the peer side of eth1.
#pragma once

#include "testkit/harness.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e
{

using namespace harness;

inline const std::string kApp = kAppDir;
inline const std::string kManager = kApp + "/device_manager";
inline const std::string kSystemInfo = kApp + "/system_info.csv";
inline constexpr const char* kCaptureDir = "/tmp/qel_audio";
inline constexpr const char* kDaemons[] = {"prio_arbiter",  "io_event",     "mcast_player",
                                           "mcast_monitor", "port_sniffer", "sip_agent"};

struct Chan {
    int no;
    std::string ip;
    int port;
    double freq; // of the tone sent to it, so each capture shows whose audio it holds
};

inline int DropRules(const Chan& c)
{
    std::istringstream in(Shell("iptables -S INPUT"));
    std::string want =
        "-A INPUT -d " + c.ip + "/32 -p udp -m udp --dport " + std::to_string(c.port) + " -j DROP";
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == want;
    return n;
}

inline std::string Capture(int no)
{
    return std::string(kCaptureDir) + "/mcast-ch" + std::to_string(no) + ".wav";
}

inline long CaptureSize(int no)
{
    struct stat st {
    };
    return stat(Capture(no).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Sample rate and channel count of a capture's header; false while it has none.
inline bool CaptureFormat(const std::string& wav, std::uint32_t* rate, std::uint16_t* chans)
{
    if (wav.size() < 44)
        return false;
    std::memcpy(rate, wav.data() + 24, 4);
    std::memcpy(chans, wav.data() + 22, 2);
    return *rate != 0 && *chans != 0;
}

// How much of the frames [first, first + n) of a capture is a tone of `freq` (1 for a pure
// tone), by a Goertzel filter; 0 when it is silent (below -40 dBFS).
inline double ToneShareOf(const std::string& wav, std::size_t first, std::size_t n, double freq)
{
    std::uint32_t rate;
    std::uint16_t chans;
    if (!CaptureFormat(wav, &rate, &chans) || n == 0 || 44 + (first + n) * 2u * chans > wav.size())
        return 0;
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
    if (energy / n < 1e-4)
        return 0;
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * power / (n * energy);
}

// The tone share of the newest half second of a WAV file; 0 while it holds next to nothing.
inline double ToneShare(const std::string& wavPath, double freq)
{
    std::string wav = ReadFile(wavPath);
    std::uint32_t rate;
    std::uint16_t chans;
    if (wav.size() < 44 + 800 || !CaptureFormat(wav, &rate, &chans))
        return 0;
    std::size_t frames = (wav.size() - 44) / (2u * chans);
    std::size_t n = std::min<std::size_t>(frames, rate / 2);
    return ToneShareOf(wav, frames - n, n, freq);
}

// The tone share of channel `no`'s capture's newest half second.
inline double ToneShare(int no, double freq)
{
    return ToneShare(Capture(no), freq);
}

// Waits until the capture has grown by at least `bytes` past `from`.
inline bool Grew(int no, long from, long bytes, std::chrono::milliseconds timeout = 4000ms)
{
    return WaitFor([&] { return CaptureSize(no) >= from + bytes; }, timeout);
}

// The front LED as the board shows it, e.g. "LED_ON_GREEN".
inline std::string Led()
{
    return Shell("cd " + kApp + " && ./board get SIDELED0 2>&1");
}

inline std::string WaitLed(const std::string& want, std::chrono::milliseconds timeout = 3000ms)
{
    std::string v;
    WaitFor([&] { return (v = Led()) == want; }, timeout);
    return v;
}

// Attention chimes played so far (one capture each).
inline int Chimes()
{
    return std::atoi(
        Shell(std::string("ls ") + kCaptureDir + " 2>/dev/null | grep -c '^beep-'").c_str());
}

// Status and channel columns of the status file, e.g. "4,3".
inline std::string StatusColumns()
{
    std::vector<std::string> col;
    std::istringstream in(ReadFile(kSystemInfo));
    for (std::string f; std::getline(in, f, ',');)
        col.push_back(f);
    return col.size() == 15 ? col[8] + "," + col[14] : "unreadable: " + ReadFile(kSystemInfo);
}

inline std::string WaitStatus(const std::string& want, std::chrono::milliseconds timeout = 3000ms)
{
    std::string v;
    WaitFor([&] { return (v = StatusColumns()) == want; }, timeout);
    return v;
}

// Live processes (not zombies) by pid with their arguments, for which `keep` holds.
inline std::vector<std::pair<pid_t, std::vector<std::string>>>
Processes(const std::function<bool(const std::string& comm, const std::vector<std::string>&)>& keep)
{
    std::vector<std::pair<pid_t, std::vector<std::string>>> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 1)
            continue;
        std::string base = "/proc/" + std::to_string(pid);
        std::string stat = ReadFile(base + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() ||
            stat[close + 2] == 'Z')
            continue;
        std::vector<std::string> argv;
        std::string cmd = ReadFile(base + "/cmdline");
        for (std::size_t p = 0; p < cmd.size();) {
            std::size_t z = cmd.find('\0', p);
            if (z == std::string::npos)
                z = cmd.size();
            argv.push_back(cmd.substr(p, z - p));
            p = z + 1;
        }
        if (keep(stat.substr(open + 1, close - open - 1), argv))
            out.emplace_back(pid, argv);
    }
    closedir(d);
    return out;
}

// The unit's daemons and the player's pipelines (which run in sessions of their own).
inline std::vector<pid_t> UnitProcesses()
{
    std::vector<pid_t> out;
    for (auto& [pid, argv] : Processes([](const std::string&comm, const auto&argv) {
             for (const char* name : kDaemons)
                 if (comm == name)
                     return true;
             for (const std::string& a : argv)
                 if (a.find("gstreamer_host") != std::string::npos)
                     return true;
             return false;
         }))
        out.push_back(pid);
    return out;
}

// The player's pipeline host processes (every channel's pipeline runs in the one host).
inline std::vector<pid_t> Pipelines()
{
    std::vector<pid_t> out;
    for (auto& [pid, argv] : Processes([](const std::string&, const auto& argv) {
             for (const std::string& a : argv)
                 if (a.find("gstreamer_host") != std::string::npos)
                     return true;
             return false;
         }))
        out.push_back(pid);
    return out;
}

// Channels whose pipeline the host holds.
inline int PipelineCount()
{
    if (Pipelines().empty())
        return 0;
    int n = 0;
    for (int ch = 1; ch <= 10; ++ch)
        n += access(("/run/qel_mcast/ch" + std::to_string(ch) + ".pipe").c_str(), F_OK) == 0;
    return n;
}

// The first live process named `name`, or -1.
inline pid_t PidOf(const std::string& name)
{
    auto p = Processes([&](const std::string& comm, const auto&) { return comm == name; });
    return p.empty() ? -1 : p.front().first;
}

// The pipeline of channel `no` (an id new with every pipeline the player's pipeline host
// builds), or -1.
inline pid_t PipelineOf(int no)
{
    int host = -1, id = -1;
    std::ifstream h("/run/qel_mcast/host.pid");
    if (!(h >> host) || host <= 1 || kill(host, 0) != 0)
        return -1;
    std::ifstream f("/run/qel_mcast/ch" + std::to_string(no) + ".pipe");
    return (f >> id) ? id : -1;
}

// The port sniffer of channel `no`, or -1.
inline pid_t SnifferOf(int no)
{
    auto p = Processes([&](const std::string& comm, const auto& argv) {
        return comm == "port_sniffer" && argv.size() > 1 && argv[1] == std::to_string(no);
    });
    return p.size() == 1 ? p[0].first : -1;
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

} // namespace e2e
