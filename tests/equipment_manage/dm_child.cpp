// A small program for the device manager's start-up list in the tests. It writes its command
// line and pid to $DM_CHILD_DIR/child.<start number> and then, like a daemon, makes both
// wake-up calls, appends their results and serves until it is ended (SIGUSR1 ends it with
// status 3). With DM_CHILD_SPAWN set it first starts a helper in a session of its own, as a
// daemon starts its pipelines, and records its pid. Built with DM_CHILD_SILENT it never
// posts and waits to be killed, like a daemon that hangs in its initialisation.
#include "common/eqpmng_if.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

void Append(const std::string& file, const std::string& line)
{
    FILE* f = fopen(file.c_str(), "a");
    if (!f)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    const char* dir = getenv("DM_CHILD_DIR");
    if (!dir)
        return 2;
    const std::string file = std::string(dir) + "/child." + (argc > 1 ? argv[1] : "none");
    std::string record = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        record += "arg" + std::to_string(i) + "=" + argv[i] + "\n";
    struct sigaction sa {
    };
    sigaction(SIGCHLD, nullptr, &sa);
    record += std::string("sigchld=") + (sa.sa_handler == SIG_IGN ? "ignored" : "default");
    record += "\npid=" + std::to_string(getpid());
    if (getenv("DM_CHILD_SPAWN")) {
        pid_t helper = fork();
        if (helper == 0) {
            setsid();
            for (;;)
                pause();
        }
        record += "\nhelper=" + std::to_string(helper);
    }
    Append(file, record);
    signal(SIGUSR1, [](int) { _exit(3); });
#ifdef DM_CHILD_SILENT
    Append(file, "silent=1");
    for (;;)
        pause();
#else
    Append(file, "init=" + std::to_string(EqpmngInitNotification()));
    Append(file, "data=" + std::to_string(EqpmngDataNotification()));
    for (;;)
        pause();
#endif
}
