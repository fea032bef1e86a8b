#include "rtp_monitor/mon_process.h"

#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_daemon.h"
#include "common/cmn_ipv4.h"
#include "common/cmn_proc.h"
#include "common/cmn_raii.h"
#include "common/cmn_receive.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "settings/labelname.h"
#include "settings/py_interpreter.h"
#include "settings/screen_read.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
char cMyName[CMN_NAME_SIZE];
const log_out_s* pLogOut = nullptr;
rtp_monitor_shm_s* grtpmon_shm_ptr = nullptr;
}

namespace
{

constexpr const char* kSeparator = "###############----------------##################";
// A sniffer reports its open reception on SIGTERM; one that does not end in time is killed.
constexpr int kStopWaitMs = 1000;
// A sniffer that ends unasked is started again after a back-off that doubles with every
// quick failure up to ten times the base: with the 2 s default, at most three a minute.
constexpr long kBackoffDefaultMs = 2000;
constexpr int kBackoffCapFactor = 10;
// One that ran this many bases before it ended counts as a first failure again.
constexpr int kBackoffResetFactor = 30;

// The sniffer of one channel, as this process started it.
struct Slot {
    pid_t pid = -1;
    rtp_config_s rec{}; // the table entry it watches
    char ip[sizeof(MULTICAST_DATA_BLOCK::Ip) + 1] = {};
    char senders[MULTICAST_SENDERS_SIZE] = {}; // the allowed senders it was given
    std::uint16_t port = 0;
    timespec started{};
    int failures = 0;            // unasked ends in a row
    bool restartPending = false; // start again at restartAt
    timespec restartAt{};
};
std::array<Slot, MULTICAST_CHANNELS> g_slots;
bool g_loop = false;

timespec Now()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long MsBetween(const timespec& from, const timespec& to)
{
    return static_cast<long>((to.tv_sec - from.tv_sec) * 1000 +
                             (to.tv_nsec - from.tv_nsec) / 1000000);
}

timespec After(const timespec& t, long ms)
{
    timespec r = t;
    r.tv_sec += ms / 1000;
    r.tv_nsec += (ms % 1000) * 1000000L;
    if (r.tv_nsec >= 1000000000L) {
        r.tv_sec += 1;
        r.tv_nsec -= 1000000000L;
    }
    return r;
}

// RTPMON_SNIFFER_BACKOFF_MS (10 ... 60000) shortens the back-off for tests.
long BackoffBaseMs()
{
    static const long base = [] {
        const char* e = getenv("RTPMON_SNIFFER_BACKOFF_MS");
        if (!e || !*e)
            return kBackoffDefaultMs;
        char* end = nullptr;
        long v = strtol(e, &end, 10);
        return (*end == '\0' && v >= 10 && v <= 60000) ? v : kBackoffDefaultMs;
    }();
    return base;
}

// The Ip field may fill all 16 bytes: read it as a bounded, terminated text.
void IpText(const MULTICAST_DATA_BLOCK& b, char out[sizeof b.Ip + 1])
{
    memcpy(out, b.Ip, sizeof b.Ip);
    out[sizeof b.Ip] = '\0';
}

using settings::NgList;

// Values read are used even when some were rejected; the rejection is shown on the unit.
void ReportRejected(const NGINFO& ng)
{
    settings::LogRejected(ng, [](const char* line) { MON_LOG(LOG_LV_ERR, "%s", line); });
    (void)EqpmngSetFailureInfo();
}

// Each channel's allowed senders as last read. A list that cannot be trusted (refused by the
// settings, unreadable) keeps the channel's sniffer off: a damaged list must not read as
// "any sender".
struct ChannelSenders {
    char text[MULTICAST_SENDERS_SIZE] = {};
    bool ok = false;
};
std::array<ChannelSenders, MULTICAST_CHANNELS> g_senders;

void LoadSenders()
{
    MULTICAST_SENDERS data{};
    NgList ng;
    bool read = ReadConfigMulticastSenders(&data, &ng.ng) == 1;
    if (!read)
        MON_LOG(LOG_LV_ERR, "allowed senders not read: every channel stays off");
    for (int i = 0; i < MULTICAST_CHANNELS; ++i) {
        ChannelSenders& c = g_senders[static_cast<std::size_t>(i)];
        memcpy(c.text, data.Src[i], sizeof c.text);
        c.text[sizeof c.text - 1] = '\0';
        const char* label = MulticastSendersLabel(i + 1);
        bool refused = false;
        for (std::size_t k = 0; label && k < ng.ng.Length; ++k)
            refused = refused || strcmp(NGInfoText(&ng.ng, k), label) == 0;
        CmnNetList list{};
        c.ok = read && !refused && CmnParseNetList(c.text, &list);
        if (read && !c.ok)
            MON_LOG(LOG_LV_ERR, "allowed senders of channel %d refused: channel stays off", i + 1);
    }
}

// The sniffer a channel should have under `data`: false for none.
bool Wanted(const MULTICAST_DATA& data, int ch, char ip[sizeof(MULTICAST_DATA_BLOCK::Ip) + 1],
            std::uint16_t* port)
{
    MULTICAST_DATA_BLOCK b = MulticastBlock(&data, ch);
    IpText(b, ip);
    *port = b.Port;
    return CheckMaddress(ip) == 0 && data.Act == 1 && b.En == 1 &&
           g_senders[static_cast<std::size_t>(ch - 1)].ok;
}

// A sniffer that is gone without having reported its end: the arbiter hears it from here.
void ReportEndIfReceiving(const Slot& s)
{
    char path[64];
    if (snprintf(path, sizeof path, RTPMON_RECEIVING_MARK_FMT, static_cast<unsigned>(s.rec.no)) >=
        static_cast<int>(sizeof path))
        return;
    if (access(path, F_OK) != 0)
        return;
    int rc = PriCtlRTPReception(PRICTL_STATUS_END, s.rec.no, s.rec.priority, s.rec.address,
                                s.rec.port, s.rec.volume, s.rec.payloadtype, s.rec.delay);
    MON_LOG(LOG_LV_WARNING, "reception end of channel %d sent for its sniffer(%d)", s.rec.no, rc);
    (void)unlink(path);
}

// The next start of a sniffer that failed, later with every failure in a row; the delay.
long ScheduleRestart(Slot& s)
{
    long base = BackoffBaseMs();
    long delay = base << (s.failures < 8 ? s.failures : 8);
    if (delay > kBackoffCapFactor * base)
        delay = kBackoffCapFactor * base;
    ++s.failures;
    s.restartPending = true;
    s.restartAt = After(Now(), delay);
    return delay;
}

// Reaps every ended sniffer; those that ended unasked are started again after the back-off.
void ReapEnded()
{
    for (Slot& s : g_slots) {
        if (s.pid <= 0)
            continue;
        int status = 0;
        if (waitpid(s.pid, &status, WNOHANG) != s.pid)
            continue;
        if (MsBetween(s.started, Now()) >= kBackoffResetFactor * BackoffBaseMs())
            s.failures = 0;
        long delay = ScheduleRestart(s);
        MON_LOG(LOG_LV_ERR, "port_sniffer[%d] of channel %d ended(%s %d), restarts in %ld ms",
                static_cast<int>(s.pid), s.rec.no, WIFSIGNALED(status) ? "signal" : "status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), delay);
        s.pid = -1;
        ReportEndIfReceiving(s);
    }
}

bool Spawn(int ch, Slot& s, const rtp_config_s& rec, const char* ip, std::uint16_t port)
{
    char cNo[12], cFlg[12], cPri[12], cPort[12];
    const char* senders = g_senders[static_cast<std::size_t>(ch - 1)].text;
    char cSenders[sizeof "--senders=" + MULTICAST_SENDERS_SIZE];
    (void)snprintf(cSenders, sizeof cSenders, "--senders=%s", senders);
    (void)snprintf(cNo, sizeof cNo, "%d", ch);
    (void)snprintf(cFlg, sizeof cFlg, "%d", rec.rtp_flg);
    (void)snprintf(cPri, sizeof cPri, "%d", 0);
    (void)snprintf(cPort, sizeof cPort, "%d", port);
    printf("%s\n", kSeparator);
    printf("cNO: %s\n", cNo);
    printf("cRTP_FLG: %s\n", cFlg);
    printf("cPRIORITY: %s\n", cPri);
    printf("cADDRESS: %s\n", ip);
    printf("cPORT: %s\n", cPort);
    printf("cSENDERS: %s\n", *senders ? senders : "(any)");
    printf("%s\n", kSeparator);
    fflush(stdout);
    // Started directly, never through a shell: the address text comes from the settings.
    const char* argv[] = {RTPMON_SNIFFER_PATH,
                          cNo,
                          cFlg,
                          cPri,
                          ip,
                          cPort,
                          *senders ? cSenders
                                   : nullptr, // none: any sender, as before lists existed
                          nullptr};
    // The monitor waits for SIGCHLD blocked; the sniffer gets the usual mask.
    sigset_t none;
    sigemptyset(&none);
    cmn::ChildPlan plan;
    plan.argv = argv;
    plan.mask = &none;
    plan.failWhenNotRun = true;
    const pid_t pid = cmn::StartChild(plan);
    s.restartPending = false;
    if (pid < 0) {
        MON_LOG(LOG_LV_ERR, "execl(%s %s %s %s %s %s) error", RTPMON_SNIFFER_PATH, cNo, cFlg, cPri,
                ip, cPort);
        s.rec = rec;
        long delay = ScheduleRestart(s);
        MON_LOG(LOG_LV_ERR, "port_sniffer of channel %d tried again in %ld ms", ch, delay);
        return false;
    }
    s.pid = pid;
    s.rec = rec;
    cmn::CopyText(s.ip, sizeof s.ip, ip);
    cmn::CopyText(s.senders, sizeof s.senders, senders);
    s.port = port;
    s.started = Now();
    return true;
}

// Starts the sniffer of every wanted channel that has none and waits for no back-off.
void StartMissing(const MULTICAST_DATA& data, int* count)
{
    rtp_config_s table[RTPMON_CHANNELS];
    RTPMonBuildTable(data, table);
    for (int i = 1; i <= MULTICAST_CHANNELS; ++i) {
        Slot& s = g_slots[static_cast<std::size_t>(i - 1)];
        char ip[sizeof s.ip];
        std::uint16_t port = 0;
        bool want = Wanted(data, i, ip, &port);
        MON_LOG(LOG_LV_NOTICE, "pBlockData->Ip(%s):Act(%d) En(%d)", ip, data.Act,
                MulticastBlock(&data, i).En);
        if (!want || s.pid > 0 || s.restartPending)
            continue;
        if (Spawn(i, s, table[i - 1], ip, port) && count)
            ++*count;
    }
}

// Ends the given sniffers and waits for them (bounded); an end they could not report is
// reported here.
void StopSlots(const bool stop[MULTICAST_CHANNELS])
{
    // Our own children only: an unreaped child keeps its pid, so the signal cannot reach a
    // stranger that took over a recycled number.
    for (int i = 0; i < MULTICAST_CHANNELS; ++i) {
        Slot& s = g_slots[static_cast<std::size_t>(i)];
        if (!stop[i])
            continue;
        s.restartPending = false;
        s.failures = 0;
        if (s.pid > 0)
            (void)kill(s.pid, SIGTERM);
    }
    timespec start = Now();
    for (;;) {
        bool left = false;
        for (int i = 0; i < MULTICAST_CHANNELS; ++i) {
            Slot& s = g_slots[static_cast<std::size_t>(i)];
            if (!stop[i] || s.pid <= 0)
                continue;
            if (waitpid(s.pid, nullptr, WNOHANG) == s.pid)
                s.pid = -1;
            else
                left = true;
        }
        if (!left)
            break;
        if (MsBetween(start, Now()) > kStopWaitMs) {
            for (int i = 0; i < MULTICAST_CHANNELS; ++i) {
                Slot& s = g_slots[static_cast<std::size_t>(i)];
                if (!stop[i] || s.pid <= 0)
                    continue;
                MON_LOG(LOG_LV_ERR, "port_sniffer[%d] did not end, killed",
                        static_cast<int>(s.pid));
                (void)kill(s.pid, SIGKILL);
                (void)waitpid(s.pid, nullptr, 0);
                s.pid = -1;
                ReportEndIfReceiving(s);
            }
            break;
        }
        timespec pause{0, 5 * 1000000L};
        (void)nanosleep(&pause, nullptr);
    }
}

void StartDue()
{
    timespec now = Now();
    bool any = false;
    for (const Slot& s : g_slots)
        any = any || (s.restartPending && MsBetween(s.restartAt, now) >= 0);
    if (!any)
        return;
    MULTICAST_DATA data{};
    NgList ng;
    if (ReadConfigMulticast(&data, &ng.ng) != 1) {
        MON_TRACE(LOG_LV_ERR, "failed to read Multicast");
        // Tried again after another back-off.
        for (Slot& s : g_slots)
            if (s.restartPending && MsBetween(s.restartAt, now) >= 0)
                s.restartAt = After(now, BackoffBaseMs());
        return;
    }
    LoadSenders();
    rtp_config_s table[RTPMON_CHANNELS];
    RTPMonBuildTable(data, table);
    for (int i = 1; i <= MULTICAST_CHANNELS; ++i) {
        Slot& s = g_slots[static_cast<std::size_t>(i - 1)];
        if (!s.restartPending || MsBetween(s.restartAt, now) < 0)
            continue;
        char ip[sizeof s.ip];
        std::uint16_t port = 0;
        s.restartPending = false;
        if (!Wanted(data, i, ip, &port))
            continue;
        MON_LOG(LOG_LV_WARNING, "port_sniffer of channel %d started again", i);
        (void)Spawn(i, s, table[i - 1], ip, port);
    }
}

// Milliseconds until the next restart is due, or -1 for none.
int NextDueMs()
{
    timespec now = Now();
    long best = -1;
    for (const Slot& s : g_slots) {
        if (!s.restartPending)
            continue;
        long ms = MsBetween(now, s.restartAt);
        if (ms < 0)
            ms = 0;
        if (best < 0 || ms < best)
            best = ms;
    }
    return static_cast<int>(best);
}

using Handler = int (*)(const common_msg_s&);

int OnConfigChange(const common_msg_s&)
{
    MON_LOG(LOG_LV_NOTICE, "Receive RTPMON_MSG_KIND_CONFIGCHG");
    MULTICAST_DATA data{};
    if (!settings::ReadScreen(&data, ReadConfigMulticast, ReportRejected)) {
        // Nothing is known to have changed: every sniffer keeps running.
        MON_TRACE(LOG_LV_ERR, "failed to read Multicast");
        return -1;
    }
    LoadSenders();
    // The player follows group, port and codec changes; told first, so that its pipelines
    // are ready before a new sniffer reports a stream.
    int told = RTPSendUpdateSetting(LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST);
    if (told != 0)
        MON_LOG(LOG_LV_ERR, "player not told of the change(%d)", told);

    // Only the sniffers whose channel changed end (reporting an open reception); the others
    // go on, and so do their pages.
    rtp_config_s table[RTPMON_CHANNELS];
    RTPMonBuildTable(data, table);
    bool stop[MULTICAST_CHANNELS] = {};
    for (int i = 1; i <= MULTICAST_CHANNELS; ++i) {
        Slot& s = g_slots[static_cast<std::size_t>(i - 1)];
        char ip[sizeof s.ip];
        std::uint16_t port = 0;
        bool want = Wanted(data, i, ip, &port);
        bool same = want && memcmp(&s.rec, &table[i - 1], sizeof s.rec) == 0 &&
                    strcmp(s.ip, ip) == 0 && s.port == port &&
                    strcmp(s.senders, g_senders[static_cast<std::size_t>(i - 1)].text) == 0;
        if ((s.pid > 0 || s.restartPending) && !same)
            stop[i - 1] = true;
    }
    StopSlots(stop);
    if (grtpmon_shm_ptr)
        for (std::size_t i = 0; i < RTPMON_CHANNELS; ++i)
            if (memcmp(&grtpmon_shm_ptr->cnf_dat[i], &table[i], sizeof table[i]) != 0)
                grtpmon_shm_ptr->cnf_dat[i] = table[i];
    int count = 0;
    StartMissing(data, &count);
    MON_LOG(LOG_LV_NOTICE, "PacketProcessesStartup(%d):%d", count, 0);
    return 0;
}

int OnExit(const common_msg_s&)
{
    MON_LOG(LOG_LV_WARNING, "process is ended");
    g_loop = false;
    return 0;
}

struct HandlerRow {
    std::uint32_t kind;
    Handler fn;
};
constexpr std::array<HandlerRow, 1> kHandlers{{
    {RTPMON_MSG_KIND_CONFIGCHG, OnConfigChange},
}};
static_assert(cmn::UniqueKeys(kHandlers, &HandlerRow::kind) &&
              cmn::AllSet(kHandlers, &HandlerRow::fn));

// Child deaths arrive through a signalfd, so an ended sniffer is reaped at once.
class ChildSignals
{
  public:
    ChildSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        if (sigprocmask(SIG_BLOCK, &set, &old_) != 0)
            return;
        blocked_ = true;
        fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~ChildSignals()
    {
        if (fd_ >= 0)
            (void)close(fd_);
        if (blocked_)
            (void)sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    ChildSignals(const ChildSignals&) = delete;
    ChildSignals& operator=(const ChildSignals&) = delete;
    int fd() const { return fd_; }
    void Drain() const
    {
        signalfd_siginfo si;
        while (read(fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        }
    }

  private:
    sigset_t old_{};
    bool blocked_ = false;
    int fd_ = -1;
};

// The monitor's part of the receive loop: it also wakes for an ended sniffer and for the
// next start that is due.
struct MonInbox {
    static void Line(int level, const char* text) { MON_LOG(level, "%s", text); }
    static constexpr auto& kTable = kHandlers;
    static constexpr auto kKind = &HandlerRow::kind;
    static constexpr std::uint32_t kExitKind = RTPMON_KIND_EXIT;

    ChildSignals& children;

    bool Running() const { return g_loop; }
    cmn::Wake Wait(const cmn::InboxEnd& in)
    {
        pollfd fds[2] = {{static_cast<int>(in.queue), POLLIN, 0}, {children.fd(), POLLIN, 0}};
        int pr = poll(fds, children.fd() >= 0 ? 2 : 1, NextDueMs());
        if (pr < 0 && errno != EINTR)
            return cmn::Wake::kFailed;
        if (children.fd() >= 0 && pr > 0 && (fds[1].revents & POLLIN)) {
            children.Drain();
            ReapEnded();
        }
        StartDue();
        if (pr <= 0 || !(fds[0].revents & POLLIN))
            return cmn::Wake::kNothing;
        return cmn::Wake::kMessage;
    }
    // Nothing new was received on any other failure: end rather than handle the last
    // message again.
    bool Retry(int e) const { return e == EINTR || e == EAGAIN; }
    cmn::Next Exit(const cmn::Received& r)
    {
        (void)OnExit(r.msg);
        return cmn::Next::kStop;
    }
    void Unknown(const cmn::Received&) { MON_LOG(LOG_LV_WARNING, "abnormal message is received"); }
    cmn::Next Handle(const HandlerRow& row, const cmn::Received& r)
    {
        (void)row.fn(r.msg);
        return g_loop ? cmn::Next::kGoOn : cmn::Next::kStop;
    }
};

int Serve(mqd_t q, std::vector<char>& buf)
{
    MON_LOG(LOG_LV_NOTICE, "Message reception waiting(loop_flg:%d)", g_loop ? 1 : 0);
    ChildSignals children;
    if (children.fd() < 0)
        MON_LOG(LOG_LV_ERR, "child end notice failed: %s", strerror(errno));
    // Deaths before the notice existed.
    ReapEnded();
    MonInbox d{children};
    return cmn::ReceiveLoop(d, {q, RTPMON_QUE_NAME, buf.data(), buf.size()});
}

} // namespace

int RTPMonServe(mqd_t q, std::vector<char>& buf) noexcept
{
    g_loop = true;
    const int rc = Serve(q, buf);
    g_loop = false;
    return rc;
}

int CheckMaddress(const char* text) noexcept
{
    std::uint8_t v[4];
    if (!CmnParseDottedIPv4(text, v))
        return -1;
    return v[0] >= 224 ? 0 : -1;
}

void RTPMonBuildTable(const MULTICAST_DATA& data, rtp_config_s out[RTPMON_CHANNELS]) noexcept
{
    for (int i = 1; i <= MULTICAST_CHANNELS; ++i) {
        MULTICAST_DATA_BLOCK b = MulticastBlock(&data, i);
        rtp_config_s e{};
        e.no = static_cast<std::uint16_t>(i);
        e.priority = 0;
        e.rtp_flg = static_cast<std::uint16_t>(data.Act & b.En);
        char ip[sizeof b.Ip + 1];
        IpText(b, ip);
        // An address that does not read as four octets is left 0.0.0.0.
        (void)CmnParseDottedIPv4(ip, e.address);
        e.port = b.Port;
        e.volume = 1000;
        e.payloadtype = b.Cod;
        e.delay = 0;
        out[i - 1] = e;
    }
}

int ReadConfigFile() noexcept
{
    MULTICAST_DATA data{};
    if (!settings::ReadScreen(&data, ReadConfigMulticast, ReportRejected)) {
        MON_TRACE(LOG_LV_ERR, "failed to read Multicast");
        return -1;
    }
    if (grtpmon_shm_ptr)
        RTPMonBuildTable(data, grtpmon_shm_ptr->cnf_dat);
    return 0;
}

int PacketProcessesStartup(int* count) noexcept
{
    if (count)
        *count = 0;
    MULTICAST_DATA data{};
    NgList ng;
    if (ReadConfigMulticast(&data, &ng.ng) != 1) {
        MON_TRACE(LOG_LV_ERR, "failed to read Multicast");
        return -1;
    }
    LoadSenders();
    StartMissing(data, count);
    return 0;
}

int RTPMonRun(int argc, char** argv) noexcept
{
    memset(cMyName, 0, sizeof cMyName);
    settings::PyInterpreter interpreter;
    if (InitLabels() != 1)
        return -1;
    CmnProgramName(argc, argv, "mcast_monitor", cMyName);
    pLogOut = nullptr;

    cmn::Segment segment = CmnCreateSegment(RTPMON_SHM_NAME, sizeof(rtp_monitor_shm_s), cMyName);
    if (!segment)
        return -1;
    // Sniffers outlive the monitor and go on reading the table.
    segment.KeepName();
    cmn::Binding<rtp_monitor_shm_s> shmBinding(grtpmon_shm_ptr, segment.as<rtp_monitor_shm_s>());
    cmn::LogBinding logBinding(
        pLogOut, CmnLoadLogSwitches(RTPMON_LOG_CONF, &grtpmon_shm_ptr->log_rtp_monitor, cMyName));
    (void)ReadConfigFile();

    int result = 0;
    cmn::MqDesc inbox(CmnCreateInbox(RTPMON_QUE_ATTR), RTPMON_QUE_NAME);
    if (!inbox) {
        int e = errno;
        MON_LOG(LOG_LV_ERR, "failed in making of a message queue[%s]:%d: %s", RTPMON_QUE_NAME, e,
                strerror(e));
        return -1;
    }
    struct mq_attr attr {
    };
    attr.mq_msgsize = RTPMON_QUE_ATTR.msgsize;
    if (mq_getattr(inbox.get(), &attr) != 0) {
        int e = errno;
        MON_LOG(LOG_LV_ERR, "failed in the merit of the buffer size:%d: %s", e, strerror(e));
        attr.mq_msgsize = RTPMON_QUE_ATTR.msgsize;
    }
    std::vector<char> buf(static_cast<std::size_t>(attr.mq_msgsize));

    int rc = EqpmngInitNotification();
    if (rc == 0) {
        MON_LOG(LOG_LV_WARNING, "Initializing process completion");
        g_loop = true;
    } else if (rc == 1) {
        MON_LOG(LOG_LV_WARNING,
                "A process is ended because I failed in a start of other processes");
    } else if (rc == -1) {
        MON_LOG(LOG_LV_ERR, "Initialization error termination");
    } else {
        MON_LOG(LOG_LV_ERR, "abnormal message was received");
    }
    rc = EqpmngDataNotification();
    if (rc != 0)
        MON_LOG(LOG_LV_ERR, "Data Synchronization error termination(%d)", rc);
    else
        MON_LOG(LOG_LV_WARNING, "Data Synchronization process completion");

    // SIGCHLD keeps its default: sniffers are reaped here by pid, so a pid we signal is
    // always still ours.
    if (g_loop) {
        int count = 0;
        int sr = PacketProcessesStartup(&count);
        MON_LOG(LOG_LV_NOTICE, "PacketProcessesStartup(%d):%d", count, sr);
    }
    if (g_loop && Serve(inbox.get(), buf) != 0)
        result = -1;
    g_loop = false;
    return result;
}
