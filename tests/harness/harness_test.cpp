// What the harness reads of other processes, with this build's own programs: under qemu-user
// they run behind the emulator, and a test must still see the arguments they were given.
#include "testkit/harness.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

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

} // namespace

int main(int argc, char** argv)
{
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
