// The background-music scripts on their own: the test owns the arbiter's inbox and sees every
// end report that bgm_status_cmd posts.
#include "testkit/harness.h"

#include "clients/pri_if/pri_if.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace
{

constexpr const char* kShellDir = "/home/root/QEL_R8KM/Application/audioshell";
constexpr const char* kStatusCmd = "/home/root/QEL_R8KM/Application/bgm_status_cmd";
constexpr const char* kConf = "/etc/qel/audio/output.conf";
constexpr const char* kPidFile = "/tmp/bgm_player.pid";
constexpr const char* kOut = "/tmp/bgm_out";
constexpr const char* kMedia = "/tmp/media";

void MakeWav(const std::string& path, double seconds)
{
    ASSERT_EQ(RunProgram("/usr/bin/gst-launch-1.0",
                         {"-q", "audiotestsrc", "samplesperbuffer=160",
                          "num-buffers=" + std::to_string(int(seconds * 100)), "!",
                          "audio/x-raw,format=S16LE,rate=16000,channels=1", "!", "wavenc", "!",
                          "filesink", "location=" + path}),
              0);
}

std::vector<std::string> Wavs(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n.size() > 4 && n.substr(n.size() - 4) == ".wav")
                out.push_back(n);
        closedir(d);
    }
    return out;
}

bool RunsPlayer(const std::string& pid)
{
    return ReadFile("/proc/" + pid + "/cmdline").find("bgm_player.sh") != std::string::npos;
}

// Player scripts running. A player's shell forks for its pipeline and its $(...) steps, and
// each fork names the script too until it execs: those are the player's, not players.
int Players()
{
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (!isdigit(static_cast<unsigned char>(e->d_name[0])) || !RunsPlayer(e->d_name))
                continue;
            std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
            std::istringstream rest(stat.substr(std::min(stat.size(), stat.rfind(") ") + 2)));
            std::string state, ppid;
            rest >> state >> ppid;
            if (state != "Z" && !RunsPlayer(ppid))
                ++n;
        }
        closedir(d);
    }
    return n;
}

class AudioShell : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        files_.Write(kConf, std::string("OUTPUT=file\nFILE_DIR=") + kOut + "\n");
        RunProgram("/bin/rm", {"-rf", kOut, kMedia, "/tmp/qel_audio", kPidFile});
        mkdir(kMedia, 0755);
        MakeWav(kTone, 0.3);
    }
    void TearDown() override
    {
        RunProgram("/bin/sh", {std::string(kShellDir) + "/stop_bgm.sh"});
        files_.Restore();
        ResetUnitState();
    }

    // Runs start_bgm.sh; it must return without waiting for the playback. A start that waited
    // would never return for the endless plays (count 0) used below; the bound only turns that
    // into a failure of its own, far beyond any loaded machine's start.
    void StartBgm(const std::vector<std::string>& args)
    {
        auto begin = Clock::now();
        EXPECT_EQ(RunProgram("/bin/sh", Args("start_bgm.sh", args)), 0);
        EXPECT_LT(Clock::now() - begin, 30s);
    }
    int StopBgm() { return RunProgram("/bin/sh", Args("stop_bgm.sh", {})); }
    static std::vector<std::string> Args(const char* script, std::vector<std::string> args)
    {
        args.insert(args.begin(), std::string(kShellDir) + "/" + script);
        return args;
    }

    // The next end report: pattern and schedule. Without a bound of its own it waits for a
    // play to end, however slowly a loaded or emulated machine starts the pipeline.
    std::optional<std::pair<unsigned, unsigned>> Report(std::chrono::milliseconds timeout = 20000ms)
    {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_NOTIFY_BGM_STATUS, timeout);
        if (!m)
            return std::nullopt;
        EXPECT_EQ(m->msg_type, 0);
        EXPECT_EQ(m->snd_proc, 4);
        prictl_msgdata_notify_bgm_status_s st;
        memcpy(&st, m->data, sizeof st);
        return std::make_pair(st.patternNo, st.scheduleNo);
    }
    bool NoReport(std::chrono::milliseconds quiet = 400ms)
    {
        return arbiter_->ExpectNone(PRICTL_MSG_KIND_NOTIFY_BGM_STATUS, quiet);
    }

    static constexpr const char* kTone = "/tmp/media/tone.wav";
    std::unique_ptr<Inbox> arbiter_;
    SavedFiles files_;
};

TEST_F(AudioShell, EveryStartEndsWithExactlyOneReport)
{
    WriteFile("/tmp/media/text.wav", "not audio at all\n");
    struct {
        const char* what;
        std::vector<std::string> args;
        std::size_t plays;
    } cases[] = {
        {"a natural end", {kTone, "-6.000000", "1", "0", "3", "1"}, 1},
        {"a missing file", {"/tmp/media/none.wav", "0.000000", "1", "0", "4", "2"}, 0},
        {"a file that does not decode", {"/tmp/media/text.wav", "0", "1", "0", "5", "3"}, 0},
        {"a volume offset that is no number", {kTone, "loud", "1", "0", "6", "4"}, 0},
        {"a negative play count", {kTone, "0", "-1", "0", "7", "5"}, 0},
        {"an interval that is no number", {kTone, "0", "2", "1s", "8", "6"}, 0},
    };
    for (auto& c : cases) {
        RunProgram("/bin/rm", {"-rf", kOut});
        StartBgm(c.args);
        auto r = Report();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(*r,
                  std::make_pair(unsigned(std::stoi(c.args[4])), unsigned(std::stoi(c.args[5]))))
            << c.what;
        EXPECT_TRUE(NoReport()) << c.what;
        EXPECT_EQ(Wavs(kOut).size(), c.plays) << c.what;
        EXPECT_EQ(Players(), 0) << c.what;
        EXPECT_FALSE(FileExists(kPidFile)) << c.what;
    }
    // Without pattern and schedule there is no one to report to: refused, nothing played.
    EXPECT_EQ(RunProgram("/bin/sh", Args("start_bgm.sh", {kTone, "0", "1", "0", "3"})), 2);
    EXPECT_TRUE(NoReport(500ms));
}

TEST_F(AudioShell, RepeatsUntilStoppedAndTheStopReturnsAfterTheReport)
{
    StartBgm({kTone, "0", "0", "0", "9", "0"});
    // Repeats: a second play has begun.
    for (auto end = Clock::now() + 20s; Wavs(kOut).size() < 2 && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(Wavs(kOut).size(), 2u);
    EXPECT_EQ(Players(), 1);
    EXPECT_EQ(StopBgm(), 0);
    auto r = Report(100ms);
    ASSERT_TRUE(r) << "the report must be posted before the stop returns";
    EXPECT_EQ(*r, std::make_pair(9u, 0u));
    EXPECT_TRUE(NoReport());
    EXPECT_EQ(Players(), 0);
    EXPECT_GE(Wavs(kOut).size(), 2u);
    // Nothing runs any more: a second stop is a no-op.
    EXPECT_EQ(StopBgm(), 0);
    EXPECT_TRUE(NoReport(100ms));
}

TEST_F(AudioShell, IntervalSeparatesThePlays)
{
    auto begin = Clock::now();
    StartBgm({kTone, "0", "2", "1", "9", "1"});
    ASSERT_TRUE(Report());
    EXPECT_GE(Clock::now() - begin, 1500ms);
    EXPECT_EQ(Wavs(kOut).size(), 2u);
}

TEST_F(AudioShell, StartWhilePlayingEndsTheFirstOnceAndPlaysTheSecond)
{
    StartBgm({kTone, "0", "0", "0", "1", "0"});
    const std::string first = ReadFile(kPidFile);
    ASSERT_FALSE(first.empty());
    StartBgm({kTone, "0", "0", "0", "2", "0"});
    EXPECT_EQ(Report(100ms), std::make_pair(1u, 0u));
    const std::string second = ReadFile(kPidFile);
    EXPECT_NE(second.substr(0, second.find(' ')), first.substr(0, first.find(' ')));
    EXPECT_FALSE(RunsPlayer(first.substr(0, first.find(' ')))) << "the first player still runs";
    EXPECT_EQ(Players(), 1);
    EXPECT_EQ(StopBgm(), 0);
    EXPECT_EQ(Report(100ms), std::make_pair(2u, 0u));
    EXPECT_TRUE(NoReport());
}

TEST_F(AudioShell, StopOvertakingABackgroundStartStillStopsIt)
{
    // The arbiter runs the start in the background and may stop it at once.
    std::string start =
        std::string("sh ") + kShellDir + "/start_bgm.sh " + kTone + " 0 0 0 5 7 > /dev/null 2>&1 &";
    // Spawned plainly: the harness would take the background start down with its shell.
    const char* argv[] = {"/bin/sh", "-c", start.c_str(), nullptr};
    pid_t sh = -1;
    ASSERT_EQ(posix_spawn(&sh, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sh, &status, 0), sh);
    EXPECT_EQ(StopBgm(), 0);
    EXPECT_EQ(Report(100ms), std::make_pair(5u, 7u));
    EXPECT_EQ(Players(), 0);
    EXPECT_TRUE(NoReport());
}

TEST_F(AudioShell, StopKillsOnlyItsOwnPlayer)
{
    // A pid file naming a live process that is not our player, with its real start time.
    Daemon other(Daemon::Options{"/bin/sleep", {"5"}, "/", {}});
    std::string stat = ReadFile("/proc/" + std::to_string(other.pid()) + "/stat");
    std::string rest = stat.substr(stat.rfind(") ") + 2);
    std::vector<std::string> fields;
    for (std::size_t p = 0, q; p < rest.size(); p = q + 1) {
        q = rest.find(' ', p);
        if (q == std::string::npos)
            q = rest.size();
        fields.push_back(rest.substr(p, q - p));
    }
    ASSERT_GT(fields.size(), 19u);
    WriteFile(kPidFile, std::to_string(other.pid()) + " " + fields[19] + " 1 1\n");
    EXPECT_EQ(StopBgm(), 0);
    EXPECT_FALSE(other.WaitExit(0ms)) << "a foreign process was killed";
    EXPECT_FALSE(FileExists(kPidFile));
    EXPECT_TRUE(NoReport(100ms));

    // A link planted at the pid file's name is replaced, not written through.
    WriteFile("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", kPidFile), 0);
    StartBgm({kTone, "0", "1", "0", "3", "0"});
    EXPECT_TRUE(Report());
    EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
}

TEST_F(AudioShell, OutputFollowsTheUnitConfiguration)
{
    struct {
        const char* conf; // nullptr: no configuration file
        const char* dir;  // where the plays land, nullptr: nowhere
    } cases[] = {
        {"OUTPUT=null\n", nullptr},
        {"OUTPUT=auto\nFILE_DIR=/tmp/bgm_out\n", kOut}, // no sound card in the sandbox
        {"OUTPUT=speaker\nFILE_DIR=/tmp/bgm_out\n", kOut},
        {"OUTPUT=file\nFILE_DIR=/tmp/bgm out\n", "/tmp/qel_audio"},
        // A directory that climbs out with ".." is not used, even when it lands somewhere valid.
        {"OUTPUT=file\nFILE_DIR=/tmp/../tmp/bgm_out\n", "/tmp/qel_audio"},
        {"OUTPUT=$(touch /tmp/PWNED)\nFILE_DIR=`touch /tmp/PWNED`\n", "/tmp/qel_audio"},
        {nullptr, "/tmp/qel_audio"},
    };
    for (auto& c : cases) {
        std::string what = c.conf ? c.conf : "(none)";
        RunProgram("/bin/rm", {"-rf", kOut, "/tmp/qel_audio", "/tmp/bgm out"});
        if (c.conf)
            WriteFile(kConf, c.conf);
        else
            unlink(kConf);
        auto begin = Clock::now();
        StartBgm({kTone, "0", "1", "0", "3", "0"});
        ASSERT_TRUE(Report()) << what;
        // Played in real time whatever the output.
        EXPECT_GE(Clock::now() - begin, 250ms) << what;
        for (const char* dir : {kOut, "/tmp/qel_audio", "/tmp/bgm out"})
            EXPECT_EQ(Wavs(dir).size(), c.dir && std::string(dir) == c.dir ? 1u : 0u)
                << what << " " << dir;
    }
    EXPECT_FALSE(FileExists("/tmp/PWNED"));
}

// A schedule left off counts as none: the pattern alone is enough to post.
TEST(BgmStatusCmd, PostsWithAPatternAndAMissingScheduleAsZero)
{
    ASSERT_TRUE(InSandbox());
    ResetUnitState();
    Inbox arbiter(PRICTL_QUE_ATTR);
    struct {
        std::vector<std::string> args;
        std::optional<std::pair<unsigned, unsigned>> posted;
    } cases[] = {
        {{}, std::nullopt},
        {{"12"}, std::make_pair(12u, 0u)},
        {{"12", "3"}, std::make_pair(12u, 3u)},
        {{"12", "3", "extra"}, std::make_pair(12u, 3u)},
        {{"x", "-1"}, std::make_pair(0u, 0xFFFFFFFFu)},
        {{"99999999999", "7"}, std::make_pair(0x7FFFFFFFu, 7u)},
    };
    for (auto& c : cases) {
        EXPECT_EQ(RunProgram(kStatusCmd, c.args), 0);
        auto m = arbiter.Expect(c.posted ? 1000ms : 200ms);
        ASSERT_EQ(m.has_value(), c.posted.has_value()) << c.args.size();
        if (!m)
            continue;
        EXPECT_EQ(m->msg_kind, PRICTL_MSG_KIND_NOTIFY_BGM_STATUS);
        prictl_msgdata_notify_bgm_status_s st;
        memcpy(&st, m->data, sizeof st);
        EXPECT_EQ(std::make_pair(st.patternNo, st.scheduleNo), *c.posted);
    }
    // With the arbiter's inbox gone it still ends with 0.
    ResetUnitState();
    EXPECT_EQ(RunProgram(kStatusCmd, {"1", "2"}), 0);
}

} // namespace
