// The capture loop around SnifferPass: libpcap on eth1 in immediate mode, waited on with
// ppoll so that a packet is handled when it arrives and an idle pass runs every 100 ms.
#include "port_sniffer/sniffer.h"

#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

namespace
{

// Set in the signal handler and read at the top of each round of RunCycle; sig_atomic_t makes the
// store indivisible for the interrupted code.
volatile sig_atomic_t g_stop = 0;

void OnStop(int) noexcept
{
    g_stop = 1;
}

// Sole owner of a pcap handle. Copying is deleted because two owners would close the same handle
// twice.
class Capture
{
  public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { reset(); }
    pcap_t* get() const { return p_; }
    // Closes the held handle before taking the new one; without an argument it only closes.
    void reset(pcap_t* p = nullptr)
    {
        if (p_)
            pcap_close(p_);
        p_ = p;
    }

  private:
    pcap_t* p_ = nullptr;
};

timespec Now()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The nanosecond part may be negative and corrects the seconds: from 1.900 s to 2.050 s is 1000 -
// 850 = 150 ms.
long ElapsedMs(const timespec& from, const timespec& to)
{
    return static_cast<long>((to.tv_sec - from.tv_sec) * 1000 +
                             (to.tv_nsec - from.tv_nsec) / 1000000);
}

// Signals are only taken inside ppoll, so a stop is never lost between a check and the wait.
bool InstallStopSignals(sigset_t* waitMask)
{
    struct sigaction sa {
    };
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0)
        return false;
    // waitMask receives the mask from before the block. RunCycle hands it to ppoll, which puts it
    // in force for the wait only.
    return sigprocmask(SIG_BLOCK, &stop, waitMask) == 0;
}

// Open, compile and install; any failure is fatal for the process.
bool OpenCapture(Capture& cap, std::uint16_t port)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    char filter[SNIFFER_FILTER_SIZE];
    if (snprintf(filter, sizeof filter, "udp and dst port %d", port) >=
        static_cast<int>(sizeof filter))
        return false;
    pcap_t* p = pcap_create(SNIFFER_DEVICE, errbuf);
    if (!p) {
        SNF_LOG(LOG_LV_ERR, "pcap_open_live() error[%s]: %s", SNIFFER_DEVICE, errbuf);
        return false;
    }
    cap.reset(p);
    (void)pcap_set_snaplen(p, SNIFFER_SNAPLEN);
    (void)pcap_set_buffer_size(p, SNIFFER_BUFFER_BYTES);
    (void)pcap_set_promisc(p, 1);
    (void)pcap_set_timeout(p, SNIFFER_READ_TIMEOUT_MS);
    // Without it the kernel may hold a packet until its buffer or time-out fills.
    (void)pcap_set_immediate_mode(p, 1);
    if (pcap_activate(p) < 0) {
        SNF_LOG(LOG_LV_ERR, "pcap_open_live() error[%s]: %s", SNIFFER_DEVICE, pcap_geterr(p));
        return false;
    }
    struct bpf_program prog {
    };
    if (pcap_compile(p, &prog, filter, 0, 0) != 0) {
        SNF_LOG(LOG_LV_ERR, "filter[%s] couldn't be analyzed: %s", filter, pcap_geterr(p));
        return false;
    }
    int rc = pcap_setfilter(p, &prog);
    pcap_freecode(&prog);
    if (rc != 0) {
        SNF_LOG(LOG_LV_ERR, "filter[%s] couldn't be included %s", filter, pcap_geterr(p));
        return false;
    }
    if (pcap_setnonblock(p, 1, errbuf) != 0 || pcap_get_selectable_fd(p) < 0) {
        SNF_LOG(LOG_LV_ERR, "pcap_open_live() error[%s]: %s", SNIFFER_DEVICE, errbuf);
        return false;
    }
    // Logged once the filter is in place: from this line on, every matching packet is seen.
    SNF_LOG(LOG_LV_NOTICE, "### filter[%s] ###", filter);
    return true;
}

// Reopen makes SnifferRun build a new capture from the current watch port; Stop leads to
// SnifferStop and the exit.
enum class CycleEnd { Reopen, Stop };

// One capture cycle: passes until the port changes, the capture fails or a stop arrives.
CycleEnd RunCycle(SnifferState& st, rtp_monitor_shm_s* shm, pcap_t* p, const sigset_t& waitMask)
{
    const int fd = pcap_get_selectable_fd(p);
    timespec lastPass = Now();
    int res = 0;
    for (;;) {
        if (g_stop)
            return CycleEnd::Stop;
        // Only the rest of the interval is waited: 30 ms after the last pass leaves 70 ms, while
        // 130 ms gives -30, raised to 0 so that ppoll returns at once. An interrupted wait
        // therefore does not start a full interval again.
        long waitMs = SNIFFER_READ_TIMEOUT_MS - ElapsedMs(lastPass, Now());
        if (waitMs < 0)
            waitMs = 0;
        timespec to{waitMs / 1000, (waitMs % 1000) * 1000000};
        pollfd pfd{fd, POLLIN, 0};
        int pr = ppoll(&pfd, 1, &to, &waitMask);
        if (pr < 0) {
            // The handler has run by now; the top of the loop reads g_stop.
            if (errno == EINTR)
                continue;
            res = -1;
            break;
        }
        if (pr == 0) {
            lastPass = Now();
            if (SnifferPass(st, shm, nullptr, 0, lastPass) == SnifferPassResult::Reopen)
                break;
            continue;
        }
        bool reopen = false;
        // One wake-up may stand for several packets, so all queued ones are read before the next
        // wait. The data pointer belongs to libpcap and is good only until the next read, so
        // SnifferPass has to finish with the frame before it returns.
        for (;;) {
            pcap_pkthdr* hdr = nullptr;
            const u_char* data = nullptr;
            res = pcap_next_ex(p, &hdr, &data);
            if (res <= 0)
                break;
            lastPass = Now();
            if (SnifferPass(st, shm, data, hdr->caplen, lastPass) == SnifferPassResult::Reopen) {
                reopen = true;
                break;
            }
        }
        if (reopen)
            break;
        // 0 only means that the queue is empty; negative values are read failures and end the
        // cycle.
        if (res < 0) {
            SNF_LOG(LOG_LV_ERR, "capture read error: %s", pcap_geterr(p));
            // A failing interface must not turn into a busy loop of reopenings.
            timespec pause{0, SNIFFER_READ_TIMEOUT_MS * 1000000L};
            (void)nanosleep(&pause, nullptr);
            break;
        }
    }
    SNF_LOG(LOG_LV_NOTICE, "res[%d]", res);
    return CycleEnd::Reopen;
}

} // namespace

int SnifferRun(int argc, char** argv) noexcept
{
    CmnProgramName(argc, argv, "port_sniffer", cMyName);
    pLogOut = nullptr;

    SnifferState st;
    if (SnifferParseArgs(argc, argv, &st.watch, &st.senders) != 0) {
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "Param error");
        return -1;
    }
    if (argc >= 6)
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_NOTICE, "Param[%s][%s][%s][%s][%s]", argv[1],
                argv[2], argv[3], argv[4], argv[5]);
    if (st.senders.count > 0)
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_NOTICE, "allowed senders: %u entries",
                st.senders.count);
    else
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_NOTICE, "allowed senders: any");

    sigset_t waitMask;
    if (!InstallStopSignals(&waitMask)) {
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "signal setting failed");
        return -1;
    }

    // The monitor created the table and removes its name; this process only maps it.
    cmn::Mapping table;
    if (rtp_monitor_shm_s* p = GetShmAdrRtpMon(RTPMON_SHM_NAME))
        table = cmn::Mapping(p, sizeof *p);
    auto* shm = table.as<rtp_monitor_shm_s>();
    if (!shm) {
        ERR_OUT(cMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR, "GetShmAdrRtpMon Error");
        return -1;
    }
    cmn::LogBinding logBinding(
        pLogOut, CmnLoadLogSwitches(SNIFFER_LOG_CONF, &shm->log_port_sniffer, cMyName));

    for (;;) {
        Capture cap;
        if (!OpenCapture(cap, st.watch.port))
            return -1;
        if (RunCycle(st, shm, cap.get(), waitMask) == CycleEnd::Stop)
            break;
    }
    SnifferStop(st, shm);
    return 0;
}
