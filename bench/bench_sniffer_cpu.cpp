// CPU time the port sniffer spends per packet of its channel's stream, at 1,000 and 20,000
// packets per second, against tcpdump capturing the same traffic with the same filter in the
// same run: tcpdump as usually run (buffered capture) and in immediate mode with the
// sniffer's snapshot length, which is how the sniffer captures. CPU time is read from
// /proc/<pid>/stat (utime + stime, clock ticks) and /proc/<pid>/schedstat (ns) before and
// after each phase; the packets are paced by absolute time from the peer's side of eth1. Every
// rate runs twice: unpinned, and with each of the three capturing processes pinned to a CPU
// of its own (no migrations: the per-packet cost without the scheduler's moves). Left out: the
// kernel's packet delivery not charged to the capturing processes (interrupt and softirq
// time), and what the arbiter does with the reports.
//
// Inside the sandbox: tools/unit run -- build/bench/bench_sniffer_cpu [seconds-per-phase]
#include "bench/bench_sniffer_util.h"
#include "clients/pri_if/pri_if.h"
#include "testkit/harness.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

using namespace harness;

namespace
{

const char* const kFilter = "udp and dst port 6003";

struct Cpu {
    double ticksUs = 0; // utime + stime in µs, at clock-tick resolution
    double execUs = 0;  // scheduler run time in µs
};

Cpu ReadCpu(pid_t pid)
{
    Cpu c;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(stat.substr(close + 2));
        std::string f;
        unsigned long long ut = 0, st = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int field = 3; field <= 15 && in >> f; ++field) {
            if (field == 14)
                ut = std::stoull(f);
            if (field == 15)
                st = std::stoull(f);
        }
        c.ticksUs = static_cast<double>(ut + st) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::istringstream sched(ReadFile("/proc/" + std::to_string(pid) + "/schedstat"));
    unsigned long long ns = 0;
    if (sched >> ns)
        c.execUs = static_cast<double>(ns) / 1000.0;
    return c;
}

// A tcpdump child with its standard error kept in a file for its closing counts.
struct Tcpdump {
    pid_t pid = -1;
    std::string err;
};

Tcpdump StartTcpdump(const std::vector<std::string>& extra, const std::string& errFile)
{
    Tcpdump t;
    t.err = errFile;
    std::vector<std::string> args = {"tcpdump", "-i", "eth1", "-w", "/dev/null", "-Z", "root"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.emplace_back(kFilter);
    t.pid = fork();
    if (t.pid == 0) {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> av;
        for (auto& a : args)
            av.push_back(a.data());
        av.push_back(nullptr);
        execvp("tcpdump", av.data());
        _exit(127);
    }
    return t;
}

bool WaitListening(const Tcpdump& t)
{
    for (int i = 0; i < 300; ++i) {
        if (ReadFile(t.err).find("listening on") != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string StopTcpdump(Tcpdump& t)
{
    if (t.pid > 0) {
        kill(t.pid, SIGINT);
        waitpid(t.pid, nullptr, 0);
        t.pid = -1;
    }
    std::string out = ReadFile(t.err);
    auto at = out.find(" packets captured");
    if (at == std::string::npos)
        return "?";
    auto from = out.rfind('\n', at);
    return out.substr(from == std::string::npos ? 0 : from + 1, at - (from + 1));
}

// Sends `rate` packets per second for `seconds`, each at its due time; returns the count.
long Pace(int fd, const sockaddr_in& to, int rate, double seconds, std::uint16_t& seq,
          double* lateUs)
{
    const auto period = std::chrono::nanoseconds(1000000000L / rate);
    const long total = static_cast<long>(rate * seconds);
    auto due = Clock::now() + 1ms;
    std::vector<double> late;
    late.reserve(static_cast<std::size_t>(total));
    for (long i = 0; i < total; ++i, due += period) {
        // Sleep while far from the due time, then spin to it.
        auto left = due - Clock::now();
        if (left > 200us)
            std::this_thread::sleep_for(left - 150us);
        while (Clock::now() < due) {
        }
        late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        (void)bench::SendRtp(fd, to, seq++, static_cast<std::uint32_t>(i) * 160);
    }
    *lateUs = bench::Percentiles(late).p99;
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!InSandbox() || seconds <= 0) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- %s [seconds]\n", argv[0]);
        return 2;
    }
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ResetUnitState();
    Inbox arbiter(PRICTL_QUE_ATTR);
    rtp_monitor_shm_s* shm = bench::CreateChannelTable();
    int peer = bench::PeerSocket();
    if (!shm || peer < 0) {
        fprintf(stderr, "no channel table or no peer namespace\n");
        return 1;
    }
    Daemon snf(Daemon::Options{bench::kSniffer, {"3", "1", "0", "239.1.1.3", "6003"}, kAppDir, {}});
    if (!snf.WaitLine("### filter[udp and dst port 6003] ###")) {
        fprintf(stderr, "sniffer did not start\n");
        return 1;
    }
    Tcpdump plain = StartTcpdump({}, "/tmp/bench_tcpdump_plain.err");
    Tcpdump immediate =
        StartTcpdump({"--immediate-mode", "-s", "68"}, "/tmp/bench_tcpdump_immediate.err");
    if (!WaitListening(plain) || !WaitListening(immediate)) {
        fprintf(stderr, "tcpdump did not start: %s\n", ReadFile(plain.err).c_str());
        return 1;
    }
    std::this_thread::sleep_for(200ms);

    struct Proc {
        const char* name;
        pid_t pid;
    };
    const Proc procs[] = {{"port_sniffer", snf.pid()},
                          {"tcpdump -w /dev/null", plain.pid},
                          {"tcpdump --immediate-mode -s 68", immediate.pid}};
    sockaddr_in to = bench::Group("239.1.1.3", 6003);
    std::uint16_t seq = 1;
    long sentTotal = 0;
    printf("%-32s %6s %8s %12s %12s\n", "process", "pps", "packets", "us/pkt(stat)",
           "us/pkt(exec)");
    double perPacket[2][2][3] = {};
    const int rates[] = {1000, 20000};
    for (int pin = 0; pin < 2; ++pin) {
        for (int i = 0; pin && i < 3; ++i) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET((i + 1) % std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)), &one);
            (void)sched_setaffinity(procs[i].pid, sizeof one, &one);
        }
        printf("%s\n", pin ? "pinned, one CPU each:" : "unpinned:");
        for (int r = 0; r < 2; ++r) {
            Cpu before[3], after[3];
            for (int i = 0; i < 3; ++i)
                before[i] = ReadCpu(procs[i].pid);
            double late = 0;
            long n = Pace(peer, to, rates[r], seconds, seq, &late);
            std::this_thread::sleep_for(50ms); // let the last packets be taken
            for (int i = 0; i < 3; ++i)
                after[i] = ReadCpu(procs[i].pid);
            sentTotal += n;
            for (int i = 0; i < 3; ++i) {
                double st = (after[i].ticksUs - before[i].ticksUs) / static_cast<double>(n);
                double ex = (after[i].execUs - before[i].execUs) / static_cast<double>(n);
                perPacket[pin][r][i] = ex;
                printf("%-32s %6d %8ld %12.2f %12.2f\n", procs[i].name, rates[r], n, st, ex);
            }
            printf("  (sender pacing p99 lateness %.1f us)\n", late);
            // Between the phases the stream ends, as a page would.
            std::this_thread::sleep_for(2500ms);
        }
    }
    std::string gotPlain = StopTcpdump(plain), gotImmediate = StopTcpdump(immediate);
    int starts = 0, ends = 0;
    while (auto m = arbiter.Expect(PRICTL_MSG_KIND_RTP_RECEPTION, 100ms))
        (m->msg_type == PRICTL_STATUS_START + 1 ? starts : ends)++;
    printf("sent %ld; tcpdump captured %s and %s; sniffer starts %d, ends %d\n", sentTotal,
           gotPlain.c_str(), gotImmediate.c_str(), starts, ends);
    for (int pin = 0; pin < 2; ++pin)
        for (int r = 0; r < 2; ++r)
            printf("%-9s %5d pps: sniffer/tcpdump %.2fx, sniffer/tcpdump-immediate %.2fx "
                   "(target <= 1.5x)\n",
                   pin ? "pinned" : "unpinned", rates[r],
                   perPacket[pin][r][0] / perPacket[pin][r][1],
                   perPacket[pin][r][0] / perPacket[pin][r][2]);
    snf.Signal(SIGTERM);
    (void)snf.WaitExit();
    munmap(shm, sizeof *shm);
    close(peer);
    ResetUnitState();
    return 0;
}
