// bgm_status_cmd as the background-music scripts run it: what reaches the arbiter's inbox for
// each command line, and that it always ends with status 0.
#include "tests/harness/harness.h"

#include "clients/pri_if/pri_if.h"

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Launches the staged binary with fork and execv, waits for it to exit, and only then looks for
// the message in an inbox held by this process. The inbox has to be open before the first launch,
// and each sending case takes its own message out before the next one runs. The second test opens
// no inbox at all.
const std::string kCmd = std::string(kAppDir) + "/bgm_status_cmd";

int RunCmd(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(kCmd.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kCmd.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 fails the caller's comparison with 0.
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash cannot pass for status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BgmStatusCmd, SendsTheEndNoticeWithAMissingScheduleAsZero)
{
    ASSERT_TRUE(InSandbox()) << "run through tools/unit";
    ResetUnitState();
    Inbox arbiter(PRICTL_QUE_ATTR);
    struct Case {
        std::vector<std::string> args;
        bool sends;
        unsigned pattern, schedule;
    };
    const Case cases[] = {
        {{}, false, 0, 0},        {{"7"}, true, 7, 0},
        {{"7", "3"}, true, 7, 3}, {{"12", "4", "extra"}, true, 12, 4},
        {{"x"}, true, 0, 0}, // read as atoi reads it
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("bgm_status_cmd" + line);
        EXPECT_EQ(RunCmd(c.args), 0);
        if (!c.sends) {
            // The child has already exited here, so a short wait is enough.
            EXPECT_TRUE(arbiter.ExpectNone(0, 200ms));
            continue;
        }
        auto m = arbiter.Expect(PRICTL_MSG_KIND_NOTIFY_BGM_STATUS, 2000ms);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->msg_type, 0);
        EXPECT_EQ(m->snd_proc, 4);
        prictl_msgdata_notify_bgm_status_s p;
        std::memcpy(&p, m->data, sizeof p);
        EXPECT_EQ(p.patternNo, c.pattern);
        EXPECT_EQ(p.scheduleNo, c.schedule);
    }
    ResetUnitState();
}

// Without an arbiter there is nobody to tell: still status 0.
TEST(BgmStatusCmd, NoInboxStillEndsWithZero)
{
    ASSERT_TRUE(InSandbox()) << "run through tools/unit";
    ResetUnitState();
    EXPECT_EQ(RunCmd({"7", "3"}), 0);
}

} // namespace
