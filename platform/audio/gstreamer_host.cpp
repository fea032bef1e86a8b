// gstreamer_host
//
// Holds the receive pipelines of all multicast channels in one process, one GStreamer pipeline
// per channel, so that ten channels share one copy of the libraries. It serves the requests of
// gstreamer_startup.py on a local socket in /run/qel_mcast:
//
//     start CH ADDR PORT CODEC GAIN OUTPUT DEVICE FILE_DIR   -> "ok" once the pipeline plays
//     stop CH                                                -> "ok"
//
// A started channel replaces that channel's pipeline only. For every channel it writes
// /run/qel_mcast/chN.pipe: "ID DESCRIPTION", ID new for every pipeline it builds and
// DESCRIPTION the pipeline's elements; its own process id is in /run/qel_mcast/host.pid.
// What each channel heard of its latest stream is in /run/qel_mcast/chN.stream, the record of
// clients/rcv_if/rcv_stream.h.
#include "clients/rcv_if/rcv_stream.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/net/gstnetaddressmeta.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char* kRunDir = "/run/qel_mcast";
constexpr const char* kHostSocket = "/run/qel_mcast/host.sock";
constexpr const char* kPidFile = "/run/qel_mcast/host.pid";
// Prepared when the image is built; a fresh unit then does not scan every plugin first. A
// cross-built image's was written by the build machine's GStreamer, whose binary registry
// another architecture's misreads (it aborts on the sizes): that host scans its own.
constexpr const char* kRegistry = "/etc/qel/audio/gst-registry.bin";
#ifdef QEL_REGISTRY_OF_BUILD_MACHINE
constexpr bool kOwnRegistry = false;
#else
constexpr bool kOwnRegistry = true;
#endif
constexpr const char* kIface = "eth1";
constexpr GstClockTime kStopTimeout = 2 * GST_SECOND;
// A stream is new when its source changes or after this long without a packet. The jitter
// buffer would wait on a new stream's sequence numbers before playing it; it is shown every
// stream as the continuation of the one before instead.
constexpr GstClockTime kStreamGap = 500 * GST_MSECOND;
constexpr guint kStreamWriteMs = 100;
constexpr int kClientTimeoutS = 2;

struct Codec {
    int payload;
    const char* name;
    int rate;
    int channels;
    const char* decode;
};
constexpr std::array<Codec, 6> kCodecs{{
    {0, "PCMU", 8000, 1, "rtppcmudepay ! mulawdec"},
    {8, "PCMA", 8000, 1, "rtppcmadepay ! alawdec"},
    {9, "G722", 8000, 1, "rtpg722depay ! avdec_g722"},
    {10, "L16", 44100, 2, "rtpL16depay"},
    {11, "L16", 44100, 1, "rtpL16depay"},
    {96, "L16", 44100, 1, "rtpL16depay"},
}};

const Codec* CodecOf(long long payload)
{
    for (const Codec& c : kCodecs)
        if (c.payload == payload)
            return &c;
    return nullptr;
}

void Log(const std::string& text)
{
    fprintf(stderr, "gstreamer_host: %s\n", text.c_str());
}

std::int64_t NowNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t WallUsNow()
{
    return NowNs(CLOCK_REALTIME) / 1000;
}

// Division rounded down, for a value that may be below zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            Close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { Close(); }
    int get() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct GstUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};
using ElementRef = std::unique_ptr<GstElement, GstUnref>;

// --- Checks of what a request carries: every value reaches the pipeline description. ---

// A decimal integer, sign allowed, as the starter's own check reads one (no digit groups).
std::optional<long long> ParseInt(std::string_view s)
{
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    if (i == s.size())
        return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        if (v > (1LL << 53))
            return std::nullopt; // far beyond any channel, port or payload type
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// A dotted IPv4 address of four decimal numbers 0-255, no leading zeros.
bool PlainIpv4(std::string_view s)
{
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4)
            v = v * 10 + (s[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0'))
            return false;
        if (++parts == 4)
            return i == s.size();
        if (i == s.size() || s[i] != '.')
            return false;
        ++i;
    }
}

std::optional<double> ParseGain(const std::string& s)
{
    // The starter's own check takes no hexadecimal form; strtod would.
    if (s.empty() || s.find_first_of("xX") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double v = g_ascii_strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size())
        return std::nullopt;
    return v;
}

struct Args {
    int ch;
    std::string addr;
    int port;
    const Codec* codec;
    double gain;
};

std::optional<Args> ParseArgs(const std::vector<std::string>& w)
{
    const auto ch = ParseInt(w[0]);
    const auto port = ParseInt(w[2]);
    const auto codec = ParseInt(w[3]);
    const auto gain = ParseGain(w[4]);
    if (!ch || !PlainIpv4(w[1]) || !port || !codec || !gain)
        return std::nullopt;
    if (*ch < 1 || *ch > 10 || *port < 1 || *port > 65535 || !CodecOf(*codec))
        return std::nullopt;
    if (!std::isfinite(*gain) || *gain < 0)
        return std::nullopt;
    return Args{static_cast<int>(*ch), w[1], static_cast<int>(*port), CodecOf(*codec),
                std::min(*gain, 10.0)};
}

bool InSet(char c, std::string_view extra)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
}

// An ALSA device name that can stand inside a pipeline description.
bool PlainDevice(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!InSet(c, ":,._=-"))
            return false;
    return true;
}

// An absolute folder of plain characters that cannot climb out of itself with "..".
bool PlainDir(std::string_view s)
{
    if (s.empty() || s[0] != '/')
        return false;
    for (char c : s)
        if (!InSet(c, "/._-"))
            return false;
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t end = s.find('/', at);
        if (end == std::string_view::npos)
            end = s.size();
        if (s.substr(at, end - at) == "..")
            return false;
        at = end + 1;
    }
    return true;
}

std::string CapturePath(const std::string& dir, int ch)
{
    return dir + "/mcast-ch" + std::to_string(ch) + ".wav";
}

// Makes `path` the unit's own folder (0700), or says why it is not: "" when it is. A folder
// that another account owns, or a link in its place, is refused: whoever planted it could
// lead a capture anywhere.
std::string PrivateDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string("cannot be made: ") + strerror(errno);
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0)
        return std::string("cannot be read: ") + strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    if (st.st_uid != geteuid())
        return "belongs to another account";
    if (st.st_mode & 077) {
        Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || fchmod(dir.get(), 0700) != 0)
            return std::string("cannot be made private: ") + strerror(errno);
    }
    return "";
}

std::string Describe(const Args& a, const std::string& kind, const std::string& device,
                     int captureFd)
{
    const Codec& c = *a.codec;
    std::array<char, G_ASCII_DTOSTR_BUF_SIZE> gain{};
    g_ascii_formatd(gain.data(), gain.size(), "%f", a.gain);
    std::string sink;
    if (kind == "alsa")
        sink = "alsasink device=" + device;
    else if (kind == "file")
        // One capture per channel, what a loudspeaker would have played, written through a
        // descriptor opened without following links.
        sink = "audioconvert ! audio/x-raw,format=S16LE ! wavenc ! fdsink fd=" +
               std::to_string(captureFd);
    else
        sink = "fakesink sync=true";
    // Packets stamped by the kernel as they came, not when the source's thread got a core:
    // units hearing one page then schedule its first sample alike.
    return "udpsrc name=qelmcastch" + std::to_string(a.ch) + " address=" + a.addr +
           " port=" + std::to_string(a.port) + " multicast-iface=" + kIface +
           " auto-multicast=true socket-timestamp=realtime caps=application/x-rtp,media=audio,"
           "clock-rate=" +
           std::to_string(c.rate) + ",encoding-name=" + c.name +
           ",channels=" + std::to_string(c.channels) + ",payload=" + std::to_string(c.payload) +
           " ! rtpjitterbuffer latency=100 ! " + c.decode +
           " ! audioconvert ! audioresample ! volume volume=" + gain.data() + " ! " + sink;
}

// A time of CLOCK as microseconds since 1970: read against the wall clock in the narrowest of
// a few back-to-back pairs, so that a preemption between two reads does not move it.
std::int64_t WallUs(GstClock* clock, std::int64_t at)
{
    std::int64_t bestSpan = INT64_MAX, bestOffset = 0;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t before = NowNs(CLOCK_REALTIME);
        const std::int64_t now = static_cast<std::int64_t>(gst_clock_get_time(clock));
        const std::int64_t after = NowNs(CLOCK_REALTIME);
        if (after - before < bestSpan) {
            bestSpan = after - before;
            bestOffset = before + (after - before) / 2 - now;
        }
    }
    return FloorDiv(at + bestOffset, 1000);
}

// The figures of one stream as the pipeline received it (RFC 3550's loss and jitter).
struct Stream {
    std::uint32_t number = 0;
    std::uint32_t ssrc = 0;
    std::array<std::uint8_t, 4> sender{};
    std::uint16_t senderPort = 0;
    std::int64_t firstUs = 0, lastUs = 0, firstSampleUs = 0;
    // The first sample's running time, until the sink's latency is known to place it.
    std::optional<GstClockTime> firstRunning;
    std::int64_t packets = 0;
    std::int64_t baseSeq = 0, maxSeq = 0, cycles = 0;
    std::optional<std::uint32_t> transit;
    double jitter = 0;
    std::uint64_t lateBase = 0, late = 0;

    void Packet(std::uint16_t seq, std::uint32_t ts, std::uint64_t arrival, std::int64_t nowUs)
    {
        ++packets;
        lastUs = nowUs;
        const unsigned step = static_cast<unsigned>(seq - maxSeq) & 0xFFFF;
        if (step > 0 && step < 0x8000) {
            if (seq < maxSeq)
                cycles += 0x10000;
            maxSeq = seq;
        }
        const auto t = static_cast<std::uint32_t>(arrival - ts);
        if (transit) {
            const auto d = static_cast<std::int32_t>(t - *transit);
            jitter += (std::fabs(static_cast<double>(d)) - jitter) / 16.0;
        }
        transit = t;
    }

    std::int64_t Lost() const
    {
        return std::max<std::int64_t>(0, cycles + maxSeq - baseSeq + 1 - packets);
    }
};

// Stream numbers go on across pipelines and start where no earlier host's are likely.
std::mutex g_numberLock;
std::uint32_t g_nextStream = 1;

std::uint32_t NextStreamNumber()
{
    std::lock_guard<std::mutex> hold(g_numberLock);
    const std::uint32_t n = g_nextStream;
    g_nextStream = n % 0xFFFFFFFFu + 1;
    return n;
}

std::uint32_t Be32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

class Channel
{
  public:
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The channel's pipeline, built but not started, or nullptr with why in `error`.
    static std::unique_ptr<Channel> Make(const Args& a, const std::string& kind,
                                         const std::string& device, const std::string& dir,
                                         std::int64_t ident, std::string& error)
    {
        std::unique_ptr<Channel> c(new Channel(a, ident));
        if (kind == "file") {
            const std::string path = CapturePath(dir, a.ch);
            c->capture_ =
                Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (c->capture_.get() < 0) {
                error = "capture " + path + " refused: a link or not a plain file";
                return nullptr;
            }
        }
        c->desc_ = Describe(a, kind, device, c->capture_.get());
        GError* err = nullptr;
        GstElement* pipe = gst_parse_launch(c->desc_.c_str(), &err);
        if (pipe)
            c->pipe_.reset(GST_ELEMENT(gst_object_ref_sink(pipe)));
        if (err) {
            error = err->message;
            g_error_free(err);
            c->pipe_.reset();
            return nullptr;
        }
        if (!c->pipe_ || !GST_IS_BIN(c->pipe_.get())) {
            error = "the pipeline was not built";
            return nullptr;
        }
        const std::string name = "qelmcastch" + std::to_string(a.ch);
        c->src_.reset(gst_bin_get_by_name(GST_BIN(c->pipe_.get()), name.c_str()));
        if (!c->src_ || !c->FindJitterBuffer()) {
            error = "the pipeline has no source feeding a jitter buffer";
            return nullptr;
        }
        // The first packet of the first stream goes out at once rather than after the latency.
        g_object_set(c->jb_.get(), "faststart-min-packets", 1u, nullptr);
        c->FindSink();
        if (c->sink_) {
            GstPad* pad = gst_element_get_static_pad(c->sink_.get(), "sink");
            if (pad) {
                gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Channel::OnSampleProbe, c.get(),
                                  nullptr);
                gst_object_unref(pad);
            }
        }
        GstPad* srcPad = gst_element_get_static_pad(c->src_.get(), "src");
        gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_BUFFER, &Channel::OnPacketProbe, c.get(),
                          nullptr);
        gst_object_unref(srcPad);
        GstBus* bus = gst_element_get_bus(c->pipe_.get());
        gst_bus_add_watch(bus, &Channel::OnBus, c.get());
        gst_object_unref(bus);
        c->watching_ = true;
        return c;
    }

    ~Channel() { Teardown(); }

    const std::string& desc() const { return desc_; }
    std::int64_t ident() const { return ident_; }

    bool Play()
    {
        return gst_element_set_state(pipe_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }

    // End-of-stream first, so that a capture is closed properly.
    void Stop()
    {
        gst_element_send_event(pipe_.get(), gst_event_new_eos());
        GstBus* bus = gst_element_get_bus(pipe_.get());
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, kStopTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (m)
            gst_message_unref(m);
        gst_object_unref(bus);
        Teardown();
    }

    // The record of the latest stream when it changed since the last call, else nullopt.
    std::optional<rcv_stream_s> StreamRecord()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!stream_)
                return std::nullopt;
        }
        if (sink_)
            PlaceFirstSample();
        const std::uint64_t late = LateCount();
        rcv_stream_s r{};
        {
            std::lock_guard<std::mutex> hold(lock_);
            Stream& s = *stream_;
            s.late = late > s.lateBase ? late - s.lateBase : 0;
            r.magic = RCV_STREAM_MAGIC;
            r.version = RCV_STREAM_VERSION;
            r.channel = static_cast<std::uint16_t>(ch_);
            r.stream = s.number;
            r.ssrc = s.ssrc;
            std::memcpy(r.sender, s.sender.data(), sizeof r.sender);
            r.sender_port = s.senderPort;
            r.codec = static_cast<std::uint16_t>(codec_->payload);
            r.packets = static_cast<std::uint32_t>(s.packets);
            r.lost = static_cast<std::uint32_t>(s.Lost());
            r.late = static_cast<std::uint32_t>(s.late);
            r.jitter_us = static_cast<std::uint32_t>(s.jitter * 1000000 / codec_->rate);
            r.first_packet_us = s.firstUs;
            r.first_sample_us = s.firstSampleUs;
            r.last_packet_us = s.lastUs;
        }
        if (written_ && std::memcmp(&*written_, &r, sizeof r) == 0)
            return std::nullopt;
        written_ = r;
        return r;
    }

  private:
    Channel(const Args& a, std::int64_t ident) : ch_(a.ch), ident_(ident), codec_(a.codec) {}

    void Teardown()
    {
        if (!pipe_)
            return;
        if (watching_) {
            GstBus* bus = gst_element_get_bus(pipe_.get());
            gst_bus_remove_watch(bus);
            gst_object_unref(bus);
            watching_ = false;
        }
        // No streaming thread runs past this; the probes then have no channel to call.
        gst_element_set_state(pipe_.get(), GST_STATE_NULL);
        sink_.reset();
        jb_.reset();
        src_.reset();
        pipe_.reset();
        capture_.Close();
    }

    bool FindJitterBuffer()
    {
        GstPad* pad = gst_element_get_static_pad(src_.get(), "src");
        if (!pad)
            return false;
        GstPad* peer = gst_pad_get_peer(pad);
        gst_object_unref(pad);
        if (!peer)
            return false;
        jb_.reset(gst_pad_get_parent_element(peer));
        gst_object_unref(peer);
        return jb_ && g_object_class_find_property(G_OBJECT_GET_CLASS(jb_.get()),
                                                   "faststart-min-packets") != nullptr;
    }

    void FindSink()
    {
        GstIterator* it = gst_bin_iterate_sinks(GST_BIN(pipe_.get()));
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* e = GST_ELEMENT(g_value_get_object(&item));
            if (GST_IS_BASE_SINK(e))
                sink_.reset(GST_ELEMENT(gst_object_ref(e)));
            g_value_unset(&item);
        }
        gst_iterator_free(it);
    }

    static gboolean OnBus(GstBus*, GstMessage* msg, gpointer self)
    {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            Log("channel " + std::to_string(static_cast<Channel*>(self)->ch_) + ": " +
                (err ? err->message : "error"));
            if (err)
                g_error_free(err);
        }
        return TRUE;
    }

    // A packet whose figures cannot be kept (no memory) still plays.
    static GstPadProbeReturn OnPacketProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
    {
        try {
            return static_cast<Channel*>(self)->OnPacket(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        } catch (const std::exception&) {
            return GST_PAD_PROBE_OK;
        }
    }

    static GstPadProbeReturn OnSampleProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
    {
        try {
            static_cast<Channel*>(self)->OnSample(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        } catch (const std::exception&) {
        }
        return GST_PAD_PROBE_OK;
    }

    // Runs on the source's streaming thread only.
    GstPadProbeReturn OnPacket(GstPad* pad, GstBuffer* buf)
    {
        if (pushing_ || !buf)
            return GST_PAD_PROBE_OK;
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_READ))
            return GST_PAD_PROBE_OK;
        if (map.size < 12) {
            gst_buffer_unmap(buf, &map);
            return GST_PAD_PROBE_OK;
        }
        const std::uint8_t* data = map.data;
        const auto seq = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
        const std::uint32_t ts = Be32(data + 4);
        const std::uint32_t ssrc = Be32(data + 8);
        // Gaps and arrivals on the pipeline clock, as the source stamped the packet: the time a
        // new stream goes on after is the one the jitter buffer sees between them.
        const std::int64_t now = ArrivalNs(buf);
        const std::int64_t nowUs = WallUsNow();
        const bool fresh =
            !haveFirst_ || ssrc != ssrc_ || now - lastAt_ > static_cast<std::int64_t>(kStreamGap);
        if (fresh)
            NewStream(buf, ssrc, seq, ArrivalUs(now, nowUs));
        {
            const std::uint64_t arrival =
                now > 0 ? gst_util_uint64_scale(static_cast<guint64>(now), codec_->rate, GST_SECOND)
                        : 0;
            std::lock_guard<std::mutex> hold(lock_);
            stream_->Packet(seq, ts, arrival, nowUs);
        }
        if (!haveFirst_) {
            haveFirst_ = true;
            firstSsrc_ = ssrc_ = ssrc;
        } else if (fresh) {
            // A new stream goes on where the last one ended, one packet and the time between
            // later: the jitter buffer sees no jump to wait on and plays the first packet.
            ssrc_ = ssrc;
            seqOff_ = static_cast<std::uint16_t>(outSeq_ + 1 - seq);
            const std::int64_t gap = now - lastAt_;
            const std::int64_t elapsed =
                gap >= 0 ? static_cast<std::int64_t>(gst_util_uint64_scale(
                               static_cast<guint64>(gap), codec_->rate, GST_SECOND))
                         : -static_cast<std::int64_t>(gst_util_uint64_scale_ceil(
                               static_cast<guint64>(-gap), codec_->rate, GST_SECOND));
            tsOff_ = static_cast<std::uint32_t>(outTs_ + static_cast<std::uint32_t>(elapsed) - ts);
        }
        lastAt_ = now;
        outSeq_ = static_cast<std::uint16_t>(seq + seqOff_);
        outTs_ = ts + tsOff_;
        if (seqOff_ == 0 && tsOff_ == 0 && ssrc == firstSsrc_) {
            gst_buffer_unmap(buf, &map);
            return GST_PAD_PROBE_OK;
        }
        GstBuffer* out = gst_buffer_new_allocate(nullptr, map.size, nullptr);
        if (!out) {
            gst_buffer_unmap(buf, &map);
            return GST_PAD_PROBE_OK;
        }
        std::array<std::uint8_t, 12> head{};
        std::memcpy(head.data(), data, 2);
        head[2] = static_cast<std::uint8_t>(outSeq_ >> 8);
        head[3] = static_cast<std::uint8_t>(outSeq_);
        for (int i = 0; i < 4; ++i) {
            head[4 + i] = static_cast<std::uint8_t>(outTs_ >> (24 - 8 * i));
            head[8 + i] = static_cast<std::uint8_t>(firstSsrc_ >> (24 - 8 * i));
        }
        gst_buffer_fill(out, 0, head.data(), head.size());
        gst_buffer_fill(out, 12, data + 12, map.size - 12);
        gst_buffer_unmap(buf, &map);
        GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buf);
        GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buf);
        GST_BUFFER_DURATION(out) = GST_BUFFER_DURATION(buf);
        pushing_ = true;
        (void)gst_pad_push(pad, out);
        pushing_ = false;
        return GST_PAD_PROBE_DROP;
    }

    void NewStream(GstBuffer* buf, std::uint32_t ssrc, std::uint16_t seq, std::int64_t nowUs)
    {
        auto s = std::make_shared<Stream>();
        SenderOf(buf, *s);
        s->lateBase = LateCount();
        s->number = NextStreamNumber();
        s->ssrc = ssrc;
        s->firstUs = s->lastUs = nowUs;
        s->baseSeq = s->maxSeq = seq;
        std::lock_guard<std::mutex> hold(lock_);
        stream_ = std::move(s);
    }

    // The sender's IPv4 address and port of a received packet, or zeros.
    static void SenderOf(GstBuffer* buf, Stream& s)
    {
        GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buf);
        if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr))
            return;
        GInetAddress* addr = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(meta->addr));
        if (g_inet_address_get_family(addr) != G_SOCKET_FAMILY_IPV4)
            return;
        std::memcpy(s.sender.data(), g_inet_address_to_bytes(addr), 4);
        s.senderPort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(meta->addr));
    }

    // When the source took the packet in, on the pipeline clock.
    std::int64_t ArrivalNs(GstBuffer* buf)
    {
        GstClock* clock = gst_element_get_clock(src_.get());
        if (!clock)
            return NowNs(CLOCK_MONOTONIC);
        GstClockTime at = GST_BUFFER_DTS_IS_VALID(buf) ? GST_BUFFER_DTS(buf) : GST_BUFFER_PTS(buf);
        std::int64_t out;
        if (at == GST_CLOCK_TIME_NONE)
            out = static_cast<std::int64_t>(gst_clock_get_time(clock));
        else
            out = static_cast<std::int64_t>(at + gst_element_get_base_time(src_.get()));
        gst_object_unref(clock);
        return out;
    }

    // When the source took the packet in, as the jitter buffer schedules it; this thread may
    // have been waiting for a core since.
    std::int64_t ArrivalUs(std::int64_t arrivalNs, std::int64_t nowUs)
    {
        GstClock* clock = gst_element_get_clock(src_.get());
        if (!clock)
            return nowUs;
        const std::int64_t us = std::min(nowUs, WallUs(clock, arrivalNs));
        gst_object_unref(clock);
        return us;
    }

    std::uint64_t LateCount()
    {
        GstStructure* stats = nullptr;
        g_object_get(jb_.get(), "stats", &stats, nullptr);
        if (!stats)
            return 0;
        guint64 late = 0;
        if (!gst_structure_get_uint64(stats, "num-late", &late))
            late = 0;
        gst_structure_free(stats);
        return late;
    }

    // Runs on the thread that hands the sink its samples.
    void OnSample(GstPad* pad, GstBuffer* buf)
    {
        std::shared_ptr<Stream> s;
        bool placed = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            s = stream_;
            if (!s || s->firstSampleUs)
                return;
            placed = s->firstRunning.has_value();
        }
        if (placed) {
            // The first sample is behind: the sink has it placed.
            PlaceFirstSample();
            return;
        }
        GstClockTime running = GST_CLOCK_TIME_NONE;
        // A clocked sink renders the sample at its running time, not when it is handed over.
        gboolean sync = FALSE;
        g_object_get(sink_.get(), "sync", &sync, nullptr);
        if (sync && buf && GST_BUFFER_PTS_IS_VALID(buf)) {
            if (GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
                const GstSegment* seg = nullptr;
                gst_event_parse_segment(ev, &seg);
                running = gst_segment_to_running_time(seg, GST_FORMAT_TIME, GST_BUFFER_PTS(buf));
                gst_event_unref(ev);
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stream_ != s)
                return;
            if (running == GST_CLOCK_TIME_NONE) {
                s->firstSampleUs = std::max(WallUsNow(), s->firstUs);
                return;
            }
            s->firstRunning = running;
        }
        PlaceFirstSample();
    }

    // The first sample's render instant, once the sink plays: a fresh pipeline hands its first
    // buffer over before its latency is settled, so the sink's figures then are not the ones it
    // renders by.
    void PlaceFirstSample()
    {
        GstElement* sink = sink_.get();
        GST_OBJECT_LOCK(sink);
        const bool playing = GST_STATE(sink) == GST_STATE_PLAYING &&
                             GST_STATE_PENDING(sink) == GST_STATE_VOID_PENDING;
        GST_OBJECT_UNLOCK(sink);
        if (!playing)
            return;
        GstClock* clock = gst_element_get_clock(sink);
        GstBaseSink* base = GST_BASE_SINK(sink);
        const std::int64_t offset = gst_base_sink_get_ts_offset(base) +
                                    static_cast<std::int64_t>(gst_element_get_base_time(sink)) +
                                    static_cast<std::int64_t>(gst_base_sink_get_latency(base)) +
                                    static_cast<std::int64_t>(gst_base_sink_get_render_delay(base));
        {
            std::lock_guard<std::mutex> hold(lock_);
            Stream* s = stream_.get();
            if (s && s->firstRunning && !s->firstSampleUs) {
                if (!clock)
                    s->firstSampleUs = std::max(WallUsNow(), s->firstUs);
                else
                    s->firstSampleUs = std::max(
                        WallUs(clock, static_cast<std::int64_t>(*s->firstRunning) + offset),
                        s->firstUs);
            }
        }
        if (clock)
            gst_object_unref(clock);
    }

    const int ch_;
    const std::int64_t ident_;
    const Codec* const codec_;
    Fd capture_;
    std::string desc_;
    ElementRef pipe_, src_, jb_, sink_;
    bool watching_ = false;
    // Packets arrive on the source's thread, samples reach the sink on the jitter buffer's and
    // the record is written from the main loop: the stream is shared under the lock; the rest
    // below belongs to the source's thread.
    std::mutex lock_;
    std::shared_ptr<Stream> stream_;
    std::optional<rcv_stream_s> written_;
    bool pushing_ = false;
    bool haveFirst_ = false;
    std::uint32_t firstSsrc_ = 0, ssrc_ = 0;
    std::int64_t lastAt_ = 0;
    std::uint16_t outSeq_ = 0, seqOff_ = 0;
    std::uint32_t outTs_ = 0, tsOff_ = 0;
};

bool ReplaceFile(const std::string& path, const void* data, std::size_t size, mode_t mode,
                 std::string& error)
{
    const std::string tmp = path + ".tmp";
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        error = tmp + ": " + strerror(errno);
        return false;
    }
    const ssize_t n = write(fd.get(), data, size);
    if (n != static_cast<ssize_t>(size)) {
        error = tmp + ": " + (n < 0 ? strerror(errno) : "short write");
        return false;
    }
    fd.Close();
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

std::string RunPath(const std::string& name)
{
    return std::string(kRunDir) + "/" + name;
}

class Host
{
  public:
    explicit Host(int sock) : sock_(sock), nextIdent_(static_cast<std::int64_t>(getpid()) * 1000) {}
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void StopAll()
    {
        while (!channels_.empty())
            Stop(channels_.begin()->first);
    }

    static gboolean OnClient(gint, GIOCondition, gpointer self)
    {
        try {
            static_cast<Host*>(self)->Serve();
        } catch (const std::exception& e) {
            Log(std::string("request failed: ") + e.what());
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean OnTimer(gpointer self)
    {
        try {
            static_cast<Host*>(self)->WriteStreams();
        } catch (const std::exception& e) {
            Log(std::string("stream figures not written: ") + e.what());
        }
        return G_SOURCE_CONTINUE;
    }

  private:
    static std::string StateFile(long long ch)
    {
        return RunPath("ch" + std::to_string(ch) + ".pipe");
    }

    void WriteStreams()
    {
        for (auto& [ch, c] : channels_) {
            const std::optional<rcv_stream_s> r = c->StreamRecord();
            if (!r)
                continue;
            std::string error;
            if (!ReplaceFile(RunPath("ch" + std::to_string(ch) + ".stream"), &*r, sizeof *r, 0644,
                             error))
                Log("channel " + std::to_string(ch) + ": stream figures not written: " + error);
        }
    }

    void Stop(long long ch)
    {
        auto it = channels_.find(ch);
        if (it != channels_.end()) {
            std::unique_ptr<Channel> old = std::move(it->second);
            channels_.erase(it);
            old->Stop();
        }
        (void)unlink(StateFile(ch).c_str());
    }

    bool Start(const Args& a, const std::string& kind, const std::string& device,
               const std::string& dir)
    {
        Stop(a.ch);
        std::string error;
        std::unique_ptr<Channel> c = Channel::Make(a, kind, device, dir, ++nextIdent_, error);
        if (!c) {
            Log("channel " + std::to_string(a.ch) + ": " + error);
            return false;
        }
        if (!c->Play()) {
            Log("channel " + std::to_string(a.ch) + " pipeline did not start");
            return false;
        }
        const std::string line = std::to_string(c->ident()) + " " + c->desc() + "\n";
        channels_[a.ch] = std::move(c);
        if (!ReplaceFile(StateFile(a.ch), line.data(), line.size(), 0644, error)) {
            Log("channel " + std::to_string(a.ch) + ": " + error);
            return false;
        }
        return true;
    }

    std::string Handle(std::string_view text)
    {
        std::vector<std::string> words;
        // Split at white space as the starter's own check splits a request.
        constexpr std::string_view kBlank = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
        for (std::size_t at = text.find_first_not_of(kBlank); at != std::string_view::npos;) {
            const std::size_t end = text.find_first_of(kBlank, at);
            words.emplace_back(text.substr(at, end - at));
            at = end == std::string_view::npos ? end : text.find_first_not_of(kBlank, end);
        }
        if (words.size() == 2 && words[0] == "stop") {
            const auto ch = ParseInt(words[1]);
            if (!ch)
                return "err";
            Stop(*ch);
            return "ok";
        }
        if (words.size() != 9 || words[0] != "start")
            return "err";
        const std::optional<Args> a =
            ParseArgs(std::vector<std::string>(words.begin() + 1, words.begin() + 6));
        const std::string &kind = words[6], &device = words[7], &dir = words[8];
        // Both reach the pipeline description: the starter's rule again, whoever asks.
        if (!a || (kind != "alsa" && kind != "file" && kind != "null") || !PlainDevice(device) ||
            !PlainDir(dir))
            return "err";
        if (kind == "file") {
            const std::string why = PrivateDir(dir);
            if (!why.empty()) {
                Log("capture folder " + dir + " " + why + ": channel " + std::to_string(a->ch) +
                    " not started");
                return "err";
            }
        }
        return Start(*a, kind, device, dir) ? "ok" : "err";
    }

    void Serve()
    {
        Fd conn(accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0)
            return;
        const timeval limit{kClientTimeoutS, 0};
        (void)setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        (void)setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::array<char, 1024> data{};
        const ssize_t n = recv(conn.get(), data.data(), data.size(), 0);
        if (n < 0) {
            Log(std::string("request failed: ") + strerror(errno));
            return;
        }
        std::string answer;
        try {
            answer = Handle(std::string_view(data.data(), static_cast<std::size_t>(n)));
        } catch (const std::exception& e) {
            // The host serves the other channels on.
            Log(std::string("request failed: ") + e.what());
            answer = "err";
        }
        answer += "\n";
        if (send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
            Log(std::string("request failed: ") + strerror(errno));
    }

    const int sock_;
    std::int64_t nextIdent_;
    std::map<long long, std::unique_ptr<Channel>> channels_;
};

gboolean OnQuit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int Run(int argc, char** argv)
{
    if (kOwnRegistry && access(kRegistry, F_OK) == 0)
        setenv("GST_REGISTRY", kRegistry, 0);
    gst_init(&argc, &argv);
    (void)signal(SIGPIPE, SIG_IGN);
    std::uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed) && seed != 0)
        g_nextStream = seed;
    if (mkdir(kRunDir, 0700) != 0 && errno != EEXIST) {
        Log(std::string(kRunDir) + ": " + strerror(errno));
        return 1;
    }
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    static_assert(sizeof "/run/qel_mcast/host.sock" <= sizeof sa.sun_path);
    std::memcpy(sa.sun_path, kHostSocket, std::strlen(kHostSocket) + 1);
    // The starter holds the host lock while this runs, so the name is ours to take.
    (void)unlink(kHostSocket);
    if (sock.get() < 0 || bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(sock.get(), 16) != 0) {
        Log(std::string(kHostSocket) + ": " + strerror(errno));
        return 1;
    }
    Host host(sock.get());
    const std::string pid = std::to_string(getpid()) + "\n";
    std::string error;
    if (!ReplaceFile(kPidFile, pid.data(), pid.size(), 0644, error)) {
        Log(error);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const guint client = g_unix_fd_add(sock.get(), G_IO_IN, &Host::OnClient, &host);
    const guint timer = g_timeout_add(kStreamWriteMs, &Host::OnTimer, &host);
    for (int sig : {SIGTERM, SIGINT})
        g_unix_signal_add_full(G_PRIORITY_HIGH, sig, &OnQuit, loop, nullptr);
    // Ready: the starter waiting for this line may go on.
    constexpr std::string_view kReady = "ready\n";
    (void)!write(1, kReady.data(), kReady.size());
    g_main_loop_run(loop);
    g_source_remove(timer);
    g_source_remove(client);
    host.StopAll();
    sock.Close();
    (void)unlink(kHostSocket);
    (void)unlink(kPidFile);
    g_main_loop_unref(loop);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        Log(e.what());
        return 1;
    }
}
