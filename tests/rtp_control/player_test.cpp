// The multicast player as the unit runs it: real pipelines, real firewall rules in the
// sandbox's network namespace, and RTP sent from the peer side of eth1.
#include "testkit/harness.h"

#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

constexpr const char* kPlayer = "/home/root/QEL_R8KM/Application/mcast_player";
// The sandbox's sound output lands here as files, one mcast-chN.wav per channel and one beep-*
// file for each beep, which the tests measure instead of listening.
constexpr const char* kCaptureDir = "/tmp/qel_audio";
constexpr const char* kPidFile = "/tmp/pid_send.txt";

// cod is the RTP payload type, used alike in the settings file, in play requests and for the test
// stream.
struct Channel {
    int en;
    std::string ip;
    int port;
    int cod;
    int beep;
};

// Counts the copies of a channel's DROP rule: 1 means shut, 0 means open, and more than 1 means
// that a single removal would not open it.
int DropRules(const std::string& ip, int port)
{
    std::istringstream in(Shell("iptables -S INPUT"));
    // iptables prints rules in its own normal form, with /32 after a host address and -m udp
    // added. The line is compared whole, so a port that merely begins alike is no match.
    std::string want =
        "-A INPUT -d " + ip + "/32 -p udp -m udp --dport " + std::to_string(port) + " -j DROP";
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == want;
    return n;
}

// Sends about `ms` of a tone as RTP of payload type pt from the peer namespace.
void SendRtp(const std::string& ip, int port, int pt, int ms = 400)
{
    std::string enc;
    int rate = 8000, chans = 1;
    // The static payload types fix rate and channels: 0, 8 and 9 are mono speech codecs, 10 is L16
    // in stereo and 11 L16 in mono, both at 44.1 kHz. Any other type is sent as 11.
    switch (pt) {
    case 0:
        enc = "mulawenc ! rtppcmupay";
        break;
    case 8:
        enc = "alawenc ! rtppcmapay";
        break;
    case 9:
        enc = "avenc_g722 ! rtpg722pay";
        rate = 16000;
        break;
    case 10:
        enc = "rtpL16pay pt=10";
        rate = 44100;
        chans = 2;
        break;
    default:
        enc = "rtpL16pay pt=11";
        rate = 44100;
        break;
    }
    // Rounded up to whole buffers of 1024 samples: 400 ms at 8000 Hz are 3200 samples, 3 full
    // buffers, and one more makes 4, or 512 ms. At 44100 Hz it comes to 18 buffers, about 418 ms.
    int buffers = ms * rate / 1000 / 1024 + 1;
    // nsenter runs the sender in the peer's network namespace, so the packets arrive over eth1 and
    // meet the INPUT rules. The live source paces them in real time, so the call returns after the
    // tone.
    std::string cmd =
        "nsenter --net=\"$UNIT_PEER_NETNS\" gst-launch-1.0 -q audiotestsrc is-live=true "
        "samplesperbuffer=1024 num-buffers=" +
        std::to_string(buffers) + " ! audio/x-raw,format=S16BE,rate=" + std::to_string(rate) +
        ",channels=" + std::to_string(chans) + " ! audioconvert ! " + enc +
        " ! udpsink host=" + ip + " port=" + std::to_string(port) +
        " multicast-iface=eth1-peer >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

long CaptureSize(int ch)
{
    struct stat st {
    };
    std::string path = std::string(kCaptureDir) + "/mcast-ch" + std::to_string(ch) + ".wav";
    // A capture that does not exist yet has size -1, so its first appearance counts as growth for
    // Heard.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// True if the channel's capture grows within a second after a stream was sent.
bool Heard(const Channel& c, int ch)
{
    long before = CaptureSize(ch);
    SendRtp(c.ip, c.port, c.cod);
    for (int i = 0; i < 50; ++i) {
        if (CaptureSize(ch) > before)
            return true;
        usleep(20000);
    }
    return false;
}

int CountBeeps()
{
    // grep -c prints 0 when nothing matches, and the directory may not exist yet, so the count is
    // 0 before the first beep. Beep files stay, so callers compare the counts before and after a
    // request.
    return std::atoi(
        Shell(std::string("ls ") + kCaptureDir + " 2>/dev/null | grep -c '^beep-'").c_str());
}

// pid is -1 when the channel has no pipeline. From Pipeline it is the pipeline's id and not a
// process id, so it may be compared but not signalled.
struct PidInfo {
    int pid = -1;
    std::string cmdline;
};
// The pipelines run in one host process; each channel's file names its pipeline (an id new
// with every pipeline built) and the pipeline's elements.
int HostPid()
{
    int pid = -1;
    std::ifstream f("/run/qel_mcast/host.pid");
    // Signal 0 only asks whether the process exists, so a pid file left by a dead host gives -1.
    // Ids up to 1 are turned down because kill takes 0 and negative values as process groups.
    return (f >> pid) && pid > 1 && kill(pid, 0) == 0 ? pid : -1;
}

PidInfo Pipeline(int ch)
{
    PidInfo info;
    if (HostPid() < 0)
        return {};
    std::ifstream f("/run/qel_mcast/ch" + std::to_string(ch) + ".pipe");
    if (!(f >> info.pid))
        return {};
    std::getline(f, info.cmdline);
    return info;
}

void KillPipelines()
{
    // Killing the host ends the pipelines of all channels at once. The directory goes too, or the
    // next test could read ids of pipelines that are gone.
    if (int pid = HostPid(); pid > 0)
        kill(pid, SIGKILL);
    (void)system("rm -rf /run/qel_mcast");
}

// A 16-bit mono WAV of a tone, `seconds` long.
void WriteWav(const std::string& path, int seconds)
{
    const int rate = 8000;
    // Two bytes per sample: 20 seconds give 320000. The RIFF size adds 36 to this, the header's 44
    // bytes less the first 8, which it does not count.
    std::uint32_t data = static_cast<std::uint32_t>(rate * 2 * seconds);
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + data);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(data);
    // Ten samples up and ten down at 8000 Hz make a square wave of 400 Hz.
    for (std::uint32_t i = 0; i < data / 2; ++i)
        u16(static_cast<std::uint16_t>((i % 20) < 10 ? 8000 : -8000));
}

class Player : public ::testing::Test
{
  protected:
    // Rules, pipelines and captures of an earlier run would falsify the counts, so they go before
    // anything starts. The test takes the arbiter's place: its inbox has to exist before the
    // player sends its first reply.
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        KillPipelines();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio");
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        for (const char* s : {"Multicast", "Audio"})
            files_.Keep(ScreenFile(s));
        channels_.assign(10, Channel{0, "", 0, 0, 0});
        // Group and port differ per channel, with ports from 5004 for channel 1 to 5022 for
        // channel 10, so each has a DROP rule of its own. All start disabled with payload type 0;
        // a test edits the entries before StartRunning.
        for (int n = 1; n <= 10; ++n)
            channels_[n - 1] = Channel{0, "239.0.1." + std::to_string(n), 5002 + 2 * n, 0, 0};
        volumes_.assign(10, 0);
    }
    void TearDown() override
    {
        // A player still running is asked to leave by message. It puts the DROP rule of an open
        // channel back on its way out, so the rules are flushed after it has gone.
        if (player_ && !player_->WaitExit(0ms)) {
            (void)Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_EXIT));
            (void)player_->WaitExit(5000ms);
        }
        player_.reset();
        KillPipelines();
        (void)system("iptables -F INPUT");
        files_.Restore();
        ResetUnitState();
    }

    void WriteMulticast()
    {
        std::ostringstream j;
        j << "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\",\n";
        for (int n = 1; n <= 10; ++n) {
            const Channel& c = channels_[n - 1];
            j << "    \"mul_en" << n << "\": " << c.en << ",\n    \"mul_ip" << n << "\": \"" << c.ip
              << "\",\n    \"mul_port" << n << "\": " << c.port << ",\n    \"mul_cod" << n
              << "\": " << c.cod << ",\n    \"mul_beep" << n << "\": " << c.beep
              << (n == 10 && senders_.empty() ? "\n" : ",\n");
        }
        for (auto it = senders_.begin(); it != senders_.end(); ++it)
            j << "    \"mul_src" << it->first << "\": \"" << it->second << "\""
              << (std::next(it) == senders_.end() ? "\n" : ",\n");
        j << "}\n";
        WriteFile("/mnt/data/config/Config_Multicast.json", j.str());
    }
    void WriteAudio()
    {
        std::ostringstream j;
        j << "{\n    \"sp_mute\": 0,\n    \"sp_mavol\": 101,\n    \"sp_maoffset\": 0,\n"
             "    \"sp_buftime\": 200,\n    \"mic_gain\": 0,\n    \"mic_mute\": 0,\n"
             "    \"mic_ecocan\": 1,\n    \"mic_agc\": 0,\n    \"au_nocan\": 0,\n"
             "    \"au_taback\": 0,\n";
        for (int n = 1; n <= 10; ++n)
            j << "    \"input_vol_multicast" << n << "\": " << volumes_[n - 1] << ",\n";
        j << "    \"input_vol_onvif\": 0,\n    \"input_vol_sip\": 0\n}\n";
        WriteFile("/mnt/data/config/Config_Audio.json", j.str());
    }

    void StartRunning()
    {
        // Settings and the device manager's side are ready before the player starts, since it
        // needs both while coming up. Its waiting line marks the end of startup: from then on the
        // pipelines and rules can be inspected.
        WriteMulticast();
        WriteAudio();
        manager_ = std::make_unique<DeviceManagerSide>();
        player_ = std::make_unique<Daemon>(Daemon::Options{kPlayer, {}, kAppDir, {}});
        ASSERT_TRUE(manager_->WakeUp(1, 30000ms));
        ASSERT_TRUE(player_->WaitLine("Message reception waiting(loop_flg:1)", 30000ms));
    }

    // Posts a play request for channel n (or a stop) and returns the reply status.
    int Play(int n, int status = RTPRCV_STATUS_START, int pt = -1)
    {
        const Channel& c = channels_[n - 1];
        rtprcv_msgdata_playstart_s p{};
        unsigned a, b, cc, d;
        if (std::sscanf(c.ip.c_str(), "%u.%u.%u.%u", &a, &b, &cc, &d) == 4) {
            p.address[0] = static_cast<unsigned char>(a);
            p.address[1] = static_cast<unsigned char>(b);
            p.address[2] = static_cast<unsigned char>(cc);
            p.address[3] = static_cast<unsigned char>(d);
        }
        p.port = c.port;
        p.volume = 20;
        p.payloadtype = pt < 0 ? c.cod : pt;
        EXPECT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_PLAY_START,
                                                static_cast<std::uint16_t>(status), &p, sizeof p)),
                  0);
        // Waiting for the reply makes the requests of a test strictly sequential, so rules and
        // captures can be checked as soon as Play returns.
        return Reply(PRICTL_MSG_KIND_PLAY_REPLY);
    }
    // Channel 1's address goes out with every stop, whichever channel is open: the player closes
    // the target it remembers and does not go by the message.
    int Stop() { return Play(1, RTPRCV_STATUS_END); }

    int Send(int status, const std::string& ip, int port, int pt, const char* path, std::size_t n)
    {
        rtp_msgdata_send_start_s s{};
        std::sscanf(ip.c_str(), "%hhu.%hhu.%hhu.%hhu", &s.address[0], &s.address[1], &s.address[2],
                    &s.address[3]);
        s.port = port;
        s.payloadtype = pt;
        // n counts the bytes to copy, terminator included. Passing the full field size without a
        // terminator lets a test send an unterminated path; a shorter text is followed by zeros.
        std::memcpy(s.path, path, n < sizeof s.path ? n : sizeof s.path);
        EXPECT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_SEND_START,
                                                static_cast<std::uint16_t>(status), &s, sizeof s)),
                  0);
        return Reply(PRICTL_MSG_KIND_SEND_REPLY);
    }

    // The arbiter's side: 0 OK, 1 NG, -1 no reply.
    int Reply(std::uint32_t kind)
    {
        auto r = arbiter_->Expect(kind, 15000ms);
        if (!r)
            return -1;
        // msg_type 1 stands for OK and 2 for NG, hence the shift; a timeout stays apart as -1.
        return r->msg_type - 1;
    }

    std::vector<Channel> channels_;
    std::map<int, std::string> senders_; // channel -> allowed senders
    std::vector<int> volumes_;
    SavedFiles files_;
    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<DeviceManagerSide> manager_;
    // Members are destroyed in reverse order, so the player, declared last, goes while the inbox
    // and the device manager's side still exist.
    std::unique_ptr<Daemon> player_;
};

// Disabled channels too: one enabled later must be heard without a restart of the player.
TEST_F(Player, StartupRunsOneClosedPipelinePerChannelWithAGroup)
{
    channels_[0].en = 1;
    channels_[2] = Channel{1, "239.0.1.3", 5008, 11, 0};
    channels_[4] = Channel{1, "", 5012, 0, 0}; // enabled without an address
    channels_[6].ip = "";                      // disabled, no address either
    StartRunning();
    for (int ch = 1; ch <= 10; ++ch) {
        PidInfo p = Pipeline(ch);
        // Without a group address there is no pipeline, enabled or not. The enable flag by itself
        // makes no difference: the disabled channels get a pipeline and a DROP rule too.
        bool want = ch != 5 && ch != 7;
        EXPECT_EQ(p.pid > 0, want) << "channel " << ch;
        if (!want)
            continue;
        const Channel& c = channels_[ch - 1];
        EXPECT_NE(p.cmdline.find("address=" + c.ip + " port=" + std::to_string(c.port)),
                  std::string::npos)
            << p.cmdline;
        EXPECT_EQ(DropRules(c.ip, c.port), 1) << "channel " << ch;
    }
    // One enabled and one disabled channel: both have a running pipeline, and it is the DROP rule
    // that keeps them silent.
    for (int ch : {1, 2})
        EXPECT_FALSE(Heard(channels_[ch - 1], ch)) << "channel " << ch << " heard while closed";
    EXPECT_NE(Pipeline(3).cmdline.find("payload=11"), std::string::npos);
    EXPECT_TRUE(player_->HasLine("refused pipeline of channel 5 [:5012]"));
    // Channel 2 was disabled at start: once asked to play, it is heard.
    ASSERT_EQ(Play(2), 0);
    EXPECT_TRUE(Heard(channels_[1], 2));
}

TEST_F(Player, MulticastUpdateRestartsTheChannelsWhoseGroupPortOrCodecChanged)
{
    channels_[0].en = 1;
    channels_[6].ip = ""; // no pipeline until it gets a group
    StartRunning();
    ASSERT_EQ(Play(1), 0);
    std::vector<PidInfo> before;
    // Pipeline ids are new with each build, so an id equal to the one kept here proves that the
    // channel was left alone.
    for (int ch = 1; ch <= 10; ++ch)
        before.push_back(Pipeline(ch));
    ASSERT_EQ(before[6].pid, -1);

    struct Change {
        int ch;
        const char* what;
        bool restarts;
    };
    const Change changes[] = {
        {2, "group", true},   {3, "port", true},  {4, "codec", true},
        {5, "enable", false}, {6, "beep", false}, {7, "new group", true},
    };
    // The edits follow the table above row by row. Enable and beep flags are no part of a
    // pipeline, so channels 5 and 6 keep theirs.
    channels_[1].ip = "239.0.9.2";
    channels_[2].port = 6008;
    channels_[3].cod = 8;
    channels_[4].en = 1;
    channels_[5].beep = 1;
    channels_[6].ip = "239.0.9.7";
    WriteMulticast();
    rtprcv_update_setting_s u{15};
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_UPDATE_SETTING, 0, &u, sizeof u)), 0);
    // A play request is answered after the update has been handled; channel 1 is the one
    // playing and stays open throughout.
    ASSERT_EQ(Play(1), 0);
    EXPECT_EQ(Pipeline(1).pid, before[0].pid);
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 0);
    for (const Change& c : changes) {
        SCOPED_TRACE(std::string("channel ") + std::to_string(c.ch) + ": " + c.what);
        const Channel& ch = channels_[c.ch - 1];
        PidInfo now = Pipeline(c.ch);
        ASSERT_GT(now.pid, 0);
        EXPECT_EQ(now.pid != before[c.ch - 1].pid, c.restarts);
        EXPECT_NE(now.cmdline.find("address=" + ch.ip + " port=" + std::to_string(ch.port)),
                  std::string::npos)
            << now.cmdline;
        EXPECT_NE(now.cmdline.find("payload=" + std::to_string(ch.cod)), std::string::npos);
        EXPECT_EQ(DropRules(ch.ip, ch.port), 1);
    }
    for (int ch = 8; ch <= 10; ++ch)
        EXPECT_EQ(Pipeline(ch).pid, before[ch - 1].pid) << "channel " << ch;
    // The moved channel plays its new group.
    ASSERT_EQ(Play(2), 0);
    EXPECT_TRUE(Heard(channels_[1], 2));
}

// Every codec's pipeline passes its stream only while the channel is open.
TEST_F(Player, PlayOpensTheChannelAndStopClosesItOnce)
{
    const int codecs[] = {0, 8, 9, 10, 11};
    for (int i = 0; i < 5; ++i) {
        channels_[i].en = 1;
        channels_[i].cod = codecs[i];
    }
    StartRunning();
    for (int ch = 1; ch <= 5; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const Channel& c = channels_[ch - 1];
        ASSERT_EQ(Play(ch), 0);
        EXPECT_EQ(DropRules(c.ip, c.port), 0);
        EXPECT_TRUE(Heard(c, ch));
        ASSERT_EQ(Stop(), 0);
        EXPECT_EQ(DropRules(c.ip, c.port), 1);
        EXPECT_FALSE(Heard(c, ch));
        // A second stop has no target left and adds nothing.
        ASSERT_EQ(Stop(), 0);
        EXPECT_EQ(DropRules(c.ip, c.port), 1);
    }
}

// An open channel takes its stream only from its listed senders (the peer sends from
// 192.168.10.1); a list the settings refuse lets no one in; without lists anyone is heard.
TEST_F(Player, AnOpenChannelHearsOnlyItsListedSenders)
{
    channels_[0].en = 1;
    channels_[1].en = 1;
    senders_[1] = "192.168.10.7";
    senders_[2] = "10.0.0.0/8, 192.168.10.0/24";
    StartRunning();
    ASSERT_EQ(Play(1), 0);
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 0);
    EXPECT_FALSE(Heard(channels_[0], 1)) << "a sender off the list was heard";
    ASSERT_EQ(Play(2), 0);
    EXPECT_TRUE(Heard(channels_[1], 2)) << "a listed sender was not heard";

    auto update = [this] {
        WriteMulticast();
        rtprcv_update_setting_s u{15};
        ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_UPDATE_SETTING, 0, &u, sizeof u)), 0);
    };
    senders_[1] = "192.168.10.1";
    senders_[2] = "192.168.10.1/24"; // host bits set: refused by the settings
    update();
    ASSERT_EQ(Play(1), 0);
    EXPECT_TRUE(Heard(channels_[0], 1)) << "the listed peer was not heard";
    ASSERT_EQ(Play(2), 0);
    EXPECT_FALSE(Heard(channels_[1], 2)) << "a refused list let a sender in";

    senders_.clear();
    update();
    ASSERT_EQ(Play(2), 0);
    EXPECT_TRUE(Heard(channels_[1], 2)) << "without a list every sender is heard";
}

// Captures go only into the unit's own folder and never through a link planted where one
// goes: the target keeps its bytes, and the channel stays unheard rather than written there.
TEST_F(Player, CapturesAreNotWrittenThroughPlantedLinks)
{
    struct Case {
        const char* what;
        const char* plant; // shell commands run before the player starts
        bool heard;
        bool victimKept = true;
    };
    const Case cases[] = {
        {"a link in the unit's folder",
         "mkdir -m 700 /tmp/qel_audio && ln -s /tmp/victim /tmp/qel_audio/mcast-ch1.wav", false},
        {"a dangling link in the unit's folder",
         "rm -f /tmp/victim; mkdir -m 700 /tmp/qel_audio && "
         "ln -s /tmp/victim /tmp/qel_audio/mcast-ch1.wav",
         false, false},
        {"a folder of another account",
         "mkdir -m 777 /tmp/qel_audio && chown 65534:65534 /tmp/qel_audio && "
         "ln -s /tmp/victim /tmp/qel_audio/mcast-ch1.wav",
         false},
        {"a link in place of the folder",
         "mkdir -p /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/qel_audio", false},
        {"the unit's folder left open to all", "mkdir -m 777 /tmp/qel_audio", true},
    };
    channels_[0].en = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)system("rm -rf /tmp/qel_audio /tmp/elsewhere; printf precious > /tmp/victim");
        ASSERT_EQ(system(c.plant), 0);
        StartRunning();
        ASSERT_EQ(Play(1), 0);
        EXPECT_EQ(Heard(channels_[0], 1), c.heard);
        // The dangling link's target must not come into being either.
        EXPECT_EQ(ReadFile("/tmp/victim"), std::string(c.victimKept ? "precious" : ""));
        EXPECT_TRUE(Shell("ls -A /tmp/elsewhere 2>/dev/null").empty())
            << "written through the link";
        struct stat st {
        };
        if (c.heard) {
            ASSERT_EQ(lstat(kCaptureDir, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder was left open";
        }
        (void)Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_EXIT));
        (void)player_->WaitExit(5000ms);
        player_.reset();
        manager_.reset();
        KillPipelines();
    }
    (void)system("rm -rf /tmp/qel_audio /tmp/elsewhere /tmp/victim");
}

// No stop is sent in between: opening channel 2 itself has to put the DROP rule of channel 1 back,
// so that one channel is open at a time.
TEST_F(Player, OpeningAnotherChannelClosesTheOneStillOpen)
{
    channels_[0].en = 1;
    channels_[1].en = 1;
    StartRunning();
    ASSERT_EQ(Play(1), 0);
    ASSERT_EQ(Play(2), 0);
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 1);
    EXPECT_EQ(DropRules(channels_[1].ip, channels_[1].port), 0);
    EXPECT_FALSE(Heard(channels_[0], 1));
    EXPECT_TRUE(Heard(channels_[1], 2));
}

TEST_F(Player, CopiesOfTheRuleLeftFromBeforeDoNotKeepTheChannelShut)
{
    channels_[0].en = 1;
    const Channel& c = channels_[0];
    // iptables deletes one matching rule per call. With two copies present beforehand, startup has
    // to reduce them to a single rule, or opening the channel would leave one that still drops its
    // packets.
    std::string rule = "iptables -A INPUT --destination " + c.ip + " -p udp --dport " +
                       std::to_string(c.port) + " -j DROP";
    ASSERT_EQ(system((rule + " && " + rule).c_str()), 0);
    StartRunning();
    EXPECT_EQ(DropRules(c.ip, c.port), 1);
    ASSERT_EQ(Play(1), 0);
    EXPECT_EQ(DropRules(c.ip, c.port), 0);
    EXPECT_TRUE(Heard(c, 1));
}

// True where the kernel's rule-set announcements can be heard: user-mode emulation has no
// netfilter netlink, and there the player runs each rule with the iptables command instead.
static bool RuleAnnouncementsHeard()
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0)
        return false;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1U << (NFNLGRP_NFTABLES - 1);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// One firewall process serves every rule; a rule removed behind the player's back, which makes
// that process fail and end, costs a new one and no wrong state.
TEST_F(Player, OneRuleProcessServesEveryRequestAndOutlivesAFailedRule)
{
    if (!RuleAnnouncementsHeard())
        GTEST_SKIP() << "no netfilter netlink here: each rule is run by the iptables command";
    channels_[0].en = 1;
    channels_[1].en = 1;
    StartRunning();
    auto feeds = [] { return Shell("pidof iptables-restore"); };
    ASSERT_EQ(Play(1), 0);
    const std::string first = feeds();
    EXPECT_NE(first, "");
    EXPECT_EQ(first.find(' '), std::string::npos) << first;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Play(2), 0);
        ASSERT_EQ(Play(1), 0);
    }
    EXPECT_EQ(feeds(), first);
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 0);
    EXPECT_EQ(DropRules(channels_[1].ip, channels_[1].port), 1);

    ASSERT_EQ(Stop(), 0);
    ASSERT_EQ(system("iptables -F INPUT"), 0);
    ASSERT_EQ(Play(1), 0);
    EXPECT_TRUE(Heard(channels_[0], 1));
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 1);
    EXPECT_NE(feeds(), first);
}

TEST_F(Player, BeepOnlyForTheChannelThatAsksForIt)
{
    channels_[0] = Channel{1, "239.0.1.1", 5004, 0, 1};
    channels_[1] = Channel{1, "239.0.1.2", 5006, 0, 0};
    // Same group as channel 1 with its beep flag set, but another port.
    channels_[2] = Channel{1, "239.0.1.1", 5010, 0, 0};
    StartRunning();
    struct Case {
        int ch;
        int beeps;
    };
    const Case cases[] = {{1, 1}, {2, 0}, {3, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE("channel " + std::to_string(k.ch));
        int before = CountBeeps();
        ASSERT_EQ(Play(k.ch), 0);
        // The reply comes after the beep has played.
        EXPECT_EQ(CountBeeps() - before, k.beeps);
        ASSERT_EQ(Stop(), 0);
    }
    std::string beep = Shell(std::string("ls ") + kCaptureDir + "/beep-* | head -1");
    beep.erase(beep.find_last_not_of('\n') + 1);
    struct stat st {
    };
    ASSERT_EQ(stat(beep.c_str(), &st), 0);
    // About 0.6 s of 16 kHz mono 16-bit.
    EXPECT_GT(st.st_size, 16000);
}

// A play request takes the beep flags and the volume from what the player holds, and reads
// the files again only once they were written since.
TEST_F(Player, PlayRequestsFollowTheSettingsFilesWrittenWhileRunning)
{
    channels_[0] = Channel{1, "239.0.1.1", 5004, 0, 0};
    const std::string volume = "/mnt/data/config/multicast_volume.conf";
    // The volume file is not among the screens that files_ restores, so its text is saved here and
    // written back at the end.
    const std::string savedVolume = ReadFile(volume);
    WriteFile(volume, "150\n");
    StartRunning();
    struct Case {
        int beep;           // the channel's beep flag written before the request
        const char* volume; // the volume file written before it, or null for no write
        int beeps;          // beeps the request plays
        // A tenth of the number in the file, held between 0 and 10: 150 gives 10, 30 gives 3 and
        // -5 gives 0.
        const char* logged; // the volume it logs
    };
    // The second and fourth requests find nothing written: the held copies serve.
    const Case cases[] = {
        {0, nullptr, 0, "10.000000"}, {0, nullptr, 0, "10.000000"}, {1, "-5\n", 1, "0.000000"},
        {1, nullptr, 1, "0.000000"},  {0, "30\n", 0, "3.000000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(&k - cases));
        if (k.beep != channels_[0].beep) {
            channels_[0].beep = k.beep;
            WriteMulticast();
        }
        if (k.volume)
            WriteFile(volume, k.volume);
        int before = CountBeeps();
        ASSERT_EQ(Play(1), 0);
        EXPECT_EQ(CountBeeps() - before, k.beeps);
        EXPECT_TRUE(player_->WaitLine(std::string("@@@multicast volume: ") + k.logged, 2000ms));
        ASSERT_EQ(Stop(), 0);
    }
    WriteFile(volume, savedVolume);
}

TEST_F(Player, RefusedPlayRequestsRunNothing)
{
    channels_[0].en = 1;
    channels_[1].en = 1;
    StartRunning();
    // Channel 1 is open before the refusals, so a refused request that closed it or took over as
    // target would show.
    ASSERT_EQ(Play(1), 0);
    struct Case {
        const char* what;
        int pt;
        int port;
    };
    const Case cases[] = {{"dynamic L16", 96, 5006}, {"unknown type", 3, 5006}, {"port 0", 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The port goes into the request alone; the settings file is not rewritten. Type 0 is
        // valid, so the last case is refused for its port.
        channels_[1].port = k.port;
        EXPECT_EQ(Play(2, RTPRCV_STATUS_START, k.pt), 1);
        // Channel 1 stays the remembered target, still open.
        EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 0);
    }
    channels_[1].port = 5006;
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 1);
    EXPECT_EQ(DropRules(channels_[1].ip, channels_[1].port), 1);
}

TEST_F(Player, ShortMessageIsDroppedAndTheLoopGoesOn)
{
    channels_[0].en = 1;
    StartRunning();
    common_msg_s m = MakeMsg(RTPRCV_KIND_PLAY_START);
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, &m, 100), 0);
    EXPECT_TRUE(player_->WaitLine("message too short(100 bytes)"));
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_REPLY));
    EXPECT_EQ(Play(1), 0);
}

TEST_F(Player, TransmissionStartsARealSenderAndEndStopsIt)
{
    channels_[0].en = 1;
    StartRunning();
    ASSERT_EQ(Play(1), 0);
    // A name a shell would split and run: it must reach the sender as one file name.
    ASSERT_EQ(system("mkdir -p '/tmp/media dir'"), 0);
    const std::string media = "/tmp/media dir/-a;touch pwned;$(touch pwned2) `touch pwned3` !.wav";
    // Twenty seconds of tone keep the sender busy until the end message; a file that ran out
    // sooner would make the check of the end meaningless.
    WriteWav(media, 20);
    struct Case {
        int pt;
        const char* caps;
    };
    const Case cases[] = {{0, "PCMU"}, {8, "PCMA"}, {9, "G722"}, {11, "L16"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.caps);
        ASSERT_EQ(
            Send(RTPRCV_STATUS_START, "239.0.2.1", 6000, k.pt, media.c_str(), media.size() + 1), 0);
        // The newest sender's id is the last line of the pid file. atoi gives 0 for a missing
        // file, which the next check stops before kill could address the test's own process group.
        int pid = std::atoi(Shell(std::string("tail -n 1 ") + kPidFile).c_str());
        ASSERT_GT(pid, 1);
        EXPECT_EQ(kill(pid, 0), 0);
        // The stream reaches the peer side of eth1.
        std::string recv = "nsenter --net=\"$UNIT_PEER_NETNS\" timeout 5 gst-launch-1.0 -q udpsrc "
                           "address=239.0.2.1 port=6000 multicast-iface=eth1-peer num-buffers=3 "
                           "! fakesink >/dev/null 2>&1";
        // Success needs three packets within 5 seconds: timeout ends a receiver that gets fewer
        // with a non-zero status.
        EXPECT_EQ(system(recv.c_str()), 0);
        ASSERT_EQ(Send(RTPRCV_STATUS_END, "239.0.2.1", 6000, k.pt, "", 1), 0);
        // Ended when the reply came: gone or a zombie waiting for its parent.
        std::string state =
            Shell("awk '{print $3}' /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
        EXPECT_TRUE(state.empty() || state[0] == 'Z') << state;
    }
    for (const char* f : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(FileExists(std::string(kAppDir) + "/" + f)) << f;
        EXPECT_FALSE(FileExists(std::string("/tmp/media dir/") + f)) << f;
    }
    // Ending a transmission leaves the open channel alone.
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 0);
    // Nothing runs any more: another end succeeds at once.
    EXPECT_EQ(Send(RTPRCV_STATUS_END, "239.0.2.1", 6000, 0, "", 1), 0);
}

TEST_F(Player, RefusedTransmissionsRunNoScript)
{
    StartRunning();
    WriteWav("/tmp/tone.wav", 2);
    char unterminated[RTPRCV_PATH_SIZE];
    std::memset(unterminated, 'a', sizeof unterminated);
    struct Case {
        const char* what;
        int pt;
        const char* path;
        std::size_t n;
    };
    const Case cases[] = {
        {"path without terminator", 0, unterminated, sizeof unterminated},
        {"dynamic L16 has no script", 96, "/tmp/tone.wav", 14},
        {"unknown payload type", 3, "/tmp/tone.wav", 14},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Removed first, so that a pid file found afterwards can come only from a sender started
        // by this request.
        unlink(kPidFile);
        EXPECT_EQ(Send(RTPRCV_STATUS_START, "239.0.2.1", 6000, k.pt, k.path, k.n), 1);
        EXPECT_FALSE(FileExists(kPidFile));
    }
}

TEST_F(Player, SenderThatEndedOnItsOwnIsNotSignalledAgain)
{
    StartRunning();
    WriteWav("/tmp/tone.wav", 20);
    ASSERT_EQ(Send(RTPRCV_STATUS_START, "239.0.2.1", 6000, 0, "/tmp/tone.wav", 14), 0);
    int pid = std::atoi(Shell(std::string("tail -n 1 ") + kPidFile).c_str());
    ASSERT_GT(pid, 1);
    // The sender dies without the player being told. Its id is then replaced in the pid file by
    // that of an unrelated process, which an end that went by the file would hit.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // A stranger now holds the id the player knows, in the pid file only.
    pid_t stranger = fork();
    if (stranger == 0) {
        execlp("sleep", "sleep", "30", nullptr);
        // If exec fails the child has to leave at once; going on would run the rest of the test a
        // second time. _exit also skips the exit handlers inherited from the parent.
        _exit(127);
    }
    WriteFile(kPidFile, std::to_string(stranger) + "\n");
    EXPECT_EQ(Send(RTPRCV_STATUS_END, "239.0.2.1", 6000, 0, "", 1), 0);
    EXPECT_EQ(kill(stranger, 0), 0) << "a process the player did not start was signalled";
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

TEST_F(Player, AudioUpdateRestartsOnlyTheChangedChannels)
{
    channels_[0].en = 1;
    channels_[2].en = 1;
    StartRunning();
    PidInfo one = Pipeline(1), three = Pipeline(3);
    ASSERT_GT(one.pid, 0);
    ASSERT_GT(three.pid, 0);
    EXPECT_NE(three.cmdline.find("volume=1.000000"), std::string::npos);

    // Volumes are in decibels: -6 becomes the factor 10^(-6/20) = 0.501187, while the untouched 0
    // is 1.000000.
    volumes_[2] = -6;
    WriteAudio();
    rtprcv_update_setting_s u{12};
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_UPDATE_SETTING, 0, &u, sizeof u)), 0);
    // A stop is answered after the update has been handled.
    ASSERT_EQ(Stop(), 0);
    EXPECT_TRUE(player_->HasLine(
        "exec: python3 /etc/qel/init/gstreamer_restart.py 3 239.0.1.3 5008 0 0.501187"));
    PidInfo three2 = Pipeline(3);
    EXPECT_NE(three2.pid, three.pid);
    EXPECT_NE(three2.cmdline.find("volume=0.501187"), std::string::npos) << three2.cmdline;
    EXPECT_EQ(Pipeline(1).pid, one.pid);
    // The new pipeline works: the channel is heard once opened.
    ASSERT_EQ(Play(3), 0);
    EXPECT_TRUE(Heard(channels_[2], 3));

    // The same settings again restart nothing.
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_UPDATE_SETTING, 0, &u, sizeof u)), 0);
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(Pipeline(3).pid, three2.pid);
    EXPECT_EQ(Pipeline(1).pid, one.pid);
}

TEST_F(Player, UpdateForScreenZeroIsAnError)
{
    StartRunning();
    rtprcv_update_setting_s u{0};
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_UPDATE_SETTING, 0, &u, sizeof u)), 0);
    EXPECT_TRUE(player_->WaitLine("rtp_ctrl : main : "));
    EXPECT_TRUE(player_->WaitLine("rtprcvUpdateSetting error(-1)"));
}

TEST_F(Player, ExitClosesTheOpenChannelAndEnds)
{
    channels_[0].en = 1;
    StartRunning();
    ASSERT_EQ(Play(1), 0);
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_EXIT)), 0);
    EXPECT_EQ(player_->WaitExit(), 0);
    EXPECT_TRUE(player_->HasLine("process is ended"));
    EXPECT_EQ(DropRules(channels_[0].ip, channels_[0].port), 1);
    // The close at exit does not answer a request from the arbiter, so no play reply may follow
    // it.
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_PLAY_REPLY, 100ms));
}

} // namespace

namespace
{

// A missing switch file is no failure: every switch is on, as in every other daemon.
TEST_F(Player, MissingLogConfigurationTurnsEverySwitchOn)
{
    const std::string conf = std::string(kAppDir) + "/log_rtp_ctrl.conf";
    files_.Keep(conf); // restored by TearDown
    ASSERT_EQ(unlink(conf.c_str()), 0);
    StartRunning(); // waits for a switched line
    EXPECT_TRUE(player_->HasLine("Config File[./log_rtp_ctrl.conf] failed openly"));
    EXPECT_TRUE(
        player_->HasLine("Init Log[log_out:1 user:1 develop:1 level1:1 level2:1 level3:1]"));
    EXPECT_FALSE(player_->HasLine("ReadLogConfigFile failed"));
}

} // namespace

namespace
{

// The switches stay readable by outside tools after the player has ended.
TEST_F(Player, ExitLeavesTheLogSwitchSegmentInPlace)
{
    StartRunning();
    ASSERT_EQ(Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_EXIT)), 0);
    EXPECT_EQ(player_->WaitExit(), 0);
    // The two objects are treated differently at exit: the shared memory segment stays, while the
    // message queue is removed from the system.
    EXPECT_TRUE(FileExists("/dev/shm/shm_rtp_ctrl"));
    EXPECT_FALSE(FileExists("/dev/mqueue/RTPRCV_IFRecv"));
}

} // namespace
