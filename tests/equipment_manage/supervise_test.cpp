// The device manager watching what it started: a program that ends is logged with its status,
// the failure flag goes up and the whole set, helpers in their own sessions included, is
// ended and woken again; past the restart limit the set stays down; the exit request ends
// the set without restart.
#include "testkit/harness.h"

#include "clients/mon_if/mon_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_journal.h"
#include "common/eqpmng_if.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace harness;
namespace fs = std::filesystem;

namespace
{

constexpr const char* kManager = "/home/root/QEL_R8KM/Application/device_manager";
constexpr const char* kLogConf = "/home/root/QEL_R8KM/Application/log_eqpmng_process.conf";

using Record = std::map<std::string, std::string>;

constexpr const char* kJournal = "/mnt/data/journal/events";

// The device manager's journal records as "kind:reason:value:text", in order.
std::vector<std::string> ManagerJournal()
{
    std::vector<std::string> out;
    FILE* f = std::fopen(kJournal, "rb");
    if (!f)
        return out;
    cmn_journal_rec_s r;
    while (std::fread(&r, sizeof r, 1, f) == 1) {
        if (r.origin != CMN_JOURNAL_ORIGIN_DEVICE_MANAGER)
            continue;
        r.text[sizeof r.text - 1] = '\0';
        out.push_back(std::to_string(r.kind) + ":" + std::to_string(r.reason) + ":" +
                      std::to_string(r.value) + ":" + r.text);
    }
    std::fclose(f);
    return out;
}

// Running, not merely waiting to be reaped.
bool Alive(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Supervision : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        char tmpl[] = "/tmp/dms.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        records_ = work_ / "records";
        fs::create_directory(records_);
        fs::copy_file(kLogConf, work_ / "log_eqpmng_process.conf");
        for (const char* n : {"first", "second"})
            fs::create_symlink(DM_CHILD_PATH, work_ / n);
        WriteFile((work_ / "startup_list.txt").string(), "./first\n./second\n");
        player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
        monitor_ = std::make_unique<Inbox>(RTPMON_QUE_ATTR);
        unlink(EQPMNG_FAILURE_FILE);
        unlink(kJournal);
    }
    void TearDown() override
    {
        manager_.reset();
        fs::remove_all(work_);
        ResetUnitState();
    }
    void Start(const std::string& limit = "")
    {
        std::map<std::string, std::string> env{{"DM_CHILD_DIR", records_.string()},
                                               {"DM_CHILD_SPAWN", "1"},
                                               {"EQPMNG_HANDSHAKE_TIMEOUT", "5"}};
        if (!limit.empty())
            env["EQPMNG_RESTART_LIMIT"] = limit;
        manager_ = std::make_unique<Daemon>(Daemon::Options{kManager, {}, work_.string(), env});
        ASSERT_TRUE(manager_->WaitLine("equipment manage start", 10000ms));
    }
    // The record of a program's start number `round` once that start has woken up. Rounds are
    // counted by starts, not by wake-ups: a program the set's ending catches between its
    // wake-up and its record still started.
    Record WaitRecord(int startNo, int round)
    {
        const std::string file = (records_ / ("child." + std::to_string(startNo))).string();
        const auto end = Clock::now() + 15000ms;
        for (;;) {
            std::vector<Record> starts;
            std::istringstream in(ReadFile(file));
            std::string line;
            while (std::getline(in, line)) {
                const auto eq = line.find('=');
                if (eq == std::string::npos)
                    continue;
                if (line.rfind("argc=", 0) == 0 || starts.empty())
                    starts.emplace_back();
                starts.back()[line.substr(0, eq)] = line.substr(eq + 1);
            }
            const bool up = static_cast<int>(starts.size()) >= round &&
                            starts[static_cast<std::size_t>(round - 1)].count("data") == 1;
            if (up || Clock::now() >= end) {
                EXPECT_TRUE(up) << "program " << startNo << ": start " << round
                                << " not woken up; starts seen: " << starts.size();
                return up ? starts[static_cast<std::size_t>(round - 1)] : Record{};
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    pid_t Pid(const Record& r, const char* key) { return std::stoi(r.at(key)); }

    fs::path work_, records_;
    std::unique_ptr<Inbox> player_, monitor_;
    std::unique_ptr<Daemon> manager_;
};

TEST_F(Supervision, ADeathIsLoggedFlaggedAndTheWholeSetStartsAgain)
{
    Start();
    Record first = WaitRecord(1, 1);
    Record second = WaitRecord(2, 1);
    EXPECT_FALSE(FileExists(EQPMNG_FAILURE_FILE));

    // How the program ended is told: a signal, then an exit status.
    struct Case {
        int sig;
        std::string line;
    };
    const Case cases[] = {{SIGKILL, "killed by signal 9"}, {SIGUSR1, "exit status 3"}};
    int round = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const pid_t victim = Pid(second, "pid");
        ASSERT_EQ(kill(victim, c.sig), 0);
        ASSERT_TRUE(manager_->WaitLine(
            "process ended: ./second[" + std::to_string(victim) + "] " + c.line, 5000ms));
        ++round;
        ASSERT_TRUE(manager_->WaitLine(
            "restarting the application(restart " + std::to_string(round - 1) + ")", 5000ms));
        EXPECT_TRUE(FileExists(EQPMNG_FAILURE_FILE));
        Record nextFirst = WaitRecord(1, round);
        Record nextSecond = WaitRecord(2, round);
        // Every program and every helper of the old set is gone; the new set runs.
        for (pid_t old : {Pid(first, "pid"), Pid(first, "helper"), Pid(second, "helper")})
            EXPECT_FALSE(Alive(old)) << old;
        EXPECT_NE(Pid(nextFirst, "pid"), Pid(first, "pid"));
        EXPECT_TRUE(Alive(Pid(nextFirst, "pid")));
        EXPECT_TRUE(Alive(Pid(nextSecond, "helper")));
        EXPECT_EQ(nextFirst["init"], "0");
        EXPECT_EQ(nextSecond["data"], "0");
        first = nextFirst;
        second = nextSecond;
    }

    // The exit request ends the set, and nothing is restarted.
    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    EXPECT_TRUE(player_->Expect(RTPRCV_KIND_EXIT));
    EXPECT_TRUE(monitor_->Expect(RTPMON_KIND_EXIT));
    EXPECT_EQ(manager_->WaitExit(10000ms), 0);
    for (pid_t p : {Pid(first, "pid"), Pid(first, "helper"), Pid(second, "pid")})
        EXPECT_FALSE(Alive(p)) << p;
    EXPECT_FALSE(manager_->HasLine("restarting the application(restart 3)"));
}

TEST_F(Supervision, PastTheRestartLimitTheSetStaysDownAndTheInboxIsStillServed)
{
    Start("1");
    Record second = WaitRecord(2, 1);
    ASSERT_EQ(kill(Pid(second, "pid"), SIGKILL), 0);
    ASSERT_TRUE(manager_->WaitLine("restarting the application(restart 1)", 5000ms));
    Record first = WaitRecord(1, 2);
    second = WaitRecord(2, 2);

    ASSERT_EQ(kill(Pid(first, "pid"), SIGKILL), 0);
    ASSERT_TRUE(manager_->WaitLine(
        "restart limit reached(1 restarts in 600 s): the application stays down", 5000ms));
    // The survivor and the helpers are ended, the flag stays up, nothing starts again. Each
    // is waited for: the line comes before the ending, which a loaded machine may draw out.
    const std::vector<pid_t> left{Pid(second, "pid"), Pid(first, "helper"), Pid(second, "helper")};
    const auto settle = Clock::now() + 20000ms;
    while (std::any_of(left.begin(), left.end(), Alive) && Clock::now() < settle)
        std::this_thread::sleep_for(20ms);
    for (pid_t p : left)
        EXPECT_FALSE(Alive(p)) << p;
    EXPECT_TRUE(FileExists(EQPMNG_FAILURE_FILE));
    EXPECT_FALSE(manager_->HasLine("restarting the application(restart 2)"));

    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    EXPECT_EQ(manager_->WaitExit(10000ms), 0);
    // The journal tells the same story for people: up, a death, a restart, up, a death, down.
    EXPECT_EQ(ManagerJournal(), (std::vector<std::string>{"33:0:0:", "30:8:9:second", "31:0:1:",
                                                          "33:0:0:", "30:8:9:first", "32:0:0:"}));
}

TEST_F(Supervision, ARestartRequestEndsTheSetAppliesAFactoryResetAndStartsTheSetAgain)
{
    Start();
    Record first = WaitRecord(1, 1);
    Record second = WaitRecord(2, 1);
    const std::string config = "/mnt/data/config/Config_Multicast.json";
    const std::string factory = ReadFile("/etc/qel/init/factory_config/Config_Multicast.json");
    ASSERT_FALSE(factory.empty());
    WriteFile(config, "{\n    \"mul_en1\": 1\n}\n");
    WriteFile("/mnt/data/reset_config.request", "");

    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_RESTART)), 0);
    ASSERT_TRUE(manager_->WaitLine("restart requested", 5000ms));
    // The player and the monitor are asked to end, as on the exit request.
    EXPECT_TRUE(player_->Expect(RTPRCV_KIND_EXIT));
    EXPECT_TRUE(monitor_->Expect(RTPMON_KIND_EXIT));
    Record nextFirst = WaitRecord(1, 2);
    Record nextSecond = WaitRecord(2, 2);
    for (pid_t old : {Pid(first, "pid"), Pid(first, "helper"), Pid(second, "pid")})
        EXPECT_FALSE(Alive(old)) << old;
    EXPECT_TRUE(Alive(Pid(nextFirst, "pid")));
    EXPECT_TRUE(Alive(Pid(nextSecond, "pid")));
    EXPECT_EQ(ReadFile(config), factory);
    EXPECT_FALSE(FileExists("/mnt/data/reset_config.request"));
    // Asked for, not a fault: no flag, not counted as a supervisor's restart.
    EXPECT_FALSE(FileExists(EQPMNG_FAILURE_FILE));
    EXPECT_FALSE(manager_->HasLine("restarting the application"));
    EXPECT_EQ(ManagerJournal(), (std::vector<std::string>{"33:0:0:", "33:0:0:"}));

    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    EXPECT_EQ(manager_->WaitExit(10000ms), 0);
}

} // namespace
