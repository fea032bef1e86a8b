#include "RtspProcess/rtsp_thread.h"

#include "RtspProcess/rtsp_outside.h"
#include "RtspProcess/rtsp_ring.h"
#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "common/ComShmFunc.h"
#include "common/cmn_access.h"
#include "common/cmn_raii.h"
#include "common/cmn_daemon.h"
#include "settings/ComConfAccess.h"
#include "settings/config_json.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>

namespace
{

constexpr const char* kStreamdDir = "/etc/qel/onvif/rtsp";
constexpr const char* kReflectScript =
    "python3 /home/root/QEL_R8KM/Webserver/ReflectUserIdRtsp.py;";
constexpr auto kOutsideBound = std::chrono::milliseconds(15000);
// The longest wait between two looks at streamd's event: short, as a client waits on it.
constexpr auto kEventPoll = std::chrono::milliseconds(10);

// The RTSP thread's own handles on "/shm_Rtsp" and "/sem_Rtsp"; it does not remove the
// names, the main thread owns them.
struct Attachment {
    cmn::SemHandle sem;
    cmn::Mapping map;
    RtspShmView view;
};

bool Attach(Attachment& a)
{
    sem_t* s = ComCreateSem(1, RTSP_SEM_NAME);
    if (s == SEM_FAILED || !s)
        return false;
    a.sem = cmn::SemHandle(s);
    int fd = -1;
    void* p = ComOpenShm(1, RTSP_SHM_NAME, sizeof(shm_Rtsp_s), &fd);
    if (fd >= 0)
        (void)close(fd);
    if (!p)
        return false;
    a.map = cmn::Mapping(p, sizeof(shm_Rtsp_s));
    a.view = RtspShmView(a.map.as<shm_Rtsp_s>(), a.sem.get());
    return true;
}

// "/shm_rtsp_ctrl" and "/sem_rtsp_ctrl", created and removed by this thread.
struct CtrlLink {
    cmn::SemHandle sem;
    cmn::Segment seg;
    rtsp_ctrl_shm_s* ctrl = nullptr;
};

bool CreateCtrl(CtrlLink& c)
{
    (void)sem_unlink(RTSP_CTRL_SEM_NAME);
    // Created at 0: a new streamd must not find a command it was never given.
    sem_t* s = sem_open(RTSP_CTRL_SEM_NAME, O_CREAT | O_EXCL, CMN_IPC_MODE, 0);
    if (s == SEM_FAILED)
        printf("error opening a semaphore %d\n", errno);
    else
        c.sem = cmn::SemHandle(s, RTSP_CTRL_SEM_NAME);
    c.seg = CmnCreateSegment(RTSP_CTRL_SHM_NAME, sizeof(rtsp_ctrl_shm_s), "RtspThread");
    if (!c.seg)
        return false;
    c.ctrl = c.seg.as<rtsp_ctrl_shm_s>();
    // A zeroed segment reads START_STREAM and DESCRIBE: say "nothing" before streamd looks.
    std::atomic_ref<int>(c.ctrl->rtsp_command).store(NONE);
    std::atomic_ref<int>(c.ctrl->event).store(RTSP_IDLE);
    return true;
}

void Command(CtrlLink& c, int command)
{
    std::atomic_ref<int>(c.ctrl->rtsp_command).store(command);
    if (c.sem)
        (void)sem_post(c.sem.get());
}

void SendVolume(CtrlLink& c, int volume)
{
    std::atomic_ref<int>(c.ctrl->volume).store(volume);
    Command(c, VOLUME_CHANGE);
}

bool OnvifAudioOn()
{
    char path[512];
    char value[32] = "";
    if (ConfigFilePath("Config_Onvif.json", path, sizeof path) != 0)
        return false;
    if (ConfReadJson(path, "au_onvifact", value, sizeof value) != 0)
        return false;
    SpcCut(value);
    return strcmp(value, "1") == 0;
}

void StartStreamd(const RtspThreadLink& link)
{
    const char* const reflect[] = {"/bin/sh", "-c", kReflectScript, nullptr};
    int rc = RtspRunOutside(reflect, nullptr, RtspOutsideBound(), link.exitFlag());
    if (rc != 0)
        printf("<RtspThread> ReflectUserIdRtsp.py ended with %d\n", rc);
    if (link.ExitAsked())
        return;
    printf("starting streamd\n");
    const char* const streamd[] = {"./streamd", nullptr};
    rc = RtspRunOutside(streamd, RtspStreamdDir(), RtspOutsideBound(), link.exitFlag());
    if (rc != 0)
        printf("<RtspThread> streamd start ended with %d\n", rc);
}

// One pass over the ring; true when the thread is to end.
bool ExecuteOne(RtspShmView& v, CtrlLink& c)
{
    int event = 0, slot = 0;
    if (!v.PendingCommand(&event, &slot))
        return false;
    printf("@@@RTSP thread found a command to read\n");
    switch (event) {
    case D_RTSP_CTRL_EVENT_CONF_INFO_SET: {
        printf("<RtspThread> CONF_INFO CHG!!!\n");
        // Kept only: streamd takes a new port and payload type from the file.
        Rtsp_setting_file_info_s info = v.SettingFileInfo();
        (void)info;
        break;
    }
    case D_RTSP_CTRL_EVENT_VOLUME_CHANGE:
        printf("<RtspThread> VOLUME CHG!!!\n");
        SendVolume(c, v.Volume());
        break;
    case D_RTSP_CTRL_EVENT_NOTIFY_EXIT:
        printf("<RtspThread> THREAD END!!!\n");
        Command(c, KILL_RTSP_PROCESS);
        return true;
    case D_RTSP_CTRL_EVENT_NOTIFY_OK:
        printf("<RtspThread> THREAD NOTIFY OK!!!\n");
        Command(c, START_STREAM);
        break;
    case D_RTSP_CTRL_EVENT_NOTIFY_CANCEL:
        printf("<RtspThread> NOTIFY CANCEL!!!\n");
        Command(c, STOP_STREAM);
        break;
    default:
        printf("<RtspThread> D_RTSP_CTRL_EVENT_NONE!!!\n");
        break;
    }
    v.SetResult(slot, D_RTSP_CTRL_COMMAND_RESULT_OK);
    printf("<RtspThread> rdpt=%d <- D_RTSP_CTRL_COMMAND_RESULT_OK\n", slot);
    return false;
}

void ReportEvent(CtrlLink& c)
{
    int flag = 0;
    int event = RtspTakeEvent(c.ctrl, &flag);
    if (event == DESCRIBE) {
        (void)PriCtlONVIFReception(0, flag);
    } else if (event == TEARDOWN) {
        printf("RtspThread: event=TEARDOWN. PriCtlONVIFReception(PRICTL_STATUS_END)\n");
        (void)PriCtlONVIFReception(1, flag);
    }
}

} // namespace

RtspThreadLink::RtspThreadLink()
{
    wakeOk_ = sem_init(&wake_, 0, 0) == 0;
}

RtspThreadLink::~RtspThreadLink()
{
    if (wakeOk_)
        (void)sem_destroy(&wake_);
}

void RtspThreadLink::Wake()
{
    if (wakeOk_)
        (void)sem_post(&wake_);
}

void RtspThreadLink::WaitWake(std::chrono::milliseconds d)
{
    if (!wakeOk_) {
        std::this_thread::sleep_for(d);
        return;
    }
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(d.count()) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (sem_clockwait(&wake_, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR) {
    }
}

void RtspThreadLink::AskExit()
{
    exit_.store(true);
    Wake();
}

void RtspThreadLink::SetDone()
{
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
}

bool RtspThreadLink::WaitDone(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return done_; });
}

int RtspTakeEvent(rtsp_ctrl_shm_s* ctrl, int* flag) noexcept
{
    if (!ctrl)
        return RTSP_IDLE;
    std::atomic_ref<int> ev(ctrl->event);
    int event = ev.load();
    // Only DESCRIBE and TEARDOWN are taken; a value written meanwhile fails the exchange and
    // is looked at again.
    while ((event == DESCRIBE || event == TEARDOWN) &&
           !ev.compare_exchange_weak(event, RTSP_IDLE)) {
    }
    if (flag)
        *flag = std::atomic_ref<int>(ctrl->onvif_flag).load();
    return event;
}

const char* RtspStreamdDir() noexcept
{
    const char* d = getenv("RTSP_STREAMD_DIR");
    return d && *d ? d : kStreamdDir;
}

std::chrono::milliseconds RtspOutsideBound() noexcept
{
    const char* t = getenv("RTSP_OUTSIDE_TIMEOUT_MS");
    if (t && *t) {
        char* end = nullptr;
        long v = strtol(t, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 600000)
            return std::chrono::milliseconds(v);
    }
    return kOutsideBound;
}

int RtspThread(RtspThreadLink* link) noexcept
{
    struct Done {
        RtspThreadLink* l;
        ~Done() { l->SetDone(); }
    } done{link};
    Attachment a;
    if (!Attach(a)) {
        // Written if the segment at least could be had.
        a.view.Set(D_RTSP_KIND_APP_IF_START, RTSP_THREAD_IF_START_ERROR);
        return -1;
    }
    a.view.Set(D_RTSP_KIND_APP_IF_START, RTSP_THREAD_IF_START_OK);

    CtrlLink c;
    if (!CreateCtrl(c))
        return -1;
    if (OnvifAudioOn())
        StartStreamd(*link);
    std::atomic_ref<int>(c.ctrl->rtsp_command).store(NONE);
    // The event is left as it is: a client may already have described.
    SendVolume(c, a.view.Volume());

    for (;;) {
        if (ExecuteOne(a.view, c))
            break;
        if (link->ExitAsked()) {
            // The exit command may have found the ring full: the flag ends the thread as well.
            printf("<RtspThread> THREAD END!!!\n");
            Command(c, KILL_RTSP_PROCESS);
            break;
        }
        ReportEvent(c);
        link->WaitWake(kEventPoll);
    }
    return 0;
}
