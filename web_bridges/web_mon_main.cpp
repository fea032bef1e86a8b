#include "web_bridges/bridges.h"
#include "common/cmn_access.h"

int main(int argc, char** argv)
{
    CmnPrivateUmask();
    return bridge::WebMonCmd(argc, argv);
}
