// A small program for the device manager's start-up list in the tests. It writes its command
// line to $DM_CHILD_DIR/child.<start number> and then, like a daemon, makes both wake-up
// calls and appends their results. Built with DM_CHILD_SILENT it never posts and waits to be
// killed, like a daemon that hangs in its initialisation.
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
    Append(file, record);
#ifdef DM_CHILD_SILENT
    Append(file, "silent=1");
    for (;;)
        pause();
#else
    Append(file, "init=" + std::to_string(EqpmngInitNotification()));
    Append(file, "data=" + std::to_string(EqpmngDataNotification()));
    return 0;
#endif
}
