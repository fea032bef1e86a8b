/*
 * Turns queued messages into commands for a worker thread and passes its answers on. Start-up
 * makes the queue, semaphore and segment, clears the segment, starts the worker and waits a
 * bounded time for its start state. Each pass of the loop then takes at most one message, picks a
 * handler by event and state, and acknowledges at most one executed command. Handlers store values
 * in the segment before they queue the command, because the worker reads them from there when it
 * runs it. The state is settled before the loop and does not change in it.
 */
#include "RtspProcess/rtsp_process.h"

#include "RtspProcess/rtsp_settings_text.h"
#include "RtspProcess/rtsp_thread.h"
#include "clients/Process_if/Process_if.h"
#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "common/ComShmFunc.h"
#include "common/ComTimeoutFunc.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "settings/ConfigAudioData.h"
#include "settings/ComConfAccess.h"
#include "settings/labelname.h"
#include "settings/py_interpreter.h"
#include "settings/screen_read.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int kReplyOk = 0;
constexpr int kReplyNg = 1;
// Also the longest an executed command waits for its acknowledgement while no message arrives.
constexpr int kLoopWaitMs = 100;
constexpr int kThreadWaitMs = 5000;

char gMyName[CMN_NAME_SIZE];

// The wake-up follows the write, so the thread finds the command when it looks; a dropped command
// wakes nobody.
int Queue(RtspAgent& a, D_RTSP_CTRL_EVENT event)
{
    int rc = a.ring.WriteCommand(event);
    if (rc != 0)
        printf("RTSP command %d dropped: the ring is full\n", event);
    else if (a.link)
        a.link->Wake();
    return rc;
}

} // namespace

// The reply says whether the command was queued; it does not wait for the thread to run it.
int EventProsessNotifyOk(RtspAgent& a, const common_msg_s&)
{
    // A command the full ring dropped is not a permission carried out.
    int rc = Queue(a, D_RTSP_CTRL_EVENT_NOTIFY_OK);
    (void)PriCtlRTSPSendReply(rc == 0 ? kReplyOk : kReplyNg);
    if (rc == 0)
        printf("RTSP OK command sent\n");
    return 0;
}

int EventProsessNotifyCancel(RtspAgent& a, const common_msg_s&)
{
    printf("RTSP CANCEL command sent\n");
    int rc = Queue(a, D_RTSP_CTRL_EVENT_NOTIFY_CANCEL);
    (void)PriCtlRTSPSendReply(rc == 0 ? kReplyOk : kReplyNg);
    return 0;
}

// Serves the settings and the volume event while the state is INITIALIZE: the request is answered,
// but nothing is stored or queued.
int EventProsessConfInfoSetInit(RtspAgent&, const common_msg_s&)
{
    (void)PriCtlRTSPSendReply(kReplyOk);
    return 0;
}

int EventProsessConfInfoSetStandby(RtspAgent& a, const common_msg_s& msg)
{
    // Copied rather than cast, so that the alignment of the message bytes does not matter.
    Rtsp_msg_setting_file_info_s rec;
    memcpy(&rec, msg.data, sizeof rec);
    Rtsp_setting_file_info_s info{};
    // Both texts come from the web bridge's command line and end up in the file as lines.
    if (RtspParseSettingFileInfo(rec.cPort, sizeof rec.cPort, rec.cPayloadType,
                                 sizeof rec.cPayloadType, &info) != 0) {
        printf("------ EventProsessConfInfoSetStandby: port or payload type refused ---\n");
        (void)PriCtlRTSPSendReply(kReplyNg);
        return 0;
    }
    a.ring.SetSettingFileInfo(info);
    // The file gets the checked numbers printed anew, not the received text, so a line holds only
    // digits after its key.
    char port[16], payload[16];
    (void)snprintf(port, sizeof port, "%d", info.iPort);
    (void)snprintf(payload, sizeof payload, "%d", info.iPayloadType);
    // A failed PORT write skips CODEC. The command is queued either way, and the segment already
    // holds the new values.
    if (ConfWrite(RTSP_CONF_FILE, "PORT=", port) != 0 ||
        ConfWrite(RTSP_CONF_FILE, "CODEC=", payload) != 0)
        printf("------ %s could not be rewritten ---\n", RTSP_CONF_FILE);
    printf("------ CALL EventProsessConfInfoSetStandby ---\n");
    (void)Queue(a, D_RTSP_CTRL_EVENT_CONF_INFO_SET);
    return 0;
}

// When the settings cannot be read the command still goes out, and the thread then sends the
// volume the segment already had.
int EventProsessVolumeChangeStandby(RtspAgent& a, const common_msg_s&)
{
    read_config_audio(a);
    (void)Queue(a, D_RTSP_CTRL_EVENT_VOLUME_CHANGE);
    return 0;
}

// Rows follow the numbers of D_RTSP_CTRL_EVENT, columns are INITIALIZE and then STANDBY. A null
// cell means the event is ignored in that state.
const std::array<std::array<RtspStatFunc, D_RTSP_ST_MAX>, D_RTSP_CTRL_EVENT_MAX> lptRtspStatFunc{{
    /* NONE        */ {nullptr, nullptr},
    /* CONF_INFO   */ {EventProsessConfInfoSetInit, EventProsessConfInfoSetStandby},
    /* VOLUME      */ {EventProsessConfInfoSetInit, EventProsessVolumeChangeStandby},
    /* EXIT        */ {nullptr, nullptr},
    /* NOTIFY_OK   */ {EventProsessNotifyOk, EventProsessNotifyOk},
    /* NOTIFY_CANCEL */ {EventProsessNotifyCancel, EventProsessNotifyCancel},
}};
// Cells are found by position alone: a new event or state needs its row or column at the place of
// its number. This stops the build when a count changes, but not when two values are swapped.
static_assert(D_RTSP_CTRL_EVENT_MAX == 6 && D_RTSP_ST_MAX == 2);

void read_config_audio(RtspAgent& a)
{
    AUDIO_DATA rec{};
    auto print = [](const NGINFO& ng) {
        settings::LogRejected(ng, [](const char* line) { printf("%s\n", line); });
    };
    if (settings::ReadScreen(&rec, ReadConfigAudio, print))
        a.ring.SetVolume(rec.Input_vol_onvif);
    else
        printf("read_config_audio: the audio settings could not be read\n");
}

// The event comes only from the switch, so an unknown type never indexes the table. A volume
// notice in STANDBY, for example, gives cell [2][1], EventProsessVolumeChangeStandby.
int proc_msg(RtspAgent& a, const common_msg_s& msg)
{
    D_RTSP_CTRL_EVENT event;
    switch (msg.msg_type) {
    case RTSP_MSG_TYPE_OK:
        event = D_RTSP_CTRL_EVENT_NOTIFY_OK;
        break;
    case RTSP_MSG_TYPE_CANCEL:
        event = D_RTSP_CTRL_EVENT_NOTIFY_CANCEL;
        break;
    case RTSP_MSG_TYPE_CONF_INFO_SET:
        event = D_RTSP_CTRL_EVENT_CONF_INFO_SET;
        break;
    case RTSP_MSG_TYPE_VOLUME_SET:
        event = D_RTSP_CTRL_EVENT_VOLUME_CHANGE;
        break;
    default:
        return -1;
    }
    printf("------ CALL lptRtspStatFunc[%d][%d] ---\n", event, a.state);
    RtspStatFunc f = lptRtspStatFunc[event][a.state];
    return f ? f(a, msg) : 0;
}

int RtspDispatch(RtspAgent& a, const common_msg_s& msg)
{
    switch (msg.msg_kind) {
    case RTSP_MSG_KIND_EXIT:
        printf("RTSP：process end\n");
        (void)Queue(a, D_RTSP_CTRL_EVENT_NOTIFY_EXIT);
        if (a.link)
            a.link->AskExit();
        return 1;
    case RTSP_MSG_KIND_NOTICE:
        (void)proc_msg(a, msg);
        return 0;
    case RTSP_ONVIF_CONTROL_MSG_KIND: {
        // The arbiter resumes (0) or ends (1) ONVIF audio with this kind: the same as its
        // start and stop notices.
        common_msg_s notice = msg;
        // Provisional: every value but START becomes CANCEL here, so the check below has to drop
        // unknown ones before the notice is used.
        notice.msg_type =
            msg.msg_type == RTSP_STATUS_START ? RTSP_MSG_TYPE_OK : RTSP_MSG_TYPE_CANCEL;
        if (msg.msg_type != RTSP_STATUS_START && msg.msg_type != RTSP_STATUS_END)
            break;
        (void)proc_msg(a, notice);
        return 0;
    }
    default:
        break;
    }
    printf("invalid kind message %d\n", static_cast<int>(msg.msg_kind));
    return -1;
}

// The whole text must be a number from 1 to 600000: "200" gives 200, while "200ms", "0" or a value
// too large for long gives the default.
int RtspThreadWaitMs() noexcept
{
    const char* t = getenv("RTSP_THREAD_WAIT_MS");
    if (t && *t) {
        char* end = nullptr;
        long v = strtol(t, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 600000)
            return static_cast<int>(v);
    }
    return kThreadWaitMs;
}

namespace
{

} // namespace

// The state is read before the deadline is tested, so even a zero bound gets one look. Any value
// other than OK or ERROR counts as still waiting.
bool RtspWaitThreadStart(RtspShmView& v, std::chrono::milliseconds bound) noexcept
{
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int st = v.Get(D_RTSP_KIND_APP_IF_START);
        if (st == RTSP_THREAD_IF_START_OK)
            return true;
        if (st == RTSP_THREAD_IF_START_ERROR)
            return false;
        if (std::chrono::steady_clock::now() >= end) {
            printf("RTSP thread gave no start state\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace
{

// At most one message, waiting up to the loop's pass time for it.
bool Receive(mqd_t q, common_msg_s* out)
{
    // mq_timedreceive takes an absolute time on the real-time clock, not a duration.
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    // Carries full seconds over, as a tv_nsec of 1000000000 or more is refused: 950000000 plus 100
    // ms is 1050000000, which becomes one more second and 50000000 ns.
    long long ns = ts.tv_nsec + static_cast<long long>(kLoopWaitMs) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    // The buffer has to be at least the queue's message size, or the receive fails with EMSGSIZE.
    char buf[RTSP_QUE_ATTR.msgsize];
    ssize_t n = mq_timedreceive(q, buf, sizeof buf, nullptr, &ts);
    // A timeout, a signal and an error all count as no message; the loop simply goes on with its
    // pass.
    if (n < 0)
        return false;
    if (static_cast<std::size_t>(n) < sizeof(common_msg_s)) {
        printf("message too short(%zd bytes), dropped\n", n);
        return false;
    }
    memcpy(out, buf, sizeof *out);
    return true;
}

} // namespace

int RtspAgentRun(int argc, char** argv) noexcept
{
    CmnProgramName(argc, argv, "rtsp_agent", gMyName, sizeof gMyName);
    RtspAgent agent;
    settings::PyInterpreter interpreter;

    cmn::MqDesc inbox(CmnCreateInbox(RTSP_QUE_ATTR), RTSP_QUE_NAME);
    if (!inbox) {
        printf("failed in making of a message queue[%s]:%d\n", RTSP_QUE_NAME, errno);
        return -1;
    }
    sem_t* s = ComCreateSem(0, RTSP_SEM_NAME);
    if (s == SEM_FAILED || !s) {
        printf("failed to create %s:%d\n", RTSP_SEM_NAME, errno);
        return -1;
    }
    cmn::SemHandle sem(s, RTSP_SEM_NAME);
    cmn::Segment seg = CmnCreateSegment(RTSP_SHM_NAME, sizeof(shm_Rtsp_s), gMyName);
    if (!seg)
        return -1;
    agent.ring = RtspShmView(seg.as<shm_Rtsp_s>(), sem.get());

    // Zero means an empty ring and the start state WAIT. Doing this after the thread has started
    // could wipe its answer.
    agent.ring.Clear();
    ClearTimeout();
    // The labels first: without them every value of the screen reads as rejected.
    if (InitLabels() != 1) {
        printf("failed to init master setting\n");
        return -1;
    }
    read_config_audio(agent);

    // The thread works on this object by pointer, so it has to be joined before this frame is
    // left.
    RtspThreadLink link;
    agent.link = &link;
    std::thread thread;
    // A std::thread that cannot be created throws, and an exception leaving this noexcept function
    // would end the process.
    try {
        thread = std::thread([&link] { (void)RtspThread(&link); });
    } catch (...) {
        printf("RTSP thread could not be created\n");
    }
    // Without a good start the state stays INITIALIZE and the loop still runs, answering from the
    // table's first column.
    if (thread.joinable() &&
        RtspWaitThreadStart(agent.ring, std::chrono::milliseconds(RtspThreadWaitMs())))
        agent.state = D_RTSP_ST_STANDBY;

    (void)EqpmngInitNotification();
    int syncRc = EqpmngDataNotification();
    if (syncRc != 0)
        printf("Data Synchronization error termination(%d)\n", syncRc);

    // The thread may already have taken the earlier volume at its start, so this reading reaches
    // it through a command.
    read_config_audio(agent);
    (void)Queue(agent, D_RTSP_CTRL_EVENT_VOLUME_CHANGE);

    bool running = true;
    while (running) {
        common_msg_s msg;
        // The message is uninitialised until Receive returns true, so the order of the two tests
        // matters.
        if (Receive(inbox.get(), &msg) && RtspDispatch(agent, msg) == 1)
            running = false;
        if (agent.ring.Acknowledge()) {
            printf("------ Thread command OK ---\n");
            // The thread sees the next command only now: one queued before this was read
            // woke it too early.
            link.Wake();
        }
    }

    if (thread.joinable()) {
        link.AskExit();
        // A join has no time limit, so the bounded wait comes first; once done is set, the thread
        // has nearly returned and the join is short.
        if (link.WaitDone(std::chrono::milliseconds(RtspThreadWaitMs()))) {
            thread.join();
        } else {
            // It still holds what this frame owns: remove the names and end the process
            // with the thread in it.
            printf("RTSP thread did not end\n");
            (void)mq_unlink(RTSP_QUE_NAME);
            (void)shm_unlink(RTSP_SHM_NAME);
            (void)sem_unlink(RTSP_SEM_NAME);
            (void)fflush(stdout);
            // _exit runs no destructors and flushes no stdio, hence the unlinks and the flush by
            // hand.
            _exit(255);
        }
    }
    return 0;
}
