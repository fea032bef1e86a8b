// What the harness reads of other processes, with this build's own programs: under qemu-user
// they run behind the emulator, and a test must still see the arguments they were given.
// And what it owns of them: a daemon's owner ends, whatever the daemon left behind.
#include "testkit/harness.h"

#include "common/cmn_proc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

std::string g_self;

TEST(ProcessArgs, AreThoseTheProgramWasStartedWith)
{
    ASSERT_TRUE(harness::InSandbox()) << "run through tools/unit";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"one"},
        {"two words", ""},
        // An argument that looks like a program path is still an argument.
        {"/usr/bin/qemu-arm-static", "--flag=x"},
    };
    for (const auto& args : cases) {
        harness::Daemon::Options o;
        o.path = g_self;
        o.args = {"--hold"};
        o.args.insert(o.args.end(), args.begin(), args.end());
        harness::Daemon held(o);
        ASSERT_TRUE(held.WaitLine("holding"));
        std::vector<std::string> want = {g_self, "--hold"};
        want.insert(want.end(), args.begin(), args.end());
        EXPECT_EQ(harness::ProcessArgs(held.pid()), want);
    }
}

TEST(DaemonOwner, EndsThoughWhatTheDaemonStartedElsewhereHoldsItsOutput)
{
    ASSERT_TRUE(harness::InSandbox()) << "run through tools/unit";
    // Out of reach of the daemon's process group: a session or a group of its own.
    for (const char* how : {"--stray-session", "--stray-group"}) {
        SCOPED_TRACE(how);
        pid_t stray = -1;
        {
            harness::Daemon::Options o;
            o.path = g_self;
            o.args = {how};
            harness::Daemon d(o);
            const auto line = d.WaitLine("stray ");
            ASSERT_TRUE(line);
            stray = static_cast<pid_t>(std::atoi(line->c_str() + line->find(' ') + 1));
            ASSERT_GT(stray, 0);
            ASSERT_TRUE(d.WaitLine("holding"));
            ASSERT_FALSE(cmn::LiveComm(stray).empty());
        }
        EXPECT_TRUE(harness::WaitFor([&] { return cmn::LiveComm(stray).empty(); }, 20000ms))
            << "the process holding the output was left running";
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Started by the test: leaves a process that holds the output beyond its group, and
    // stays until killed.
    const bool session = argc > 1 && std::strcmp(argv[1], "--stray-session") == 0;
    if (session || (argc > 1 && std::strcmp(argv[1], "--stray-group") == 0)) {
        if (fork() == 0) {
            if (session)
                (void)setsid();
            else
                (void)setpgid(0, 0);
            std::printf("stray %d\n", static_cast<int>(getpid()));
            std::fflush(stdout);
            for (;;)
                pause();
        }
        std::puts("holding");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    // Started by the test: stay until killed.
    if (argc > 1 && std::strcmp(argv[1], "--hold") == 0) {
        std::puts("holding");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    g_self = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
