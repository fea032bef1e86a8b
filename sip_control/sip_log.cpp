#include "sip_control/sip_log.h"

#include "sip_control/sip_app_if.h"

extern "C" {
char cMyName[CMN_NAME_SIZE];
const log_out_s* pLogOut = nullptr;
// Talk until the first call says otherwise.
std::atomic<int> sip_flag{1};
}
