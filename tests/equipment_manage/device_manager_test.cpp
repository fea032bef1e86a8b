// The device manager as the unit runs it: started in a working folder of its own with a
// start-up list of small stand-in daemons, it leads them through the wake-up, starts the web
// server and serves its inbox until told to exit.
#include "testkit/harness.h"

#include "clients/mon_if/mon_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/eqpmng_if.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mqueue.h>
#include <optional>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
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
constexpr const char* kModelFile = "/home/root/tmpconf/model_info.csv";
constexpr const char* kConfigDir = "/mnt/data/config";
constexpr const char* kNetworkModule = "/home/root/QEL_R8KM/Webserver/ConfigNetwork.py";
constexpr const char* kResetMarker = "/mnt/data/reset_config.request";
constexpr const char* kFactoryNetwork = "/etc/qel/init/factory_config/Config_Network.json";
// Looked for in the runs where the wake-up succeeds, times out or is never begun, so the web
// server's start must not depend on how the rest went.
constexpr const char* kWebStarted = "python3 /home/root/QEL_R8KM/Webserver/app.py & wakeup";
constexpr const char* kMac = "02-00-00-00-00-32"; // eth1 of the sandbox

// The names one run of the wake-up uses. One test creates them in advance with a count, and
// ExpectNothingLeft checks that they are gone; EQPMNG_SEM_FAILURE is checked separately there.
constexpr const char* kWakeupSems[] = {EQPMNG_SEM_INIT_END, EQPMNG_SEM_DATA_SYNC,
                                       EQPMNG_SEM_DATA_SYNC_END, EQPMNG_SEM_SYSTEM_WAKEUP};

using Record = std::map<std::string, std::string>;

bool SemExists(const char* name)
{
    // Without O_CREAT the open only finds an existing name, so the probe can't create what it
    // looks for. The close below drops this process's handle and leaves the name in place.
    sem_t* s = sem_open(name, 0);
    if (s == SEM_FAILED)
        return false;
    sem_close(s);
    return true;
}

bool QueueExists(const char* name)
{
    mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK);
    if (q == (mqd_t)-1)
        return false;
    mq_close(q);
    return true;
}

bool ShmExists(const char* name)
{
    int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class DeviceManager : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Comes before anything else because the steps below and the tests overwrite and unlink
        // files under fixed system paths.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        char tmpl[] = "/tmp/dm.XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and its
        // path is taken only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        records_ = work_ / "records";
        fs::create_directory(records_);
        fs::copy_file(kLogConf, work_ / "log_eqpmng_process.conf");
        Keep(kModelFile);
        // The test itself owns the inboxes of the player and the monitor, so it can see the exit
        // messages the manager sends them.
        player_ = std::make_unique<Inbox>(RTPRCV_QUE_ATTR);
        monitor_ = std::make_unique<Inbox>(RTPMON_QUE_ATTR);
    }
    void TearDown() override
    {
        // The manager goes first, before the files and the folder it works with are restored or
        // removed.
        manager_.reset();
        files_.Restore();
        // Undoes the rename in the unreadable settings test. Done here, it also happens when an
        // assertion ends that test early.
        if (FileExists(kNetworkModule + std::string(".off")))
            rename((kNetworkModule + std::string(".off")).c_str(), kNetworkModule);
        unlink(kResetMarker);
        fs::remove_all(work_);
        ResetUnitState();
    }

    // The file is put back as it was after the test.
    void Keep(const std::string& path) { files_.Keep(path); }
    void WriteScreen(const std::string& screen, const std::string& json)
    {
        files_.WriteScreen(screen, json);
    }
    void WriteModel(const std::string& content) { WriteFile(kModelFile, content); }
    // A name in the working folder for one of the stand-in daemons.
    void Link(const std::string& name, const char* target)
    {
        fs::create_symlink(target, work_ / name);
    }
    void WriteList(const std::string& text)
    {
        WriteFile((work_ / "startup_list.txt").string(), text);
    }

    void Start(const std::string& timeoutSec = "10")
    {
        manager_ = std::make_unique<Daemon>(Daemon::Options{
            kManager,
            {},
            work_.string(),
            {{"DM_CHILD_DIR", records_.string()}, {"EQPMNG_HANDSHAKE_TIMEOUT", timeoutSec}}});
    }
    // Starts one stand-in and waits until the manager reads its inbox.
    void StartServing()
    {
        Link("daemon", DM_CHILD_PATH);
        WriteList("./daemon\n");
        Start();
        // This line is logged only after a completed wake-up; a run whose wake-up times out ends
        // without it. Once it is there, messages can be posted.
        ASSERT_TRUE(manager_->WaitLine("equipment manage start", 10000ms));
    }

    // The record of the program started with `startNo`, once it holds `key`.
    std::optional<Record> WaitRecord(int startNo, const std::string& key,
                                     std::chrono::milliseconds timeout = 10000ms)
    {
        // Start numbers count from 1 and match the first argument each program is given, so the
        // second entry of the list writes child.2.
        fs::path file = records_ / ("child." + std::to_string(startNo));
        auto end = Clock::now() + timeout;
        for (;;) {
            // Built anew on each pass, since the file may still be growing while it is read.
            Record r;
            std::istringstream in(ReadFile(file.string()));
            std::string line;
            while (std::getline(in, line)) {
                // Splits at the first equals sign only, so a value may contain more of them:
                // "arg3=a=b" gives the key arg3 and the value a=b. A line without one is skipped.
                auto eq = line.find('=');
                if (eq != std::string::npos)
                    r[line.substr(0, eq)] = line.substr(eq + 1);
            }
            // Tested before the deadline, so the file is read at least once even with a zero
            // time-out, and a key written during the last sleep still counts.
            if (r.count(key))
                return r;
            if (Clock::now() >= end)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool Started(int startNo) const
    {
        // Looks once without waiting, so a false result means something only after the manager has
        // got past the point where it would have started that program.
        return FileExists((records_ / ("child." + std::to_string(startNo))).string());
    }
    int CountLines(const std::string& text) const
    {
        int n = 0;
        // Adds 0 or 1 per line, so a line holding the text twice counts once.
        for (const auto& l : manager_->Lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    // Call it after WaitExit, as a running manager still holds these names. The checks are
    // non-fatal, so one failure lists every name left behind.
    void ExpectNothingLeft()
    {
        for (auto* s : kWakeupSems)
            EXPECT_FALSE(SemExists(s)) << s;
        EXPECT_FALSE(SemExists(EQPMNG_SEM_FAILURE));
        EXPECT_FALSE(QueueExists(EQPMNG_QUE_NAME));
        EXPECT_FALSE(ShmExists("/shm_eqpmng_ctrl"));
    }

    fs::path work_, records_;
    SavedFiles files_;
    std::unique_ptr<Inbox> player_, monitor_;
    std::unique_ptr<Daemon> manager_;
};

TEST_F(DeviceManager, WakesTheListedProgramsInOrderWithTheIdentityArguments)
{
    // Settings text is passed on as plain arguments, never through a shell.
    const std::string name = "Hall $(touch /tmp/pwned) 'x\"";
    // In the raw string the backslash reaches the JSON parser, which turns \" into a plain quote.
    // The parsed name therefore equals the C++ string above.
    WriteScreen("Network", R"({"net_name": "Hall $(touch /tmp/pwned) 'x\"", "net_id": 4321,
                               "net_ipaddr": "192.168.10.50", "net_subnet": "255.255.255.0",
                               "net_defgate": "192.168.10.1"})");
    // The expected model number 3 shows that the blank line and the leading spaces are skipped and
    // that the Horn line decides, not the AF line after it.
    WriteModel("\n  Horn, 2, Q\nAF,1,A\n");
    Link("first", DM_CHILD_PATH);
    Link("second", DM_CHILD_PATH);
    Link("third", DM_CHILD_PATH);
    WriteList("# Programs of the unit, started in this order\n"
              "#./not_started\n"
              "./first\n"
              "./second --option # and a comment\n"
              "\n"
              "./third"); // no line end
    Start();

    const char* names[] = {"./first", "./second", "./third"};
    for (int n = 1; n <= 3; ++n) {
        auto r = WaitRecord(n, "data");
        ASSERT_TRUE(r) << "program " << n << " did not finish the wake-up";
        // The program name plus six identity arguments make 7; had --option been passed on, the
        // second program would report 8.
        EXPECT_EQ((*r)["argc"], "7") << "the option must be dropped";
        EXPECT_EQ((*r)["arg0"], names[n - 1]);
        EXPECT_EQ((*r)["arg1"], std::to_string(n));
        EXPECT_EQ((*r)["arg2"], "3"); // HW_MODEL_HORN_2
        EXPECT_EQ((*r)["arg3"], name);
        EXPECT_EQ((*r)["arg4"], "4321");
        EXPECT_EQ((*r)["arg5"], "192.168.10.50");
        EXPECT_EQ((*r)["arg6"], kMac);
        // An ignored signal stays ignored across exec, so the manager must not hand its children
        // an ignored SIGCHLD.
        EXPECT_EQ((*r)["sigchld"], "default");
        EXPECT_EQ((*r)["init"], "0");
        EXPECT_EQ((*r)["data"], "0");
    }
    EXPECT_FALSE(Started(4));
    ASSERT_TRUE(manager_->WaitLine("equipment manage start"));
    // These are checked without waiting because they are logged before the start line awaited
    // above. The line from app.py comes from another process, so it gets a wait of its own.
    for (const char* line :
         {"LoadHwInfo : 3", "OtherProcessesStartup(3, 3):0", "Completed Initialize():0",
          "Sent Data Synchronization():0", "Completed Data Synchronization():0",
          "Sent Wake up System():0", "system wake up sequence end:0", kWebStarted,
          "start_proc[./first]", "start_proc[./second]", "start_proc[./third]"})
        EXPECT_TRUE(manager_->HasLine(line)) << line;
    EXPECT_TRUE(manager_->WaitLine("app.py: web console serving on port 80"));
    EXPECT_FALSE(FileExists("/tmp/pwned"));

    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    EXPECT_TRUE(player_->Expect(RTPRCV_KIND_EXIT));
    EXPECT_TRUE(monitor_->Expect(RTPMON_KIND_EXIT));
    EXPECT_EQ(manager_->WaitExit(), 0);
    EXPECT_TRUE(manager_->HasLine("process is ended"));
    ExpectNothingLeft();
}

TEST_F(DeviceManager, AProgramThatNeverPostsStopsTheWakeUp)
{
    struct Case {
        const char* entry;
        const char* line; // what the manager says about the second program
    };
    // The first program exists but never posts; the second can't be executed, and errno 2 is
    // ENOENT. The logged arguments are start number 2, model 1 from "AF,1,STD", then the default
    // name, ID and address, and the MAC.
    const Case cases[] = {
        {"./hangs", "start_proc[./hangs]"},
        {"./missing", "execl(./missing 2 1 PA-Unit 1 192.168.1.100 02-00-00-00-00-32) errorno = 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Without this, the child.1 record of the first case would satisfy WaitRecord in the
        // second.
        fs::remove_all(records_);
        fs::create_directory(records_);
        // create_symlink fails on an existing name, so the links of the previous case go first.
        // Removing a link that isn't there is no error.
        fs::remove(work_ / "first");
        fs::remove(work_ / "hangs");
        Link("first", DM_CHILD_PATH);
        Link("hangs", DM_CHILD_SILENT_PATH);
        WriteList(std::string("./first\n") + c.entry + "\n");
        WriteModel("AF,1,STD\n");
        Start("2");

        EXPECT_EQ(manager_->WaitExit(10000ms), 0);
        EXPECT_TRUE(manager_->HasLine(c.line));
        EXPECT_TRUE(manager_->HasLine("OtherProcessesStartup(2, 1):0"));
        EXPECT_TRUE(manager_->HasLine(
            "Time-out was done by a wait of process start completion notification"));
        EXPECT_TRUE(manager_->HasLine("system wake up sequence end:1"));
        EXPECT_FALSE(manager_->HasLine("Sent Data Synchronization"));
        EXPECT_FALSE(manager_->HasLine("equipment manage start"));
        EXPECT_TRUE(manager_->HasLine(kWebStarted));
        // The program that did post is never released: its own wait runs out.
        auto r = WaitRecord(1, "init");
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["init"], "1");
        ExpectNothingLeft();
        // The fixture's set-up and clean-up run once per test, not per case, so each case has to
        // clear the unit's state itself.
        manager_.reset();
        ResetUnitState();
    }
}

TEST_F(DeviceManager, WithoutAKnownModelOnlyTheWebServerStarts)
{
    struct Case {
        std::optional<std::string> model; // nullopt: no model file
    };
    // No file, a Horn number that isn't known, and an AF line lacking its third field all give
    // model 0. By contrast "Horn, 2, Q" gives 3 and "AF,1,STD" gives 1.
    const Case cases[] = {{std::nullopt}, {"Horn, 3, Q\n"}, {"AF, 1\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.value_or("no model file"));
        if (c.model)
            WriteModel(*c.model);
        else
            unlink(kModelFile);
        // Leftovers of an earlier run, still counting: removed, made anew and removed again.
        for (auto* s : kWakeupSems) {
            // The close leaves the name with its count of 5. A manager that merely opened such a
            // semaphore would find its first five waits satisfied at once.
            sem_t* h = sem_open(s, O_CREAT, 0777, 5);
            ASSERT_NE(h, SEM_FAILED);
            sem_close(h);
        }
        Link("daemon", DM_CHILD_PATH);
        WriteList("./daemon\n");
        Start();

        EXPECT_EQ(manager_->WaitExit(10000ms), 0);
        // Comparing the two truth values also demands that the message is absent when a file
        // exists but its content is rejected.
        EXPECT_EQ(
            manager_->HasLine("LoadHwInfo -> Not found path : /home/root/tmpconf/model_info.csv"),
            !c.model);
        EXPECT_TRUE(manager_->HasLine("LoadHwInfo : 0"));
        EXPECT_TRUE(manager_->HasLine("Not found Hardware Infomation"));
        EXPECT_FALSE(manager_->HasLine("system wake up sequence start"));
        EXPECT_TRUE(manager_->HasLine(kWebStarted));
        EXPECT_FALSE(Started(1));
        ExpectNothingLeft();
        manager_.reset();
        fs::remove(work_ / "daemon");
    }
}

TEST_F(DeviceManager, UnreadableSettingsStopEverythingButTheWebServer)
{
    // With the module moved away the network settings can't be read. The exit code is still 0, so
    // the failure shows only in the log.
    ASSERT_EQ(rename(kNetworkModule, (kNetworkModule + std::string(".off")).c_str()), 0);
    Link("daemon", DM_CHILD_PATH);
    WriteList("./daemon\n");
    Start();
    EXPECT_EQ(manager_->WaitExit(10000ms), 0);
    for (const char* line :
         {"failed to read Network", "failed to load Network Config",
          "failed to read master setting", "EqpmntProcessInit():-1", kWebStarted})
        EXPECT_TRUE(manager_->HasLine(line)) << line;
    EXPECT_FALSE(manager_->HasLine("system wake up sequence start"));
    EXPECT_FALSE(Started(1));
    ExpectNothingLeft();
}

TEST_F(DeviceManager, SettingsUpdatesReloadTheirScreen)
{
    const std::string password = "Sup3r-Secret-42";
    // Written before the start so that the first load already handles the password, which the last
    // loop then searches for in the whole log.
    WriteScreen("User", R"({"use_namein": "user", "use_oldpass": "Sup3r-Secret-42",
                            "adm_namein": "admin", "adm_oldpass": "Sup3r-Secret-42"})");
    StartServing();
    EXPECT_TRUE(manager_->HasLine("userScreen : Use_Namein = user, Adm_Namein = admin"));
    EXPECT_TRUE(manager_->HasLine(
        "networkScreen : Name = PA-Unit, ID = 1, IPAddr = 192.168.1.100, Subnet = 255.255.255.0, "
        "DefGate = 192.168.1.1"));

    // Each screen the manager holds is read again: a value now rejected shows in the log
    // and raises the failure flag.
    struct Case {
        std::uint32_t screen;
        const char* file; // null: the screen is not read
        const char* json;
        const char* rejected;
    };
    // The first three numbers each reread one file and reject one value. 21 is accepted without
    // rereading a file, unlike 12, 0 and 23 below, which are refused.
    const Case cases[] = {
        {10, "Network", R"({"net_ipaddr": "999.1.1.1"})", "net_ipaddr"},
        {18, "User", R"({"use_namein": "has space", "use_oldpass": "Sup3r-Secret-42"})",
         "use_namein"},
        {22, "Others", R"({"oth_ntpurl": "has space"})", "oth_ntpurl"},
        {21, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        // Removed for each case, so that finding the file afterwards can only be due to this
        // update.
        unlink(EQPMNG_FAILURE_FILE);
        if (c.file)
            WriteScreen(c.file, c.json);
        // The log keeps growing over the cases, so the one that rejects nothing is judged by an
        // unchanged count, not by the absence of such lines.
        int before = CountLines("NgList : ");
        eqpmng_update_setting_s p{c.screen};
        ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_UPDATE_SETTING, 0, &p, sizeof p, 13)),
                  0);
        std::string done = "succeeded to load Config(screenID[" + std::to_string(c.screen) + "])";
        // Logged after the reload, which is why the checks that follow need no wait.
        ASSERT_TRUE(manager_->WaitLine(done));
        EXPECT_TRUE(manager_->HasLine("eqpmnt_process : EqpmntLoadUpdateSetting : "));
        if (c.rejected) {
            EXPECT_TRUE(manager_->HasLine(std::string("NgList : [   0] = ") + c.rejected));
            EXPECT_TRUE(FileExists(EQPMNG_FAILURE_FILE));
        } else {
            EXPECT_EQ(CountLines("NgList : "), before);
            EXPECT_FALSE(FileExists(EQPMNG_FAILURE_FILE));
        }
    }
    for (std::uint32_t screen : {12u, 0u, 23u}) {
        eqpmng_update_setting_s p{screen};
        ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_UPDATE_SETTING, 0, &p, sizeof p, 13)),
                  0);
        EXPECT_TRUE(
            manager_->WaitLine("failed to load Config(screenID[" + std::to_string(screen) + "])"));
    }
    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT)), 0);
    EXPECT_EQ(manager_->WaitExit(), 0);
    // One line for each of the three refused screens. Counting after the exit means no further
    // line can arrive.
    EXPECT_EQ(CountLines("failed in processing(msg_kind[0xd000006])"), 3);
    for (const auto& l : manager_->Lines())
        EXPECT_EQ(l.find(password), std::string::npos) << "password in the log: " << l;
}

TEST_F(DeviceManager, UnknownAndShortMessagesAreReportedAndTheLoopGoesOn)
{
    StartServing();
    ASSERT_EQ(Post(EQPMNG_QUE_NAME, MakeMsg(0x12345678)), 0);
    EXPECT_TRUE(manager_->WaitLine("abnormal message was received[0x12345678]"));
    // The client call posts a kind the manager has no handling for, so it is reported just like
    // the hand-made one above.
    ASSERT_EQ(EqpmntDebug(), 0);
    EXPECT_TRUE(manager_->WaitLine("abnormal message was received[0xff000000]"));

    // Too short to hold an envelope: dropped before its header is read.
    common_msg_s m = MakeMsg(EQPMNG_KIND_UPDATE_SETTING);
    ASSERT_EQ(Post(EQPMNG_QUE_NAME, &m, 100), 0);
    // Waiting for this line first gives the next check its meaning: the message has been dealt
    // with, and its kind was still not logged.
    EXPECT_TRUE(manager_->WaitLine("message too short(100 bytes), dropped"));
    EXPECT_FALSE(manager_->HasLine("kind[0xd000006"));

    ASSERT_EQ(EqpmngProcExit(), 0);
    EXPECT_TRUE(player_->Expect(RTPRCV_KIND_EXIT));
    EXPECT_TRUE(monitor_->Expect(RTPMON_KIND_EXIT));
    EXPECT_EQ(manager_->WaitExit(), 0);
    ExpectNothingLeft();
}

TEST_F(DeviceManager, ResetMarkerRestoresTheFactorySettings)
{
    const std::string factory = ReadFile(kFactoryNetwork);
    // An empty factory text would make the comparison below prove nothing.
    ASSERT_FALSE(factory.empty());
    const std::string changed = R"({"net_name": "Changed"})";
    // The marker case runs first and leaves the factory text behind; the second pass writes the
    // changed text again and expects it to survive the start.
    for (bool marker : {true, false}) {
        SCOPED_TRACE(marker ? "marker" : "no marker");
        WriteScreen("Network", changed);
        if (marker)
            WriteFile(kResetMarker, "");
        unlink(kModelFile); // the reset comes first; the rest need not run
        Start();
        EXPECT_EQ(manager_->WaitExit(10000ms), 0);
        EXPECT_EQ(ReadFile(std::string(kConfigDir) + "/Config_Network.json"),
                  marker ? factory : changed);
        EXPECT_EQ(manager_->HasLine("reset_config: settings restored to the factory values"),
                  marker);
        // In the marker case the manager itself must have removed the file, otherwise each later
        // start would reset the settings again.
        EXPECT_FALSE(FileExists(kResetMarker));
        manager_.reset();
    }
}

} // namespace
