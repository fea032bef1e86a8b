// The arbiter's dispatch of whatever arrives in its inbox: kind, type, payload and length
// all come from the input.
#include "clients/pri_if/pri_if.h"
#include "common/eqpmng_if.h"
#include "fuzz/inbox_feeder.h"
#include "priority_control/prictl_priority.h"
#include "settings/py_interpreter.h"

#include <cstdlib>

namespace
{
fuzz::InboxFeeder* g_feeder = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static settings::PyInterpreter interpreter;
    // The manager's side of the failure flag, so that the arbiter's slave open succeeds.
    (void)EqpmngInitFailureInfo(true);
    if (prictlPriorityInit() != 0 || prictlPriorityDataSync() != 0)
        std::abort();
    static fuzz::InboxFeeder feeder(PRICTL_QUE_NAME, PRICTL_MSG_KIND_EXIT, sizeof(common_msg_s));
    if (!feeder.ok())
        std::abort();
    g_feeder = &feeder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_feeder->Post(data, size))
        (void)prictlPriorityMain();
    return 0;
}
