// Page latency of the whole unit with the beep off, per codec: device_manager brings up every
// daemon with channel 3 enabled, and for every page a new sender (its own SSRC, sequence and
// timestamp bases) sends a tone from the peer's side of eth1. The figure is the time from the
// page's first packet to the first audible sample of the channel's capture, taken when the
// sample is written (inotify on the capture, not a poll). Every packet's tone carries its index
// in the page as its level, so the first sample heard also tells which packet it came from
// (not always for G.722, whose decoder adapts its level over the first samples).
// The channel's firewall rule is watched through netlink (no iptables call during a page).
//
// Floor, in the same run on the same traffic: a bare receiving pipeline of the same elements
// (jitter buffer defaults) in the peer's namespace, where no rule drops anything: always open.
// Left out: the beep (off), the loudspeaker (the capture is what it would play) and alsasink's
// own buffering.
//
// Inside the sandbox: tools/unit run -- build/bench/bench_page_latency [pages [codec...]]
// (codecs: PCMU PCMA G722 L16; default all four)
#include "bench/bench_rule_watch.h"
#include "bench/bench_sniffer_util.h"
#include "common/eqpmng_if.h"
#include "testkit/unit_e2e.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace harness;
using namespace e2e;

namespace
{

const std::string kCapture = Capture(3);
const std::string kFloorCapture = "/tmp/bench_floor.wav";
constexpr const char* kIp = "239.0.1.33";
constexpr int kPort = 5108;
constexpr int kThreshold = 1000;

// The paged channel. Its rule is read between pages only: an iptables call costs
// milliseconds and would disturb a page.
const Chan kChan{3, kIp, kPort, 0.0};

unsigned char Mulaw(int pcm)
{
    const int sign = pcm < 0 ? 0x80 : 0;
    if (pcm < 0)
        pcm = -pcm;
    // G.711 adds a bias of 132, and the clip at 32635 keeps the sum within 15 bits. Example: 4000
    // becomes 4132, whose highest set bit is 0x1000, so the loop stops at exponent 5; the mantissa
    // is 0 and the inverted byte is 0xAF.
    pcm = std::min(pcm, 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; !(pcm & mask) && exponent > 0; --exponent, mask >>= 1) {
    }
    int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa));
}

unsigned char Alaw(int pcm)
{
    int sign = pcm >= 0 ? 0x80 : 0;
    // The extra -1 maps -1 to 0 and -32768 to 32767, so the negative half fits the same range as
    // the positive one.
    if (pcm < 0)
        pcm = -pcm - 1;
    pcm = std::min(pcm, 32767) >> 3;
    int exponent = 0, mantissa;
    // Example: 4000 >> 3 is 500, halved to 250, 125 and 62 while the exponent rises to 4. The
    // mantissa is 15, and 0xCF ^ 0x55 gives 0x9A. Values below 32 stay in segment 0, whose steps
    // are as fine as those of segment 1.
    if (pcm >= 32) {
        exponent = 1;
        while (pcm >= 64 && exponent < 7) {
            pcm >>= 1;
            ++exponent;
        }
        mantissa = (pcm >> 1) & 0x0F;
    } else {
        mantissa = pcm >> 1;
    }
    return static_cast<unsigned char>((sign | (exponent << 4) | mantissa) ^ 0x55);
}

// The level of the tone in packet k of a page: its index modulo 8, readable in the output.
constexpr int kLevels = 8;
int Level(int k)
{
    // Packet 0 gets 4000, packet 7 gets 28500 and packet 8 gets 4000 again. The top level stays
    // below the 16-bit limit, and the steps of 3500 leave room for coding error. k must not be
    // negative.
    return 4000 + 3500 * (k % kLevels);
}
// Picks the nearest level, so some index comes back for whatever peak is given. The border between
// 0 and 1 is 5750: a peak of 5700 gives 0 and 5800 gives 1.
int LevelIndex(int peak)
{
    int best = 0;
    for (int i = 1; i < kLevels; ++i)
        if (std::abs(Level(i) - peak) < std::abs(Level(best) - peak))
            best = i;
    return best;
}

// `sample` counts from the start of the page, not of the packet. Each packet length in use holds a
// whole number of 1 kHz cycles (20, or 10 for L16), so the level changes at a zero crossing,
// without a click.
int Tone(int k, long sample, int rate)
{
    return static_cast<int>(Level(k) *
                            std::sin(2 * M_PI * 1000.0 * static_cast<double>(sample) / rate));
}

struct Codec {
    const char* name;
    int payload;    // the channel's codec selection and the RTP payload type
    int rate;       // RTP clock and output sample rate
    int outRate;    // sample rate of the decoded output
    int perPacket;  // samples per packet
    int intervalMs; // packet interval
    // Pasted between "media=audio," and ",payload=" in the floor's pipeline, so it carries no
    // comma at either end.
    const char* caps;
    const char* decode;
};
// The samples per packet must equal the interval times the rate of the tone: 8000 x 0.02 = 160,
// 16000 x 0.02 = 320, 44100 x 0.01 = 441. The tone's packet boundaries and the reading of its
// level rest on this.
const Codec kCodecs[] = {
    {"PCMU", 0, 8000, 8000, 160, 20, "encoding-name=PCMU,clock-rate=8000",
     "rtppcmudepay ! mulawdec"},
    {"PCMA", 8, 8000, 8000, 160, 20, "encoding-name=PCMA,clock-rate=8000",
     "rtppcmadepay ! alawdec"},
    {"G722", 9, 8000, 16000, 320, 20, "encoding-name=G722,clock-rate=8000",
     "rtpg722depay ! avdec_g722"},
    // 10 ms packets: 20 ms of 44.1-kHz samples would not fit one Ethernet frame.
    {"L16", 11, 44100, 44100, 441, 10, "encoding-name=L16,clock-rate=44100,channels=1",
     "rtpL16depay"},
};

// G.722 has no encoder here: the page's packets are encoded once by GStreamer.
std::vector<unsigned char> G722Stream(int packets)
{
    std::vector<unsigned char> pcm;
    for (int k = 0; k < packets; ++k)
        for (int i = 0; i < 320; ++i) {
            // Low byte first, to match the s16le format the encoder pipeline is told to expect.
            auto v = static_cast<std::int16_t>(Tone(k, k * 320L + i, 16000));
            pcm.push_back(static_cast<unsigned char>(v & 0xff));
            pcm.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
        }
    WriteFile("/tmp/bench_g722.raw", std::string(pcm.begin(), pcm.end()));
    (void)system("gst-launch-1.0 -q filesrc location=/tmp/bench_g722.raw ! rawaudioparse "
                 "format=pcm pcm-format=s16le sample-rate=16000 num-channels=1 ! avenc_g722 ! "
                 "filesink location=/tmp/bench_g722.bin");
    std::string out = ReadFile("/tmp/bench_g722.bin");
    return std::vector<unsigned char>(out.begin(), out.end());
}

// One page: a new sender with its own random SSRC, sequence and timestamp bases, packets by
// absolute time until stopped.
class PageSender
{
  public:
    // The generator is used here on the caller's thread and not by Run, so it needs no lock. The
    // codec and the G.722 stream are kept by reference and must outlive the sender. The thread
    // starts in the body, once every member it reads is set.
    PageSender(int fd, std::mt19937& rng, const Codec& c, const std::vector<unsigned char>& g722)
        : fd_(fd), c_(c), g722_(g722), seq_(static_cast<std::uint16_t>(rng())), ts0_(rng()),
          ssrc_(rng())
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~PageSender()
    {
        // The thread sees this after its current sleep, so the join takes about one packet
        // interval at most.
        stop_ = true;
        thread_.join();
    }
    // The nominal time of packet k, with k = 3 at 20 ms giving 60 ms after the first. Valid only
    // after WaitFirst() has returned, because the thread writes first_ without a lock.
    Clock::time_point Sent(int k) const
    {
        return first_ + k * std::chrono::milliseconds(c_.intervalMs);
    }
    void WaitFirst() const
    {
        while (!started_)
            std::this_thread::sleep_for(100us);
    }

  private:
    void Run()
    {
        sockaddr_in to = bench::Group(kIp, kPort);
        // Each deadline is the previous deadline plus one interval, not the wake-up time plus one,
        // so a late wake-up doesn't shift the packets after it.
        auto due = Clock::now();
        std::vector<unsigned char> pkt;
        for (int k = 0; !stop_; ++k) {
            // The RTP header: 0x80 is version 2 without padding, extension or contributing
            // sources, and the second byte is the payload type with the marker bit clear. The
            // fields that follow go out high byte first.
            pkt.assign({0x80, static_cast<unsigned char>(c_.payload)});
            // The cast wraps the number as RTP expects: 65535 is followed by 0. The unsigned
            // timestamp wraps in the same way.
            std::uint16_t seq = static_cast<std::uint16_t>(seq_ + k);
            std::uint32_t ts = ts0_ + static_cast<std::uint32_t>(k * c_.perPacket);
            if (c_.payload == 9) // G.722's RTP clock runs at half its sample rate
                ts = ts0_ + static_cast<std::uint32_t>(k * 160);
            for (int b : {seq >> 8, seq & 0xff})
                pkt.push_back(static_cast<unsigned char>(b));
            for (int sh : {24, 16, 8, 0})
                pkt.push_back(static_cast<unsigned char>(ts >> sh));
            for (int sh : {24, 16, 8, 0})
                pkt.push_back(static_cast<unsigned char>(ssrc_ >> sh));
            // For G.722 this loop appends nothing; its payload comes from the stream encoded
            // beforehand, below.
            for (int i = 0; i < c_.perPacket; ++i) {
                long n = static_cast<long>(k) * c_.perPacket + i;
                int v = Tone(k, n, c_.rate);
                if (c_.payload == 0)
                    pkt.push_back(Mulaw(v));
                else if (c_.payload == 8)
                    pkt.push_back(Alaw(v));
                else if (c_.payload == 11) {
                    // L16 travels high byte first, the opposite of the order in the capture file.
                    pkt.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
                    pkt.push_back(static_cast<unsigned char>(v & 0xff));
                }
            }
            if (c_.payload == 9) {
                // 20 ms of G.722 at 64 kbit/s is 160 bytes. The stream repeats when the page
                // outlasts it: with 64 packets encoded, packet 70 takes packet 6, at byte 960.
                std::size_t packets = g722_.size() / 160, at = (k % packets) * 160;
                pkt.insert(pkt.end(), g722_.begin() + static_cast<long>(at),
                           g722_.begin() + static_cast<long>(at + 160));
            }
            // Taken before the send, so the cost of the send call counts towards the latency.
            auto now = Clock::now();
            (void)sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            if (!started_) {
                // Must be written before started_ is set: that atomic store is what makes the time
                // visible to the thread waiting in WaitFirst().
                first_ = now;
                started_ = true;
            }
            due += std::chrono::milliseconds(c_.intervalMs);
            std::this_thread::sleep_until(due);
        }
    }
    int fd_;
    const Codec& c_;
    const std::vector<unsigned char>& g722_;
    std::uint16_t seq_;
    std::uint32_t ts0_, ssrc_;
    Clock::time_point first_{};
    std::atomic<bool> started_{false}, stop_{false};
    std::thread thread_;
};

// The first loud sample written to a capture after Arm(), timed by inotify as it is written,
// and the level index of the packet it came from.
class Onset
{
  public:
    Onset(std::string path, const Codec& c) : path_(std::move(path)), c_(c)
    {
        // Non-blocking, so that the loop in Run() that empties the event queue ends when no event
        // is left.
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Onset()
    {
        stop_ = true;
        // The thread polls and reads fd_, so it has to be gone before the descriptor is closed.
        thread_.join();
        close(fd_);
    }
    void Arm()
    {
        std::lock_guard<std::mutex> g(m_);
        armed_ = true;
        heard_ = false;
        // Makes the next Scan() start at the file's current end, so audio of an earlier page isn't
        // heard again. Sound written before that scan is missed too, so the caller must let one
        // scan pass before it sends.
        offset_ = -1;
    }
    // The outputs are written only on success. RunCodec() relies on this: a time still at zero
    // means nothing was heard.
    bool Heard(Clock::time_point* at, int* index)
    {
        std::lock_guard<std::mutex> g(m_);
        if (heard_) {
            *at = at_;
            *index = index_;
        }
        return heard_;
    }

  private:
    void Scan()
    {
        // Opened by path on each scan, so a capture that appears late is picked up.
        int f = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0)
            return;
        struct stat st {
        };
        (void)fstat(f, &st);
        // Taken before the lock, so that waiting for a caller of Heard() doesn't add to the
        // measured time.
        auto now = Clock::now();
        std::lock_guard<std::mutex> g(m_);
        // Starts at the end of the file, but not inside the 44-byte WAV header, and on a whole
        // sample. A file of 20 bytes gives offset 44 and a negative `avail`, so nothing is read
        // yet. A file that shrank was started anew, and the offset is taken again.
        if (offset_ < 0 || st.st_size < offset_)
            offset_ = std::max<long>(44, st.st_size) & ~1L;
        long avail = static_cast<long>(st.st_size) - offset_;
        if (armed_ && !heard_ && avail >= 2) {
            std::vector<unsigned char> buf(static_cast<std::size_t>(avail) & ~1UL);
            ssize_t n = pread(f, buf.data(), buf.size(), offset_);
            auto sample = [&](ssize_t i) {
                return static_cast<int>(static_cast<std::int16_t>(
                    buf[static_cast<std::size_t>(i)] | buf[static_cast<std::size_t>(i) + 1] << 8));
            };
            for (ssize_t i = 0; i + 1 < n; i += 2) {
                if (std::abs(sample(i)) <= kThreshold)
                    continue;
                heard_ = true;
                // One time for all the samples found in this scan: the moment they were seen in
                // the file, not their place within it.
                at_ = now;
                // The peak over the later part of this packet's samples gives its level (a
                // decoder that adapts, as G.722's, overshoots at first).
                int peak = 0;
                // The length of one packet in bytes of decoded output: 2 x 8000 x 20 / 1000 = 320
                // for PCMU, 640 for G.722 and 882 for L16. The search for the peak skips the first
                // quarter of it.
                const long packet = 2L * c_.outRate * c_.intervalMs / 1000;
                ssize_t end = std::min<ssize_t>(n, i + packet);
                for (ssize_t j = (i + packet / 4) & ~1L; j + 1 < end; j += 2)
                    peak = std::max(peak, std::abs(sample(j)));
                index_ = LevelIndex(peak);
                break;
            }
            offset_ += n & ~1L;
        } else if (avail > 0) {
            // While nobody listens, or once the page was heard, new audio is passed over without
            // being read.
            offset_ += avail & ~1L;
        }
        close(f);
    }
    void Run()
    {
        int wd = -1;
        while (!stop_) {
            // The watch can't be set until the capture exists, so it is retried every 5 ms. Once
            // it is set, a write wakes the thread at once and the 50 ms limit bounds how late
            // Arm() and the stop flag are noticed.
            if (wd < 0)
                wd = inotify_add_watch(fd_, path_.c_str(), IN_MODIFY);
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wd < 0 ? 5 : 50) > 0) {
                char ev[4096];
                // What the events say doesn't matter. Emptying the queue lets several writes that
                // are already waiting be covered by one scan.
                while (read(fd_, ev, sizeof ev) > 0) {
                }
            }
            Scan();
        }
    }
    std::string path_;
    const Codec& c_;
    int fd_ = -1;
    // Guards the members from armed_ to index_, which the scanning thread shares with the callers
    // of Arm() and Heard().
    std::mutex m_;
    bool armed_ = false, heard_ = false;
    long offset_ = -1;
    Clock::time_point at_{};
    int index_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Config {
    std::vector<std::pair<std::string, std::string>> saved;
    void Write(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        // The old content must be read before the file is overwritten; the destructor puts it
        // back.
        saved.emplace_back(path, ReadFile(path));
        WriteFile(path, json);
    }
    ~Config()
    {
        // Newest first, so that for a file written twice the content from before the first write
        // is the one that stays.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            WriteFile(it->first, it->second);
    }
};

// The floor: the same elements, jitter buffer as it comes, always open, in the peer's namespace.
pid_t StartFloor(const Codec& c)
{
    // The shell splits this text unquoted, so none of its parts may contain spaces or shell
    // characters of their own. S16LE is the format Scan() reads, and the unbuffered filesink makes
    // audio show up in the file as it arrives.
    std::string desc = "udpsrc address=" + std::string(kIp) + " port=" + std::to_string(kPort) +
                       " multicast-iface=eth1-peer auto-multicast=true caps=application/x-rtp,"
                       "media=audio," +
                       c.caps + ",payload=" + std::to_string(c.payload) +
                       " ! rtpjitterbuffer latency=100 ! " + c.decode +
                       " ! audioconvert ! audioresample ! audioconvert ! audio/x-raw,format=S16LE"
                       " ! wavenc ! filesink buffer-mode=unbuffered location=" +
                       kFloorCapture;
    pid_t pid = fork();
    if (pid == 0) {
        std::string net = std::string("--net=") + getenv("UNIT_PEER_NETNS");
        int null = open("/dev/null", O_RDWR);
        (void)dup2(null, 1);
        // With exec the shell becomes nsenter, which in turn becomes gst-launch, so the returned
        // pid is the pipeline itself and a kill reaches it.
        std::string cmd = "exec nsenter " + net + " gst-launch-1.0 -q " + desc;
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// The lists may differ in length: `unit` has an entry for each page heard, `floor` and `rule` only
// where that event was also seen, and `packetPath` and `firstPacket` only where the level could be
// matched to a packet.
struct Figures {
    std::vector<double> unit, floor, rule, packetPath;
    std::vector<int> firstPacket;
    int missed = 0;
};

bool RunCodec(const Codec& c, int pages, int peer, Figures* f)
{
    ResetUnitState();
    (void)system(
        (std::string("iptables -F INPUT; rm -rf ") + kCaptureDir + " " + kFloorCapture).c_str());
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
               std::to_string(n) + "\": " + std::to_string(n == 3 ? c.payload : 0) +
               ",\n    \"mul_beep" + std::to_string(n) + "\": 0";
    }
    config.Write("Multicast", mul + "\n}\n");
    std::vector<unsigned char> g722;
    if (c.payload == 9)
        g722 = G722Stream(64);

    bool ok = true;
    {
        bench::RuleWatch rules;
        if (!rules.ok())
            fprintf(stderr, "no netlink watch of the firewall: rule figures left out\n");
        Daemon manager(Daemon::Options{
            kApp + "/device_manager", {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
        pid_t floor = StartFloor(c);
        bool up = manager.WaitLine("equipment manage start", 30000ms).has_value() &&
                  WaitFor([] { return DropRules(kChan) == 1; }, 10000ms) &&
                  WaitFor([] { return PipelineCount() == 10; }, 15000ms);
        if (!up) {
            fprintf(stderr, "the unit did not come up\n");
            ok = false;
        } else {
            std::this_thread::sleep_for(1000ms);
            Onset unit(kCapture, c), bare(kFloorCapture, c);
            std::mt19937 rng(std::random_device{}());
            for (int page = 0; page < pages; ++page) {
                unit.Arm();
                bare.Arm();
                rules.Arm();
                std::this_thread::sleep_for(60ms); // the watchers take their offsets
                std::optional<PageSender> tone;
                tone.emplace(peer, rng, c, g722);
                tone->WaitFirst();
                Clock::time_point at{}, floorAt{};
                int index = 0, floorIndex = 0;
                auto end = Clock::now() + 5000ms;
                while (Clock::now() < end &&
                       !(unit.Heard(&at, &index) && bare.Heard(&floorAt, &floorIndex)))
                    std::this_thread::sleep_for(2ms);
                const Clock::time_point t0 = tone->Sent(0);
                if (at == Clock::time_point{}) {
                    ++f->missed;
                    printf("%s page %d: nothing heard within 5 s\n", c.name, page + 1);
                } else {
                    // The latest packet sent before `at` with the level heard.
                    int k = index;
                    while (tone->Sent(k + kLevels) <= at)
                        k += kLevels;
                    // A decoder that adapts slowly (G.722) may not show the level yet.
                    const bool known = tone->Sent(k) <= at;
                    f->unit.push_back(Ms(at - t0));
                    if (known) {
                        f->firstPacket.push_back(k);
                        f->packetPath.push_back(Ms(at - tone->Sent(k)));
                    }
                    Clock::time_point gone = rules.Deleted();
                    if (gone != Clock::time_point{})
                        f->rule.push_back(Ms(gone - t0));
                    if (floorAt != Clock::time_point{})
                        f->floor.push_back(Ms(floorAt - t0));
                    printf("%s page %2d: heard after %6.2f ms (packet %d, %5.2f ms after it was "
                           "sent); rule gone after %6.2f ms; floor heard after %6.2f ms\n",
                           c.name, page + 1, f->unit.back(), known ? k : -1,
                           known ? Ms(at - tone->Sent(k)) : -1.0,
                           gone != Clock::time_point{} ? Ms(gone - t0) : -1.0,
                           floorAt != Clock::time_point{} ? Ms(floorAt - t0) : -1.0);
                }
                std::this_thread::sleep_for(100ms);
                tone.reset();
                if (!WaitFor([] { return DropRules(kChan) == 1; }, 8000ms)) {
                    fprintf(stderr, "the channel did not close\n");
                    ok = false;
                    break;
                }
                std::this_thread::sleep_for(300ms);
            }
        }
        (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
        (void)manager.WaitExit(5000ms);
        kill(floor, SIGKILL);
        (void)waitpid(floor, nullptr, 0);
        for (pid_t pid : UnitProcesses())
            kill(pid, SIGKILL);
        for (pid_t pid : Pipelines())
            kill(pid, SIGKILL);
    }
    (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that isn't a number becomes 0 and ends in the usage message.
    int pages = argc > 1 ? std::atoi(argv[1]) : 25;
    if (!InSandbox() || pages <= 0) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- %s [pages [codec...]]\n",
                argv[0]);
        return 2;
    }
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int peer = bench::PeerSocket();
    if (peer < 0) {
        fprintf(stderr, "no peer namespace\n");
        return 1;
    }
    std::vector<const Codec*> codecs;
    // Codecs run in the order given, and one named twice runs twice. Names that match no codec are
    // passed over; if none matches, all of them run.
    for (int i = 2; i < argc; ++i)
        for (const Codec& c : kCodecs)
            if (std::string(argv[i]) == c.name)
                codecs.push_back(&c);
    if (codecs.empty())
        for (const Codec& c : kCodecs)
            codecs.push_back(&c);

    std::vector<std::pair<const Codec*, Figures>> all;
    bool ok = true;
    for (const Codec* c : codecs) {
        Figures f;
        // The call stands on the left of && so that a codec is still measured after an earlier one
        // failed.
        ok = RunCodec(*c, pages, peer, &f) && ok;
        all.emplace_back(c, std::move(f));
    }
    (void)Shell("cd " + kApp + " && ./board remove");
    close(peer);
    ResetUnitState();

    printf("\n%d pages per codec, each from a new sender; first packet sent ->\n", pages);
    printf("%-5s %-32s %9s %9s %9s\n", "codec", "", "median ms", "p99 ms", "max ms");
    for (auto& [c, f] : all) {
        auto row = [&](const char* what, const std::vector<double>& v) {
            bench::Spread s = bench::Percentiles(v);
            printf("%-5s %-32s %9.2f %9.2f %9.2f\n", c->name, what, s.p50, s.p99, s.max);
        };
        row("first audible sample (unit)", f.unit);
        row("first audible sample (floor)", f.floor);
        row("channel's rule gone (netlink)", f.rule);
        row("heard packet sent -> heard", f.packetPath);
        // A codec without any floor figure prints a ratio of 0.00 instead of dividing by zero.
        double u = bench::Percentiles(f.unit).p50, fl = bench::Percentiles(f.floor).p50;
        int dropped = 0;
        // The index of the first packet heard is also the number of packets before it: pages heard
        // from packets 2 and 3 average 2.50.
        for (int k : f.firstPacket)
            dropped += k;
        printf("%-5s unit/floor %.2fx; packets before the first heard: %.2f per page (of the "
               "pages whose level was read); %d pages unheard\n",
               c->name, fl > 0 ? u / fl : 0.0,
               f.firstPacket.empty() ? 0.0 : static_cast<double>(dropped) / f.firstPacket.size(),
               f.missed);
        // A single page not heard is enough to make the program exit with 1, even when every codec
        // ran to its end.
        ok = ok && f.missed == 0;
    }
    return ok ? 0 : 1;
}
