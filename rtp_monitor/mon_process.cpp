#include "rtp_monitor/mon_process.h"

#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "settings/labelname.h"
#include "settings/py_interpreter.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
char cMyName[CMN_NAME_SIZE];
const log_out_s* pLogOut = nullptr;
rtp_monitor_shm_s* grtpmon_shm_ptr = nullptr;
extern char** environ;
}

namespace
{

constexpr const char* kSeparator = "###############----------------##################";
// A sniffer reports its open reception on SIGTERM; one that does not end in time is killed.
constexpr int kStopWaitMs = 1000;

std::vector<pid_t> g_sniffers;
bool g_loop = false;

bool ParsePart(const char* b, const char* e, int* out)
{
    if (b == e || e - b > 3)
        return false;
    int v = 0;
    for (const char* p = b; p < e; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// Four dotted decimal parts 0 ... 255; false leaves out untouched.
bool ParseDotted(const char* text, int out[4])
{
    int v[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        const char* e = p;
        while (*e && *e != '.')
            ++e;
        if (!ParsePart(p, e, &v[i]) || v[i] > 255)
            return false;
        if (i < 3) {
            if (*e != '.')
                return false;
            p = e + 1;
        } else if (*e != '\0') {
            return false;
        }
    }
    memcpy(out, v, sizeof v);
    return true;
}

// The Ip field may fill all 16 bytes: read it as a bounded, terminated text.
void IpText(const MULTICAST_DATA_BLOCK& b, char out[sizeof b.Ip + 1])
{
    memcpy(out, b.Ip, sizeof b.Ip);
    out[sizeof b.Ip] = '\0';
}

using settings::NgList;

// True when a sniffer ended that nobody stopped: its channel's reception end would never be
// reported.
bool ReapEnded()
{
    bool ended = false;
    for (auto it = g_sniffers.begin(); it != g_sniffers.end();) {
        int status = 0;
        if (waitpid(*it, &status, WNOHANG) == *it) {
            MON_LOG(LOG_LV_ERR, "port_sniffer[%d] ended(status %#x)", static_cast<int>(*it),
                    status);
            it = g_sniffers.erase(it);
            ended = true;
        } else {
            ++it;
        }
    }
    return ended;
}

// Only interrupts the wait for a message, so that a sniffer's end is seen at once.
extern "C" void OnSnifferEnded(int) {}

using Handler = int (*)(const common_msg_s&);

int OnConfigChange(const common_msg_s&)
{
    MON_LOG(LOG_LV_NOTICE, "Receive RTPMON_MSG_KIND_CONFIGCHG");
    RTPMonStopSniffers();
    (void)ReadConfigFile();
    int count = 0;
    int rc = PacketProcessesStartup(&count);
    MON_LOG(LOG_LV_NOTICE, "PacketProcessesStartup(%d):%d", count, rc);
    return rc;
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
constexpr std::array<HandlerRow, 2> kHandlers{{
    {RTPMON_MSG_KIND_CONFIGCHG, OnConfigChange},
    {RTPMON_KIND_EXIT, OnExit},
}};
static_assert(kHandlers.size() == 2);

int Serve(mqd_t q, std::vector<char>& buf)
{
    MON_LOG(LOG_LV_NOTICE, "Message reception waiting(loop_flg:%d)", g_loop ? 1 : 0);
    while (g_loop) {
        ssize_t n = mq_receive(q, buf.data(), buf.size(), nullptr);
        // A channel without its sniffer is never reported ended: the monitor ends with a
        // failure, and the device manager starts the application again.
        if (ReapEnded()) {
            MON_LOG(LOG_LV_ERR, "a port sniffer ended unexpectedly: monitor ends");
            return -1;
        }
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            // Nothing new was received: end rather than handle the last message again.
            MON_LOG(LOG_LV_ERR, "failed in the merit of the message[%s]:%d: %s", RTPMON_QUE_NAME, e,
                    strerror(e));
            return -1;
        }
        if (n == 0)
            continue;
        if (static_cast<std::size_t>(n) < sizeof(common_msg_s)) {
            MON_LOG(LOG_LV_ERR, "message too short(%zd bytes), dropped", n);
            continue;
        }
        common_msg_s msg;
        memcpy(&msg, buf.data(), sizeof msg);
        char head[CMN_NAME_SIZE];
        PrnQueHead(&msg, head);
        MON_LOG(LOG_LV_NOTICE, "Receive QueHead[%s]", head);
        const HandlerRow* row = nullptr;
        for (const HandlerRow& r : kHandlers)
            if (r.kind == msg.msg_kind)
                row = &r;
        if (!row) {
            MON_LOG(LOG_LV_WARNING, "abnormal message is received");
            continue;
        }
        (void)row->fn(msg);
    }
    return 0;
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
    int v[4];
    if (!text || !ParseDotted(text, v))
        return -1;
    return v[0] >= 224 && v[0] <= 255 ? 0 : -1;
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
        int v[4];
        // An address that does not read as four octets is left 0.0.0.0.
        if (ParseDotted(ip, v))
            for (int k = 0; k < 4; ++k)
                e.address[k] = static_cast<unsigned char>(v[k]);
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
    NgList ng;
    if (ReadConfigMulticast(&data, &ng.ng) != 1) {
        MON_TRACE(LOG_LV_ERR, "failed to read Multicast");
        return -1;
    }
    if (ng.ng.Length > 0) {
        for (std::size_t i = 0; i < ng.ng.Length; ++i)
            MON_LOG(LOG_LV_ERR, "NgList : [%4d] = %s", static_cast<int>(i), NGInfoText(&ng.ng, i));
        (void)EqpmngSetFailureInfo();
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
    for (int i = 1; i <= MULTICAST_CHANNELS; ++i) {
        MULTICAST_DATA_BLOCK b = MulticastBlock(&data, i);
        char ip[sizeof b.Ip + 1];
        IpText(b, ip);
        MON_LOG(LOG_LV_NOTICE, "pBlockData->Ip(%s):Act(%d) En(%d)", ip, data.Act, b.En);
        if (CheckMaddress(ip) != 0 || data.Act != 1 || b.En != 1)
            continue;
        char cNo[12], cFlg[12], cPri[12], cPort[12];
        (void)snprintf(cNo, sizeof cNo, "%d", i);
        (void)snprintf(cFlg, sizeof cFlg, "%d", data.Act & b.En);
        (void)snprintf(cPri, sizeof cPri, "%d", 0);
        (void)snprintf(cPort, sizeof cPort, "%d", b.Port);
        printf("%s\n", kSeparator);
        printf("cNO: %s\n", cNo);
        printf("cRTP_FLG: %s\n", cFlg);
        printf("cPRIORITY: %s\n", cPri);
        printf("cADDRESS: %s\n", ip);
        printf("cPORT: %s\n", cPort);
        printf("%s\n", kSeparator);
        fflush(stdout);
        // Started directly, never through a shell: the address text comes from the settings.
        char* argv[] = {
            const_cast<char*>(RTPMON_SNIFFER_PATH), cNo, cFlg, cPri, ip, cPort, nullptr};
        pid_t pid = -1;
        int rc = posix_spawn(&pid, RTPMON_SNIFFER_PATH, nullptr, nullptr, argv, environ);
        if (rc != 0) {
            MON_LOG(LOG_LV_ERR, "execl(%s %s %s %s %s %s) error", RTPMON_SNIFFER_PATH, cNo, cFlg,
                    cPri, ip, cPort);
            continue;
        }
        g_sniffers.push_back(pid);
        if (count)
            ++*count;
    }
    return 0;
}

void RTPMonStopSniffers() noexcept
{
    // Our own children only: an unreaped child keeps its pid, so the signal cannot reach a
    // stranger that took over a recycled number.
    for (pid_t pid : g_sniffers)
        (void)kill(pid, SIGTERM);
    timespec start{};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    while (!g_sniffers.empty()) {
        ReapEnded();
        if (g_sniffers.empty())
            break;
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (ms > kStopWaitMs) {
            for (pid_t pid : g_sniffers) {
                MON_LOG(LOG_LV_ERR, "port_sniffer[%d] did not end, killed", static_cast<int>(pid));
                (void)kill(pid, SIGKILL);
                (void)waitpid(pid, nullptr, 0);
            }
            g_sniffers.clear();
            break;
        }
        timespec pause{0, 5 * 1000000L};
        (void)nanosleep(&pause, nullptr);
    }
}

const std::vector<pid_t>& RTPMonSnifferPids() noexcept
{
    return g_sniffers;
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
    struct sigaction sa {
    };
    sa.sa_handler = OnSnifferEnded;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP; // no SA_RESTART: the wait must end
    (void)sigaction(SIGCHLD, &sa, nullptr);
    if (g_loop && Serve(inbox.get(), buf) != 0)
        result = -1;
    g_loop = false;
    return result;
}
