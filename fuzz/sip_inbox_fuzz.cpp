// The SIP agent's dispatch of whatever arrives in its inbox, over the real record, rings and
// state machine. The telephony thread is a stand-in that reports its start, answers every
// command and ends when asked, so enabling and disabling run their whole course.
#include "common/ComSemFunc.h"
#include "common/inbox.h"
#include "fuzz/inbox_feeder.h"
#include "settings/py_interpreter.h"
#include "sip_control/SipEventTbl.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_config.h"
#include "sip_control/sip_ctrl.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include "clients/sip_if/sip_if.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace
{
fuzz::InboxFeeder* g_feeder = nullptr;
mqd_t g_inbox = (mqd_t)-1;
std::vector<char> g_buf;

int Answer(int, void*)
{
    return 0;
}
} // namespace

extern "C" void* sip_app_if_thread(void*)
{
    if (SipAppAttachShared() != 0)
        return nullptr;
    set_shm_value_for_others(SIP_SHM_KIND_SIP_APP_IF_START, 0, SIP_APP_IF_START_OK);
    SipWakeMain();
    while (!SipAppExitRequested() && read_command(Answer, nullptr) != SIP_READ_COMMAND_EXIT)
        (void)SipAppWaitWake(1);
    SipAppDetachShared();
    return nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static settings::PyInterpreter interpreter;
    g_inbox = CmnCreateInbox(SIP_QUE_ATTR, O_NONBLOCK);
    gsem_sip = ComCreateSem(0, SIP_SEM_NAME);
    if (g_inbox == (mqd_t)-1 || gsem_sip == SEM_FAILED)
        std::abort();
    createSemaphoreRingbufferCommand();
    createSemaphoreRingbufferStatus();
    if (!SipCreateSegment())
        std::abort();
    read_config(gsip_shm_ptr);
    // Off: the first enable starts the stand-in, as the agent's start would.
    SetSipStatus(SIP_ST_DISABLED);
    g_buf.resize(static_cast<std::size_t>(SIP_QUE_ATTR.msgsize));
    static fuzz::InboxFeeder feeder(SIP_QUE_NAME, SIP_MSG_KIND_EXIT, sizeof(common_msg_s));
    if (!feeder.ok())
        std::abort();
    g_feeder = &feeder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_feeder->Post(data, size))
        SipCtrlReceiveLoop(g_inbox, g_buf.data(), g_buf.size());
    return 0;
}
