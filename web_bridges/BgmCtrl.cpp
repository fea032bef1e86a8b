// bgm_status_cmd PATTERN [SCHEDULE]: run by the background-music player when playback has
// ended, for whatever reason; tells the arbiter so that it can resume what waits.
#include "clients/pri_if/pri_if.h"
#include "common/cmn_access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace
{

// As atoi reads a number, but a value beyond int saturates instead of being undefined.
int AtoiSaturated(const char* text)
{
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

int main(int argc, char** argv)
{
    CmnPrivateUmask();
    // The pattern is enough; a schedule left off counts as none (0).
    if (argc >= 2)
        (void)PriCtlNotifyBgmStatus(
            0, static_cast<unsigned int>(AtoiSaturated(argv[1])),
            static_cast<unsigned int>(argc >= 3 ? AtoiSaturated(argv[2]) : 0));
    return 0;
}
