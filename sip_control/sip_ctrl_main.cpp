#include "sip_control/sip_ctrl.h"
#include "common/cmn_access.h"

#include <cstdio>

int main(int argc, char** argv)
{
    CmnPrivateUmask();
    // Peers and tests read our lines as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return SipCtrlRun(argc, argv);
}
