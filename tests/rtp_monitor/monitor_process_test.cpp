// The multicast monitor as the unit runs it: real settings screens, the real channel table
// and the real port sniffers it starts; the test stands in for the device manager and the
// arbiter.
#include "testkit/harness.h"

#include "clients/mon_if/mon_if.h"
#include "clients/pri_if/pri_if.h"
#include "rtp_monitor/mon_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <algorithm>
#include <map>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

constexpr const char* kMonitor = "/home/root/QEL_R8KM/Application/mcast_monitor";
// Matched in full against argv[0] when looking for sniffers, so one started under another path
// would not be found.
constexpr const char* kSniffer = "/home/root/QEL_R8KM/Application/port_sniffer";
constexpr const char* kScreen = "/mnt/data/config/Config_Multicast.json";

using Args = std::vector<std::string>;

// One channel's row on the settings screen; n counts from 1 and becomes the suffix of its keys, as
// in mul_ip3.
struct Channel {
    int n, en;
    const char* ip;
    int port, cod;
};

// Builds the settings file text. Channels that are not listed get no keys at all, so Screen(0, {})
// holds only mul_act.
std::string Screen(int act, std::initializer_list<Channel> channels)
{
    std::string j = "{\n    \"mul_act\": " + std::to_string(act);
    for (const Channel& c : channels) {
        std::string n = std::to_string(c.n);
        j += ",\n    \"mul_en" + n + "\": " + std::to_string(c.en) + ", \"mul_ip" + n + "\": \"" +
             c.ip + "\", \"mul_port" + n + "\": " + std::to_string(c.port) + ", \"mul_cod" + n +
             "\": " + std::to_string(c.cod);
    }
    return j + "\n}\n";
}

// Running sniffers by pid, with their five arguments.
std::map<pid_t, Args> Sniffers()
{
    std::map<pid_t, Args> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only the all-digit names in /proc, which are the processes; a name such as "self"
        // stops strtol before its end.
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
        // A zombie has an empty command line; one ended but not reaped is not running.
        if (stat.find(") Z") != std::string::npos)
            continue;
        Args argv = ProcessArgs(static_cast<pid_t>(pid));
        // The program path is dropped, so the kept arguments begin with the channel number and end
        // with the address and port.
        if (!argv.empty() && argv[0] == kSniffer)
            out[static_cast<pid_t>(pid)] = Args(argv.begin() + 1, argv.end());
    }
    closedir(d);
    return out;
}

// Drops the pids so that runs can be compared by arguments alone. Two sniffers with equal
// arguments merge into one entry; where the number of processes matters, tests check the size of
// the map instead.
std::set<Args> ArgSet(const std::map<pid_t, Args>& s)
{
    std::set<Args> out;
    for (auto& [pid, a] : s)
        out.insert(a);
    return out;
}

// How long what must come is waited for: far beyond any loaded machine.
constexpr std::chrono::milliseconds kComes = 20000ms;

// Waits until the running sniffers carry exactly `want`; returns them.
std::map<pid_t, Args> WaitSniffers(const std::set<Args>& want, std::chrono::milliseconds t = kComes)
{
    auto until = Clock::now() + t;
    std::map<pid_t, Args> s;
    do {
        s = Sniffers();
        if (ArgSet(s) == want)
            return s;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    return s;
}

// Waits until `n` lines of the daemon's output contain `text`: the line of a sniffer started
// later, where an earlier one logged the same.
bool WaitNthLine(const Daemon& d, const std::string& text, std::size_t n)
{
    for (auto until = Clock::now() + kComes;; std::this_thread::sleep_for(10ms)) {
        std::size_t seen = 0;
        for (const auto& l : d.Lines())
            seen += l.find(text) != std::string::npos ? 1 : 0;
        if (seen >= n)
            return true;
        if (Clock::now() >= until)
            return false;
    }
}

// Whether a process has SIGCHLD blocked (/proc/<pid>/status); nullopt when it is gone.
std::optional<bool> ChildSignalBlocked(pid_t pid)
{
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigBlk:");
    if (at == std::string::npos)
        return std::nullopt;
    const unsigned long long blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (blocked & (1ULL << (SIGCHLD - 1))) != 0;
}

int PeerSocket()
{
    int fd = -1;
    // setns moves only the calling thread, so a short-lived thread enters the peer's namespace and
    // the test itself stays where it is. A socket keeps the namespace it was created in, so it
    // still sends from the peer side after the thread has gone.
    std::thread t([&fd] {
        const char* ns = getenv("UNIT_PEER_NETNS");
        int nsfd = ns ? open(ns, O_RDONLY | O_CLOEXEC) : -1;
        if (nsfd < 0)
            return;
        if (setns(nsfd, CLONE_NEWNET) == 0)
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    // The join must come before fd is read, since the thread writes it by reference. The result
    // stays -1 if UNIT_PEER_NETNS is unset or any step fails.
    t.join();
    return fd;
}

// One RTP packet from the peer side of eth1.
void SendRtp(const char* group, int port)
{
    int peer = PeerSocket();
    ASSERT_GE(peer, 0);
    // 0x80 is RTP version 2 without padding, extension or sources, and the next byte gives payload
    // type 0. The remaining bytes are zero.
    unsigned char rtp[60] = {0x80, 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, group, &to.sin_addr);
    EXPECT_GT(sendto(peer, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(peer);
}

// Each test writes the settings screen first and then starts the monitor, which reads it at
// start-up. The test holds the arbiter's inbox throughout, so reception messages arrive there and
// can be checked.
class Monitor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        files_.Keep(kScreen);
        // Opened before any monitor is started, so the first reception message already has a
        // receiver.
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
    }
    void TearDown() override
    {
        // Sniffers outlive the monitor; they share its output pipe, so they go first.
        for (auto& [pid, a] : Sniffers())
            kill(pid, SIGKILL);
        // The monitor goes before the settings are restored and the unit state is reset, so
        // neither changes under a running process.
        monitor_.reset();
        files_.Restore();
        ResetUnitState();
    }

    // Returns once the monitor is waiting for messages. The settings must already be written, and
    // env can override its timings. A failed ASSERT in here leaves only this helper, not the
    // calling test.
    void StartRunning(std::map<std::string, std::string> env = {})
    {
        // The manager's side is set up before the monitor is launched, because the monitor does
        // not enter its loop without the handshake.
        manager_ = std::make_unique<DeviceManagerSide>();
        monitor_ = std::make_unique<Daemon>(Daemon::Options{kMonitor, {}, kAppDir, env});
        ASSERT_TRUE(manager_->WakeUp());
        ASSERT_TRUE(monitor_->WaitLine("Message reception waiting(loop_flg:1)"));
    }

    // Copies the row of channel n, counted from 1, out of the shared table through a read-only
    // mapping made afresh on each call. If the table cannot be opened or mapped, the row is all
    // zero, which a check of its no field exposes.
    rtp_config_s Entry(int n)
    {
        rtp_config_s e{};
        int fd = shm_open(RTPMON_SHM_NAME, O_RDONLY, 0);
        if (fd < 0)
            return e;
        void* p = mmap(nullptr, sizeof(rtp_monitor_shm_s), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            return e;
        memcpy(&e, &static_cast<rtp_monitor_shm_s*>(p)->cnf_dat[n - 1], sizeof e);
        munmap(p, sizeof(rtp_monitor_shm_s));
        return e;
    }

    void ConfigChange()
    {
        // The message carries only zeros; the new settings are taken from the screen file, so a
        // test must rewrite that file before calling this.
        rtpmon_msg_configchg_s p{};
        ASSERT_EQ(Post(RTPMON_QUE_NAME, MakeMsg(RTPMON_MSG_KIND_CONFIGCHG, 0, &p, sizeof p)), 0);
    }

    SavedFiles files_;
    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> monitor_;
};

TEST_F(Monitor, OneSnifferPerEnabledChannelAndTheTableForAll)
{
    // Channel 4 is listed but disabled: it must get a table row and no sniffer.
    WriteFile(kScreen, Screen(1, {{1, 1, "239.1.1.1", 6001, 8},
                                  {3, 1, "239.1.1.3", 6003, 9},
                                  {4, 0, "239.1.1.4", 6004, 10}}));
    StartRunning();
    auto s =
        WaitSniffers({{"1", "1", "0", "239.1.1.1", "6001"}, {"3", "1", "0", "239.1.1.3", "6003"}});
    EXPECT_EQ(ArgSet(s), (std::set<Args>{{"1", "1", "0", "239.1.1.1", "6001"},
                                         {"3", "1", "0", "239.1.1.3", "6003"}}));
    // The number in brackets is how many sniffers this pass started: 2 here for channels 1 and 3,
    // and 0 when reception is off or nothing changed.
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(2):0"));
    EXPECT_TRUE(monitor_->HasLine("cADDRESS: 239.1.1.3"));

    struct Want {
        int n, flg, a3, port, pt;
    };
    // The flag separates the channels that are received from those only configured: channel 4
    // keeps its address, port and payload type with the flag at 0.
    for (Want w : {Want{1, 1, 1, 6001, 8}, Want{3, 1, 3, 6003, 9}, Want{4, 0, 4, 6004, 10}}) {
        rtp_config_s e = Entry(w.n);
        EXPECT_EQ(e.no, w.n);
        EXPECT_EQ(e.rtp_flg, w.flg) << w.n;
        EXPECT_EQ(e.priority, 0);
        EXPECT_EQ(e.address[0], 239);
        EXPECT_EQ(e.address[3], w.a3);
        EXPECT_EQ(e.port, w.port);
        EXPECT_EQ(e.volume, 1000);
        EXPECT_EQ(e.payloadtype, w.pt);
        EXPECT_EQ(e.delay, 0);
    }
    // Channel 10 is absent from the screen, yet its row exists and carries its number.
    EXPECT_EQ(Entry(10).no, 10);
    EXPECT_EQ(Entry(10).rtp_flg, 0);
}

TEST_F(Monitor, ReceptionOffStartsNoSnifferAndClearsEveryFlag)
{
    // Both channels are enabled one by one, but mul_act 0 overrides them.
    WriteFile(kScreen, Screen(0, {{1, 1, "239.1.1.1", 6001, 8}, {3, 1, "239.1.1.3", 6003, 0}}));
    StartRunning();
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(0):0"));
    EXPECT_TRUE(Sniffers().empty());
    for (int n = 1; n <= 10; ++n)
        EXPECT_EQ(Entry(n).rtp_flg, 0) << n;
}

TEST_F(Monitor, AConfigurationChangeRestartsOnlyTheChangedChannels)
{
    WriteFile(kScreen, Screen(1, {{1, 1, "239.1.1.1", 6001, 8},
                                  {3, 1, "239.1.1.3", 6003, 0},
                                  {4, 1, "239.1.1.4", 6004, 0}}));
    StartRunning();
    auto before = WaitSniffers({{"1", "1", "0", "239.1.1.1", "6001"},
                                {"3", "1", "0", "239.1.1.3", "6003"},
                                {"4", "1", "0", "239.1.1.4", "6004"}});
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(monitor_->WaitLine("### filter[udp and dst port 6003] ###"));
    ASSERT_TRUE(monitor_->WaitLine("### filter[udp and dst port 6004] ###"));
    auto pidOf = [](const std::map<pid_t, Args>& m, const char* no) {
        for (auto& [pid, a] : m)
            if (a[0] == no)
                return pid;
        return pid_t(-1);
    };

    // Channels 3 and 4 are on the air when the settings change.
    const auto sent = Clock::now();
    SendRtp("239.1.1.3", 6003);
    SendRtp("239.1.1.4", 6004);
    for (int i = 0; i < 2; ++i) {
        auto start = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, kComes);
        ASSERT_TRUE(start);
        EXPECT_EQ(start->msg_type, 1);
    }

    // Channel 1 is disabled, 2 enabled, 4 moves to another port; 3 stays as it was.
    WriteFile(kScreen, Screen(1, {{1, 0, "239.1.1.1", 6001, 8},
                                  {2, 1, "239.1.1.2", 6102, 0},
                                  {3, 1, "239.1.1.3", 6003, 0},
                                  {4, 1, "239.1.1.4", 6104, 0}}));
    ConfigChange();
    // Both receptions end, each once: channel 4, changed, with its old port; channel 3, left
    // as it was, only after two seconds of its stream's silence. However slowly the change is
    // taken, the order of the two is not the point.
    std::map<int, std::pair<prictl_msgdata_reception_s, Clock::duration>> ends;
    while (ends.size() < 2) {
        auto end = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, kComes);
        ASSERT_TRUE(end) << ends.size() << " ends";
        EXPECT_EQ(end->msg_type, 2);
        prictl_msgdata_reception_s r;
        memcpy(&r, end->data, sizeof r);
        EXPECT_TRUE(ends.emplace(r.no, std::make_pair(r, Clock::now() - sent)).second)
            << "a second end for channel " << r.no;
    }
    ASSERT_EQ(ends.count(4), 1u);
    EXPECT_EQ(ends[4].first.port, 6004);
    ASSERT_EQ(ends.count(3), 1u);
    EXPECT_EQ(ends[3].first.port, 6003);
    EXPECT_GE(ends[3].second, 2000ms) << "channel 3's reception was ended by the change";

    const std::set<Args> want{{"2", "1", "0", "239.1.1.2", "6102"},
                              {"3", "1", "0", "239.1.1.3", "6003"},
                              {"4", "1", "0", "239.1.1.4", "6104"}};
    auto after = WaitSniffers(want);
    EXPECT_EQ(ArgSet(after), want);
    EXPECT_EQ(pidOf(after, "3"), pidOf(before, "3")) << "the unchanged channel was restarted";
    EXPECT_NE(pidOf(after, "4"), pidOf(before, "4"));
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(2):0"));
    EXPECT_EQ(Entry(1).rtp_flg, 0);
    EXPECT_EQ(Entry(2).port, 6102);
    EXPECT_EQ(Entry(4).port, 6104);
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_RTP_RECEPTION, 300ms));

    // The same settings again change nothing.
    ConfigChange();
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(0):0"));
    EXPECT_EQ(Sniffers(), after);
}

// The screen's allowed senders go to the channel's sniffer; a changed list restarts only that
// sniffer; a list the settings refuse keeps the channel off instead of letting anyone in.
TEST_F(Monitor, AllowedSendersFromTheScreenReachTheSniffer)
{
    auto withSenders = [](std::string screen, const char* extra) {
        screen.insert(screen.rfind("\n}"), extra);
        return screen;
    };
    const std::string base =
        Screen(1, {{1, 1, "239.1.1.1", 6001, 0}, {3, 1, "239.1.1.3", 6003, 0}});
    WriteFile(kScreen, withSenders(base, ",\n    \"mul_src3\": \"192.168.10.7\""));
    StartRunning();
    const Args one{"1", "1", "0", "239.1.1.1", "6001"};
    auto s = WaitSniffers({one, {"3", "1", "0", "239.1.1.3", "6003", "--senders=192.168.10.7"}});
    ASSERT_EQ(s.size(), 2u);
    ASSERT_TRUE(monitor_->WaitLine("### filter[udp and dst port 6003] ###"));
    std::this_thread::sleep_for(100ms);
    // The peer sends from 192.168.10.1: not on the list.
    SendRtp("239.1.1.3", 6003);
    EXPECT_TRUE(monitor_->WaitLine("sender 192.168.10.1 not allowed on channel 3", 1000ms));
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_RTP_RECEPTION, 300ms));

    WriteFile(kScreen, withSenders(base, ",\n    \"mul_src3\": \"10.0.0.0/8, 192.168.10.0/24\""));
    ConfigChange();
    auto after = WaitSniffers(
        {one, {"3", "1", "0", "239.1.1.3", "6003", "--senders=10.0.0.0/8, 192.168.10.0/24"}});
    ASSERT_EQ(after.size(), 2u);
    for (auto& [pid, a] : after) {
        if (a[0] == "1") {
            EXPECT_EQ(s.count(pid), 1u) << "channel 1 was restarted";
        }
    }
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(1):0"));
    std::this_thread::sleep_for(200ms);
    SendRtp("239.1.1.3", 6003);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, 1000ms);
    ASSERT_TRUE(start) << "a listed sender started nothing";
    EXPECT_EQ(start->msg_type, 1);

    // Damaged by hand: host bits set. Channel 3 goes off; channel 1 plays on.
    WriteFile(kScreen, withSenders(base, ",\n    \"mul_src3\": \"192.168.10.1/24\""));
    ConfigChange();
    EXPECT_TRUE(monitor_->WaitLine("allowed senders of channel 3 refused: channel stays off"));
    EXPECT_EQ(ArgSet(WaitSniffers({one})), std::set<Args>{one});
}

// A sniffer that dies is reaped at once, its open reception is ended for it, and it is
// started again after a back-off that grows while it keeps dying.
TEST_F(Monitor, ASnifferThatDiesIsReplacedAfterABackOff)
{
    WriteFile(kScreen, Screen(1, {{3, 1, "239.1.1.3", 6003, 0}}));
    StartRunning({{"RTPMON_SNIFFER_BACKOFF_MS", "200"}});
    const std::set<Args> want{{"3", "1", "0", "239.1.1.3", "6003"}};
    auto s = WaitSniffers(want);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(monitor_->WaitLine("### filter[udp and dst port 6003] ###"));
    SendRtp("239.1.1.3", 6003);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, kComes);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->msg_type, 1);

    pid_t first = s.begin()->first;
    ASSERT_EQ(kill(first, SIGKILL), 0);
    auto end = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, kComes);
    ASSERT_TRUE(end) << "the dead sniffer's reception was not ended";
    EXPECT_EQ(end->msg_type, 2);
    prictl_msgdata_reception_s r;
    memcpy(&r, end->data, sizeof r);
    EXPECT_EQ(r.no, 3);
    EXPECT_EQ(r.port, 6003);
    EXPECT_TRUE(monitor_->WaitLine("of channel 3 ended(signal 9), restarts in 200 ms", kComes));
    auto second = WaitSniffers(want);
    ASSERT_EQ(ArgSet(second), want);
    ASSERT_NE(second.begin()->first, first);
    // Started while the monitor waits for its children with SIGCHLD blocked: not inherited.
    EXPECT_EQ(ChildSignalBlocked(second.begin()->first), std::optional<bool>(false));
    // Reaped, not left a zombie.
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(first) + "/stat"), "");

    // Dying again while idle: no end is sent, the back-off doubles.
    ASSERT_TRUE(WaitNthLine(*monitor_, "### filter[udp and dst port 6003] ###", 2));
    ASSERT_EQ(kill(second.begin()->first, SIGKILL), 0);
    EXPECT_TRUE(monitor_->WaitLine("of channel 3 ended(signal 9), restarts in 400 ms", kComes));
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_RTP_RECEPTION, 300ms));
    auto third = WaitSniffers(want);
    ASSERT_EQ(ArgSet(third), want);
    EXPECT_NE(third.begin()->first, second.begin()->first);
    // The new sniffer reports the stream again.
    ASSERT_TRUE(WaitNthLine(*monitor_, "### filter[udp and dst port 6003] ###", 3));
    SendRtp("239.1.1.3", 6003);
    auto again = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, kComes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->msg_type, 1);
}

TEST_F(Monitor, ExitEndsTheMonitorAndLeavesTheSniffersRunning)
{
    WriteFile(kScreen, Screen(1, {{3, 1, "239.1.1.3", 6003, 0}}));
    StartRunning();
    auto s = WaitSniffers({{"3", "1", "0", "239.1.1.3", "6003"}});
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(Post(RTPMON_QUE_NAME, MakeMsg(RTPMON_KIND_EXIT)), 0);
    EXPECT_EQ(monitor_->WaitExit(), 0);
    EXPECT_TRUE(monitor_->HasLine("process is ended"));
    // Signal 0 delivers nothing and only tests that the pid exists. That also succeeds for a
    // zombie, so the scan below, which skips zombies, is needed to show that the sniffer still
    // runs.
    EXPECT_EQ(kill(s.begin()->first, 0), 0);
    EXPECT_EQ(ArgSet(Sniffers()), ArgSet(s));
}

TEST_F(Monitor, ShortAndUnknownMessagesAreLoggedAndTheLoopGoesOn)
{
    WriteFile(kScreen, Screen(0, {}));
    StartRunning();
    // A genuine exit message is cut to 100 bytes. If the monitor acted on the kind without
    // checking the length, it would end here; the same message sent whole at the end of the test
    // does stop it.
    common_msg_s m = MakeMsg(RTPMON_KIND_EXIT);
    ASSERT_EQ(Post(RTPMON_QUE_NAME, &m, 100), 0);
    EXPECT_TRUE(monitor_->WaitLine("message too short(100 bytes), dropped"));
    ASSERT_EQ(Post(RTPMON_QUE_NAME, MakeMsg(0x12345678)), 0);
    EXPECT_TRUE(monitor_->WaitLine("abnormal message is received"));
    EXPECT_FALSE(monitor_->WaitExit(200ms));
    ASSERT_EQ(Post(RTPMON_QUE_NAME, m), 0);
    EXPECT_EQ(monitor_->WaitExit(), 0);
}

TEST_F(Monitor, WithoutTheDeviceManagerNoSnifferIsStarted)
{
    WriteFile(kScreen, Screen(1, {{3, 1, "239.1.1.3", 6003, 0}}));
    // No device manager takes part in the handshake: the loop is never entered.
    monitor_ = std::make_unique<Daemon>(
        Daemon::Options{kMonitor, {}, kAppDir, {{"EQPMNG_HANDSHAKE_TIMEOUT", "1"}}});
    EXPECT_EQ(monitor_->WaitExit(5000ms), 0);
    EXPECT_FALSE(monitor_->HasLine("PacketProcessesStartup("));
    EXPECT_TRUE(Sniffers().empty());
    // The table is written at start-up all the same.
    EXPECT_EQ(Entry(3).rtp_flg, 1);
}

TEST(MonitorAddress, MulticastTextCheck)
{
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"239.1.1.1", 0},
        {"224.0.0.0", 0},
        {"255.255.255.255", 0},
        {"223.255.255.255", -1},
        {"192.168.1.10", -1},
        {"239.1.1", -1},
        {"239.1.1.1.1", -1},
        {"239.1.1.256", -1},
        {"239..1.1", -1},
        {"239.1.1.", -1},
        {"", -1},
        {"239.1.1.1 ", -1},
        {"239.1.1.1;reboot", -1},
        {"0239.1.1.1", -1},
        {"239.+1.1.1", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckMaddress(c.text), c.want) << "[" << c.text << "]";
    EXPECT_EQ(CheckMaddress(nullptr), -1);
}

TEST(MonitorTable, EntriesFromTheRecord)
{
    MULTICAST_DATA d{};
    d.Act = 1;
    d.En2 = 1;
    // Ten bytes are the nine characters of the address and its terminator.
    memcpy(d.Ip2, "239.9.8.7", 10);
    d.Port2 = 7000;
    d.Cod2 = 9;
    // An address filling all 16 bytes without a terminator is read no further.
    memset(d.Ip3, '9', sizeof d.Ip3);
    d.En3 = 1;
    // Left uninitialised on purpose of the checks below: RTPMonBuildTable has to write the rows of
    // channels that are not enabled too. Row n - 1 belongs to channel n.
    rtp_config_s t[RTPMON_CHANNELS];
    RTPMonBuildTable(d, t);
    EXPECT_EQ(t[1].no, 2);
    EXPECT_EQ(t[1].rtp_flg, 1);
    EXPECT_EQ(t[1].address[0], 239);
    EXPECT_EQ(t[1].address[3], 7);
    EXPECT_EQ(t[1].port, 7000);
    EXPECT_EQ(t[1].payloadtype, 9);
    EXPECT_EQ(t[1].volume, 1000);
    // Channel 3 is enabled, but its text is no valid address, so the address bytes come out as
    // zero.
    EXPECT_EQ(t[2].address[0], 0);
    EXPECT_EQ(t[0].rtp_flg, 0);
    d.Act = 0;
    // The same array is built again, so the flag set to 1 by the first pass has to be overwritten,
    // not just left unset.
    RTPMonBuildTable(d, t);
    EXPECT_EQ(t[1].rtp_flg, 0);
}

} // namespace
