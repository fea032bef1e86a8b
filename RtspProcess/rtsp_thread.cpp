#include "RtspProcess/rtsp_thread.h"

#include "RtspProcess/rtsp_outside.h"
#include "RtspProcess/rtsp_ring.h"
#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "common/ComShmFunc.h"
#include "common/cmn_access.h"
#include "common/cmn_proc.h"
#include "common/cmn_raii.h"
#include "common/cmn_daemon.h"
#include "settings/ComConfAccess.h"
#include "settings/config_json.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char* kStreamdDir = "/etc/qel/onvif/rtsp";
constexpr const char* kReflectScript =
    "python3 /home/root/QEL_R8KM/Webserver/ReflectUserIdRtsp.py;";
constexpr auto kOutsideBound = std::chrono::milliseconds(15000);
// The longest wait between two looks at streamd's event: short, as a client waits on it.
constexpr auto kEventPoll = std::chrono::milliseconds(10);
// streamd's supervision: how often it is looked at, the back-off before a new start and the
// run after which a new death starts from the first back-off again.
constexpr auto kStreamdLook = std::chrono::milliseconds(200);
constexpr auto kBackoffFirst = std::chrono::milliseconds(1000);
constexpr auto kBackoffMax = std::chrono::milliseconds(30000);
constexpr auto kStreamdSteady = std::chrono::milliseconds(60000);
constexpr auto kStreamdEndBound = std::chrono::milliseconds(2000);
// How long a running streamd may leave a command untaken before it is written over.
constexpr auto kTakeBound = std::chrono::milliseconds(2000);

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

bool IsStreamd(pid_t pid)
{
    return cmn::LiveComm(pid) == "streamd";
}

// streamd detaches from its launcher: the server is found by its name.
std::vector<pid_t> StreamdPids()
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && pid != getpid() && IsStreamd(static_cast<pid_t>(pid)))
            out.push_back(static_cast<pid_t>(pid));
    }
    (void)closedir(d);
    return out;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds bound)
{
    auto end = std::chrono::steady_clock::now() + bound;
    while (IsStreamd(pid)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Two servers would fight over the port and the segment: an earlier one is ended first.
void EndEarlierStreamd()
{
    for (pid_t pid : StreamdPids()) {
        printf("<RtspThread> ending an earlier streamd[%d]\n", static_cast<int>(pid));
        (void)kill(pid, SIGTERM);
        if (!WaitGone(pid, kStreamdEndBound)) {
            (void)kill(pid, SIGKILL);
            (void)WaitGone(pid, kStreamdEndBound);
        }
    }
}

// The pid of the server that runs after a start, or -1.
pid_t StartStreamd(const RtspThreadLink& link)
{
    EndEarlierStreamd();
    const char* const reflect[] = {"/bin/sh", "-c", kReflectScript, nullptr};
    int rc = RtspRunOutside(reflect, nullptr, RtspOutsideBound(), link.exitFlag());
    if (rc != 0)
        printf("<RtspThread> ReflectUserIdRtsp.py ended with %d\n", rc);
    if (link.ExitAsked())
        return -1;
    printf("starting streamd\n");
    const char* const streamd[] = {"./streamd", nullptr};
    rc = RtspRunOutside(streamd, RtspStreamdDir(), RtspOutsideBound(), link.exitFlag());
    if (rc != 0)
        printf("<RtspThread> streamd start ended with %d\n", rc);
    std::vector<pid_t> pids = StreamdPids();
    if (pids.empty()) {
        printf("<RtspThread> no streamd runs after its start\n");
        return -1;
    }
    return pids.front();
}

// The server while ONVIF audio is on: a server that ended is started again after a back-off
// (doubling up to kBackoffMax, back to the first after a long run).
struct StreamdWatch {
    bool wanted = false;
    pid_t pid = -1;
    std::chrono::milliseconds backoff{};
    std::chrono::steady_clock::time_point startAt{}, lookAt{}, startedAt{};
};

// A client the arbiter was told of, and not yet of its end.
struct ClientState {
    bool on = false;
    int flag = 0;
};

// The settings notice also says whether ONVIF audio is on: the server is started or ended at
// once, and a client it served is reported ended.
void FollowOnvifSwitch(StreamdWatch& w, RtspPendingReports& pending, ClientState& client)
{
    const bool on = OnvifAudioOn();
    if (on == w.wanted)
        return;
    w.wanted = on;
    const auto now = std::chrono::steady_clock::now();
    if (on) {
        printf("<RtspThread> ONVIF audio on: streamd is started\n");
        w.pid = -1;
        w.backoff = RtspStreamdBackoff();
        w.startAt = w.lookAt = now;
        return;
    }
    printf("<RtspThread> ONVIF audio off: streamd is ended\n");
    EndEarlierStreamd();
    w.pid = -1;
    if (client.on) {
        pending.Add(1, client.flag);
        client.on = false;
    }
}

// streamd takes a command by setting the slot back to NONE. While a running server has not
// taken the last one, the next waits in the ring; a server that takes nothing for long is
// written over, loudly.
bool SlotFree(CtrlLink& c, const StreamdWatch& w, std::chrono::steady_clock::time_point& busySince)
{
    int unread = std::atomic_ref<int>(c.ctrl->rtsp_command).load();
    if (w.pid <= 0 || unread == NONE) {
        busySince = {};
        return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (busySince == std::chrono::steady_clock::time_point{})
        busySince = now;
    if (now - busySince < kTakeBound)
        return false;
    printf("<RtspThread> streamd[%d] did not take command %d: written over\n",
           static_cast<int>(w.pid), unread);
    busySince = {};
    return true;
}

// One pass over the ring; true when the thread is to end.
bool ExecuteOne(RtspShmView& v, CtrlLink& c, StreamdWatch& w,
                std::chrono::steady_clock::time_point& busySince, RtspPendingReports& pending,
                ClientState& client)
{
    int event = 0, slot = 0;
    if (!v.PendingCommand(&event, &slot))
        return false;
    if (event != D_RTSP_CTRL_EVENT_CONF_INFO_SET && !SlotFree(c, w, busySince))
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
        FollowOnvifSwitch(w, pending, client);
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

void ReportEvent(CtrlLink& c, RtspPendingReports& pending, ClientState& client)
{
    int flag = 0;
    int event = RtspTakeEvent(c.ctrl, &flag);
    if (event == DESCRIBE) {
        pending.Add(0, flag);
        client = {true, flag};
    } else if (event == TEARDOWN) {
        printf("RtspThread: event=TEARDOWN. PriCtlONVIFReception(PRICTL_STATUS_END)\n");
        pending.Add(1, flag);
        client.on = false;
    }
    pending.Flush(std::chrono::steady_clock::now(), PriCtlONVIFReception);
}

void Watch(const RtspThreadLink& link, StreamdWatch& w, CtrlLink& c, RtspShmView& v,
           RtspPendingReports& pending, ClientState& client)
{
    const auto now = std::chrono::steady_clock::now();
    if (!w.wanted || now < w.lookAt)
        return;
    w.lookAt = now + kStreamdLook;
    if (w.pid > 0) {
        if (IsStreamd(w.pid)) {
            if (now - w.startedAt >= kStreamdSteady)
                w.backoff = RtspStreamdBackoff();
            return;
        }
        printf("<RtspThread> streamd[%d] ended: a new one in %lld ms\n", static_cast<int>(w.pid),
               static_cast<long long>(w.backoff.count()));
        if (client.on) {
            // Its client is gone with it: the arbiter frees the row.
            printf("<RtspThread> the stream it served has ended\n");
            pending.Add(1, client.flag);
            client.on = false;
        }
        w.pid = -1;
        w.startAt = now + w.backoff;
        w.backoff = std::min(w.backoff * 2, kBackoffMax);
        return;
    }
    if (now < w.startAt)
        return;
    // The new server must not find what was meant for the old one: no wake-ups, no command.
    if (c.sem)
        while (sem_trywait(c.sem.get()) == 0) {
        }
    std::atomic_ref<int>(c.ctrl->rtsp_command).store(NONE);
    std::atomic_ref<int>(c.ctrl->event).store(RTSP_IDLE);
    w.pid = StartStreamd(link);
    w.startedAt = std::chrono::steady_clock::now();
    if (w.pid < 0) {
        w.startAt = w.startedAt + w.backoff;
        w.backoff = std::min(w.backoff * 2, kBackoffMax);
        return;
    }
    printf("<RtspThread> streamd[%d] started again\n", static_cast<int>(w.pid));
    SendVolume(c, v.Volume());
}

} // namespace

RtspThreadLink::RtspThreadLink()
{
    (void)sem_unlink(RTSP_EVENT_SEM_NAME);
    sem_t* s = sem_open(RTSP_EVENT_SEM_NAME, O_CREAT | O_EXCL, CMN_IPC_MODE, 0);
    if (s != SEM_FAILED) {
        named_ = cmn::SemHandle(s, RTSP_EVENT_SEM_NAME);
        wake_ = s;
        return;
    }
    // Without it streamd's events are still seen within kEventPoll.
    printf("<RtspThread> no wake-up semaphore %s (%d): events are polled\n", RTSP_EVENT_SEM_NAME,
           errno);
    localOk_ = sem_init(&local_, 0, 0) == 0;
    if (localOk_)
        wake_ = &local_;
}

RtspThreadLink::~RtspThreadLink()
{
    if (localOk_)
        (void)sem_destroy(&local_);
}

void RtspThreadLink::Wake()
{
    if (wake_)
        (void)sem_post(wake_);
}

void RtspThreadLink::WaitWake(std::chrono::milliseconds d)
{
    if (!wake_) {
        std::this_thread::sleep_for(d);
        return;
    }
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(d.count()) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (sem_clockwait(wake_, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR) {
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

void RtspPendingReports::Add(int status, int flag) noexcept
{
    if (status == 1 && count_ > 0 && reports_[count_ - 1].status == 0) {
        // The arbiter never heard of this client: neither its start nor its end is news.
        printf("<RtspThread> ONVIF start and end both unsent: neither is reported\n");
        if (--count_ == 0)
            warned_ = false;
        return;
    }
    if (count_ == reports_.size()) {
        printf("<RtspThread> ONVIF report (status %d) dropped: too many unsent\n",
               reports_[0].status);
        for (std::size_t i = 1; i < count_; ++i)
            reports_[i - 1] = reports_[i];
        --count_;
    }
    reports_[count_++] = {status, flag};
    // A new report goes out at once, behind those still waiting.
    if (count_ == 1)
        retryAt_ = {};
}

void RtspPendingReports::Flush(std::chrono::steady_clock::time_point now,
                               int (*send)(int status, int flag) noexcept) noexcept
{
    if (count_ == 0 || now < retryAt_)
        return;
    std::size_t sent = 0;
    while (sent < count_) {
        const Report& r = reports_[sent];
        int rc = send(r.status, r.flag);
        if (rc != 0) {
            if (!warned_)
                printf("<RtspThread> ONVIF report (status %d) not taken by the arbiter(%d): "
                       "sent again\n",
                       r.status, rc);
            warned_ = true;
            retryAt_ = now + kRetry;
            break;
        }
        if (warned_)
            printf("<RtspThread> ONVIF report (status %d) taken\n", r.status);
        warned_ = false;
        ++sent;
    }
    for (std::size_t i = sent; i < count_; ++i)
        reports_[i - sent] = reports_[i];
    count_ -= sent;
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

namespace
{

// A duration in ms from the environment (a test's seam), or `fallback` unless it is a whole
// number of 1 ms to 10 min.
std::chrono::milliseconds EnvMs(const char* name, std::chrono::milliseconds fallback) noexcept
{
    const char* t = getenv(name);
    if (t && *t) {
        char* end = nullptr;
        long v = strtol(t, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 600000)
            return std::chrono::milliseconds(v);
    }
    return fallback;
}

} // namespace

const char* RtspStreamdDir() noexcept
{
    const char* d = getenv("RTSP_STREAMD_DIR");
    return d && *d ? d : kStreamdDir;
}

std::chrono::milliseconds RtspStreamdBackoff() noexcept
{
    return EnvMs("RTSP_STREAMD_BACKOFF_MS", kBackoffFirst);
}

std::chrono::milliseconds RtspEventPoll() noexcept
{
    return EnvMs("RTSP_EVENT_POLL_MS", kEventPoll);
}

std::chrono::milliseconds RtspOutsideBound() noexcept
{
    return EnvMs("RTSP_OUTSIDE_TIMEOUT_MS", kOutsideBound);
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
    StreamdWatch watch;
    watch.backoff = RtspStreamdBackoff();
    watch.wanted = OnvifAudioOn();
    if (watch.wanted) {
        watch.pid = StartStreamd(*link);
        watch.startedAt = std::chrono::steady_clock::now();
        if (watch.pid < 0)
            watch.startAt = watch.startedAt + watch.backoff;
    }
    std::atomic_ref<int>(c.ctrl->rtsp_command).store(NONE);
    // The event is left as it is: a client may already have described.
    SendVolume(c, a.view.Volume());

    RtspPendingReports pending;
    ClientState client;
    std::chrono::steady_clock::time_point busySince{};
    const auto poll = RtspEventPoll();
    for (;;) {
        if (ExecuteOne(a.view, c, watch, busySince, pending, client))
            break;
        if (link->ExitAsked()) {
            // The exit command may have found the ring full: the flag ends the thread as well.
            printf("<RtspThread> THREAD END!!!\n");
            Command(c, KILL_RTSP_PROCESS);
            break;
        }
        ReportEvent(c, pending, client);
        Watch(*link, watch, c, a.view, pending, client);
        link->WaitWake(poll);
    }
    return 0;
}
