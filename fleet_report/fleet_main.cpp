#include "fleet_report/fleet_process.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Peers and tests read our lines as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return FleetRun(argc, argv);
}
