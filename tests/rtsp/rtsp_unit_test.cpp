// The unit's ONVIF audio end to end: device_manager starts the arbiter, the multicast player
// and monitor and rtsp_agent, which starts streamd; the arbiter starts nvtd. Real RTSP and
// ONVIF clients (rtspsrc, ffmpeg, a back-channel client) run in the peer namespace.
#include "testkit/unit_e2e.h"

#include "RtspProcess/rtsp_shm.h"
#include "clients/Process_if/Process_if.h"
#include "clients/mon_if/mon_if.h"
#include "clients/onvif_if/onvif_if.h"
#include "clients/pri_if/pri_if.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;
using namespace e2e;

namespace
{

const std::string kConf = kApp + "/Rtsp.conf";
const std::string kStartupList = kApp + "/startup_list.txt";
const std::string kUnitIp = "192.168.10.50";
const std::string kUser = "viewer", kPass = "pa55-word";
const std::string kClientWav = "/tmp/rtsp_client.wav";
// streamd records into its own folder beside the unit's: it no longer runs as root.
const std::string kBackChannelWav = "/tmp/qel_audio_onvif/onvif.wav";
constexpr double kUnitTone = 1000.0; // what streamd serves where there is no microphone
constexpr const char* kLeftovers[] = {
    "prio_arbiter", "io_event", "mcast_player",   "mcast_monitor",   "port_sniffer", "rtsp_agent",
    "streamd",      "nvtd",     "gst-launch-1.0", "backchannel_cli", "ffmpeg"};
// Channel 3, below ONVIF.
const std::string kChanIp = "239.0.1.33";
constexpr int kChanPort = 5108;
const Chan kChan{3, kChanIp, kChanPort, 0.0}; // its rule is what matters, not its tone

// A missing file gives -1, which keeps it apart from an empty one. Hears raises both to the header
// size.
long FileSize(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A program on the peer side of eth1, its output in a file.
class PeerProc
{
  public:
    // Prefixes the command with nsenter, which enters the namespace and then replaces itself with
    // the program. pid_ is therefore the program's own process, and signals and exit status need
    // no extra step.
    PeerProc(std::vector<std::string> args, std::string log) : log_(std::move(log))
    {
        const char* ns = getenv("UNIT_PEER_NETNS");
        args.insert(args.begin(), {"nsenter", std::string("--net=") + (ns ? ns : "")});
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            // Truncating matters because every Listener uses the same log path: the search for
            // "Unauthorized" must not find text from an earlier client.
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            // The pointers refer to the strings in args, so args must not change between here and
            // execvp. The closing null pointer marks the end of the list.
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only if the exec failed. _exit leaves out the exit handlers and buffered
            // output copied from the test process; 127 is the shell's code for a command not
            // found.
            _exit(127);
        }
        // Parent and child both set the group, so it exists whichever of them runs first. Without
        // the parent's call, an early Stop could signal a group that is not there yet.
        setpgid(pid_, pid_);
    }
    ~PeerProc() { Stop(SIGKILL); }
    // A copy would signal and reap the same process a second time.
    PeerProc(const PeerProc&) = delete;
    PeerProc& operator=(const PeerProc&) = delete;

    // Reads the log afresh on each call, so it can be polled while the client runs.
    std::string Output() const { return ReadFile(log_); }
    // Exit status once it ended within `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        // Once the process has been reaped, its remembered status is returned again, so Wait may
        // be repeated.
        if (pid_ <= 0)
            return status_;
        auto end = Clock::now() + timeout;
        // Checks before it sleeps, so Wait(0ms) is a plain "has it ended?" and returns nothing
        // while the client is alive.
        do {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // The kernel may give a reaped number to another process. Clearing it keeps Stop
                // and the destructor from signalling a stranger.
                pid_ = -1;
                // Death by signal is reported the shell's way: SIGKILL is 9, so the result is 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < end);
        return std::nullopt;
    }
    // Signals the client (its whole group), then kills what is left after a grace time.
    void Stop(int sig, std::chrono::milliseconds grace = 3000ms)
    {
        if (pid_ <= 0)
            return;
        // The negative number addresses the process group that the constructor set up, so helpers
        // started by the client get the signal too.
        kill(-pid_, sig);
        if (!Wait(grace)) {
            kill(-pid_, SIGKILL);
            Wait(5000ms);
        }
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// `auth` goes in unchanged, so a caller passes "user:password@" with the closing @. The path must
// stay the one streamd prints in its serving line.
std::string Url(int port = 554, const std::string& auth = "")
{
    return "rtsp://" + auth + kUnitIp + ":" + std::to_string(port) + "/audio";
}

// rtspsrc receiving the unit's PCMU stream into a WAV file.
std::unique_ptr<PeerProc> Listener(const std::string& pass = kPass)
{
    // The recording of the previous client would otherwise satisfy Hears. With -e, an interrupt
    // makes gst-launch finish with end-of-stream and shut down in order, and the unbuffered
    // filesink lets the file grow as audio arrives, which Hears depends on.
    unlink(kClientWav.c_str());
    return std::make_unique<PeerProc>(std::vector<std::string>{"gst-launch-1.0",
                                                               "-e",
                                                               "rtspsrc",
                                                               "location=" + Url(),
                                                               "user-id=" + kUser,
                                                               "user-pw=" + pass,
                                                               "latency=100",
                                                               "!",
                                                               "rtppcmudepay",
                                                               "!",
                                                               "mulawdec",
                                                               "!",
                                                               "audioconvert",
                                                               "!",
                                                               "audio/x-raw,format=S16LE",
                                                               "!",
                                                               "wavenc",
                                                               "!",
                                                               "filesink",
                                                               "buffer-mode=unbuffered",
                                                               "location=" + kClientWav},
                                      "/tmp/rtsp_listener.log");
}

// A PCMU tone multicast to channel 3 from the peer.
std::unique_ptr<PeerProc> ChannelSender()
{
    // 440 Hz is well away from the unit's 1000 Hz, so a recording of one cannot pass for the
    // other. is-live paces the source in real time.
    return std::make_unique<PeerProc>(std::vector<std::string>{"gst-launch-1.0",
                                                               "-q",
                                                               "audiotestsrc",
                                                               "freq=440",
                                                               "is-live=true",
                                                               "!",
                                                               "audioconvert",
                                                               "!",
                                                               "audioresample",
                                                               "!",
                                                               "audio/x-raw,rate=8000,channels=1",
                                                               "!",
                                                               "mulawenc",
                                                               "!",
                                                               "rtppcmupay",
                                                               "!",
                                                               "udpsink",
                                                               "host=" + kChanIp,
                                                               "port=" + std::to_string(kChanPort),
                                                               "multicast-iface=eth1-peer",
                                                               "auto-multicast=true",
                                                               "ttl-mc=4"},
                                      "/tmp/rtsp_channel_sender.log");
}

// What plays, as the status file shows it (its ninth column).
std::string Playing()
{
    std::istringstream in(ReadFile(kApp + "/system_info.csv"));
    std::string col;
    for (int i = 0; i < 9 && std::getline(in, col, ','); ++i) {
    }
    return col;
}

// Finds daemons and clients by name, since programs started by the unit itself are not children of
// the test and their process numbers are unknown here.
std::vector<pid_t> Leftovers()
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        // Entries that are not processes, such as "self", convert to 0 and are skipped together
        // with process 1 and the test itself.
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 1 || pid == getpid())
            continue;
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // A program name may itself contain brackets, so it is taken from the first opening to the
        // last closing one. A process that vanished meanwhile has no such text and is passed over.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        for (const char* name : kLeftovers)
            if (comm == name)
                out.push_back(pid);
    }
    closedir(d);
    return out;
}

class RtspUnit : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)system(
            "iptables -F INPUT; rm -rf /tmp/qel_audio /tmp/qel_audio_onvif /mnt/data/onvif");
        Save(kConf);
        Save(kStartupList);
        WriteFile(kStartupList,
                  "./prio_arbiter\n./io_event\n./mcast_player\n./mcast_monitor\n./rtsp_agent\n");
        Screen("Onvif", "{\n    \"au_onvifact\": 1,\n    \"au_onvifuser\": \"" + kUser +
                            "\",\n    \"au_onvifpass\": \"" + kPass + "\"\n}\n");
        // Slots: 1 SIP, 2 ONVIF, 5 channel 3; the lower number wins.
        Screen("Priority",
               "{\n    \"pri_type1\": 10,\n    \"pri_type2\": 20,\n    \"pri_type5\": 30\n}\n");
        std::string mul = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
        for (int n = 1; n <= 10; ++n) {
            bool on = n == 3;
            std::string ip = on ? kChanIp : "239.0.1." + std::to_string(n);
            int port = on ? kChanPort : 5004 + 2 * (n - 1);
            std::string k = std::to_string(n);
            mul += ",\n    \"mul_en" + k + "\": " + (on ? "1" : "0") + ",\n    \"mul_ip" + k +
                   "\": \"" + ip + "\",\n    \"mul_port" + k + "\": " + std::to_string(port) +
                   ",\n    \"mul_cod" + k + "\": 0,\n    \"mul_beep" + k + "\": 0";
        }
        Screen("Multicast", mul + "\n}\n");
    }
    void TearDown() override
    {
        if (HasFailure() && manager_) {
            auto lines = manager_->Lines();
            std::size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
            for (std::size_t i = from; i < lines.size(); ++i)
                std::cout << "unit: " << lines[i] << "\n";
        }
        clients_.clear();
        if (manager_ && !manager_->WaitExit(0ms)) {
            (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
            (void)manager_->WaitExit(5000ms);
        }
        (void)Post(RTSP_QUE_NAME, MakeMsg(RTSP_MSG_KIND_EXIT));
        for (pid_t pid : Leftovers())
            kill(pid, SIGKILL);
        manager_.reset();
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            WriteFile(it->first, it->second);
        for (const char* n : {RTSP_SHM_NAME, RTSP_CTRL_SHM_NAME})
            shm_unlink(n);
        for (const char* n : {RTSP_SEM_NAME, RTSP_CTRL_SEM_NAME})
            sem_unlink(n);
        ResetUnitState();
    }
    void Save(const std::string& path) { saved_.emplace_back(path, ReadFile(path)); }
    void Screen(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        Save(path);
        WriteFile(path, json);
    }
    void StartUnit(std::map<std::string, std::string> env = {})
    {
        env["EQPMNG_HANDSHAKE_TIMEOUT"] = "20";
        manager_ = std::make_unique<Daemon>(Daemon::Options{kManager, {}, kApp, env});
        ASSERT_TRUE(manager_->WaitLine("equipment manage start", 30000ms));
        ASSERT_TRUE(manager_->WaitLine("streamd: serving rtsp://0.0.0.0:554/audio", 15000ms));
        ASSERT_TRUE(WaitFor([] { return DropRules(kChan) == 1; }, 10000ms))
            << "channel 3 not set up";
    }
    std::size_t Count(const std::string& text) const
    {
        std::size_t n = 0;
        for (const auto& l : manager_->Lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    // Waits until `text` has been seen more than `before` times.
    bool WaitCount(const std::string& text, std::size_t before,
                   std::chrono::milliseconds timeout = 5000ms)
    {
        return WaitFor([&] { return Count(text) > before; }, timeout);
    }
    bool Hears(const std::string& wav, double freq, std::chrono::milliseconds timeout = 8000ms)
    {
        long from = std::max(FileSize(wav), 44L);
        return WaitFor([&] { return FileSize(wav) >= from + 8000 && ToneShare(wav, freq) > 0.6; },
                       timeout);
    }

    std::unique_ptr<Daemon> manager_;
    std::vector<std::unique_ptr<PeerProc>> clients_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RtspUnit, StreamPlaysWhenIdlePreemptsALowerChannelAndNeedsTheAccount)
{
    StartUnit();
    // Nothing plays: the stream is permitted and the client decodes the unit's tone.
    std::size_t starts = Count("ONVIF Starting request"), ends = Count("ONVIF End request");
    auto client = Listener();
    EXPECT_TRUE(Hears(kClientWav, kUnitTone)) << client->Output();
    EXPECT_GT(Count("ONVIF Starting request"), starts);
    EXPECT_TRUE(manager_->HasLine("ONVIF：PRITBL_STS_ACTIVE"));
    client->Stop(SIGINT); // TEARDOWN
    EXPECT_TRUE(WaitCount("ONVIF End request", ends)) << "the arbiter never heard the end";

    // A lower channel plays; the stream takes over and the channel resumes after TEARDOWN.
    auto sender = ChannelSender();
    ASSERT_TRUE(WaitFor([] { return DropRules(kChan) == 0; }, 8000ms)) << "channel 3 never opened";
    ends = Count("ONVIF End request");
    client = Listener();
    EXPECT_TRUE(WaitFor([] { return DropRules(kChan) == 1; }, 5000ms)) << "channel 3 kept playing";
    EXPECT_TRUE(Hears(kClientWav, kUnitTone)) << client->Output();
    client->Stop(SIGINT);
    EXPECT_TRUE(WaitCount("ONVIF End request", ends));
    EXPECT_TRUE(WaitFor([] { return DropRules(kChan) == 0; }, 5000ms))
        << "channel 3 did not resume";
    sender->Stop(SIGKILL);

    // A wrong password is refused by the server before the arbiter hears of it.
    starts = Count("ONVIF Starting request");
    client = Listener("wrong");
    auto rc = client->Wait(8000ms);
    ASSERT_TRUE(rc) << "the client with a wrong password was let in";
    EXPECT_NE(*rc, 0);
    EXPECT_NE(client->Output().find("Unauthorized"), std::string::npos) << client->Output();
    EXPECT_EQ(Count("ONVIF Starting request"), starts);
}

TEST_F(RtspUnit, HigherCallRefusesTheStream)
{
    // Opened before the unit starts, so that the arbiter's answer has a queue to arrive in.
    Inbox sip(SIP_QUE_ATTR);
    StartUnit();
    // An incoming call as the SIP agent reports it; with nothing playing it is answered.
    ASSERT_EQ(SipStateNotify(PRICTL_SIP_STAT_INVITE, 0), 0);
    // The call must hold the audio before the client connects. Its priority is 10 against 20 for
    // ONVIF, so the stream that follows is refused.
    auto answer = sip.Expect(0x0100000B, 3000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->msg_type, 3) << "the call was not answered";

    std::size_t stops = Count("streamd: STOP_STREAM");
    auto client = Listener();
    EXPECT_TRUE(WaitCount("streamd: STOP_STREAM", stops, 8000ms)) << client->Output();
    EXPECT_GT(Count("ONVIF Starting request"), 0u);
    // The refused client may come back; it is refused each time and, as the server sends
    // silence until permission, never hears the unit.
    std::this_thread::sleep_for(1000ms);
    // An exact comparison works because ToneShare returns a literal 0 for silence and for a
    // recording that is too short.
    EXPECT_EQ(ToneShare(kClientWav, kUnitTone), 0.0) << "the unit was heard by a refused client";
    // Looks through the whole log, so a permission granted even briefly would show.
    EXPECT_FALSE(manager_->HasLine("ONVIF：PRITBL_STS_ACTIVE"));
}

TEST_F(RtspUnit, BackChannelToneIsHeardAndADroppedClientEndsTheStream)
{
    StartUnit();
    std::size_t ends = Count("ONVIF End request");
    auto client = std::make_unique<PeerProc>(
        std::vector<std::string>{QEL_BACKCHANNEL_CLIENT, Url(), kUser, kPass, "440"},
        "/tmp/rtsp_backchannel.log");
    EXPECT_TRUE(Hears(kBackChannelWav, 440.0)) << client->Output();
    // The client's connection drops without TEARDOWN: the stream still ends.
    client->Stop(SIGKILL);
    // SIGKILL leaves the client no chance to say goodbye, so the server has to notice the closed
    // connection itself.
    EXPECT_TRUE(WaitCount("ONVIF End request", ends, 5000ms));
    // Linux shows shared memory as files in /dev/shm, so the test can read it without attaching.
    // The size is checked before the copy so that memcpy cannot run past what was read.
    std::string told = ReadFile("/dev/shm" RTSP_CTRL_SHM_NAME);
    ASSERT_EQ(told.size(), sizeof(rtsp_ctrl_shm_s));
    rtsp_ctrl_shm_s ctrl;
    memcpy(&ctrl, told.data(), sizeof ctrl);
    // The flag is still set after the stream ended, while the stream count is back at 0.
    EXPECT_EQ(ctrl.onvif_flag, 1) << "the back channel was not reported";
    EXPECT_EQ(ctrl.number_of_streams, 0);
}

// However streamd comes to drop its clients, the arbiter hears the end: the ONVIF row is
// freed and the lower channel it held back plays again.
TEST_F(RtspUnit, EveryDropOfAStreamingClientIsReportedAndTheWaitingChannelResumes)
{
    struct Drop {
        const char* what;
        std::function<void()> act;
    } drops[] = {
        {"web_rtsp_cmd CANCEL",
         [] {
             std::string out = Shell("cd /tmp && " + kApp + "/web_rtsp_cmd CANCEL");
             EXPECT_NE(out.find("RESULT 0"), std::string::npos) << out;
         }},
        {"the arbiter's stop, a volume change right behind it",
         [] {
             ASSERT_EQ(SendRtspStopMsgReception(), 0);
             ASSERT_EQ(SendRtspVolumeChangeMsgReception(), 0);
         }},
        {"new settings rebuild the server",
         [this] {
             Rtsp_msg_setting_file_info_s rec{};
             memcpy(rec.cPort, "554", 4);
             memcpy(rec.cPayloadType, "8", 2);
             ASSERT_EQ(SendStreamdInfo(&rec), 0);
             EXPECT_TRUE(
                 manager_->WaitLine("streamd: serving rtsp://0.0.0.0:554/audio payload 8", 8000ms));
         }},
    };
    StartUnit();
    auto sender = ChannelSender();
    ASSERT_TRUE(WaitFor([] { return DropRules(kChan) == 0; }, 8000ms)) << "channel 3 never opened";
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.what);
        std::size_t ends = Count("ONVIF End request");
        auto client = Listener();
        ASSERT_TRUE(WaitFor([] { return DropRules(kChan) == 1; }, 8000ms))
            << "channel 3 kept playing";
        ASSERT_TRUE(Hears(kClientWav, kUnitTone)) << client->Output();
        d.act();
        EXPECT_TRUE(WaitCount("ONVIF End request", ends, 5000ms)) << "the drop was not reported";
        EXPECT_TRUE(WaitFor([] { return DropRules(kChan) == 0; }, 5000ms))
            << "channel 3 did not resume";
        EXPECT_TRUE(WaitFor([] { return Playing() == "4"; }, 5000ms))
            << "the unit shows " << Playing() << ", not the multicast reception";
        client->Stop(SIGKILL);
    }
}

// streamd dies while a client streams: the arbiter hears the end at once, the channel the
// stream held back resumes, and a new server serves the next client.
TEST_F(RtspUnit, AServerThatDiesIsReportedAndStartedAgain)
{
    StartUnit({{"RTSP_STREAMD_BACKOFF_MS", "200"}});
    auto sender = ChannelSender();
    ASSERT_TRUE(WaitFor([] { return DropRules(kChan) == 0; }, 8000ms)) << "channel 3 never opened";
    std::size_t ends = Count("ONVIF End request");
    std::size_t serving = Count("streamd: serving rtsp://0.0.0.0:554/audio");
    auto client = Listener();
    ASSERT_TRUE(WaitFor([] { return DropRules(kChan) == 1; }, 8000ms)) << "channel 3 kept playing";
    ASSERT_TRUE(Hears(kClientWav, kUnitTone)) << client->Output();

    std::vector<pid_t> servers;
    for (pid_t pid : Leftovers())
        if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "streamd\n")
            servers.push_back(pid);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(kill(servers[0], SIGKILL), 0);
    EXPECT_TRUE(WaitCount("ONVIF End request", ends, 5000ms)) << "the end was not reported";
    EXPECT_TRUE(WaitFor([] { return DropRules(kChan) == 0; }, 5000ms))
        << "channel 3 did not resume";
    ASSERT_TRUE(WaitCount("streamd: serving rtsp://0.0.0.0:554/audio", serving, 15000ms))
        << "no new server";
    client->Stop(SIGKILL);

    client = Listener();
    EXPECT_TRUE(Hears(kClientWav, kUnitTone)) << client->Output();
    EXPECT_TRUE(WaitFor([] { return DropRules(kChan) == 1; }, 5000ms))
        << "the new stream was not judged";
}

// The ONVIF screen saved and its notice posted as the web UI does: both servers take the new
// account at once, a ':' in the password included; a removed account or ONVIF switched off
// refuses the next login, and ONVIF switched on again serves again.
TEST_F(RtspUnit, AccountChangesHoldAtOnceOnBothServers)
{
    StartUnit();
    auto save = [](const std::string& values) {
        return Shell("python3 -c 'import json, sys, ConfigOnvif as m; v = json.loads(sys.argv[1]); "
                     "ng = []; m.WriteJson_Onvif(v, tuple(v), ng); print(\"NG\", ng)' '" +
                     values + "'");
    };
    // A ':' would end the user name in both servers' files: the settings refuse it.
    EXPECT_NE(save(R"({"au_onvifuser": "a:b"})").find("au_onvifuser"), std::string::npos);

    std::size_t ends = Count("ONVIF End request");
    auto streaming = Listener();
    ASSERT_TRUE(Hears(kClientWav, kUnitTone)) << streaming->Output();
    struct Case {
        const char* what;
        const char* values;
        const char* applied; // the line that says the servers took it
        std::string user, pass;
        bool accepted;
        std::string refusedPass; // refused from now on
    } cases[] = {
        {"a new password with a ':'", R"({"au_onvifpass": "new:pa55"})", "streamd: account changed",
         kUser, "new:pa55", true, kPass},
        {"the account removed", R"({"au_onvifuser": "", "au_onvifpass": ""})",
         "streamd: account changed", kUser, "new:pa55", false, ""},
        {"ONVIF off",
         R"({"au_onvifuser": "viewer", "au_onvifpass": "pa55-word", "au_onvifact": 0})",
         "ONVIF audio off: streamd is ended", kUser, kPass, false, ""},
        {"ONVIF on again", R"({"au_onvifact": 1})", "streamd: serving rtsp://0.0.0.0:554/audio",
         kUser, kPass, true, ""},
    };
    const std::string service = "http://" + kUnitIp + ":8080/onvif/media_service";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t applied = Count(c.applied);
        std::string out = save(c.values);
        ASSERT_NE(out.find("NG []"), std::string::npos) << out;
        // The settings notice as the web server sends it: its interpreter loads the library.
        const std::string preload =
            QEL_PY_PRELOAD[0]
                ? std::string("LD_PRELOAD=") + QEL_PY_PRELOAD + " ASAN_OPTIONS=detect_leaks=0 "
                : std::string();
        Shell(preload + "python3 -c 'import ctypes; ctypes.CDLL(\"" + kApp +
              "/libNotifyBus.so\").SendUpdateSettingToEvent(14)'");
        ASSERT_TRUE(WaitCount(c.applied, applied, 10000ms)) << "not applied";
        if (!streaming->Wait(0ms)) {
            // The client that logged in with the old account is dropped.
            EXPECT_TRUE(WaitCount("ONVIF End request", ends, 5000ms))
                << "the old client streams on";
            streaming->Stop(SIGKILL);
        }

        auto client = Listener(c.pass);
        if (c.accepted) {
            EXPECT_TRUE(Hears(kClientWav, kUnitTone)) << client->Output();
        } else {
            auto rc = client->Wait(10000ms);
            EXPECT_TRUE(rc && *rc != 0) << "let in: " << client->Output();
        }
        client->Stop(SIGKILL);
        PeerProc nvt({QEL_ONVIF_CLIENT, service, "GetStreamUri", c.user, c.pass},
                     "/tmp/onvif_acc.log");
        ASSERT_EQ(nvt.Wait(8000ms), 0) << nvt.Output();
        EXPECT_EQ(nvt.Output().find("<tt:Uri>") != std::string::npos, c.accepted) << nvt.Output();
        if (!c.refusedPass.empty()) {
            PeerProc old({QEL_ONVIF_CLIENT, service, "GetStreamUri", c.user, c.refusedPass},
                         "/tmp/onvif_old.log");
            ASSERT_EQ(old.Wait(8000ms), 0) << old.Output();
            EXPECT_EQ(old.Output().find("<tt:Uri>"), std::string::npos) << "the old password works";
            auto oldClient = Listener(c.refusedPass);
            auto rc = oldClient->Wait(10000ms);
            EXPECT_TRUE(rc && *rc != 0) << "the old password is let in: " << oldClient->Output();
        }
    }
}

// A client that keeps its connection but stops renewing its session (no keep-alive, no RTCP).
TEST_F(RtspUnit, ASessionThatTimesOutEndsTheStream)
{
    StartUnit({{"STREAMD_SESSION_TIMEOUT", "2"}});
    std::size_t starts = Count("ONVIF Starting request"), ends = Count("ONVIF End request");
    PeerProc client({QEL_SILENT_CLIENT, Url(), kUser, kPass}, "/tmp/rtsp_silent.log");
    // The session must be established first; otherwise a slow start could be mistaken for the
    // timeout.
    ASSERT_TRUE(
        WaitFor([&] { return client.Output().find("playing") != std::string::npos; }, 5000ms))
        << client.Output();
    EXPECT_TRUE(WaitCount("ONVIF Starting request", starts, 3000ms));
    EXPECT_TRUE(WaitCount("ONVIF End request", ends, 8000ms)) << "the session never timed out";
    // No status means the client is still alive, so the end came from the server's timeout and not
    // from a closed connection.
    EXPECT_FALSE(client.Wait(0ms)) << "the client went away by itself: " << client.Output();
}

// Failed logins are limited per client address, as nvtd limits them: five in a row from the
// peer refuse it for a while (3 s here), and a client from another address is still served.
TEST_F(RtspUnit, FailedLoginsRefuseTheirClientForAWhileAndOnlyIt)
{
    StartUnit({{"STREAMD_LOCKOUT_S", "3"}});
    auto probe = [](const std::string& pass) {
        PeerProc p({"ffprobe", "-hide_banner", "-rtsp_transport", "tcp", "-show_entries",
                    "stream=codec_name", "-of", "csv=p=0", Url(554, kUser + ":" + pass + "@")},
                   "/tmp/rtsp_lockout_probe.log");
        auto rc = p.Wait(15000ms);
        return std::make_pair(rc ? *rc : -1, p.Output());
    };
    ASSERT_EQ(probe(kPass).first, 0) << "the account does not log in";
    const std::string locked = "streamd: login from 192.168.10.1 failed 5 times: refused for 3 s";
    for (int i = 0; i < 10 && !manager_->HasLine(locked); ++i)
        EXPECT_NE(probe("wrong").first, 0) << "a wrong password logged in";
    ASSERT_TRUE(manager_->WaitLine(locked, 3000ms));

    auto refused = probe(kPass);
    EXPECT_NE(refused.first, 0) << "the locked client logged in: " << refused.second;
    EXPECT_TRUE(manager_->WaitLine("streamd: login from 192.168.10.1 refused", 3000ms));
    // Another address: the unit's own loopback.
    std::string own = Shell("timeout 15 ffprobe -hide_banner -rtsp_transport tcp -show_entries "
                            "stream=codec_name -of csv=p=0 'rtsp://" +
                            kUser + ":" + kPass + "@127.0.0.1:554/audio' 2>&1");
    EXPECT_NE(own.find("pcm_mulaw"), std::string::npos) << own;
    // The lock ends by itself.
    EXPECT_TRUE(WaitFor([&] { return probe(kPass).first == 0; }, 30000ms));
}

TEST_F(RtspUnit, NewPortAndCodecReachTheNextClientAndTheOnvifService)
{
    StartUnit();
    Rtsp_msg_setting_file_info_s rec{};
    // Five bytes are four digits and the terminating zero; the rest of the record is zero from its
    // initialiser.
    memcpy(rec.cPort, "8554", 5);
    memcpy(rec.cPayloadType, "8", 2);
    ASSERT_EQ(SendStreamdInfo(&rec), 0);
    ASSERT_TRUE(manager_->WaitLine("streamd: serving rtsp://0.0.0.0:8554/audio payload 8", 8000ms));
    // Read only after the new serving line has appeared, by which time the file is expected to
    // hold both values. TearDown puts the old content back.
    std::string conf = ReadFile(kConf);
    EXPECT_NE(conf.find("PORT=8554\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("CODEC=8\n"), std::string::npos) << conf;

    // The ONVIF service hands out the new address, to the account only.
    ASSERT_TRUE(manager_->WaitLine("nvtd: ONVIF service on port 8080", 5000ms));
    const std::string service = "http://" + kUnitIp + ":8080/onvif/media_service";
    PeerProc uri({QEL_ONVIF_CLIENT, service, "GetStreamUri", kUser, kPass}, "/tmp/onvif_uri.log");
    // Wait returns an optional, so a timeout fails this comparison just as a non-zero exit does.
    ASSERT_EQ(uri.Wait(8000ms), 0) << uri.Output();
    EXPECT_NE(uri.Output().find("<tt:Uri>" + Url(8554) + "</tt:Uri>"), std::string::npos)
        << uri.Output();
    PeerProc anonymous({QEL_ONVIF_CLIENT, service, "GetStreamUri"}, "/tmp/onvif_anon.log");
    // The client also exits with 0 when the service answers with a refusal, so the answer's text
    // decides.
    ASSERT_EQ(anonymous.Wait(8000ms), 0) << anonymous.Output();
    EXPECT_EQ(anonymous.Output().find("<tt:Uri>"), std::string::npos) << anonymous.Output();
    EXPECT_NE(anonymous.Output().find("NotAuthorized"), std::string::npos);

    // ffmpeg on the new port gets A-law.
    const std::string wav = "/tmp/rtsp_ffmpeg.wav";
    // Two seconds of sound are more than the half second ToneShare needs.
    PeerProc ff({"ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", "tcp", "-i",
                 Url(8554, kUser + ":" + kPass + "@"), "-t", "2", "-y", wav},
                "/tmp/rtsp_ffmpeg.log");
    auto ffRc = ff.Wait(15000ms);
    ASSERT_EQ(ffRc, 0) << ff.Output();
    EXPECT_NE(ff.Output().find("pcm_alaw"), std::string::npos) << ff.Output();
    EXPECT_GT(ToneShare(wav, kUnitTone), 0.6);

    // The other payload types, each as the next client sees it.
    struct Codec {
        // Pairs the payload type sent to the agent with the codec name ffprobe should print. 11
        // and 96 share one name because both carry big-endian 16-bit samples.
        const char* payload;
        const char* ffmpegName;
    } codecs[] = {
        {"9", "adpcm_g722"}, {"11", "pcm_s16be"}, {"96", "pcm_s16be"}, {"0", "pcm_mulaw"}};
    for (const Codec& c : codecs) {
        // A fresh zeroed record each time, so the port has to be given again along with the
        // payload type.
        Rtsp_msg_setting_file_info_s next{};
        memcpy(next.cPort, "8554", 5);
        cmn::CopyText(next.cPayloadType, sizeof next.cPayloadType, c.payload);
        ASSERT_EQ(SendStreamdInfo(&next), 0);
        ASSERT_TRUE(manager_->WaitLine(
            std::string("streamd: serving rtsp://0.0.0.0:8554/audio payload ") + c.payload, 8000ms))
            << c.payload;
        PeerProc probe({"ffprobe", "-hide_banner", "-rtsp_transport", "tcp", "-show_entries",
                        "stream=codec_name", "-of", "csv=p=0",
                        Url(8554, kUser + ":" + kPass + "@")},
                       "/tmp/rtsp_ffprobe.log");
        // Probing starts only after the serving line for this payload type; earlier, it could
        // still meet the previous codec.
        ASSERT_EQ(probe.Wait(10000ms), 0) << probe.Output();
        EXPECT_NE(probe.Output().find(c.ffmpegName), std::string::npos)
            << c.payload << ": " << probe.Output();
    }

    // What arrives in the ONVIF service's inbox is logged.
    ASSERT_EQ(OnvifPriCtlReception(0), 0);
    EXPECT_TRUE(manager_->WaitLine("nvtd: /ONVIF_IFRecv kind 0x1000009 type 1", 3000ms));

    // The agent's exit ends the server too.
    ASSERT_EQ(SendRtspProEndMsgReception(), 0);
    // Both lines are needed: the first shows that the request reached the server, the second that
    // it really finished.
    EXPECT_TRUE(manager_->WaitLine("streamd: KILL_RTSP_PROCESS", 3000ms));
    EXPECT_TRUE(manager_->WaitLine("streamd: ended", 3000ms));
}

// The programs a stranger on the network talks to: the console, nvtd and streamd.
struct Facing {
    const char* name;
    std::function<bool(const std::string& comm, const std::string& cmdline)> is;
    std::uint64_t capEff; // what it may still do as not root: streamd binds a port below 1024
    bool poster;          // in the group that posts to the daemons' inboxes
};

// The pid of the one running program `f` matches, or 0.
pid_t FindFacing(const Facing& f)
{
    pid_t found = 0;
    DIR* d = opendir("/proc");
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 1)
            continue;
        std::string dir = "/proc/" + std::to_string(pid);
        std::string cmdline = ReadFile(dir + "/cmdline");
        std::string comm = ReadFile(dir + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (f.is(comm, cmdline))
            found = pid;
    }
    closedir(d);
    return found;
}

// The value of `key` in /proc/<pid>/status, without the tab after the colon.
std::string Status(pid_t pid, const std::string& key)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":\t", 0) == 0)
            return line.substr(key.size() + 2);
    return {};
}

std::vector<unsigned long> Numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<unsigned long> out;
    for (unsigned long v; in >> v;)
        out.push_back(v);
    return out;
}

// What a process with the credentials of `pid` may open, tried in a child that takes exactly
// those credentials: one '1' (opened) or '0' (refused) per probe.
std::string TryAs(pid_t pid, const std::vector<std::function<bool()>>& probes)
{
    auto uid = Numbers(Status(pid, "Uid")), gid = Numbers(Status(pid, "Gid"));
    auto groups = Numbers(Status(pid, "Groups"));
    if (uid.empty() || gid.empty())
        return "no such process";
    std::vector<gid_t> g(groups.begin(), groups.end());
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string out;
        if (setgroups(g.size(), g.data()) != 0 || setgid(static_cast<gid_t>(gid[0])) != 0 ||
            setuid(static_cast<uid_t>(uid[0])) != 0)
            out = "cannot take the credentials";
        else
            for (const auto& p : probes)
                out += p() ? '1' : '0';
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    (void)waitpid(child, nullptr, 0);
    return out;
}

bool OpensFile(const char* path, int flags)
{
    cmn::UniqueFd fd(open(path, flags | O_CLOEXEC));
    return static_cast<bool>(fd);
}

bool OpensQueue(const char* name, int flags)
{
    mqd_t q = mq_open(name, flags | O_NONBLOCK);
    if (q == (mqd_t)-1)
        return false;
    mq_close(q);
    return true;
}

bool OpensSegment(const char* name)
{
    cmn::UniqueFd fd(shm_open(name, O_RDWR, 0));
    return static_cast<bool>(fd);
}

// Each of them runs as the unit's web account, unable to become root again, with no
// capability but the one streamd needs; it reaches only what it must: the console posts to
// the daemons' inboxes and reads the unit's status, nvtd and streamd do neither, and none
// reads another's messages, the agent's segment it was not given, or the system's secrets.
TEST_F(RtspUnit, NetworkFacingProgramsRunWithoutRootAndReachOnlyWhatTheyNeed)
{
    StartUnit();
    ASSERT_TRUE(manager_->WaitLine("app.py: runs as qelweb", 30000ms));
    ASSERT_TRUE(manager_->WaitLine("nvtd: runs as qelweb", 10000ms));
    ASSERT_TRUE(manager_->WaitLine("streamd: runs as qelweb", 10000ms));
    const std::string info = std::string(kAppDir) + "/system_info.csv";
    ASSERT_TRUE(WaitFor([&] { return FileSize(info) > 0; }, 10000ms));

    const Facing programs[] = {
        {"console",
         [](const std::string&, const std::string& cmd) {
             return cmd.find("/Webserver/app.py") != std::string::npos;
         },
         0, true},
        {"nvtd", [](const std::string& comm, const std::string&) { return comm == "nvtd"; }, 0,
         false},
        {"streamd", [](const std::string& comm, const std::string&) { return comm == "streamd"; },
         1ull << 10, false},
    };
    for (const Facing& f : programs) {
        SCOPED_TRACE(f.name);
        pid_t pid = FindFacing(f);
        ASSERT_GT(pid, 0) << "not running";
        auto uid = Numbers(Status(pid, "Uid")), gid = Numbers(Status(pid, "Gid"));
        ASSERT_EQ(uid.size(), 4u);
        ASSERT_EQ(gid.size(), 4u);
        for (unsigned long v : uid)
            EXPECT_NE(v, 0u) << "a user id is root's";
        for (unsigned long v : gid)
            EXPECT_NE(v, 0u) << "a group id is root's";
        for (unsigned long v : Numbers(Status(pid, "Groups")))
            EXPECT_NE(v, 0u) << "in root's group";
        EXPECT_EQ(std::stoull(Status(pid, "CapEff"), nullptr, 16), f.capEff);
        EXPECT_EQ(std::stoull(Status(pid, "CapPrm"), nullptr, 16), f.capEff);
        EXPECT_EQ(Status(pid, "NoNewPrivs"), "1");

        const std::string want =
            std::string(f.poster ? "11" : "00") + "0000000" + (f.poster ? "1" : "0");
        EXPECT_EQ(TryAs(pid, {
                                 // posting where the console must post
                                 [] { return OpensQueue(PRICTL_QUE_NAME, O_WRONLY); },
                                 [] { return OpensQueue(EVENT_QUE_NAME, O_WRONLY); },
                                 // the player's inbox is no poster's, nvtd's is its own
                                 [] { return OpensQueue(RTPRCV_QUE_NAME, O_WRONLY); },
                                 // nobody reads what others posted
                                 [] { return OpensQueue(PRICTL_QUE_NAME, O_RDONLY); },
                                 [] { return OpensQueue(ONVIF_QUE_NAME, O_RDONLY); },
                                 // streamd's segment was opened while it was root; the
                                 // agent's and the monitor's are root's alone
                                 [] { return OpensSegment(RTSP_CTRL_SHM_NAME); },
                                 [] { return OpensSegment(RTSP_SHM_NAME); },
                                 [] { return OpensFile("/etc/shadow", O_RDONLY); },
                                 [] { return OpensSegment(RTPMON_SHM_NAME); },
                                 // the unit's status, which the console shows
                                 [&] { return OpensFile(info.c_str(), O_RDONLY); },
                             }),
                  want);
    }
}

} // namespace
