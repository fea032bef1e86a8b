// A stand-in telephony thread for the agent's tests: it takes commands from the real
// command ring and reports statuses into the real status ring, as the test tells it
// through its own queue "/SIP_FAKE_CTRL". Every command it carries out is printed as
// "FAKE command <n>" so that the test can see what reached the thread.
#include "tests/sip_control/fake_sip_app.h"

#include "common/ComShmFunc.h"
#include "common/inbox.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

namespace
{

struct State {
    std::array<int, SIP_CTRL_EVENT_MAX> results{}; // non-zero: answer NG
    bool hold = false;                             // leave the command ring alone
};

int Act(int command, void* ctx)
{
    auto* st = static_cast<State*>(ctx);
    std::printf("FAKE command <%d>\n", command);
    std::fflush(stdout);
    return st->results[static_cast<std::size_t>(command)];
}

void Control(State& st, const common_msg_s& m)
{
    switch (m.msg_kind) {
    case FAKE_CTRL_STATUS:
        (void)write_status(m.msg_type);
        break;
    case FAKE_CTRL_RESULT:
        if (m.msg_type < SIP_CTRL_EVENT_MAX)
            st.results[m.msg_type] = m.data[0];
        break;
    case FAKE_CTRL_DISPLAY:
        set_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 0, m.msg_type);
        break;
    case FAKE_CTRL_FLAG:
        sip_flag.store(m.msg_type);
        break;
    case FAKE_CTRL_HOLD:
        st.hold = m.msg_type != 0;
        break;
    case FAKE_CTRL_CALLER: {
        char text[SIP_RECV_NO_SIZE] = {};
        std::memcpy(text, m.data, std::min(sizeof text - 1, sizeof m.data));
        (void)WriteShmData(text, gsip_app_shm_ptr->recv_sip_no, sizeof text, gsem_sip_app);
        break;
    }
    default:
        break;
    }
    std::printf("FAKE control %u %u done\n", m.msg_kind, m.msg_type);
    std::fflush(stdout);
}

int EnvInt(const char* name, int def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

} // namespace

extern "C" void* sip_app_if_thread(void*)
{
    std::printf("FAKE thread start\n");
    std::fflush(stdout);
    if (SipAppAttachShared() != 0) {
        std::printf("FAKE attach failed\n");
        return nullptr;
    }
    static constexpr cmn_inbox_attr_s kCtrl{FAKE_CTRL_QUEUE, 10, 256};
    // A new queue per thread: what the test sent to an old thread is gone with it.
    mqd_t q = CmnCreateInbox(kCtrl, O_NONBLOCK);
    // FAKE_START: 1 ok (default), 2 error, 0 never reports.
    int start = EnvInt("FAKE_START", SIP_APP_IF_START_OK);
    if (start != SIP_APP_IF_START_WAIT)
        set_shm_value_for_others(SIP_SHM_KIND_SIP_APP_IF_START, 0, start);
    if (start == SIP_APP_IF_START_ERROR) {
        if (q != (mqd_t)-1)
            mq_close(q);
        SipAppDetachShared();
        return nullptr;
    }
    State st;
    for (;;) {
        common_msg_s m{};
        char buf[256];
        while (q != (mqd_t)-1 && mq_receive(q, buf, sizeof buf, nullptr) >= (ssize_t)sizeof m) {
            std::memcpy(&m, buf, sizeof m);
            Control(st, m);
        }
        if (!st.hold && read_command(Act, &st) == SIP_READ_COMMAND_EXIT) {
            std::printf("FAKE command <%d>\n", SIP_CTRL_EVENT_NOTIFY_EXIT);
            break;
        }
        if (SipAppExitRequested()) {
            std::printf("FAKE exit flag\n");
            break;
        }
        (void)SipAppWaitWake(20);
    }
    // FAKE_END_DELAY_MS: how long the thread takes to end (a stack that is slow to stop).
    usleep(static_cast<useconds_t>(EnvInt("FAKE_END_DELAY_MS", 0)) * 1000);
    if (q != (mqd_t)-1)
        mq_close(q);
    SipAppDetachShared();
    std::printf("FAKE thread end\n");
    std::fflush(stdout);
    return nullptr;
}
