// Direct file readers: the JSON line scanner, KEY=value lines and their rewrite, and the
// player's multicast channel reader.
#include "settings/ComConfAccess.h"
#include "settings/ConfigMulticastData.h"
#include "settings/ConfigPriorityData.h"
#include "settings/config_json.h"
#include "settings/labelname.h"
#include "tests/settings/settings_env.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using namespace settings_test;
namespace fs = std::filesystem;

// Writes small files into a test directory and checks what the readers and the rewriter return,
// both the result code and the exact bytes. Output buffers are filled with a known text first, so
// a failing call that still writes is noticed. The ConfFiles tests work on hand-written lines,
// including overlong, malformed and NUL-bearing ones. The JsonMcast tests mostly go the whole way
// round: the settings module writes a file and the player's reader must find the same values under
// the same keys.
class ConfFiles : public ConfigDirTest
{
  protected:
    // Directory order is not defined, so the result suits a comparison with a single name; several
    // names would have to be sorted first.
    std::vector<std::string> DirEntries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(ConfFiles, ConfReadJsonFindsIndentedEntriesByExactKey)
{
    const fs::path file = dir_ / "Config_Multicast.json";
    WriteFile(file, "{\n"
                    "    \"mul_port1\": 5004,\n"
                    "\"mul_port2\": 5006,\n"
                    "    \"mul_ip1\": \"239.0.0.1\",\n"
                    "\"mul_ip2\": \"239.0.0.2\",\n"
                    "    \"mul_ip10\": \"239.0.0.10\",\n"
                    "#   \"mul_note\": \"commented\",\n"
                    "\t\"mul_tab\": \"x y\",\n"
                    "    \"mul_last\": 7\n"
                    "}\n");
    // A null `value` means that the lookup must fail and leave the buffer alone.
    struct Lookup {
        const char* key;
        int rc;
        const char* value;
    };
    // An entry counts only when its line is indented: mul_port2 and mul_ip2 start in the first
    // column and are not found, while a tab serves as well as spaces. Numbers come back as text,
    // quoted values lose their quotes, and the last entry needs no comma.
    const Lookup cases[] = {
        {"mul_port1", 0, "5004"},   {"mul_ip1", 0, "239.0.0.1"}, {"mul_ip10", 0, "239.0.0.10"},
        {"mul_port2", -1, nullptr}, {"mul_ip2", -1, nullptr},    {"mul_ip", -1, nullptr},
        {"mul_note", -1, nullptr},  {"mul_tab", 0, "x y"},       {"mul_last", 0, "7"},
        {"absent", -1, nullptr},
    };
    for (const Lookup& c : cases) {
        SCOPED_TRACE(c.key);
        // Refilled for each key, or the value of an earlier hit would hide a write by a failing
        // lookup.
        char out[64] = "untouched";
        EXPECT_EQ(ConfReadJson(file.c_str(), c.key, out, sizeof out), c.rc);
        EXPECT_STREQ(out, c.value ? c.value : "untouched");
    }
    // A key that is only a prefix of the file's key does not match.
    WriteFile(file, "{\n    \"mul_ip10\": \"239.0.0.10\",\n}\n");
    char out[64] = "untouched";
    // This call and the next two share one buffer, checked once at the end. They cover the longer
    // key in the file, a missing file and a null output.
    EXPECT_EQ(ConfReadJson(file.c_str(), "mul_ip1", out, sizeof out), -1);
    EXPECT_EQ(ConfReadJson((dir_ / "missing.json").c_str(), "mul_ip10", out, sizeof out), -1);
    EXPECT_EQ(ConfReadJson(file.c_str(), "mul_ip10", nullptr, 64), -1);
    EXPECT_STREQ(out, "untouched");
}

TEST_F(ConfFiles, ConfReadJsonNeverWritesPastTheOutputSize)
{
    const fs::path file = dir_ / "f.json";
    WriteFile(file, "{\n    \"mul_ip10\": \"239.0.0.10\",\n}\n");
    char out[16];
    // The fill shows exactly how far the function writes. Size 6 leaves room for "239.0" and the
    // terminating zero, so index 6 onwards must still hold Z.
    std::memset(out, 'Z', sizeof out);
    ASSERT_EQ(ConfReadJson(file.c_str(), "mul_ip10", out, 6), 0);
    EXPECT_STREQ(out, "239.0");
    for (std::size_t i = 6; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 'Z') << i;
    std::memset(out, 'Z', sizeof out);
    // With size 0 there is no room even for the terminating zero, so the call fails and writes
    // nothing.
    EXPECT_EQ(ConfReadJson(file.c_str(), "mul_ip10", out, 0), -1);
    EXPECT_EQ(out[0], 'Z');
}

TEST_F(ConfFiles, LongAndMalformedLinesStayInsideTheBuffers)
{
    const fs::path file = dir_ / "f.json";
    const std::string huge(10000, 'v');
    const std::string hugeKey(400, 'k');
    // The text before the padding is 12 characters long and 242 letters follow, which makes 254. A
    // reader that took 254 characters at a time would see the rest as an indented line with the
    // key "hidden".
    WriteFile(file, "{\n"
                    "    \"long\": \"" +
                        huge + "\",\n" + "    \"" + hugeKey + "\": 1,\n" +
                        // The tail of an overlong line is never taken for a line of its own,
                        // even when it looks like an entry from character 255 on.
                        "    \"pad\": \"" + std::string(254 - 12, 'p') + "  \"hidden\": \"1\",\n" +
                        "    \"" + std::string(5000, '"') + "\n" +
                        "    \"::::\": :::::,,,,\"\"\"\n" + "    \"after\": \"ok\"\n}\n");
    char out[300];
    ASSERT_EQ(ConfReadJson(file.c_str(), "long", out, sizeof out), 0);
    // An overlong value is cut and not refused. The test fixes no exact length, only that the
    // result is an unchanged beginning of the value, 201 to 254 characters long.
    EXPECT_EQ(std::string(out), huge.substr(0, std::strlen(out)));
    EXPECT_GT(std::strlen(out), 200u);
    EXPECT_LT(std::strlen(out), 255u);
    EXPECT_EQ(ConfReadJson(file.c_str(), "hidden", out, sizeof out), -1);
    // Finding this entry shows that the scanner picks up at the right line again after all the
    // broken ones.
    ASSERT_EQ(ConfReadJson(file.c_str(), "after", out, sizeof out), 0);
    EXPECT_STREQ(out, "ok");
    EXPECT_EQ(ConfReadJson(file.c_str(), hugeKey.c_str(), out, sizeof out), -1);
}

TEST_F(ConfFiles, ConfReadTakesTheRestOfTheFirstMatchingLine)
{
    const fs::path file = dir_ / "Rtsp.conf";
    // Spaces are dropped before comparing, so " P O R T = 554 " reads as PORT=554. It wins over
    // PORT=9 because it comes first, and the line starting with # does not count.
    WriteFile(file, "#PORT=1\nCODEC = 3\n P O R T = 554 \nPORT=9\n");
    char out[8] = "x";
    ASSERT_EQ(ConfRead(file.c_str(), "PORT=", out, sizeof out), 0);
    EXPECT_STREQ(out, "554");
    // Size 2 is just enough for one digit and the terminating zero.
    ASSERT_EQ(ConfRead(file.c_str(), "CODEC=", out, 2), 0);
    EXPECT_STREQ(out, "3");
    std::strcpy(out, "x");
    EXPECT_EQ(ConfRead(file.c_str(), "NAME=", out, sizeof out), -1);
    EXPECT_STREQ(out, "x");
}

TEST_F(ConfFiles, ConfWriteReplacesMatchingLinesAndKeepsTheRest)
{
    // For the cases with rc -1, `after` equals `before`: a refused rewrite must leave the file as
    // it was.
    struct Rewrite {
        const char* name;
        std::string before;
        const char* item;
        const char* value;
        int rc;
        std::string after;
    };
    const std::string longLine = "NOTE=" + std::string(600, 'n') + "\n";
    // "every match" ends without a newline and must stay so. A value containing a newline is
    // refused, since it would add a second setting to the file.
    const Rewrite cases[] = {
        {"spaces are ignored", "PORT = 554\n", "PORT=", "8554", 0, "PORT=8554\n"},
        {"other lines kept", "# ports\nCODEC = 1\n\nPORT=1\n", "PORT=", "8554", 0,
         "# ports\nCODEC = 1\n\nPORT=8554\n"},
        {"every match", "PORT=1\nX=2\nPORT=3", "PORT=", "5", 0, "PORT=5\nX=2\nPORT=5"},
        {"comment untouched", "#PORT=1\nCODEC = 0\n", "PORT=", "8554", -1, "#PORT=1\nCODEC = 0\n"},
        {"item absent", "CODEC=0\n", "PORT=", "8554", -1, "CODEC=0\n"},
        {"long line kept whole", longLine + "PORT=1\n", "PORT=", "2", 0, longLine + "PORT=2\n"},
        {"long match replaced whole", "PORT=" + std::string(600, '9') + "\nX=1\n", "PORT=", "2", 0,
         "PORT=2\nX=1\n"},
        {"value must stay on its line", "PORT=1\n", "PORT=", "2\nEVIL=1", -1, "PORT=1\n"},
    };
    for (const Rewrite& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "Rtsp.conf";
        WriteFile(file, c.before);
        // An uncommon mode, so that a rewrite which puts a new file in place without copying the
        // permissions is caught.
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        EXPECT_EQ(ConfWrite(file.c_str(), c.item, c.value), c.rc);
        EXPECT_EQ(ReadFile(file), c.after);
        struct stat st = {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // No scratch file is left beside the target (nor anywhere else in its directory).
        EXPECT_EQ(DirEntries(), std::vector<std::string>{"Rtsp.conf"});
    }
    // A relative name, so this looks in the working directory of the test and not in dir_.
    EXPECT_FALSE(fs::exists("orgConfFile.conf"));
}

TEST_F(ConfFiles, ANulByteInALineHidesNeitherThatLineEndNorTheNextLine)
{
    const fs::path file = dir_ / "nul.conf";
    // The lengths 10 and 11 are given because a plain literal would end at its NUL byte. Both
    // count the NUL and the newline.
    const std::string before = std::string("junk\0tail\n", 10) + "PORT = 554\n" +
                               std::string("  \"k\0\": 1,\n", 11) + "  \"key\": 7,\n";
    WriteFile(file, before);
    char out[32];
    ASSERT_EQ(ConfRead(file.c_str(), "PORT=", out, sizeof out), 0);
    EXPECT_STREQ(out, "554");
    ASSERT_EQ(ConfReadJson(file.c_str(), "key", out, sizeof out), 0);
    EXPECT_STREQ(out, "7");
    ASSERT_EQ(ConfWrite(file.c_str(), "PORT=", "8554"), 0);
    std::string after = before;
    // Only the ten characters of the old entry change; the bytes around it, NULs included, must
    // come back identical.
    after.replace(after.find("PORT = 554"), 10, "PORT=8554");
    EXPECT_EQ(ReadFile(file), after);
}

TEST_F(ConfFiles, ConfWriteRefusesWithoutValueOrFile)
{
    const fs::path file = dir_ / "Rtsp.conf";
    // Rewriting a missing file fails and does not create it.
    EXPECT_EQ(ConfWrite(file.c_str(), "PORT=", "1"), -1);
    EXPECT_FALSE(fs::exists(file));
    WriteFile(file, "PORT=1\n");
    EXPECT_EQ(ConfWrite(file.c_str(), "PORT=", nullptr), -1);
    EXPECT_EQ(ReadFile(file), "PORT=1\n");
    // A directory that cannot take the temporary file: the target stays as it was.
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    // Root may write whatever the mode says, so the refusal can be tested only where access
    // reports it.
    if (access(dir_.c_str(), W_OK) != 0) { // not when running as root
        EXPECT_EQ(ConfWrite(file.c_str(), "PORT=", "2"), -1);
        EXPECT_EQ(ReadFile(file), "PORT=1\n");
    }
    // Write permission is given back so that the directory can be emptied afterwards.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

class JsonMcast : public ConfigDirTest
{
};

TEST_F(JsonMcast, ReadsTheFileTheSettingsModuleWrites)
{
    ASSERT_EQ(InitLabels(), 1);
    MULTICAST_DATA m;
    // Channels left alone are written as zeros, which the checks on ch[9] rely on.
    std::memset(&m, 0, sizeof m);
    m.Act = 1;
    m.Beepsel = 2;
    m.En2 = 1;
    std::strcpy(m.Ip2, "239.5.6.7");
    m.Port2 = 6100;
    m.Cod2 = 8;
    m.Beep2 = 1;
    std::strcpy(m.Ip10, "239.9.9.10");
    m.Port10 = 6110;
    ASSERT_EQ(WriteConfigMulticast(&m, nullptr), 1);

    json_multicast ch[10];
    // A non-zero fill exposes fields that init_json_mcast fails to set.
    std::memset(ch, 0x55, sizeof ch);
    init_json_mcast(ch, 10);
    // Labels count from 1 and the array from 0, so ch[1] carries mul_ip2. mul_beepsel has no
    // number because all channels share it.
    EXPECT_STREQ(ch[1].label.mul_ip, "mul_ip2");
    EXPECT_STREQ(ch[9].label.mul_beep, "mul_beep10");
    EXPECT_STREQ(ch[9].label.mul_beepsel, "mul_beepsel");
    get_json_mcast(ch, 10);
    EXPECT_EQ(ch[1].mul_act, 1);
    EXPECT_EQ(ch[1].beep_flag, 1);
    EXPECT_EQ(ch[1].codec, 8);
    EXPECT_STREQ(ch[1].maddress, "239.5.6.7");
    EXPECT_EQ(ch[1].port, 6100u);
    // The number 2 in the file is kept as text, since this field may also hold a name such as
    // "Beep1".
    EXPECT_STREQ(ch[1].beepsel, "2");
    EXPECT_STREQ(ch[9].maddress, "239.9.9.10");
    EXPECT_EQ(ch[9].port, 6110u);
    // This 0 was read from the file: a channel without an entry keeps codec 1, as the next test
    // shows.
    EXPECT_EQ(ch[9].codec, 0);
    EXPECT_EQ(ch[9].beep_flag, 0);

    testing::internal::CaptureStdout();
    // Numbers follow the position in the array passed in, so channel 2 is printed with labels
    // ending in 1.
    print_json_mcast(ch + 1, 1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mul_act:1\nmul_beepsel:2\nmul_beep1:1\nmul_cod1:8\nmul_ip1:239.5.6.7\n"
              "mul_port1:6100\n---------------------\n");
}

TEST_F(JsonMcast, KeysNotInTheFileKeepTheirDefaults)
{
    WriteFile(dir_ / "Config_Multicast.json",
              "{\n    \"mul_act\": 1,\n    \"mul_ip1\": \"239.1.1.1 trailing\",\n    "
              "\"mul_port1\": x,\n}\n");
    json_multicast ch[2];
    init_json_mcast(ch, 2);
    get_json_mcast(ch, 2);
    EXPECT_EQ(ch[0].mul_act, 1);
    EXPECT_STREQ(ch[0].beepsel, "Beep1");
    EXPECT_STREQ(ch[0].maddress, "239.1.1.1"); // the first word
    EXPECT_EQ(ch[0].port, 0u);                 // not a number: the default stays
    EXPECT_EQ(ch[0].codec, 1);
    EXPECT_STREQ(ch[1].maddress, "0.0.0.0");

    fs::remove(dir_ / "Config_Multicast.json");
    // Reset first, because get_json_mcast leaves a field alone when its key is missing and the
    // earlier values would remain.
    init_json_mcast(ch, 2);
    get_json_mcast(ch, 2);
    EXPECT_EQ(ch[1].mul_act, 0);
    EXPECT_EQ(ch[1].codec, 1);
}

TEST_F(JsonMcast, PriorityEntriesFromThePriorityFile)
{
    ASSERT_EQ(InitLabels(), 1);
    PRIORITY_MAP map;
    InitPriorityMap(&map, 0);
    const PRIORITY_DATA p{40};
    // Key 2 becomes pri_type2, which is e[1] in the reader's array.
    ASSERT_EQ(AddPriorityMap(&map, 2, &p), 0);
    ASSERT_EQ(WriteConfigPriority(&map, nullptr), 1);
    ClearPriorityMap(&map);

    json_priority e[3];
    init_json_priority(e, 3);
    EXPECT_STREQ(e[2].label, "pri_type3");
    // The default priority is the position plus one. e[0] keeps its 1 below because no entry for
    // type 1 was added.
    EXPECT_EQ(e[2].priority, 3);
    get_json_priority(e, 3);
    EXPECT_EQ(e[0].priority, 1);
    EXPECT_EQ(e[1].priority, 40);
    // Starts the same array again with the multicast labels.
    init_json_mcast_priority(e, 3);
    EXPECT_STREQ(e[0].label, "pri_mul1");
    EXPECT_EQ(e[0].priority, 1);
}

} // namespace
