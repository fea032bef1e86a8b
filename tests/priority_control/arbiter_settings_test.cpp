// The arbiter's settings copy, loaded through the real settings modules from the sandbox's
// /mnt/data/config.
#include "common/eqpmng_if.h"
#include "priority_control/prictl_config.h"
#include "settings/py_interpreter.h"
#include "testkit/harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace
{

// The trailing slash matters: WriteScreen and the FIFO test append the file name by plain
// concatenation.
constexpr const char* kConfigDir = "/mnt/data/config/";

// Keeps one Python interpreter alive for the whole run. GoogleTest calls SetUp before the first
// test and TearDown after the last, so all tests share its sys.modules, and a module replaced in
// one test stays replaced until RestoreModule.
class Interpreter : public ::testing::Environment
{
  public:
    void SetUp() override { py_ = std::make_unique<settings::PyInterpreter>(); }
    void TearDown() override { py_.reset(); }

  private:
    std::unique_ptr<settings::PyInterpreter> py_;
};
// The initializer runs before main, which registers the environment in time for the run.
// GoogleTest owns the pointer from then on, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Changes only the file: "Media" becomes Config_Media.json. The settings copy sees the new text
// when a load function runs.
void WriteScreen(const std::string& screen, const std::string& json)
{
    WriteFile(std::string(kConfigDir) + "Config_" + screen + ".json", json);
}

// Replaces a settings module by one whose read answers something that is not a dictionary.
void BreakModule(const char* module, const char* function)
{
    // An import looks in sys.modules first, so the entry made here is found before the real
    // module. The lambda must accept the reader's two arguments, otherwise the call would raise an
    // error and not return None.
    std::string code = std::string("import sys, types\nm = types.ModuleType('") + module +
                       "')\nm." + function + " = lambda labels, ng: None\nsys.modules['" + module +
                       "'] = m\n";
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(PyRun_SimpleString(code.c_str()), 0);
}

// With the entry gone, the next import loads the real module again. The None default makes this
// harmless when the module is not loaded.
void RestoreModule(const char* module)
{
    std::string code = std::string("import sys\nsys.modules.pop('") + module + "', None)\n";
    ASSERT_EQ(PyRun_SimpleString(code.c_str()), 0);
}

class ArbiterSettings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Must come first: the tests overwrite files under /mnt/data/config. A fatal failure here
        // also skips the test body.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        for (const char* s : {"Pattern", "Media", "Priority", "Onvif", "Event"})
            files_.Keep(ScreenFile(s));
        // Clears a flag left by an earlier load, so that its presence later can be put down to
        // this test.
        unlink(EQPMNG_FAILURE_FILE);
        ASSERT_EQ(InitSettingPrictlProcess(), 0);
    }
    void TearDown() override
    {
        files_.Restore();
        unlink(EQPMNG_FAILURE_FILE);
    }
    SavedFiles files_;
};

TEST_F(ArbiterSettings, LoadsEveryScreenIntoTheCopy)
{
    WriteScreen("Pattern", R"({
    "pat_patname3": "gong",
    "pat_patoptype3": 1,
    "pat_medsor3": "setA",
    "pat_medoffst3": -6
})");
    // Only set 2 is named, so the lookup has to go by name. Selection 7 is written before 2, yet 2
    // must land in slot 0 and 7 in slot 1.
    WriteScreen("Media", R"({
    "med_setname2": "setA",
    "med_setsel2_7": "/home/root/audio/b.wav",
    "med_setsel2_2": "/home/root/audio/a.wav"
})");
    WriteScreen("Priority", R"({
    "pri_type1": 7,
    "pri_type112": 3
})");
    WriteScreen("Onvif", R"({
    "au_onvifact": 1
})");
    WriteScreen("Event", R"({
    "eve_ctlin": 4,
    "eve_pa": 2
})");
    // This load covers Pattern, Priority, Media and Onvif; Event comes through the second one, so
    // both are needed.
    ASSERT_EQ(LoadMasterSettingPriorityProcess(), 0);
    ASSERT_EQ(LoadReferencePrioritySetting(), 0);

    PATTERN_DATA p{};
    ASSERT_EQ(GetPatternInfo(3, &p), 0);
    EXPECT_STREQ(p.Patname, "gong");
    EXPECT_EQ(p.Patoptype, 1);
    EXPECT_EQ(p.offsetVolume, -6);
    EXPECT_STREQ(p.Medsor, "setA");

    MediaData_s m{};
    ASSERT_EQ(GetPlayList("setA", &m), 0);
    // Files in selection order, packed from the first slot.
    EXPECT_STREQ(m.selectMedia[0], "/home/root/audio/a.wav");
    EXPECT_STREQ(m.selectMedia[1], "/home/root/audio/b.wav");
    EXPECT_STREQ(m.selectMedia[2], "");

    std::uint16_t prio = 0;
    EXPECT_EQ(GetPriorityNumber(1, &prio), 0);
    EXPECT_EQ(prio, 7);
    EXPECT_EQ(GetPriorityNumber(112, &prio), 0);
    EXPECT_EQ(prio, 3);

    ONVIF_DATA o{};
    EXPECT_EQ(GetOnvifData(&o), 0);
    EXPECT_EQ(o.Act, 1);
    EXPECT_EQ(GetPriorityProcessSetting()->eventScreen.Ctlin, 4);
    EXPECT_EQ(GetPriorityProcessSetting()->eventScreen.Pa, 2);
    EXPECT_FALSE(FileExists(EQPMNG_FAILURE_FILE));
}

TEST_F(ArbiterSettings, LookupsRefuseWhatIsNotThere)
{
    ASSERT_EQ(LoadMasterSettingPriorityProcess(), 0);
    PATTERN_DATA p{};
    // Patterns count from 1 to 100; both neighbours of that range are refused.
    EXPECT_EQ(GetPatternInfo(0, &p), -1);
    EXPECT_EQ(GetPatternInfo(101, &p), -1);
    EXPECT_EQ(GetPatternInfo(100, &p), 0);

    MediaData_s m{};
    EXPECT_EQ(GetPlayList("no such set", &m), -1);
    // An empty name finds the first set without a name, whose list is empty.
    EXPECT_EQ(GetPlayList("", &m), 0);
    EXPECT_STREQ(m.selectMedia[0], "");

    struct {
        int slot;
        std::uint16_t want;
    } slots[] = {{0, 113}, {113, 113}, {-1, 113}, {2, 2}};
    // Unlike the other lookups, this one answers 0 even for slots such as -1. prio starts at 113,
    // so the rows wanting 113 also accept an untouched output; slot 2 needs a real write.
    for (auto& c : slots) {
        std::uint16_t prio = 113;
        EXPECT_EQ(GetPriorityNumber(c.slot, &prio), 0);
        EXPECT_EQ(prio, c.want) << c.slot;
    }
}

TEST_F(ArbiterSettings, RejectedValuesAreLoadedAnywayAndRaiseTheFlag)
{
    WriteScreen("Pattern", R"({
    "pat_patname4": "ok",
    "pat_patoptype4": 99
})");
    // Loads a single screen straight into the live copy, which is where GetPatternInfo looks.
    ASSERT_EQ(LoadMasterSettingPattern(&GetPriorityProcessSetting()->patternScreen), 0);
    PATTERN_DATA p{};
    ASSERT_EQ(GetPatternInfo(4, &p), 0);
    EXPECT_STREQ(p.Patname, "ok");
    EXPECT_TRUE(FileExists(EQPMNG_FAILURE_FILE));
}

TEST_F(ArbiterSettings, AFifoInPlaceOfTheFileIsReadAsDamagedWithoutBlocking)
{
    WriteScreen("Pattern", R"({
    "pat_patname4": "gong"
})");
    // Puts "gong" into the copy first, so its absence later shows that the second load replaced
    // the value.
    ASSERT_EQ(LoadMasterSettingPattern(&GetPriorityProcessSetting()->patternScreen), 0);
    const std::string path = std::string(kConfigDir) + "Config_Pattern.json";
    // mkfifo fails on a path that already exists, so the regular file has to go first.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A read that waited for a writer would hang here: end the binary with a failure.
    signal(SIGALRM, [](int) { _exit(3); });
    alarm(10);
    const int rc = LoadMasterSettingPattern(&GetPriorityProcessSetting()->patternScreen);
    alarm(0);
    // Removed before the assertions, so an early return cannot leave the FIFO where TearDown
    // restores the file.
    unlink(path.c_str());
    EXPECT_EQ(rc, 0);
    PATTERN_DATA p{};
    ASSERT_EQ(GetPatternInfo(4, &p), 0);
    EXPECT_STRNE(p.Patname, "gong"); // the factory value, like any damaged file
    EXPECT_TRUE(FileExists(EQPMNG_FAILURE_FILE));
}

TEST_F(ArbiterSettings, AFailedReadKeepsThePreviousCopy)
{
    WriteScreen("Pattern", R"({
    "pat_patname9": "before"
})");
    ASSERT_EQ(LoadMasterSettingPriorityProcess(), 0);
    struct {
        const char* module;
        const char* function;
    } broken[] = {{"ConfigPattern", "ReadJson_Pattern"},
                  {"ConfigPriority", "ReadJson_Priority"},
                  {"ConfigMedia", "ReadJson_Media"},
                  {"ConfigOnvif", "ReadJson_Onvif"}};
    // One module is broken at a time and restored before the next, so each -1 belongs to the
    // module named in the message.
    for (auto& b : broken) {
        BreakModule(b.module, b.function);
        EXPECT_EQ(LoadMasterSettingPriorityProcess(), -1) << b.module;
        RestoreModule(b.module);
    }
    BreakModule("ConfigEvent", "ReadJson_Event");
    EXPECT_EQ(LoadReferencePrioritySetting(), -1);
    EXPECT_EQ(LoadSettingPriorityProcess(5), -1);
    RestoreModule("ConfigEvent");

    PATTERN_DATA p{};
    ASSERT_EQ(GetPatternInfo(9, &p), 0);
    EXPECT_STREQ(p.Patname, "before");
}

// A Media screen of `sets` sets, each with a name and `files` paths at selections first,
// first + gap, ...; every text of its own length, filled with `fill`.
std::string MediaScreen(int sets, int files, int first, int gap, std::size_t pathLen,
                        std::size_t nameLen, char fill)
{
    // For first 7, gap 31 and 4 files the selections are 7, 38, 69 and 100. pathLen counts the
    // leading slash, so it must be at least 1 or pathLen - 1 wraps around.
    std::string json = "{";
    for (int k = 1; k <= sets; ++k) {
        json += "\n    \"med_setname" + std::to_string(k) + "\": \"" + std::string(nameLen, fill) +
                "\",";
        for (int i = 0; i < files; ++i)
            json += "\n    \"med_setsel" + std::to_string(k) + "_" +
                    std::to_string(first + i * gap) + "\": \"/" + std::string(pathLen - 1, fill) +
                    "\",";
    }
    // Each entry ends in a comma, which JSON forbids after the last one. With no sets there is
    // only the brace and nothing to remove.
    if (json.back() == ',')
        json.pop_back();
    return json + "\n}";
}

// Each load over the one before leaves the copy exactly as a load into a zeroed copy does:
// nothing of a longer name, a longer path, a later file or a set now gone stays behind.
TEST_F(ArbiterSettings, MediaReloadsLeaveNothingOfTheOldBehind)
{
    // The order of rows matters, since each load runs over the remains of the one before: 20 sets
    // of 100 files are followed later by 3 sets of 5.
    struct {
        const char* what;
        int sets, files, first, gap;
        std::size_t pathLen, nameLen;
        char fill;
    } loads[] = {
        {"every set full, long names and paths", 20, 100, 1, 1, 200, 24, 'a'},
        {"the same counts, shorter texts", 20, 100, 1, 1, 12, 3, 'b'},
        {"fewer sets and files", 3, 5, 1, 1, 150, 24, 'c'},
        {"selections with gaps, packed", 2, 4, 7, 31, 100, 10, 'd'},
        {"no set at all", 0, 0, 1, 1, 1, 0, 'e'},
        {"full again, the longest paths", 20, 100, 1, 1, 255, 24, 'f'},
        {"one file at the last selection, no name", 1, 1, 100, 1, 30, 0, 'g'},
    };
    MediaList_s& live = GetPriorityProcessSetting()->mediaScreen;
    for (const auto& l : loads) {
        SCOPED_TRACE(l.what);
        WriteScreen("Media",
                    MediaScreen(l.sets, l.files, l.first, l.gap, l.pathLen, l.nameLen, l.fill));
        ASSERT_EQ(LoadMasterSettingMedia(&live), 0);
        auto fresh = std::make_unique<MediaList_s>();
        ASSERT_EQ(LoadMasterSettingMedia(fresh.get()), 0);
        // Without sets, the index l.sets - 1 would be -1.
        if (l.sets > 0) {
            const MediaData_s& set = fresh->media[l.sets - 1];
            EXPECT_EQ(strlen(set.playListName), l.nameLen);
            EXPECT_EQ(strlen(set.selectMedia[l.files - 1]), l.pathLen);
            // A full list has no slot after its last file, so there is nothing to look at.
            if (l.files < PRICTL_MEDIA_FILES) {
                EXPECT_STREQ(set.selectMedia[l.files], "");
            }
        }
        // Comparing bytes also catches leftovers behind a string's terminator, which a string
        // comparison would miss.
        EXPECT_EQ(memcmp(fresh.get(), &live, sizeof live), 0);
    }

    // A read that fails leaves the copy as it was, to the byte.
    auto before = std::make_unique<MediaList_s>(live);
    BreakModule("ConfigMedia", "ReadJson_Media");
    EXPECT_EQ(LoadMasterSettingMedia(&live), -1);
    RestoreModule("ConfigMedia");
    EXPECT_EQ(memcmp(before.get(), &live, sizeof live), 0);
}

TEST_F(ArbiterSettings, ReloadByScreen)
{
    struct {
        unsigned screen;
        int rc;
    } cases[] = {{5, 0}, {6, 0}, {8, 0}, {14, 0}, {11, -1}, {15, -1}, {0, -1}, {99, -1}};
    for (auto& c : cases)
        EXPECT_EQ(LoadSettingPriorityProcess(c.screen), c.rc) << c.screen;

    // Written after the loop, so the new name can only arrive through the reload of screen 8, the
    // Pattern screen.
    WriteScreen("Pattern", R"({
    "pat_patname1": "reloaded"
})");
    ASSERT_EQ(LoadSettingPriorityProcess(8), 0);
    PATTERN_DATA p{};
    ASSERT_EQ(GetPatternInfo(1, &p), 0);
    EXPECT_STREQ(p.Patname, "reloaded");
}

} // namespace
