// Decision latency of the arbiter: a multicast reception start posted to its inbox until the
// play request is in the player's inbox, with logging off and on, and the throughput of
// start/end pairs. Floor, in the same run: a full ping-pong of one 248-byte envelope between
// two processes that wait in their receive (a decision wakes two processes: the arbiter and
// the player), with both processes pinned to one CPU and unpinned. Left out: the sniffer's
// side, the player's work after the request, and the syslog daemon's work on the lines
// (outside the unit's programs; it bounds only the back-to-back throughput).
//
// Run inside the sandbox: tools/unit run -- build/bench/bench_arbiter [rounds]
#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/eqpmng_cmn.h"
#include "common/inbox.h"
#include "testkit/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char* kApp = "/home/root/QEL_R8KM/Application";
constexpr unsigned char kGroup[4] = {239, 0, 1, 1};

struct Figures {
    double p50, p99;
};

Figures Percentiles(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

bool Receive(mqd_t q, std::uint32_t kind)
{
    char buf[1024];
    for (;;) {
        struct timespec dl {
        };
        clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_sec += 5;
        ssize_t n = mq_timedreceive(q, buf, sizeof buf, nullptr, &dl);
        if (n < 0)
            return false;
        common_msg_s m;
        memcpy(&m, buf, sizeof m);
        if (m.msg_kind == kind)
            return true;
    }
}

Figures QueueHop(int rounds)
{
    mqd_t in = CmnCreateInbox(RTPRCV_QUE_ATTR);
    common_msg_s m{};
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        rtprcvMsgSend(&m, sizeof m, 0);
        char buf[1024];
        mq_receive(in, buf, sizeof buf, nullptr);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    mq_close(in);
    mq_unlink(RTPRCV_QUE_NAME);
    return Percentiles(us);
}

// A full round trip of one envelope to another process waiting in its receive and back,
// both processes on the first CPU this benchmark may use when `pinned` (cores 0-1 are kept
// for other timing runs).
Figures PingPong(int rounds, bool pinned)
{
    static_assert(sizeof(common_msg_s) == 248);
    cpu_set_t one, was;
    CPU_ZERO(&one);
    CPU_ZERO(&was);
    (void)sched_getaffinity(0, sizeof was, &was);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &was)) {
            CPU_SET(c, &one);
            break;
        }
    if (pinned)
        (void)sched_setaffinity(0, sizeof one, &one);
    mqd_t ping = CmnCreateInbox(RTPMON_QUE_ATTR);
    mqd_t pong = CmnCreateInbox(RTPRCV_QUE_ATTR);
    pid_t child = fork();
    if (child == 0) {
        char buf[1024];
        common_msg_s m{};
        for (int i = 0; i < rounds; ++i) {
            if (mq_receive(ping, buf, sizeof buf, nullptr) < 0)
                _exit(1);
            rtprcvMsgSend(&m, sizeof m, 0);
        }
        _exit(0);
    }
    common_msg_s m{};
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        rtpmonMsgSend(&m, sizeof m, 0);
        char buf[1024];
        mq_receive(pong, buf, sizeof buf, nullptr);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    waitpid(child, nullptr, 0);
    mq_close(ping);
    mq_close(pong);
    mq_unlink(RTPMON_QUE_NAME);
    mq_unlink(RTPRCV_QUE_NAME);
    (void)sched_setaffinity(0, sizeof was, &was);
    return Percentiles(us);
}

struct Run {
    Figures latency, paced;
    double pairsPerSecond;
    long lines;
    int pairs;
};

Run Arbiter(int rounds, bool logging)
{
    harness::ResetUnitState();
    harness::WriteFile(std::string(kApp) + "/log_pri_process.conf",
                       logging ? "LOG_OUT=1\n" : "LOG_OUT=0\n");
    harness::DeviceManagerSide manager;
    mqd_t player = CmnCreateInbox(RTPRCV_QUE_ATTR);
    mqd_t events = CmnCreateInbox(EVENT_QUE_ATTR);
    std::atomic<bool> stop{false};
    // io_event's side: take every playing state so the arbiter never meets a full inbox.
    std::thread drain([&] {
        char buf[2048];
        while (!stop) {
            struct timespec dl {
            };
            clock_gettime(CLOCK_REALTIME, &dl);
            dl.tv_nsec += 50000000;
            if (dl.tv_nsec >= 1000000000) {
                dl.tv_sec += 1;
                dl.tv_nsec -= 1000000000;
            }
            (void)mq_timedreceive(events, buf, sizeof buf, nullptr, &dl);
        }
    });

    // The arbiter's standard output goes to a file (as to a console, nobody woken per
    // line) whose lines are counted at the end.
    const std::string outPath = "/tmp/bench_arbiter.out";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return {{0, 0}, {0, 0}, 0, 0, 0};
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(devnull, 2);
        if (chdir(kApp) != 0)
            _exit(126);
        execl("./prio_arbiter", "./prio_arbiter", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out);
    manager.WakeUp();
    auto countLines = [&] {
        std::string text = harness::ReadFile(outPath);
        return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    };
    const long startUp = countLines();

    // Back to back: each start as soon as the stop request of the one before is out, where
    // the syslog daemon's own speed bounds logging on. Paced: a 1-ms gap before each start,
    // so that the lines of the decision before are written out, as pages come.
    std::vector<double> us, paced;
    bool ok = true;
    auto start = Clock::now();
    double seconds = 0;
    for (int i = 0; i < 2 * rounds && ok; ++i) {
        if (i == rounds) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto t0 = Clock::now();
        PriCtlRTPReception(0, 1, 0, kGroup, 5004, 20, 0, 0);
        if (!Receive(player, RTPRCV_KIND_PLAY_START)) {
            fprintf(stderr, "no play request in round %d\n", i);
            ok = false;
            break;
        }
        (i < rounds ? us : paced)
            .push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        PriCtlRTPReception(1, 1, 0, kGroup, 5004, 20, 0, 0);
        if (!Receive(player, RTPRCV_KIND_PLAY_START)) {
            fprintf(stderr, "no stop request in round %d\n", i);
            ok = false;
        }
        if (i >= rounds)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    common_msg_s exitMsg{};
    exitMsg.msg_kind = 0x00010004;
    prictlMsgSend(&exitMsg, sizeof exitMsg, 0);
    waitpid(pid, nullptr, 0);
    const long lines = countLines();
    unlink(outPath.c_str());
    stop = true;
    drain.join();
    mq_close(player);
    mq_close(events);
    harness::ResetUnitState();
    if (us.empty() || paced.empty())
        return {{0, 0}, {0, 0}, 0, 0, 0};
    return {Percentiles(us), Percentiles(paced), static_cast<double>(us.size()) / seconds,
            lines - startUp, static_cast<int>(us.size() + paced.size())};
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 5000;
    std::string conf = harness::ReadFile(std::string(kApp) + "/log_pri_process.conf");
    Figures hop = QueueHop(rounds);
    Figures pinned = PingPong(rounds, true), blocked = PingPong(rounds, false);
    Run off = Arbiter(rounds, false);
    Run on = Arbiter(rounds, true);
    harness::WriteFile(std::string(kApp) + "/log_pri_process.conf", conf);

    printf("rounds %d\n", rounds);
    printf("queue hop, same process:       p50 %8.1f us  p99 %8.1f us\n", hop.p50, hop.p99);
    printf("ping-pong, pinned to one CPU:   p50 %8.1f us  p99 %8.1f us\n", pinned.p50, pinned.p99);
    printf("ping-pong, unpinned:            p50 %8.1f us  p99 %8.1f us\n", blocked.p50,
           blocked.p99);
    for (auto [name, r] : {std::pair{"off", off}, std::pair{"on ", on}})
        printf("decision, logging %s: p50 %8.1f us  p99 %8.1f us  (p50 %.2fx the unpinned "
               "ping-pong, %.2fx the pinned)  %8.0f pairs/s\n",
               name, r.latency.p50, r.latency.p99, r.latency.p50 / blocked.p50,
               r.latency.p50 / pinned.p50, r.pairsPerSecond);
    for (auto [name, r] : {std::pair{"off", off}, std::pair{"on ", on}})
        printf("decision after a 1-ms gap, logging %s: p50 %8.1f us  p99 %8.1f us\n", name,
               r.paced.p50, r.paced.p99);
    printf("logging on / off, p50: back to back %.2fx, after a gap %.2fx\n",
           on.latency.p50 / off.latency.p50, on.paced.p50 / off.paced.p50);
    printf("lines on standard output with logging on: %ld after start-up, %.1f per start/end "
           "pair (each also sent to syslog)\n",
           on.lines, on.pairs ? static_cast<double>(on.lines) / on.pairs : 0.0);
    return 0;
}
