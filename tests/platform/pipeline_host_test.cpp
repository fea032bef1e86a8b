// The channels' pipeline host on its own: started by its starter as the player starts it, then
// asked on its socket directly, as any local process could, with RTP sent from the peer side of
// eth1.
#include "testkit/harness.h"

#include "clients/rcv_if/rcv_stream.h"

#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace harness;

namespace
{

constexpr const char* kStarter = "/etc/qel/init/gstreamer_startup.py";
constexpr const char* kRun = "/run/qel_mcast";
constexpr const char* kCaptures = "/tmp/qel_audio";

std::string Ask(const std::string& request)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "(no socket)";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/host.sock", kRun);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        shutdown(fd, SHUT_WR) == 0) {
        std::array<char, 64> buf{};
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n > 0)
            answer.assign(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return Chomp(answer);
}

std::string PipeFile(int ch)
{
    return std::string(kRun) + "/ch" + std::to_string(ch) + ".pipe";
}

std::string Group(int ch)
{
    return "239.0.2." + std::to_string(ch);
}

int Port(int ch)
{
    return 6000 + 2 * ch;
}

std::string StartRequest(int ch)
{
    return "start " + std::to_string(ch) + " " + Group(ch) + " " + std::to_string(Port(ch)) +
           " 0 1.000000 file default " + kCaptures;
}

// The id of the channel's pipeline, or -1.
long long PipelineId(int ch)
{
    std::ifstream f(PipeFile(ch));
    long long id = -1;
    return (f >> id) ? id : -1;
}

long Size(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string Capture(int ch)
{
    return std::string(kCaptures) + "/mcast-ch" + std::to_string(ch) + ".wav";
}

std::optional<rcv_stream_s> Record(int ch)
{
    const std::string bytes = ReadFile(std::string(kRun) + "/ch" + std::to_string(ch) + ".stream");
    if (bytes.size() != sizeof(rcv_stream_s))
        return std::nullopt;
    rcv_stream_s r{};
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

// About half a second of a tone as PCMU from the peer, its sender's SSRC fixed.
void SendPcmu(int ch, unsigned ssrc)
{
    const std::string cmd = "nsenter --net=\"$UNIT_PEER_NETNS\" gst-launch-1.0 -q audiotestsrc "
                            "is-live=true samplesperbuffer=160 num-buffers=25 ! "
                            "audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc ! "
                            "rtppcmupay ssrc=" +
                            std::to_string(ssrc) + " ! udpsink host=" + Group(ch) +
                            " port=" + std::to_string(Port(ch)) +
                            " multicast-iface=eth1-peer >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

class PipelineHost : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox());
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast /tmp/qel_audio");
        conf_.Write("/etc/qel/audio/output.conf", "OUTPUT=file\nFILE_DIR=/tmp/qel_audio\n");
        // The starter starts the host with the first channel.
        ASSERT_EQ(
            RunProgram(kStarter, {"1", Group(1), std::to_string(Port(1)), "0", "1.0"}, 30000ms), 0);
        host_ = std::stoi(ReadFile(std::string(kRun) + "/host.pid"));
        ASSERT_GT(host_, 1);
    }

    void TearDown() override
    {
        if (host_ > 1 && kill(host_, SIGTERM) == 0)
            (void)WaitFor([&] { return kill(host_, 0) != 0; }, 10000ms);
        (void)system("rm -rf /run/qel_mcast /tmp/qel_audio /tmp/qel_other /tmp/qel_link "
                     "/tmp/qel_target /tmp/qel_mine");
    }

    std::string Log() { return ReadFile(std::string(kRun) + "/host.log"); }

    SavedFiles conf_;
    int host_ = -1;
};

// Every value of a request reaches a pipeline description: a request with one the starter
// would not send is refused, and no pipeline is built for it.
TEST_F(PipelineHost, RefusesWhatTheStarterWouldNotSend)
{
    const std::string tail = " 0 1.0 file default /tmp/qel_audio";
    const struct {
        const char* why;
        std::string request;
    } refused[] = {
        {"channel 0", "start 0 239.0.2.5 6010" + tail},
        {"channel 11", "start 11 239.0.2.5 6010" + tail},
        {"a channel not a number", "start 5x 239.0.2.5 6010" + tail},
        {"an address with a leading zero", "start 5 239.0.2.05 6010" + tail},
        {"an address beyond 255", "start 5 239.0.2.256 6010" + tail},
        {"three numbers", "start 5 239.0.2 6010" + tail},
        {"an address with more", "start 5 239.0.2.5;id 6010" + tail},
        {"port 0", "start 5 239.0.2.5 0" + tail},
        {"port 65536", "start 5 239.0.2.5 65536" + tail},
        {"an unknown payload type", "start 5 239.0.2.5 6010 3 1.0 file default /tmp/qel_audio"},
        {"a gain not a number", "start 5 239.0.2.5 6010 0 nan file default /tmp/qel_audio"},
        {"an endless gain", "start 5 239.0.2.5 6010 0 inf file default /tmp/qel_audio"},
        {"a gain below zero", "start 5 239.0.2.5 6010 0 -1 file default /tmp/qel_audio"},
        {"a hexadecimal gain", "start 5 239.0.2.5 6010 0 0x1p1 file default /tmp/qel_audio"},
        {"an unknown output", "start 5 239.0.2.5 6010 0 1.0 speaker default /tmp/qel_audio"},
        {"a command in the device", "start 5 239.0.2.5 6010 0 1.0 alsa hw:0;reboot /tmp/a"},
        {"a subshell in the device", "start 5 239.0.2.5 6010 0 1.0 alsa $(id) /tmp/a"},
        {"a folder not absolute", "start 5 239.0.2.5 6010 0 1.0 file default tmp/x"},
        {"a folder climbing out", "start 5 239.0.2.5 6010 0 1.0 file default /tmp/../etc"},
        {"a word missing", "start 5 239.0.2.5 6010 0 1.0 file default"},
        {"a word too many", "start 5 239.0.2.5 6010 0 1.0 file default /tmp/qel_audio x"},
        {"no request", ""},
        {"an unknown request", "play 5"},
        {"stop without a number", "stop five"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Ask(c.request), "err") << c.why;
        EXPECT_FALSE(FileExists(PipeFile(5))) << c.why;
    }
    // The host serves on: what the starter sends is taken, and stopping a channel without a
    // pipeline is no fault.
    EXPECT_EQ(Ask("start 5 239.0.2.5 6010 0 10.5 file default /tmp/qel_audio"), "ok");
    EXPECT_NE(ReadFile(PipeFile(5)).find("volume volume=10.000000"), std::string::npos)
        << "a gain above 10 plays at 10";
    EXPECT_EQ(Ask("stop 7"), "ok");
}

// A capture folder somebody else could have planted is not written into.
TEST_F(PipelineHost, RefusesCaptureFoldersOfOthers)
{
    ASSERT_EQ(system("mkdir -p /tmp/qel_other /tmp/qel_target && chown 4321 /tmp/qel_other && "
                     "ln -sfn /tmp/qel_target /tmp/qel_link"),
              0);
    const struct {
        const char* dir;
        const char* logged;
    } cases[] = {
        {"/tmp/qel_other", "capture folder /tmp/qel_other belongs to another account: channel 5"},
        {"/tmp/qel_link", "capture folder /tmp/qel_link is not a folder: channel 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ask(std::string("start 5 239.0.2.5 6010 0 1.0 file default ") + c.dir), "err")
            << c.dir;
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        EXPECT_FALSE(FileExists(PipeFile(5))) << c.dir;
    }
    EXPECT_EQ(Size("/tmp/qel_target/mcast-ch5.wav"), -1);
    // A folder of the unit's own that others may read is made private before a capture.
    ASSERT_EQ(system("mkdir -p /tmp/qel_mine && chmod 0755 /tmp/qel_mine"), 0);
    EXPECT_EQ(Ask("start 5 239.0.2.5 6010 0 1.0 file default /tmp/qel_mine"), "ok");
    struct stat st {
    };
    ASSERT_EQ(stat("/tmp/qel_mine", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each start builds that channel's pipeline anew under a new id and leaves the others as they
// are; a stop and the host's own end take their files away.
TEST_F(PipelineHost, EachChannelsPipelineIsReplacedAlone)
{
    ASSERT_EQ(Ask(StartRequest(2)), "ok");
    const long long one = PipelineId(1), two = PipelineId(2);
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    EXPECT_NE(one, two);
    EXPECT_NE(ReadFile(PipeFile(2)).find("address=239.0.2.2 port=6004"), std::string::npos)
        << ReadFile(PipeFile(2));
    ASSERT_EQ(Ask(StartRequest(2)), "ok");
    EXPECT_NE(PipelineId(2), two);
    EXPECT_NE(PipelineId(2), one);
    EXPECT_EQ(PipelineId(1), one);
    ASSERT_EQ(Ask("stop 2"), "ok");
    EXPECT_FALSE(FileExists(PipeFile(2)));
    EXPECT_EQ(PipelineId(1), one);

    ASSERT_EQ(kill(host_, SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] { return kill(host_, 0) != 0; }, 10000ms));
    for (const char* name : {"host.sock", "host.pid", "ch1.pipe"})
        EXPECT_FALSE(FileExists(std::string(kRun) + "/" + name)) << name;
    host_ = -1;
}

// What the channel heard is in its record; a second sender's stream is a stream of its own
// and is played at once, though its sequence numbers and times have nothing to do with the
// first one's.
TEST_F(PipelineHost, EachStreamIsRecordedAndPlayed)
{
    // The channel's record once it shows this sender's stream playing.
    auto playing = [&](unsigned ssrc, std::optional<rcv_stream_s>& got) {
        return WaitFor(
            [&] {
                got = Record(1);
                return got && got->ssrc == ssrc && got->packets >= 20 && got->first_sample_us != 0;
            },
            10000ms);
    };
    SendPcmu(1, 0x11223344);
    std::optional<rcv_stream_s> first;
    ASSERT_TRUE(playing(0x11223344, first))
        << (first ? std::to_string(first->packets) : std::string("no record"));
    EXPECT_EQ(first->magic, RCV_STREAM_MAGIC);
    EXPECT_EQ(first->version, RCV_STREAM_VERSION);
    EXPECT_EQ(first->channel, 1);
    EXPECT_EQ(first->codec, 0);
    EXPECT_NE(first->stream, 0u);
    EXPECT_EQ(std::to_string(first->sender[0]) + "." + std::to_string(first->sender[1]) + "." +
                  std::to_string(first->sender[2]) + "." + std::to_string(first->sender[3]),
              "192.168.10.1");
    EXPECT_NE(first->sender_port, 0);
    EXPECT_EQ(first->lost, 0u);
    EXPECT_GE(first->first_sample_us, first->first_packet_us);
    EXPECT_GE(first->last_packet_us, first->first_packet_us);

    const long heard = Size(Capture(1));
    SendPcmu(1, 0x55667788);
    std::optional<rcv_stream_s> second;
    ASSERT_TRUE(playing(0x55667788, second));
    EXPECT_NE(second->stream, first->stream);
    EXPECT_EQ(second->lost, 0u);
    EXPECT_GE(second->first_packet_us, first->last_packet_us);
    EXPECT_TRUE(WaitFor([&] { return Size(Capture(1)) > heard; }, 5000ms))
        << "the second stream was not played";
}

} // namespace
