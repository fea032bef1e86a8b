// The multicast monitor as the unit runs it: real settings screens, the real channel table
// and the real port sniffers it starts; the test stands in for the device manager and the
// arbiter.
#include "tests/harness/harness.h"

#include "clients/mon_if/mon_if.h"
#include "clients/pri_if/pri_if.h"
#include "rtp_monitor/mon_process.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <algorithm>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

constexpr const char* kMonitor = "/home/root/QEL_R8KM/Application/mcast_monitor";
constexpr const char* kSniffer = "/home/root/QEL_R8KM/Application/port_sniffer";
constexpr const char* kScreen = "/mnt/data/config/Config_Multicast.json";

using Args = std::vector<std::string>;

struct Channel {
    int n, en;
    const char* ip;
    int port, cod;
};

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
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
        // A zombie has an empty command line; one ended but not reaped is not running.
        if (stat.find(") Z") != std::string::npos)
            continue;
        Args argv = ProcessArgs(static_cast<pid_t>(pid));
        if (!argv.empty() && argv[0] == kSniffer)
            out[static_cast<pid_t>(pid)] = Args(argv.begin() + 1, argv.end());
    }
    closedir(d);
    return out;
}

std::set<Args> ArgSet(const std::map<pid_t, Args>& s)
{
    std::set<Args> out;
    for (auto& [pid, a] : s)
        out.insert(a);
    return out;
}

// Waits until the running sniffers carry exactly `want`; returns them.
std::map<pid_t, Args> WaitSniffers(const std::set<Args>& want, std::chrono::milliseconds t = 3000ms)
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

int PeerSocket()
{
    int fd = -1;
    std::thread t([&fd] {
        const char* ns = getenv("UNIT_PEER_NETNS");
        int nsfd = ns ? open(ns, O_RDONLY | O_CLOEXEC) : -1;
        if (nsfd < 0)
            return;
        if (setns(nsfd, CLONE_NEWNET) == 0)
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    t.join();
    return fd;
}

class Monitor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        saved_ = ReadFile(kScreen);
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
    }
    void TearDown() override
    {
        // Sniffers outlive the monitor; they share its output pipe, so they go first.
        for (auto& [pid, a] : Sniffers())
            kill(pid, SIGKILL);
        monitor_.reset();
        WriteFile(kScreen, saved_);
        ResetUnitState();
    }

    void StartRunning()
    {
        manager_ = std::make_unique<DeviceManagerSide>();
        monitor_ = std::make_unique<Daemon>(Daemon::Options{kMonitor, {}, kAppDir, {}});
        ASSERT_TRUE(manager_->WakeUp());
        ASSERT_TRUE(monitor_->WaitLine("Message reception waiting(loop_flg:1)"));
    }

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
        rtpmon_msg_configchg_s p{};
        ASSERT_EQ(Post(RTPMON_QUE_NAME, MakeMsg(RTPMON_MSG_KIND_CONFIGCHG, 0, &p, sizeof p)), 0);
    }

    std::string saved_;
    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Daemon> monitor_;
};

TEST_F(Monitor, OneSnifferPerEnabledChannelAndTheTableForAll)
{
    WriteFile(kScreen, Screen(1, {{1, 1, "239.1.1.1", 6001, 8},
                                  {3, 1, "239.1.1.3", 6003, 9},
                                  {4, 0, "239.1.1.4", 6004, 10}}));
    StartRunning();
    auto s =
        WaitSniffers({{"1", "1", "0", "239.1.1.1", "6001"}, {"3", "1", "0", "239.1.1.3", "6003"}});
    EXPECT_EQ(ArgSet(s), (std::set<Args>{{"1", "1", "0", "239.1.1.1", "6001"},
                                         {"3", "1", "0", "239.1.1.3", "6003"}}));
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(2):0"));
    EXPECT_TRUE(monitor_->HasLine("cADDRESS: 239.1.1.3"));

    struct Want {
        int n, flg, a3, port, pt;
    };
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
    EXPECT_EQ(Entry(10).no, 10);
    EXPECT_EQ(Entry(10).rtp_flg, 0);
}

TEST_F(Monitor, ReceptionOffStartsNoSnifferAndClearsEveryFlag)
{
    WriteFile(kScreen, Screen(0, {{1, 1, "239.1.1.1", 6001, 8}, {3, 1, "239.1.1.3", 6003, 0}}));
    StartRunning();
    EXPECT_TRUE(monitor_->WaitLine("PacketProcessesStartup(0):0"));
    EXPECT_TRUE(Sniffers().empty());
    for (int n = 1; n <= 10; ++n)
        EXPECT_EQ(Entry(n).rtp_flg, 0) << n;
}

TEST_F(Monitor, EveryConfigurationChangeRestartsAllSniffersAndEndsOpenReceptions)
{
    WriteFile(kScreen, Screen(1, {{1, 1, "239.1.1.1", 6001, 8}, {3, 1, "239.1.1.3", 6003, 0}}));
    StartRunning();
    auto before =
        WaitSniffers({{"1", "1", "0", "239.1.1.1", "6001"}, {"3", "1", "0", "239.1.1.3", "6003"}});
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(monitor_->WaitLine("### filter[udp and dst port 6003] ###"));
    std::this_thread::sleep_for(100ms);

    // Channel 3 is on the air when the settings change.
    int peer = PeerSocket();
    ASSERT_GE(peer, 0);
    unsigned char rtp[60] = {0x80, 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6003);
    inet_pton(AF_INET, "239.1.1.3", &to.sin_addr);
    ASSERT_GT(sendto(peer, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(peer);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, 1000ms);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->msg_type, 1);

    WriteFile(kScreen, Screen(1, {{1, 0, "239.1.1.1", 6001, 8},
                                  {2, 1, "239.1.1.2", 6102, 0},
                                  {3, 1, "239.1.1.3", 6003, 0}}));
    ConfigChange();
    // The sniffer killed with the old settings reports the end of what it was receiving.
    auto end = arbiter_->Expect(PRICTL_MSG_KIND_RTP_RECEPTION, 1000ms);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->msg_type, 2);
    prictl_msgdata_reception_s r;
    memcpy(&r, end->data, sizeof r);
    EXPECT_EQ(r.no, 3);
    EXPECT_EQ(r.port, 6003);

    const std::set<Args> want{{"2", "1", "0", "239.1.1.2", "6102"},
                              {"3", "1", "0", "239.1.1.3", "6003"}};
    auto after = WaitSniffers(want);
    EXPECT_EQ(ArgSet(after), want);
    for (auto& [pid, a] : after)
        EXPECT_EQ(before.count(pid), 0u) << "sniffer " << pid << " was not restarted";
    EXPECT_EQ(Entry(1).rtp_flg, 0);
    EXPECT_EQ(Entry(2).port, 6102);

    // Two changes in a row: both restart everything.
    ConfigChange();
    ConfigChange();
    auto startups = [this] {
        auto lines = monitor_->Lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("PacketProcessesStartup(2):0") != std::string::npos;
        });
    };
    auto until = Clock::now() + 3000ms;
    while (Clock::now() < until && startups() < 4)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(startups(), 4);
    auto last = WaitSniffers(want);
    EXPECT_EQ(ArgSet(last), want);
    for (auto& [pid, a] : last)
        EXPECT_EQ(after.count(pid), 0u);
    EXPECT_EQ(Sniffers().size(), 2u);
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
    EXPECT_EQ(kill(s.begin()->first, 0), 0);
    EXPECT_EQ(ArgSet(Sniffers()), ArgSet(s));
}

TEST_F(Monitor, ShortAndUnknownMessagesAreLoggedAndTheLoopGoesOn)
{
    WriteFile(kScreen, Screen(0, {}));
    StartRunning();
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
    memcpy(d.Ip2, "239.9.8.7", 10);
    d.Port2 = 7000;
    d.Cod2 = 9;
    // An address filling all 16 bytes without a terminator is read no further.
    memset(d.Ip3, '9', sizeof d.Ip3);
    d.En3 = 1;
    rtp_config_s t[RTPMON_CHANNELS];
    RTPMonBuildTable(d, t);
    EXPECT_EQ(t[1].no, 2);
    EXPECT_EQ(t[1].rtp_flg, 1);
    EXPECT_EQ(t[1].address[0], 239);
    EXPECT_EQ(t[1].address[3], 7);
    EXPECT_EQ(t[1].port, 7000);
    EXPECT_EQ(t[1].payloadtype, 9);
    EXPECT_EQ(t[1].volume, 1000);
    EXPECT_EQ(t[2].address[0], 0);
    EXPECT_EQ(t[0].rtp_flg, 0);
    d.Act = 0;
    RTPMonBuildTable(d, t);
    EXPECT_EQ(t[1].rtp_flg, 0);
}

} // namespace
