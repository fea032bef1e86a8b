#include "port_sniffer/sniffer.h"
#include "common/cmn_access.h"

#include <cstdio>

int main(int argc, char** argv)
{
    CmnPrivateUmask();
    // The monitor and tests read our lines as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return SnifferRun(argc, argv);
}
