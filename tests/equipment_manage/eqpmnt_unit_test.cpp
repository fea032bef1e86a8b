// The device manager's parts in one process: the model file, the start-up list lines, the
// wake-up notices on real semaphores, and the settings loaders and the settings-updated
// handler over the real interpreter and settings modules.
#include "common/eqpmng_if.h"
#include "equipment_manage/eqpmnt_config.h"
#include "equipment_manage/eqpmnt_fnc.h"
#include "equipment_manage/eqpmnt_process.h"
#include "settings/py_interpreter.h"
#include "testkit/harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Calls the device manager's building blocks directly in the test process, without starting the
// manager itself. The parsers get tables of lines and small scratch files, the notices run on
// named semaphores that carry the pid in their names, and the settings tests write screen files
// and read them back through the loaders. Those loaders need the interpreter that this environment
// creates before the first test and ends after the last one. The Settings fixture resets the
// unit's state around each of its tests and restores the screen files afterwards, so no test
// builds on what another one wrote.
class InterpreterEnv : public ::testing::Environment
{
  public:
    void SetUp() override { interp_.emplace(); }
    void TearDown() override { interp_.reset(); }

  private:
    // Optional, so that the interpreter starts in SetUp and not while global objects are still
    // being constructed, and so that reset() can end it while the program is still fully up.
    std::optional<settings::PyInterpreter> interp_;
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new InterpreterEnv());

// A scratch directory under the sandbox's /tmp, removed with the object.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/eqpmnt.XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // Returns the full path as a string, so a caller can pass the result of Write straight on as a
    // file name.
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string file = (path / name).string();
        WriteFile(file, text);
        return file;
    }
};

// Named semaphores are visible to the whole system. The pid keeps two runs at the same time apart:
// with pid 812, "count" gives "/eqpmnt_test_count_812". The leading slash is the portable form of
// such a name.
std::string SemName(const char* what)
{
    return "/eqpmnt_test_" + std::string(what) + "_" + std::to_string(getpid());
}

// The start value -1 is no count that a test expects, so a failing sem_getvalue shows up as a
// failed comparison.
int SemValue(sem_t* s)
{
    int v = -1;
    sem_getvalue(s, &v);
    return v;
}

// The numbers are written out instead of being taken from the header, so that a change of the
// header's layout or constants fails here.
TEST(Layout, RecordsTableAndArgumentPositions)
{
    EXPECT_EQ(sizeof(eqp_shm_s), 8u);
    // Size and offsets together pin the record: Memaddr starts 528 - 266 = 262 bytes after
    // Ampaddr, and the record ends 786 - 528 = 258 bytes after the start of Memaddr.
    EXPECT_EQ(sizeof(FAULTDETECTION_DATA), 786u);
    EXPECT_EQ(offsetof(FAULTDETECTION_DATA, Ampaddr), 266u);
    EXPECT_EQ(offsetof(FAULTDETECTION_DATA, Memaddr), 528u);
    // Positions count from the program name at 0. The last one is 6, so EQPMNG_EXEC_PARAM_MAX is
    // 7, the full argument count with the program name included.
    EXPECT_EQ(EQPMNG_PROC_NAME_POS, 0);
    EXPECT_EQ(EQPMNG_MODEL_POS, 2);
    EXPECT_EQ(EQPMNG_TERMINAL_NAME_POS, 3);
    EXPECT_EQ(EQPMNG_TERMINAL_ID_POS, 4);
    EXPECT_EQ(EQPMNG_IPADDRESS_POS, 5);
    EXPECT_EQ(EQPMNG_MACADDRESS_POS, 6);
    EXPECT_EQ(EQPMNG_EXEC_PARAM_MAX, 7);
    EXPECT_EQ(HW_MODEL_NONE, 0);
    EXPECT_EQ(HW_MODEL_AF, 1);
    EXPECT_EQ(HW_MODEL_HORN_1, 2);
    EXPECT_EQ(HW_MODEL_HORN_2, 3);
    EXPECT_EQ(HW_MODEL_HORN_MASS, 4);

    // One row; the exit kind is handled ahead of the table and the debug kind has no handler.
    const eqpmnt::func_table_s* row = eqpmnt::FindHandler(0x0D000006);
    // ASSERT and not EXPECT, because the next check reads through the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->pfunc, &EqpmntLoadUpdateSetting);
    EXPECT_EQ(eqpmnt::FindHandler(0x00010004), nullptr);
    EXPECT_EQ(eqpmnt::FindHandler(0xFF000000), nullptr);
}

// A line has three fields parted by commas, and blanks around a field do not count. AF needs a
// version number other than 0 and some third field, whatever its text. Names are matched with
// their case, so "horn" is no model.
TEST(ModelFile, LineGivesTheModelOfTheTable)
{
    struct Case {
        const char* line;
        _HW_MODEL want;
    };
    // For Horn the third field decides how the version is read. Q takes only versions 1 and 2,
    // while M takes any version, even an empty one. Text after a slash is ignored, so "Q/B2"
    // counts as Q, but "QB" is a different, unknown field.
    const Case cases[] = {
        {"AF,1,A\n", HW_MODEL_AF},
        {"AF,12,anything\n", HW_MODEL_AF},
        {"AF,0,A\n", HW_MODEL_NONE},
        {"AF,1\n", HW_MODEL_NONE}, // no third field
        {"AF,1,\n", HW_MODEL_NONE},
        {"Horn,1,Q\n", HW_MODEL_HORN_1},
        {"Horn, 2, Q\n", HW_MODEL_HORN_2},
        {" Horn , 2 ,Q  \n", HW_MODEL_HORN_2},
        {"Horn, 3, Q\n", HW_MODEL_NONE},
        {"Horn,2,Q/B2\n", HW_MODEL_HORN_2},
        {"Horn,2,QB\n", HW_MODEL_NONE},
        {"Horn,0,M\n", HW_MODEL_HORN_MASS},
        {"Horn,7,M/rev\n", HW_MODEL_HORN_MASS},
        {"Horn,1,X\n", HW_MODEL_NONE},
        {"Horn,,M\n", HW_MODEL_HORN_MASS}, // any version, also none
        {"Horn,x,M\n", HW_MODEL_HORN_MASS},
        {"Horn,,Q\n", HW_MODEL_NONE},
        {"AF,,A\n", HW_MODEL_NONE},
        {"Horn,two,Q\n", HW_MODEL_NONE},
        {"horn,2,Q\n", HW_MODEL_NONE},
        {"Speaker,1,Q\n", HW_MODEL_NONE},
        {"Horn,2,Q", HW_MODEL_HORN_2},     // last line without a line end
        {"Horn,2,Q\r\n", HW_MODEL_HORN_2}, // written on another system
        {"", HW_MODEL_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EqpmntModelFromLine(c.line), c.want) << "line [" << c.line << "]";
}

// Lines that are empty or hold only blanks are skipped. The first line with text then decides
// alone: "Bogus" gives HW_MODEL_NONE although a valid AF line follows it.
TEST(ModelFile, OnlyTheFirstLineWithTextIsRead)
{
    TempDir dir;
    struct Case {
        const char* content;
        _HW_MODEL want;
    };
    const Case cases[] = {
        {"\n\nHorn, 2, Q\nAF,1,A\n", HW_MODEL_HORN_2},
        {"  \nAF,1,A\n", HW_MODEL_AF},
        {"Bogus\nAF,1,A\n", HW_MODEL_NONE},
        {"", HW_MODEL_NONE},
        {"\n\n", HW_MODEL_NONE},
    };
    // The string that Write returns lives until the end of the whole expression, so its c_str()
    // stays valid while LoadHwInfo reads the file.
    for (const Case& c : cases)
        EXPECT_EQ(LoadHwInfo(dir.Write("model.csv", c.content).c_str()), c.want)
            << "file [" << c.content << "]";
    // A file that cannot be opened gives the same answer as an empty one.
    EXPECT_EQ(LoadHwInfo((dir.path / "missing.csv").c_str()), HW_MODEL_NONE);
}

// An entry has to start in the first column. Its path ends at the first blank, '#' or line end, so
// "./prog#x" gives "./prog", while " ./prog" is no entry at all.
TEST(StartupList, EntryLines)
{
    struct Case {
        const char* line;
        const char* path; // null: not an entry
    };
    const Case cases[] = {
        {"# comment\n", nullptr},        {"#./prog\n", nullptr},
        {"./prog\n", "./prog"},          {"./prog", "./prog"},
        {"./prog --option\n", "./prog"}, {"./prog # the arbiter\n", "./prog"},
        {"./prog#x\n", "./prog"},        {"/abs/prog \t \n", "/abs/prog"},
        {"./prog\r\n", "./prog"},        {"\n", nullptr},
        {" ./prog\n", nullptr},          {"", nullptr},
    };
    for (const Case& c : cases) {
        // The preset text makes a call that reports an entry without writing its path fail the
        // comparison below.
        char path[EQPMNG_LIST_LINE_SIZE] = "unchanged";
        bool entry = EqpmntStartupEntry(c.line, path, sizeof path);
        EXPECT_EQ(entry, c.path != nullptr) << "line [" << c.line << "]";
        // The path is compared only for entries; what the buffer holds after a refused line is
        // left open.
        if (entry && c.path) {
            EXPECT_STREQ(path, c.path) << "line [" << c.line << "]";
        }
    }
}

TEST(StartupList, LongLinesAreCutNotSplit)
{
    TempDir dir;
    // The tail of an overlong comment must not come back as a line of its own.
    std::string longComment = "#" + std::string(400, 'x') + " ./tail\n";
    // The comment is 1 + 400 + 8 = 409 characters long with its line end, more than the buffer
    // takes. "./next" has no line end, which covers the last line of a file as well.
    std::string file = dir.Write("list.txt", longComment + "./next");
    FILE* f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[EQPMNG_LIST_LINE_SIZE];
    ASSERT_TRUE(EqpmntReadLine(f, line, sizeof line));
    // The buffer is filled up to its terminator, which takes the last byte.
    EXPECT_EQ(strlen(line), EQPMNG_LIST_LINE_SIZE - 1);
    EXPECT_EQ(line[0], '#');
    // This call can only return "./next" if the one before it also read away the rest of the long
    // line. Otherwise "./tail" would come back and could pass for a program to start.
    ASSERT_TRUE(EqpmntReadLine(f, line, sizeof line));
    EXPECT_STREQ(line, "./next");
    EXPECT_FALSE(EqpmntReadLine(f, line, sizeof line));
    fclose(f);
}

TEST(Notices, CreateReplacesALeftoverAndOpenSharesIt)
{
    std::string name = SemName("create");
    // Closing without unlinking leaves the name and its count of 5 behind, as a run that was cut
    // short would.
    sem_t* stale = sem_open(name.c_str(), O_CREAT, 0777, 5);
    ASSERT_NE(stale, SEM_FAILED);
    sem_close(stale);

    sem_t* s = EqpmntCreateSem(0, name.c_str(), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SemValue(s), 0) << "the leftover's count survived";
    // First argument 0 creates the semaphore anew, 1 opens an existing one. Posting through one
    // handle and reading the count through the other shows that both reach the same semaphore.
    sem_t* opened = EqpmntCreateSem(1, name.c_str(), 0);
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(EqpmngSendNotice(opened, 2), 0);
    EXPECT_EQ(SemValue(s), 2);

    // The opener passes no name and the creator passes it. After the second call the name is gone,
    // so opening it again gives null.
    EXPECT_EQ(EqpmntDestrySem(opened, nullptr), 0);
    EXPECT_EQ(EqpmntDestrySem(s, name.c_str()), 0);
    EXPECT_EQ(EqpmntCreateSem(1, name.c_str(), 0), nullptr) << "name still there";
}

// A count of 0 is treated as 1 on both sides. The value goes 0, 3, 4 with the posts, then 1 and 0
// with the waits.
TEST(Notices, CountsAtLeastOne)
{
    std::string name = SemName("count");
    sem_t* s = EqpmntCreateSem(0, name.c_str(), 0);
    ASSERT_NE(s, nullptr);

    ASSERT_EQ(EqpmngSendNotice(s, 3), 0);
    EXPECT_EQ(SemValue(s), 3);
    ASSERT_EQ(EqpmngSendNotice(s, 0), 0);
    EXPECT_EQ(SemValue(s), 4);

    // The last argument is the time limit in seconds. The result is 0 when all posts arrived, 1 on
    // a timeout and -1 for a null semaphore.
    EXPECT_EQ(EqpmngWaitNotice(s, 3, 1), 0);
    EXPECT_EQ(SemValue(s), 1);
    EXPECT_EQ(EqpmngWaitNotice(s, 0, 1), 0);
    EXPECT_EQ(SemValue(s), 0);
    // Even for no programs the manager waits once, and so times out.
    EXPECT_EQ(EqpmngWaitNotice(s, 0, 1), 1);

    EXPECT_EQ(EqpmngWaitNotice(nullptr, 1, 1), -1);
    EXPECT_EQ(EqpmngSendNotice(nullptr, 1), -1);
    EqpmntDestrySem(s, name.c_str());
}

TEST(Notices, OneDeadlineForTheWholePhase)
{
    std::string name = SemName("deadline");
    sem_t* s = EqpmntCreateSem(0, name.c_str(), 0);
    ASSERT_NE(s, nullptr);
    // Three posts 600 ms apart: each would beat a one-second wait of its own, but only one
    // has arrived when the phase's second is over.
    std::thread poster([s] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            sem_post(s);
        }
    });
    // The third post cannot come before 1.8 s, however loaded the machine: a wait that gave
    // each post a second of its own would see all three (0), one deadline times out (1).
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EqpmngWaitNotice(s, 3, 1), 1);
    // Only a lower bound is checked, with 10 ms of tolerance, since a loaded machine may return
    // much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    // The thread still posts after the wait has timed out, so it must end before the semaphore is
    // destroyed.
    poster.join();
    EqpmntDestrySem(s, name.c_str());
}

// Gives each test a freshly reset unit and an initialised settings module, in that order.
class Settings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        ASSERT_EQ(InitSettingEqpmntProcess(), 0);
    }
    void TearDown() override
    {
        files_.Restore();
        ResetUnitState();
    }
    void WriteScreen(const std::string& screen, const std::string& json)
    {
        files_.WriteScreen(screen, json);
    }
    // Builds the message as the handler receives it, with the screen number as its payload.
    static common_msg_s UpdateMsg(std::uint32_t screen)
    {
        eqpmng_update_setting_s p{screen};
        return MakeMsg(EQPMNG_KIND_UPDATE_SETTING, 0, &p, sizeof p, 13);
    }
    SavedFiles files_;
};

TEST_F(Settings, RejectedLabelKeepsTheAcceptedValuesAndRaisesTheFlag)
{
    WriteScreen("Network", R"({"net_name": "Hall 2", "net_id": 77, "net_ipaddr": "300.1.1.1",
                               "net_subnet": "255.255.0.0", "net_defgate": ""})");
    NETWORK_DATA n{};
    // A rejected label does not make the load fail: the call still returns 0, and only the failure
    // file tells of it.
    ASSERT_EQ(LoadMasterSettingNetwork(&n), 0);
    EXPECT_STREQ(n.Name, "Hall 2");
    EXPECT_EQ(n.ID, 77);
    EXPECT_STREQ(n.IPAddr, "192.168.1.100") << "a rejected value reads as its default";
    EXPECT_STREQ(n.Subnet, "255.255.0.0");
    EXPECT_TRUE(FileExists(EQPMNG_FAILURE_FILE));
}

TEST_F(Settings, CleanScreensLeaveTheFlagDown)
{
    EqpmntProcessSetting_s rec;
    // Filled with a pattern so that a field the loader forgets shows as garbage. With a zeroed
    // record, the check of Lang against 0 would pass even if nothing was written.
    memset(&rec, 0xAB, sizeof rec);
    ASSERT_EQ(LoadMasterSettingEqpmntProcess(&rec), 0);
    EXPECT_STREQ(rec.networkScreen.Name, "PA-Unit");
    EXPECT_STREQ(rec.userScreen.Adm_Namein, "admin");
    EXPECT_EQ(rec.othersScreen.Lang, 0);
    EXPECT_EQ(rec.falutScreen.Micnot, 1);
    EXPECT_FALSE(FileExists(EQPMNG_FAILURE_FILE));
}

TEST_F(Settings, UpdateHandlerReloadsItsFourScreens)
{
    // The handler is not given a record; it updates this held one, so the checks below read
    // through the same pointer.
    EqpmntProcessSetting_s* held = GetEqpmntProcessSetting();
    ASSERT_EQ(LoadMasterSettingEqpmntProcess(held), 0);

    // Written after the first load, so the new values can only get into the held record through
    // the handler.
    WriteScreen("Network", R"({"net_name": "Renamed", "net_id": 9})");
    WriteScreen("User", R"({"use_namein": "operator", "use_oldpass": "x"})");
    WriteScreen("Others", R"({"oth_ntpurl": "ntp.example.org", "oth_lang": 2})");
    // The fault-detection values are fixed, whatever was held before.
    memset(&held->falutScreen, 0xAB, sizeof held->falutScreen);

    struct Case {
        std::uint32_t screen;
        int rc;
    };
    // Screens 10, 18, 21 and 22 are accepted. The others, among them 23 just past the last
    // accepted number, must be refused with -1.
    for (Case c : {Case{10, 0}, Case{18, 0}, Case{21, 0}, Case{22, 0}, Case{12, -1}, Case{0, -1},
                   Case{23, -1}}) {
        common_msg_s m = UpdateMsg(c.screen);
        EXPECT_EQ(EqpmntLoadUpdateSetting(&m, 1024), c.rc) << "screen " << c.screen;
    }
    EXPECT_STREQ(held->networkScreen.Name, "Renamed");
    EXPECT_EQ(held->networkScreen.ID, 9);
    EXPECT_STREQ(held->userScreen.Use_Namein, "operator");
    EXPECT_STREQ(held->othersScreen.Ntpurl, "ntp.example.org");
    EXPECT_EQ(held->othersScreen.Lang, 2);
    // Each field was overwritten with 0xAB above, so these values prove that the handler wrote
    // them again.
    const FAULTDETECTION_DATA& f = held->falutScreen;
    EXPECT_EQ(f.Micact, 0);
    EXPECT_EQ(f.Ampact, 0);
    EXPECT_EQ(f.Memact, 0);
    EXPECT_EQ(f.Micnot, 1);
    EXPECT_EQ(f.Ampnot, 1);
    EXPECT_EQ(f.Memnot, 1);
    EXPECT_STREQ(f.Micaddr, "");
    EXPECT_STREQ(f.Ampaddr, "");
    EXPECT_STREQ(f.Memaddr, "");
}

} // namespace
