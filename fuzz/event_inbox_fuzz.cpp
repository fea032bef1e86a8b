// io_event's dispatch of whatever arrives in its inbox, hardware envelopes included.
#include "common/eqpmng_if.h"
#include "event_control/EventProcess.h"
#include "event_control/EventState.h"
#include "event_control/event_if.h"
#include "fuzz/inbox_feeder.h"

#include <cstdlib>

namespace
{
fuzz::InboxFeeder* g_feeder = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)EqpmngInitFailureInfo(true);
    // The identity arguments the device manager passes (model 2: a horn).
    static char a0[] = "io_event", a1[] = "1", a2[] = "2", a3[] = "unit", a4[] = "1",
                a5[] = "192.168.10.50", a6[] = "02-00-00-00-00-01";
    // Laid out like main's argv, seven strings and a closing null. Static storage keeps the
    // pointers valid after this function returns, should anything hold on to them.
    static char* argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    SetProcName(7, argv);
    SetIdentity(7, argv);
    // Runs before the feeder is built, because the feeder's mq_open has no O_CREAT and fails if
    // the queue does not exist yet.
    if (Init() != 0)
        std::abort();
    static fuzz::InboxFeeder feeder(EVENT_QUE_ATTR.name, EVENT_KIND_PROCESS_END,
                                    sizeof(common_msg_s));
    if (!feeder.ok())
        std::abort();
    g_feeder = &feeder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An input that could not be queued is skipped and the handler is not entered.
    if (g_feeder->Post(data, size))
        (void)EventHandler();
    return 0;
}
