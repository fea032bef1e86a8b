// The device manager's dispatch of whatever arrives in its inbox.
#include "common/eqpmng_if.h"
#include "equipment_manage/eqpmnt_process.h"
#include "fuzz/inbox_feeder.h"
#include "settings/py_interpreter.h"

#include <cstdlib>

namespace
{
fuzz::InboxFeeder* g_feeder = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static settings::PyInterpreter interpreter;
    // Must come before the feeder, which opens the inbox without creating it.
    if (EqpmntProcessInit() != 0)
        std::abort();
    static fuzz::InboxFeeder feeder(EQPMNG_QUE_NAME, EQPMNG_KIND_EXIT, sizeof(common_msg_s));
    if (!feeder.ok())
        std::abort();
    g_feeder = &feeder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Post returns true only once the exit message is queued behind the input; without it the loop
    // could wait for a message that never comes.
    if (g_feeder->Post(data, size))
        (void)EqpmntProcessMain();
    return 0;
}
