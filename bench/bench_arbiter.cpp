// Decision latency of the arbiter: a multicast reception start posted to its inbox until the
// play request is in the player's inbox, with logging off and on, and the throughput of
// start/end pairs. Floor, in the same run: a full ping-pong of one 248-byte envelope between
// two processes that wait in their receive (a decision wakes two processes: the arbiter and
// the player), with both processes pinned to one CPU and unpinned. The run is made of blocks,
// each measuring the floors, then the arbiter with logging off and on (which of the two goes
// first alternates), so that a machine busy with other work loads both alike; the medians of
// the blocks' figures are printed with their spread. Left out: the sniffer's side, the
// player's work after the request, and the syslog daemon's work on the lines (outside the
// unit's programs; it bounds only the back-to-back throughput, and its file rotates, so its
// lines are not counted: the standard-output copy is).
//
// Run inside the sandbox: tools/unit run -- build/bench/bench_arbiter [rounds [blocks]]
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
#include <sys/resource.h>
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
    long lines, allLines; // after start-up as first counted (the arbiter may still be writing
                          // its start-up lines then), and in all
    long failed;          // lines that report a failed send
    int pairs;
    double cpuSeconds; // the arbiter's own, start-up included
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
        return {};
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
    struct rusage used {
    };
    (void)wait4(pid, nullptr, 0, &used);
    const long lines = countLines();
    // A send the arbiter could not make is reported whatever the switch says: counted apart,
    // the first one shown.
    long failed = 0;
    {
        const std::string text = harness::ReadFile(outPath);
        const std::string mark = "\xe5\xa4\xb1\xe6\x95\x97"; // "failed", as the lines say
        for (std::size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + 1)) {
            if (failed++ == 0) {
                const std::size_t from = text.rfind('\n', at) + 1;
                fprintf(stderr, "arbiter: %s\n",
                        text.substr(from, text.find('\n', at) - from).c_str());
            }
        }
    }
    unlink(outPath.c_str());
    stop = true;
    drain.join();
    mq_close(player);
    mq_close(events);
    harness::ResetUnitState();
    if (us.empty() || paced.empty())
        return {};
    auto secondsOf = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return {Percentiles(us),
            Percentiles(paced),
            static_cast<double>(us.size()) / seconds,
            lines - startUp,
            lines,
            failed,
            static_cast<int>(us.size() + paced.size()),
            secondsOf(used.ru_utime) + secondsOf(used.ru_stime)};
}

// The median of the blocks' figures and their spread.
struct Spread {
    double median, lo, hi;
};

Spread SpreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

struct Block {
    Figures pinned, unpinned;
    Run off, on;
};

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    const int blocks = argc > 2 ? atoi(argv[2]) : 7;
    if (rounds < 1 || blocks < 1) {
        fprintf(stderr, "usage: bench_arbiter [rounds [blocks]]\n");
        return 2;
    }
    std::string conf = harness::ReadFile(std::string(kApp) + "/log_pri_process.conf");
    Figures hop = QueueHop(rounds);
    std::vector<Block> runs;
    for (int b = 0; b < blocks; ++b) {
        Block k;
        k.pinned = PingPong(rounds, true);
        k.unpinned = PingPong(rounds, false);
        if (b % 2 == 0) {
            k.off = Arbiter(rounds, false);
            k.on = Arbiter(rounds, true);
        } else {
            k.on = Arbiter(rounds, true);
            k.off = Arbiter(rounds, false);
        }
        if (k.off.pairs == 0 || k.on.pairs == 0) {
            fprintf(stderr, "block %d: the arbiter did not answer every round\n", b + 1);
            harness::WriteFile(std::string(kApp) + "/log_pri_process.conf", conf);
            return 1;
        }
        runs.push_back(k);
    }
    harness::WriteFile(std::string(kApp) + "/log_pri_process.conf", conf);

    printf("%d blocks of %d decisions back to back and %d after a 1-ms gap, logging off and on "
           "in each (p50, us)\n",
           blocks, rounds, rounds);
    printf("block  ping-pong unpinned  pinned |  off    on  on/off | after a gap: off    on  "
           "on/off\n");
    auto column = [&](auto get) {
        std::vector<double> v;
        for (const Block& k : runs)
            v.push_back(get(k));
        return SpreadOf(v);
    };
    for (std::size_t b = 0; b < runs.size(); ++b) {
        const Block& k = runs[b];
        printf("%5zu  %18.1f %7.1f | %5.1f %5.1f %6.2fx | %17.1f %5.1f %6.2fx\n", b + 1,
               k.unpinned.p50, k.pinned.p50, k.off.latency.p50, k.on.latency.p50,
               k.on.latency.p50 / k.off.latency.p50, k.off.paced.p50, k.on.paced.p50,
               k.on.paced.p50 / k.off.paced.p50);
    }
    auto row = [](const char* what, Spread s, const char* unit) {
        printf("  %-44s %8.2f%s  [%.2f - %.2f]\n", what, s.median, unit, s.lo, s.hi);
    };
    printf("median [lowest - highest] of the %d blocks:\n", blocks);
    printf("  queue hop, same process (once):             p50 %.1f us  p99 %.1f us\n", hop.p50,
           hop.p99);
    row("floor: ping-pong unpinned, p50", column([](const Block& k) { return k.unpinned.p50; }),
        " us");
    row("floor: ping-pong pinned to one CPU, p50",
        column([](const Block& k) { return k.pinned.p50; }), " us");
    for (bool on : {false, true}) {
        auto pick = [on](const Block& k) -> const Run& { return on ? k.on : k.off; };
        printf("  logging %s:\n", on ? "on" : "off");
        row("decision p50", column([&](const Block& k) { return pick(k).latency.p50; }), " us");
        row("decision p99", column([&](const Block& k) { return pick(k).latency.p99; }), " us");
        row("decision p50 / unpinned ping-pong",
            column([&](const Block& k) { return pick(k).latency.p50 / k.unpinned.p50; }), "x");
        row("decision p50 / pinned ping-pong",
            column([&](const Block& k) { return pick(k).latency.p50 / k.pinned.p50; }), "x");
        row("after a 1-ms gap, p50", column([&](const Block& k) { return pick(k).paced.p50; }),
            " us");
        row("after a 1-ms gap, p99", column([&](const Block& k) { return pick(k).paced.p99; }),
            " us");
        row("start/end pairs per second, back to back",
            column([&](const Block& k) { return pick(k).pairsPerSecond; }), "");
    }
    row("logging on / off, p50 back to back",
        column([](const Block& k) { return k.on.latency.p50 / k.off.latency.p50; }), "x");
    row("logging on / off, p50 after a 1-ms gap",
        column([](const Block& k) { return k.on.paced.p50 / k.off.paced.p50; }), "x");

    // Every block makes the same start-up and pairs: the count most blocks show is the whole
    // one, a block below it lost lines. A block above it reported something more (a send to
    // the event inbox that failed while this machine was busy brings the arbiter's own lines).
    auto mostCommon = [&](auto count) {
        std::vector<long> v;
        for (const Block& k : runs)
            v.push_back(count(k));
        std::sort(v.begin(), v.end());
        long best = v.front(), bestRun = 0, run = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            run = i > 0 && v[i] == v[i - 1] ? run + 1 : 1;
            if (run > bestRun)
                bestRun = run, best = v[i];
        }
        return best;
    };
    auto offCount = [](const Block& k) { return k.off.allLines - k.off.failed; };
    auto onCount = [](const Block& k) { return k.on.allLines - k.on.failed; };
    const long off0 = mostCommon(offCount), on0 = mostCommon(onCount);
    bool whole = true, more = false;
    long failed = 0;
    for (const Block& k : runs) {
        failed += k.off.failed + k.on.failed;
        whole = whole && offCount(k) >= off0 && onCount(k) >= on0;
        more = more || offCount(k) > off0 || onCount(k) > on0;
    }
    const Run& on = runs.front().on;
    const Run& off = runs.front().off;
    const long logged = on.lines - off.lines;
    printf("lines on standard output per start/end pair: %.2f with logging on, %.2f with it off "
           "(the log lines, %.2f, are also sent to syslog); every block has them all: %s\n",
           static_cast<double>(on.lines) / on.pairs, static_cast<double>(off.lines) / off.pairs,
           static_cast<double>(logged) / on.pairs,
           whole ? "yes, none lost" : "NO: lines were lost");
    if (failed)
        printf("  and %ld lines that report a failed send (not counted above)\n", failed);
    if (!whole || more)
        for (std::size_t b = 0; b < runs.size(); ++b)
            printf("  block %zu: %ld lines with logging off, %ld with it on (%ld and %ld reports "
                   "of a failed send)\n",
                   b + 1, offCount(runs[b]), onCount(runs[b]), runs[b].off.failed,
                   runs[b].on.failed);
    // What the log lines cost the arbiter: its CPU time with logging on less off, per line.
    row("arbiter CPU per log line (on less off)", column([&](const Block& k) {
            return (k.on.cpuSeconds - k.off.cpuSeconds) * 1e6 /
                   static_cast<double>(std::max(1L, k.on.lines - k.off.lines));
        }),
        " us");
    return whole ? 0 : 1;
}
