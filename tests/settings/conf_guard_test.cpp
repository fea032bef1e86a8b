// The direct readers against files that are not what they should be: nothing blocks, nothing
// oversized is read, and every refusal raises the failure flag.
#include "common/eqpmng_if.h"
#include "settings/ComConfAccess.h"
#include "settings/config_json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace
{

namespace fs = std::filesystem;

// Runs the configuration readers and writer against a fifo, a directory, a device link, an
// oversized file and a symbolic link. The fixture makes a scratch directory, points QEL_CONFIG_DIR
// at it, removes the failure flag and starts a ten-second alarm, so a blocked call ends the
// binary. The tests place a file, call a reader and look for the flag, which is itself a file and
// has to be removed between checks.
const char* const kGood = "{\n    \"mul_act\": 1,\n    \"mul_ip1\": \"239.1.1.1\",\n}\n";

bool FlagRaised()
{
    struct stat st {
    };
    return ::stat(EQPMNG_FAILURE_FILE, &st) == 0;
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller's next line.
void Write(const fs::path& p, const std::string& text)
{
    std::ofstream(p) << text;
}

class ConfGuard : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(EqpmngInitFailureInfo(true), 0);
        // A reader that blocked would hang the binary: end it with a failure instead.
        std::signal(SIGALRM, [](int) { _exit(3); });
    }
    static void TearDownTestSuite() { EqpmngDeInitFailureInfo(true); }
    void SetUp() override
    {
        dir_ = fs::path("/tmp") / ("conf_guard." + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("QEL_CONFIG_DIR", dir_.c_str(), 1);
        (void)::unlink(EQPMNG_FAILURE_FILE);
        ::alarm(10);
    }
    void TearDown() override
    {
        ::alarm(0);
        // Symbolic links are removed themselves, not followed, so the link to /dev/zero does no
        // harm here.
        fs::remove_all(dir_);
        (void)::unlink(EQPMNG_FAILURE_FILE);
    }
    fs::path dir_;
};

TEST_F(ConfGuard, FilesThatAreNotSmallRegularFilesAreRefusedAndRaiseTheFlag)
{
    const fs::path good = dir_ / "good.json";
    Write(good, kGood);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // Opening a fifo for reading normally waits for a writer, and /dev/zero has no end, so a plain
    // reader would hang on either until the alarm.
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"oversized",
         [](const fs::path& p) {
             Write(p, kGood);
             // Extending the file adds zero bytes behind valid content, so the size, one byte past
             // the limit, is the only reason to refuse it.
             ASSERT_EQ(::truncate(p.c_str(), CONF_FILE_MAX + 1), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir_ / c.name;
        c.make(p);
        char out[64] = "untouched";
        EXPECT_EQ(ConfReadJson(p.c_str(), "mul_act", out, sizeof out), -1);
        EXPECT_STREQ(out, "untouched");
        EXPECT_TRUE(FlagRaised());
        (void)::unlink(EQPMNG_FAILURE_FILE);
        EXPECT_EQ(ConfRead(p.c_str(), "mul_act", out, sizeof out), -1);
        EXPECT_EQ(ConfWrite(p.c_str(), "mul_act", "2"), -1);
        EXPECT_TRUE(FlagRaised());
        (void)::unlink(EQPMNG_FAILURE_FILE);
    }

    // A file of exactly the limit is still read; a missing file is no fault.
    const fs::path limit = dir_ / "limit.json";
    Write(limit, kGood);
    ASSERT_EQ(::truncate(limit.c_str(), CONF_FILE_MAX), 0);
    char out[64];
    EXPECT_EQ(ConfReadJson(limit.c_str(), "mul_act", out, sizeof out), 0);
    EXPECT_STREQ(out, "1");
    // A missing file gives the same -1 as a refusal; the flag is what tells them apart.
    EXPECT_EQ(ConfReadJson((dir_ / "missing.json").c_str(), "mul_act", out, sizeof out), -1);
    EXPECT_FALSE(FlagRaised());
}

TEST_F(ConfGuard, ThePlayersChannelReaderDoesNotFollowALink)
{
    const fs::path elsewhere = dir_ / "elsewhere.json";
    Write(elsewhere, kGood);
    // The target is a valid regular file, so the refusal can only come from the link.
    fs::create_symlink(elsewhere, dir_ / "Config_Multicast.json");
    json_multicast ch[1];
    init_json_mcast(ch, 1);
    get_json_mcast(ch, 1);
    EXPECT_EQ(ch[0].mul_act, 0);
    EXPECT_STREQ(ch[0].maddress, "0.0.0.0");
    EXPECT_TRUE(FlagRaised());

    // The same content as a regular file is read.
    (void)::unlink(EQPMNG_FAILURE_FILE);
    // The link has to go first because copy_file fails on an existing destination; fs::remove
    // deletes the link and leaves its target to copy from.
    fs::remove(dir_ / "Config_Multicast.json");
    fs::copy_file(elsewhere, dir_ / "Config_Multicast.json");
    get_json_mcast(ch, 1);
    EXPECT_EQ(ch[0].mul_act, 1);
    EXPECT_STREQ(ch[0].maddress, "239.1.1.1");
    EXPECT_FALSE(FlagRaised());
}

} // namespace
