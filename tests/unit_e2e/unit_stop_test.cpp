// Stopping the whole unit as an init system or the web UI does: with ten channels, ONVIF audio
// and the web console running, the exit request, SIGTERM and SIGINT to device_manager each
// leave no program of the unit behind; a device manager started over what an earlier unit
// left running ends it first and says so.
#include "testkit/unit_e2e.h"

#include "common/eqpmng_if.h"

#include <set>
#include <vector>
#include <gtest/gtest.h>

using namespace e2e;

namespace
{

// Started by device_manager directly or by one of its programs.
constexpr const char* kPrograms[] = {"prio_arbiter", "io_event",   "mcast_player", "mcast_monitor",
                                     "sip_agent",    "rtsp_agent", "streamd",      "nvtd"};
constexpr std::size_t kChannels = 10;

bool IsConsole(const std::vector<std::string>& argv)
{
    for (const std::string& a : argv)
        if (a.find("app.py") != std::string::npos)
            return true;
    return false;
}

std::string Parent(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos
               ? ""
               : stat.substr(close + 4, stat.find(' ', close + 4) - close - 4);
}

// Every live process but the sandbox's own (its init, the syslog receiver and the init's
// sleep) and this test: what a stopped unit must not leave.
std::vector<std::string> Remaining()
{
    std::vector<std::string> out;
    for (auto& [pid, argv] : Processes([](const std::string&, const auto&) { return true; })) {
        if (pid == getpid())
            continue;
        std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (Parent(pid) == "1" && (comm == "sleep" || comm == "busybox"))
            continue;
        std::string line = std::to_string(pid) + " " + comm;
        for (const std::string& a : argv)
            line += " " + a;
        out.push_back(line);
    }
    return out;
}

// Running, not a zombie.
bool Alive(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string Lines(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& l : v)
        s += "\n  " + l;
    return s;
}

std::vector<pid_t> Named(const std::string& name)
{
    std::vector<pid_t> out;
    for (auto& [pid, argv] :
         Processes([&](const std::string&comm, const auto&) { return comm == name; }))
        out.push_back(pid);
    return out;
}

std::vector<pid_t> Consoles()
{
    std::vector<pid_t> out;
    for (auto& [pid, argv] :
         Processes([](const std::string&, const auto& argv) { return IsConsole(argv); }))
        out.push_back(pid);
    return out;
}

// One of each program, a sniffer per channel and the console.
bool Up()
{
    for (const char* p : kPrograms)
        if (Named(p).size() != 1)
            return false;
    return Named("port_sniffer").size() == kChannels && Consoles().size() == 1;
}

std::string Census()
{
    std::string s;
    for (const char* p : kPrograms)
        s += std::string(" ") + p + "=" + std::to_string(Named(p).size());
    return s + " port_sniffer=" + std::to_string(Named("port_sniffer").size()) +
           " console=" + std::to_string(Consoles().size());
}

class UnitStop : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)system("iptables -F INPUT; rm -rf /tmp/qel_audio /mnt/data/onvif");
        std::string mul = "{\n    \"mul_act\": 1";
        for (std::size_t n = 1; n <= kChannels; ++n) {
            std::string k = std::to_string(n);
            mul += ",\n    \"mul_en" + k + "\": 1,\n    \"mul_ip" + k + "\": \"239.0.1." + k +
                   "\",\n    \"mul_port" + k + "\": " + std::to_string(5004 + 2 * (n - 1)) +
                   ",\n    \"mul_cod" + k + "\": 0,\n    \"mul_beep" + k + "\": 0";
        }
        files_.WriteScreen("Multicast", mul + "\n}\n");
        files_.WriteScreen("Onvif",
                           "{\n    \"au_onvifact\": 1,\n    \"au_onvifuser\": \"viewer\",\n"
                           "    \"au_onvifpass\": \"pa55-word\"\n}\n");
    }
    void TearDown() override
    {
        for (auto& m : managers_)
            if (m && !m->WaitExit(0ms))
                m->Signal(SIGKILL);
        KillRemaining();
        managers_.clear();
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast /mnt/data/onvif");
        files_.Restore();
        ResetUnitState();
    }
    // What a failed stop left: it would also keep the managers' output open.
    static void KillRemaining()
    {
        for (pid_t pid : UnitProcesses())
            kill(pid, SIGKILL);
        for (const std::string& l : Remaining())
            kill(std::atoi(l.c_str()), SIGKILL);
    }
    Daemon& StartManager()
    {
        managers_.push_back(std::make_unique<Daemon>(
            Daemon::Options{kManager, {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}}));
        return *managers_.back();
    }
    // A manager whose whole unit runs.
    bool StartUnit()
    {
        Daemon& m = StartManager();
        return m.WaitLine("equipment manage start", 40000ms) && WaitFor(Up, 20000ms);
    }
    Daemon& Last() { return *managers_.back(); }

    SavedFiles files_;
    std::vector<std::unique_ptr<Daemon>> managers_;
};

TEST_F(UnitStop, EveryWayOfStoppingEndsTheWholeUnit)
{
    struct Way {
        const char* what;
        std::function<void(Daemon&)> stop;
    } ways[] = {
        {"exit request",
         [](Daemon&) { ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0); }},
        {"SIGTERM", [](Daemon& m) { m.Signal(SIGTERM); }},
        {"SIGINT", [](Daemon& m) { m.Signal(SIGINT); }},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(StartUnit()) << Census();
        Daemon& m = Last();
        w.stop(m);
        // The manager ends only once its unit has: at its end nothing may be left.
        ASSERT_TRUE(m.WaitExit(20000ms)) << "the manager did not end";
        EXPECT_TRUE(WaitFor([] { return Remaining().empty(); }, 2000ms))
            << "left running:" << Lines(Remaining());
        KillRemaining();
        managers_.clear();
    }
}

TEST_F(UnitStop, ANewManagerEndsWhatAnEarlierUnitLeftRunning)
{
    // A manager that could not stop its unit (killed outright): its programs run on.
    ASSERT_TRUE(StartUnit()) << Census();
    Daemon& first = Last();
    std::set<pid_t> earlier;
    for (const char* p : kPrograms)
        for (pid_t pid : Named(p))
            earlier.insert(pid);
    for (pid_t pid : Consoles())
        earlier.insert(pid);
    first.Signal(SIGKILL);
    ASSERT_TRUE(first.WaitExit(5000ms));
    ASSERT_TRUE(Up()) << Census();

    ASSERT_TRUE(StartUnit()) << "not one unit:" << Census();
    Daemon& second = Last();
    EXPECT_TRUE(second.HasLine("programs of an earlier unit"));
    EXPECT_TRUE(Up()) << "not one unit:" << Census();
    for (pid_t pid : earlier)
        EXPECT_FALSE(Alive(pid)) << "a program of the earlier unit runs on: " << pid;

    // A manager still running is asked to end its unit before the new one starts.
    ASSERT_TRUE(StartUnit()) << "not one unit:" << Census();
    Daemon& third = Last();
    EXPECT_TRUE(third.HasLine("ending the device manager of an earlier unit"));
    EXPECT_TRUE(second.WaitExit(0ms)) << "the earlier manager runs on";
    EXPECT_TRUE(Up()) << "not one unit:" << Census();

    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    ASSERT_TRUE(third.WaitExit(20000ms));
    EXPECT_TRUE(WaitFor([] { return Remaining().empty(); }, 2000ms))
        << "left running:" << Lines(Remaining());
}

} // namespace
