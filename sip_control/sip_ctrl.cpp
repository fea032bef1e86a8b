#include "sip_control/sip_ctrl.h"

#include "clients/pri_if/pri_if.h"
#include "clients/sip_if/sip_if.h"
#include "common/ComSemFunc.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/cmn_receive.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "settings/py_interpreter.h"
#include "sip_control/SipEventTbl.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_config.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

// Milliseconds of one wait, both between the start checks of WaitAppStart and in the idle poll of
// ReceiveLoop.
constexpr int kPollMs = 100;

// running stays true after an exit request until a join succeeds, so the handle is neither lost
// nor joined twice.
struct Telephony {
    pthread_t thread{};
    bool running = false; // created and not yet joined
} gTel;

// The program started again in place finds its inbox under this name, as a descriptor number.
constexpr const char* kResumeEnv = "SIP_AGENT_RESUME";

struct Program {
    char** argv = nullptr;
    bool restartFailed = false; // tried once: the stack stays mapped until the next thread
} gProgram;

// An unset or empty variable, or a number outside 1 to 600, gives def. atoi reads leading digits:
// "45s" gives 45, while "abc" gives 0 and therefore def.
int EnvSeconds(const char* name, int def)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return def;
    int n = std::atoi(v);
    return n >= 1 && n <= 600 ? n : def;
}

void Pause()
{
    // 100 * 1000000 ns is 0.1 s. nanosleep writes the unslept rest back into the same variable, so
    // an interrupted pause continues instead of starting again.
    timespec st_timespec{0, kPollMs * 1000000L};
    while (nanosleep(&st_timespec, &st_timespec) != 0 && errno == EINTR) {
    }
}

int SipStatusField()
{
    // Without a record, SIP counts as switched off.
    if (!gsip_shm_ptr)
        return 0;
    RecordLock lock;
    return gsip_shm_ptr->sip_status;
}

void SetSipStatusField(int v)
{
    if (!gsip_shm_ptr)
        return;
    RecordLock lock;
    gsip_shm_ptr->sip_status = v;
}

// Waits, bounded, for the thread to say whether it started.
int WaitAppStart()
{
    // The default of 30 s gives 30 * 1000 / 100 = 300 polls.
    const int polls = SipAppStartTimeoutSec() * 1000 / kPollMs;
    for (int i = 0; i < polls; ++i) {
        // SipClearRings puts this field back to WAIT before a thread is created, so an answer seen
        // here does not come from the previous thread.
        int st = GetShmValueForOthers(SIP_SHM_KIND_SIP_APP_IF_START, 0);
        if (st == SIP_APP_IF_START_OK || st == SIP_APP_IF_START_ERROR)
            return st;
        Pause();
    }
    SIP_LOG(LOG_LV_ERR, "SIP_APP_IF did not report its start within %d s", SipAppStartTimeoutSec());
    return SIP_APP_IF_START_ERROR;
}

// The previous telephony thread must be gone before the rings are reused.
bool JoinTelephony(int seconds)
{
    if (!gTel.running)
        return true;
    // The request stays set until CreateTelephony clears it, so a thread that misses this deadline
    // still finds it later.
    SipAppRequestExit();
    timespec deadline{};
    // pthread_timedjoin_np takes an absolute time on the realtime clock, hence the current time
    // plus the seconds.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    int rc = pthread_timedjoin_np(gTel.thread, nullptr, &deadline);
    if (rc != 0) {
        // running is left true here, so a later call waits for the same thread again.
        SIP_LOG(LOG_LV_ERR, "telephony thread has not ended within %d s (%d)", seconds, rc);
        return false;
    }
    gTel.running = false;
    return true;
}

// Creates the thread over freshly zeroed rings; false when it could not be created.
bool CreateTelephony()
{
    SipClearRings();
    SipAppClearExit();
    if (pthread_create(&gTel.thread, nullptr, sip_app_if_thread, nullptr) != 0)
        return false;
    gTel.running = true;
    gProgram.restartFailed = false;
    return true;
}

// strnlen stops at srcSize, so src needs no terminator. The text is cut to N - 1 characters before
// the check, so check sees exactly what would be stored. A refused text is stored as empty; the
// old value does not survive.
template <std::size_t N>
void CopyChecked(char (&dst)[N], const char* src, std::size_t srcSize, bool (*check)(const char*))
{
    char tmp[N] = {};
    std::size_t n = strnlen(src, srcSize);
    if (n > N - 1)
        n = N - 1;
    std::memcpy(tmp, src, n);
    if (check && !check(tmp))
        tmp[0] = '\0';
    // All N bytes are written, trailing zeros included, so nothing of a longer old text remains
    // behind the new one.
    std::memcpy(dst, tmp, N);
}

// The port of a "host:port" or "[v6]:port" text, or null.
const char* PortOf(const char* text)
{
    const char* close = std::strrchr(text, ']');
    const char* colon = std::strrchr(text, ':');
    if (!colon || (close && colon < close) || (!close && std::strchr(text, ':') != colon))
        return nullptr;
    return colon[1] ? colon + 1 : nullptr;
}

// Accepts host names and numeric addresses, with or without a port, such as "sip-1:5060". One
// other character, for example an underscore or a space, refuses the whole text; an empty text
// passes.
bool CheckServerText(const char* text)
{
    for (const char* p = text; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == ':' || c == '-' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return true;
}

void ServerInfo(const common_msg_s& msg)
{
    sip_msg_server_info_s in{};
    std::memcpy(&in, msg.data, sizeof in);
    // The bridge fills only server, identity and password; the authentication ID and the
    // display name of the settings stay.
    {
        RecordLock lock;
        sip_server_info_shm_s& s = gsip_shm_ptr->sServerInfo;
        char server[SIP_SERVER_ADDRESS_SIZE] = {};
        CopyChecked(server, in.cServerIP, sizeof in.cServerIP, CheckServerText);
        // Both accounts share the server text: one without a port keeps the stored one.
        if (SipServerWithPort(server, s.cServerIP, s.cServerIP, sizeof s.cServerIP) != 0)
            SIP_LOG(LOG_LV_ERR, "Command SER_INFO_SET: server text too long, server kept");
        CopyChecked(s.cIdentityBroadcast, in.cIdentity, sizeof in.cIdentity, CheckSIP_Userid);
        CopyChecked(s.cPasswordBroadcast, in.cPassword, sizeof in.cPassword, CheckSIP_Password);
    }
    SetShmValueForOthers(SIP_SHM_KIND_SER_INFO_SET_STAT, 0, SIP_SERVER_INFO_SETTING_STATUS_WAIT);
    SIP_LOG(LOG_LV_WARNING, "Command SER_INFO_SET Receive");
}

void CodecInfo(const common_msg_s& msg)
{
    sip_msg_Codec_info_s in{};
    std::memcpy(&in, msg.data, sizeof in);
    {
        // One lock covers the four flags, so a reader holding the semaphore sees either the old
        // set or the new one, not a mixture.
        RecordLock lock;
        sip_codec_info_shm_s& c = gsip_shm_ptr->sCodecInfo;
        c.iCodecPcmuFlag = in.iCodecPcmuFlag;
        c.iCodecPcmaFlag = in.iCodecPcmaFlag;
        c.iCodecG722Flag = in.iCodecG722Flag;
        c.iCodecL16Flag = in.iCodecL16Flag;
    }
    SetShmValueForOthers(SIP_SHM_KIND_SER_INFO_SET_STAT, 0, SIP_SERVER_INFO_SETTING_STATUS_WAIT);
    SIP_LOG(LOG_LV_WARNING, "Command CODEC_CHG Receive");
}

// 0 for no event.
int SettingsChanged()
{
    // The settings are read first, so the test of sip_status below works on what this read left in
    // the record.
    read_config_sip(gsip_shm_ptr);
    bool on = SipStatusField() != 0;
    if (GetSipStatus() != SIP_ST_DISABLED) {
        if (on) {
            SetShmValueForOthers(SIP_SHM_KIND_SER_INFO_SET_STAT, 0,
                                 SIP_SERVER_INFO_SETTING_STATUS_WAIT);
            return SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE;
        }
        // Stopping here and starting below happen without an event. The 0 makes proc_msg return -1
        // even when they succeeded.
        stop_linphone_thread();
        return 0;
    }
    if (on)
        (void)start_linphone_thread();
    return 0;
}

// The test command may only force a state and an event the table has.
int TestCommand(const common_msg_s& msg)
{
    sip_msg_Test_info_s in{};
    std::memcpy(&in, msg.data, sizeof in);
    // State -1 means "leave the state alone". Event 0 passes as well: the state is then forced and
    // nothing is dispatched.
    bool stateOk = in.iTestState == -1 || (in.iTestState >= 0 && in.iTestState < SIP_ST_MAX);
    bool eventOk = in.iTestEvent >= 0 && in.iTestEvent < SIP_CTRL_EVENT_CALL_BUF_CLR;
    if (!stateOk || !eventOk) {
        SIP_LOG(LOG_LV_ERR, "Command TEST refused (state %d, event %d)", in.iTestState,
                in.iTestEvent);
        return 0;
    }
    // The state is forced before the event is returned, so the dispatch in proc_msg already runs
    // in that state.
    if (in.iTestState != -1)
        SetSipStatus(in.iTestState);
    SIP_LOG(LOG_LV_WARNING, "Command TEST Receive");
    return in.iTestEvent;
}

int InviteCommand(const common_msg_s& msg)
{
    std::size_t n = msg.dat_size;
    if (n > static_cast<std::size_t>(SIP_INVITE_ADDRESS_MAX)) {
        // A cut address would call somebody else.
        SIP_LOG(LOG_LV_ERR, "Command INVITE refused: target of %zu bytes", n);
        (void)SipCtlRespFor(PRICTL_STATUS_NG, SIP_CTRL_COMMAND_INVITE);
        return 0;
    }
    SipSetPendingInvite(reinterpret_cast<const char*>(msg.data), n);
    SIP_LOG(LOG_LV_WARNING, "Command INVITE Receive");
    return SIP_CTRL_EVENT_NOTIFY_INVITE;
}

void Disable(const common_msg_s&)
{
    SIP_LOG(LOG_LV_WARNING, "SIP_CTRL：disable sip process");
    if (GetSipStatus() == SIP_ST_STANDBY)
        stop_linphone_thread();
}

void Enable(const common_msg_s&)
{
    SIP_LOG(LOG_LV_WARNING, "SIP_CTRL：enable sip process");
    (void)start_linphone_thread();
}

void Command(const common_msg_s& msg)
{
    (void)proc_msg(&msg);
}

struct Row {
    std::uint32_t kind;
    void (*handler)(const common_msg_s&);
};
constexpr std::array<Row, 3> kDispatch{{
    {SIP_MSG_KIND_DISABLE, Disable},
    {SIP_MSG_KIND_ENABLE, Enable},
    {SIP_MSG_KIND_PRICTL, Command},
}};
static_assert(cmn::UniqueKeys(kDispatch, &Row::kind) && cmn::AllSet(kDispatch, &Row::handler));

// The inbox a program started again in place carries on with, or -1 for a fresh start. Only
// a descriptor of the very queue named SIP_QUE_NAME is taken over.
mqd_t ResumedInbox()
{
    const char* v = std::getenv(kResumeEnv);
    if (!v)
        return (mqd_t)-1;
    std::array<char, 16> text{};
    const int w = snprintf(text.data(), text.size(), "%s", v);
    (void)unsetenv(kResumeEnv);
    char* end = nullptr;
    errno = 0;
    const long fd = w > 0 ? std::strtol(text.data(), &end, 10) : -1;
    if (w <= 0 || static_cast<std::size_t>(w) >= text.size() || errno != 0 || end == text.data() ||
        *end != '\0' || fd < 3 || fd > INT_MAX)
        return (mqd_t)-1;
    const mqd_t q = static_cast<mqd_t>(fd);
    struct mq_attr a {
    };
    if (mq_getattr(q, &a) != 0 || a.mq_maxmsg != SIP_QUE_ATTR.maxmsg ||
        a.mq_msgsize != SIP_QUE_ATTR.msgsize)
        return (mqd_t)-1;
    cmn::MqDesc named(mq_open(SIP_QUE_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat mine {
    }, theirs{};
    if (!named || fstat(q, &mine) != 0 || fstat(named.get(), &theirs) != 0 ||
        mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
        return (mqd_t)-1;
    (void)fcntl(q, F_SETFD, FD_CLOEXEC);
    struct mq_attr nonblocking {
    };
    nonblocking.mq_flags = O_NONBLOCK;
    (void)mq_setattr(q, &nonblocking, nullptr);
    return q;
}

// Nothing but the inbox and the standard streams goes to the program started again: a socket
// the stack left open would hold the SIP port.
void CloseOnExecAllBut(int keep)
{
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (const dirent* e = readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd < 3 || fd == keep || fd == own)
                continue;
            const int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0)
                (void)fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
        closedir(d);
    }
    const int flags = fcntl(keep, F_GETFD);
    if (flags >= 0)
        (void)fcntl(keep, F_SETFD, flags & ~FD_CLOEXEC);
}

// The stack's threads, heaps and libraries cannot be unloaded from a running process; once the
// telephony thread has ended with the SIP function off, the program starts again in place
// (same process, same inbox, same record) without them. Only a thread that ran through the
// program's module is given back this way.
void GiveBackStack(mqd_t inbox)
{
    if (!SipTelephonyMapped || gProgram.restartFailed || !gProgram.argv ||
        GetSipStatus() != SIP_ST_DISABLED || !gTel.running || SipMainWorkPending() ||
        !SipTelephonyMapped())
        return;
    if (pthread_tryjoin_np(gTel.thread, nullptr) != 0)
        return;
    gTel.running = false;
    gProgram.restartFailed = true;
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string_view path(self.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (path.empty() || path.size() >= self.size() - 1 ||
        (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)) {
        SIP_LOG(LOG_LV_ERR, "telephony stack kept: the program's file is unknown or replaced");
        return;
    }
    std::array<char, 16> fd{};
    (void)snprintf(fd.data(), fd.size(), "%d", static_cast<int>(inbox));
    if (setenv(kResumeEnv, fd.data(), 1) != 0) {
        SIP_LOG(LOG_LV_ERR, "telephony stack kept: %s", strerror(errno));
        return;
    }
    SIP_LOG(LOG_LV_WARNING, "telephony stack given back: the program starts again in place");
    // An alarm of the ended thread must not reach the new program before its handler.
    itimerval off{};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
    (void)signal(SIGALRM, SIG_IGN);
    CloseOnExecAllBut(static_cast<int>(inbox));
    fflush(nullptr);
    execv(self.data(), gProgram.argv);
    const int e = errno;
    (void)unsetenv(kResumeEnv);
    (void)fcntl(static_cast<int>(inbox), F_SETFD, FD_CLOEXEC);
    (void)SetAlrmSignal();
    SIP_LOG(LOG_LV_ERR, "telephony stack kept: the program did not start again: %s", strerror(e));
}

// The SIP agent's part of the receive loop: the inbox is read without waiting, and every
// pass ends with the status poll and, when nothing was waiting, a wait of at most 100 ms
// that the telephony thread cuts short.
struct SipInbox {
    static void Line(int level, const char* text) { SIP_LOG(level, "%s", text); }
    static constexpr auto& kTable = kDispatch;
    static constexpr auto kKind = &Row::kind;
    static constexpr std::uint32_t kExitKind = SIP_MSG_KIND_EXIT;
    static constexpr bool kLogHead = false;

    pollfd fds[2];

    void BeforePass() { SipDrainMainWake(); }
    // An empty inbox, like any failed receive, is a pass with nothing taken.
    bool Retry(int) const { return true; }
    cmn::Next Exit(const cmn::Received&)
    {
        SIP_LOG(LOG_LV_WARNING, "SIP_CTRL：process end");
        (void)write_command(SIP_CTRL_EVENT_NOTIFY_EXIT);
        SipAppRequestExit();
        return cmn::Next::kStop;
    }
    void Unknown(const cmn::Received& r)
    {
        SIP_LOG(LOG_LV_ERR, "invalid kind message %d", static_cast<int>(r.msg.msg_kind));
    }
    cmn::Next Handle(const Row& row, const cmn::Received& r)
    {
        row.handler(r.msg);
        return cmn::Next::kGoOn;
    }
    void PassEnded(bool took, bool stop)
    {
        // The poll also runs in the pass of the exit kind.
        Update_shm_status();
        if (!stop)
            GiveBackStack(fds[0].fd);
        // At most 100 ms, less when a message, a status or a result is waiting.
        if (!stop && !took && !SipMainWorkPending())
            (void)poll(fds, fds[1].fd >= 0 ? 2 : 1, kPollMs);
    }
};

void ReceiveLoop(mqd_t q, char* buf, std::size_t size)
{
    SipInbox d{{{q, POLLIN, 0}, {SipMainWakeFd(), POLLIN, 0}}};
    (void)cmn::ReceiveLoop(d, {q, SIP_QUE_NAME, buf, size});
}

// Sends a blank registration state for both accounts. The false argument lets
// SipAppReportRegistration drop the blank if the telephony thread has already reported that
// account.
void Announce()
{
    char broadcast[SIP_ACCOUNT_SIZE] = {};
    char talk[SIP_ACCOUNT_SIZE] = {};
    {
        // The names are copied under the lock and sent after it, so the record is not held during
        // the notifications. The last byte of each copy stays zero as terminator.
        RecordLock lock;
        std::memcpy(broadcast, gsip_shm_ptr->sServerInfo.cIdentityBroadcast, sizeof broadcast - 1);
        std::memcpy(talk, gsip_shm_ptr->sServerInfo.cIdentityCall, sizeof talk - 1);
    }
    (void)SipAppReportRegistration(PRICTL_SIP_FLAG_BROADCAST, broadcast, PRICTL_SIP_REG_STATE_BLANK,
                                   false);
    SIP_LOG(LOG_LV_WARNING, "@@@SipRegInfoNotify: broadcast, %s, blank", broadcast);
    (void)SipAppReportRegistration(PRICTL_SIP_FLAG_TALK, talk, PRICTL_SIP_REG_STATE_BLANK, false);
    SIP_LOG(LOG_LV_WARNING, "@@@SipRegInfoNotify: talk, %s, blank", talk);
    (void)SipConnectInfomationNotify("");
    SIP_LOG(LOG_LV_WARNING, "Display SIP Account :%s", "");
}

// The semaphore the creator also removes at the end.
struct RecordSem {
    ~RecordSem()
    {
        if (gsem_sip)
            (void)ComDestrySem(gsem_sip, SIP_SEM_NAME);
        gsem_sip = nullptr;
    }
};
struct RingSems {
    ~RingSems()
    {
        destroySemaphoreRingbufferCommand();
        destroySemaphoreRingbufferStatus();
    }
};
// Ends a telephony thread that is still running before the record goes.
struct TelephonyEnd {
    ~TelephonyEnd()
    {
        if (gTel.running && !JoinTelephony(SipAppEndTimeoutSec()))
            SIP_LOG(LOG_LV_ERR, "ending without the telephony thread");
    }
};

// Failures are logged only: the agent works without the device manager's notices.
void SyncWithDeviceManager()
{
    if (EqpmngInitNotification() == 0)
        SIP_LOG(LOG_LV_WARNING, "initialize ok");
    else
        SIP_LOG(LOG_LV_ERR, "initialize error");
    int sync = EqpmngDataNotification();
    if (sync == 0)
        SIP_LOG(LOG_LV_WARNING, "Data Synchronization process completion");
    else
        SIP_LOG(LOG_LV_ERR, "Data Synchronization error termination(%d)", sync);
}

// With SIP on, the telephony thread runs and has reported its start; false when it did not.
bool StartTelephony()
{
    if (SipStatusField() != 1) {
        SetSipStatus(SIP_ST_DISABLED);
        return true;
    }
    SIP_LOG(LOG_LV_ERR, "CALL pthread_create");
    if (!CreateTelephony()) {
        SIP_LOG(LOG_LV_ERR, "pthread_create failed");
        return false;
    }
    SetSipStatus(SIP_ST_STANDBY);
    if (WaitAppStart() != SIP_APP_IF_START_OK) {
        SIP_LOG(LOG_LV_ERR, "SIP_APP_IF initialize error");
        return false;
    }
    SIP_LOG(LOG_LV_ERR, "SIP_APP_IF Init OK!");
    return true;
}

int Run(int argc, char** argv)
{
    // 1.
    sip_flag.store(PRICTL_SIP_FLAG_TALK);
    CmnProgramName(argc, argv, "sip_agent", cMyName);
    pLogOut = nullptr;
    SetSipStatus(SIP_ST_DISABLED);
    gProgram.argv = argv;
    // Started again in place after the telephony thread ended: the wake-up is long past and
    // the inbox, with whatever waits in it, and the record are the ones the program had.
    const mqd_t resumed = ResumedInbox();
    const bool resume = resumed != (mqd_t)-1;
    // 2.
    settings::PyInterpreter interpreter;
    // 3.
    cmn::MqDesc inbox(resume ? resumed : CmnCreateInbox(SIP_QUE_ATTR, O_NONBLOCK), SIP_QUE_NAME);
    struct mq_attr attr {
    };
    if (!inbox || mq_getattr(inbox.get(), &attr) != 0) {
        int e = errno;
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "Get MQ buffer size error :%d: %s", e,
                strerror(e));
        return -1;
    }
    std::vector<char> buf = CmnReceiveBuffer(static_cast<std::size_t>(attr.mq_msgsize));
    if (buf.empty()) {
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "Get MQ buffer error:%d: %s", ENOMEM,
                strerror(ENOMEM));
        return -1;
    }
    // 4.
    RecordSem recordSem;
    gsem_sip = ComCreateSem(0, SIP_SEM_NAME);
    if (gsem_sip == SEM_FAILED) {
        gsem_sip = nullptr;
        int e = errno;
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "Create semaphore error [%s]:%d: %s",
                SIP_SEM_NAME, e, strerror(e));
        return -1;
    }
    RingSems ringSems;
    createSemaphoreRingbufferCommand();
    createSemaphoreRingbufferStatus();
    // 5.
    cmn::Segment segment = resume ? SipOpenSegmentOwned() : cmn::Segment{};
    const bool kept = static_cast<bool>(segment);
    if (!kept)
        segment = SipCreateSegmentOwned();
    if (!segment)
        return -1;
    cmn::Binding<sip_shm_s> shmBinding(gsip_shm_ptr, segment.as<sip_shm_s>());
    // 6. (a kept record holds the settings, the commands' accounts and codecs, SIP off)
    if (kept) {
        SipClearRings();
        if (InitSettingSipProcess() != -1)
            read_config_call_policy();
    } else {
        read_config(gsip_shm_ptr);
    }
    // 7.
    cmn::LogBinding logBinding(pLogOut,
                               CmnLoadLogSwitches(SIP_LOG_CONF, &gsip_shm_ptr->log_inf, cMyName));
    // The broadcast account arrives only with a server-information command; after a restart
    // the unit keeps the last one (logged, so after the switches).
    if (!kept)
        restore_broadcast_account(gsip_shm_ptr);
    if (resume)
        SIP_LOG(LOG_LV_WARNING, "started again in place without the telephony stack%s",
                kept ? "" : "; the record was lost, settings read anew");
    // 8.
    ClearTimeout();
    if (SetAlrmSignal() != 0) {
        SIP_LOG(LOG_LV_ERR, "SetAlrmSignal error");
        return -1;
    }
    // 9.
    if (!resume)
        SyncWithDeviceManager();
    // 10. and 11. (the thread's owner declared after the record's owners, so the thread ends
    // before they go)
    TelephonyEnd telephonyEnd;
    if (kept)
        SetSipStatus(SIP_ST_DISABLED);
    else if (!StartTelephony())
        return -1;
    // 12. (once per process: a start in place, like an enable, announces nothing)
    if (!resume)
        Announce();
    // 13.
    SIP_LOG(LOG_LV_NOTICE, "<%s>mq_receive wait (loop_flg:%d)", "main", 1);
    ReceiveLoop(inbox.get(), buf.data(), buf.size());
    return 0;
}

} // namespace

int SipServerWithPort(const char* server, const char* stored, char* out, std::size_t size) noexcept
{
    if (!server || !out || size == 0)
        return -1;
    char text[SIP_SERVER_ADDRESS_SIZE];
    int n;
    std::size_t len = std::strlen(server);
    if (len == 0 || PortOf(server)) {
        n = std::snprintf(text, sizeof text, "%s", server);
    } else {
        // "host:" names no port either.
        if (server[len - 1] == ':')
            --len;
        const char* port = stored ? PortOf(stored) : nullptr;
        n = std::snprintf(text, sizeof text, "%.*s:%s", static_cast<int>(len), server,
                          port ? port : "5060");
    }
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text || static_cast<std::size_t>(n) >= size)
        return -1;
    std::memcpy(out, text, static_cast<std::size_t>(n) + 1);
    return 0;
}

int SipAppStartTimeoutSec() noexcept
{
    return EnvSeconds("SIP_APP_START_TIMEOUT", 30);
}

int SipAppEndTimeoutSec() noexcept
{
    return EnvSeconds("SIP_APP_END_TIMEOUT", 15);
}

extern "C" {

int SipCtrlRun(int argc, char** argv) noexcept
{
    return Run(argc, argv);
}

void SipCtrlReceiveLoop(mqd_t q, char* buf, std::size_t size) noexcept
{
    if (q != (mqd_t)-1 && buf && size >= sizeof(common_msg_s))
        ReceiveLoop(q, buf, size);
}

// Each case first brings the record up to date and then names the event, so the handler behind
// SipDispatch works on current data. Event 0 stands for a command that was refused, unknown or
// already carried out.
int proc_msg(const common_msg_s* msg) noexcept
{
    if (!msg || !gsip_shm_ptr)
        return -1;
    int event = 0;
    switch (msg->msg_type) {
    case SIP_MSG_TYPE_INVITE:
        event = InviteCommand(*msg);
        break;
    case SIP_MSG_TYPE_BUSY:
        SIP_LOG(LOG_LV_WARNING, "Command BUSY Receive");
        event = SIP_CTRL_EVENT_NOTIFY_BUSY;
        break;
    case SIP_MSG_TYPE_OK:
        SIP_LOG(LOG_LV_WARNING, "Command OK Receive");
        event = SIP_CTRL_EVENT_NOTIFY_OK;
        break;
    case SIP_MSG_TYPE_BYE:
        SIP_LOG(LOG_LV_WARNING, "Command BYE Receive");
        event = SIP_CTRL_EVENT_NOTIFY_BYE;
        break;
    case SIP_MSG_TYPE_SER_INFO_SET:
        ServerInfo(*msg);
        event = SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET;
        break;
    case SIP_MSG_TYPE_CODEC_CHG:
        CodecInfo(*msg);
        event = SIP_CTRL_EVENT_NOTIFY_CODEC_CHG;
        break;
    case SIP_MSG_TYPE_CONFIG_CHANGE:
        event = SettingsChanged();
        break;
    case SIP_MSG_TYPE_VOLUME_CHANGE:
        read_config_audio(gsip_shm_ptr);
        SIP_LOG(LOG_LV_WARNING, "Command VOLUME_CHANGE Receive");
        event = SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE;
        break;
    case SIP_MSG_TYPE_TEST:
        event = TestCommand(*msg);
        break;
    default:
        break;
    }
    if (event == 0)
        return -1;
    return SipDispatch(event, "proc_msg", false);
}

// The state becomes STANDBY only after the thread has reported OK. A failure leaves it DISABLED,
// so the first test lets the next enable run the whole sequence again.
int start_linphone_thread() noexcept
{
    if (GetSipStatus() != SIP_ST_DISABLED)
        return 0;
    if (!JoinTelephony(SipAppEndTimeoutSec())) {
        // The old thread still holds the rings; try again at the next enable.
        SetSipStatusField(1);
        return -1;
    }
    if (!CreateTelephony()) {
        SIP_LOG(LOG_LV_ERR, "pthread_create failed");
        SetSipStatusField(1);
        return -1;
    }
    if (WaitAppStart() != SIP_APP_IF_START_OK) {
        SIP_LOG(LOG_LV_ERR, "SIP_APP_IF initialize error");
        // The thread may still be alive, so it is asked to end; the next start joins it before
        // creating another.
        SipAppRequestExit();
        SetSipStatusField(1);
        return -1;
    }
    SetSipStatus(SIP_ST_STANDBY);
    SetSipStatusField(1);
    return 1;
}

// Does not wait for the thread. The join is left to the next start or to TelephonyEnd, so the main
// loop keeps serving the inbox.
void stop_linphone_thread() noexcept
{
    if (GetSipStatus() == SIP_ST_DISABLED)
        return;
    (void)write_command(SIP_CTRL_EVENT_NOTIFY_EXIT);
    // The command can be lost in a full ring; the flag cannot.
    SipAppRequestExit();
    SetSipStatus(SIP_ST_DISABLED);
    SetSipStatusField(0);
}

// Reading DISPLAY_STATUS also clears it, so a stored value is logged once. The table is indexed by
// the status value, and an entry without a text would be null.
void showDisplayStatus() noexcept
{
    static constexpr const char* kTexts[SIP_DISPLAY_STATUS_MAX] = {
        nullptr,
        "DISPLAY TIMEOUT Received",
        "DISPLAY DECLINED Received",
        "DISPLAY BUSY Received",
        "DISPLAY REDIRECT Received",
        "DISPLAY TEMPORARILY_UNAVEILABLE Received",
        "DISPLAY DO_NOT_DISTURB Received",
        "DISPLAY NOT_SUPPORT Received",
        "DISPLAY CALL_FAILED Received",
        "DISPLAY ACK_RECIEVED Received",
        "DISPLAY CANCEL_DONE Received",
    };
    int v = GetShmValueForOthers(SIP_SHM_KIND_DISPLAY_STATUS, 0);
    if (v > 0 && v < SIP_DISPLAY_STATUS_MAX)
        SIP_LOG(LOG_LV_WARNING, "%s", kTexts[v]);
}

// Handles at most one command result and one status per call; ReceiveLoop skips its poll while
// more are pending. read_status has released the ring semaphore before the dispatch, so a handler
// may call write_command.
void Update_shm_status() noexcept
{
    replyPrictlCommandResult();
    int event = read_status();
    showDisplayStatus();
    if (event != 0)
        (void)SipDispatch(event, "Update_shm_status", true);
}

void AlrmSigHandler(int)
{
    // Only the record is touched here.
    SipTimeoutTick();
}

int SetAlrmSignal() noexcept
{
    struct sigaction sa {
    };
    sa.sa_handler = AlrmSigHandler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes many interrupted calls, but not poll or nanosleep, which still return
    // EINTR.
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGALRM, &sa, nullptr) == 0 ? 0 : -1;
}

int SetIntervalTimer() noexcept
{
    itimerval t{};
    // it_value sets the first expiry and it_interval the following ones; a zero it_value would
    // leave the timer disarmed.
    t.it_interval.tv_sec = 1;
    t.it_value.tv_sec = 1;
    return setitimer(ITIMER_REAL, &t, nullptr) == 0 ? 0 : -1;
}

} // extern "C"
