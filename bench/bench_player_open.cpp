// Play request to the channel's firewall rule gone: the player alone, with its pipelines, gets
// play-start requests for a closed channel; the rule's deletion is seen through netlink and the
// reply in the arbiter's inbox. Floors, in the same run: the same deletion fed to a waiting
// "iptables-restore --noflush" (the firewall's own work, as the player does it), the same rule
// deleted by running "iptables -D" directly (fork, exec and the firewall's work), and a fork
// and exec of /bin/true. Left out: the beep (off) and the arbiter's decision before the request.
//
// Inside the sandbox: tools/unit run -- build/bench/bench_player_open [rounds]
#include "bench/bench_rule_watch.h"
#include "bench/bench_sniffer_util.h"
#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "testkit/harness.h"

#include <cstdio>
#include <sys/wait.h>

using namespace harness;

namespace
{

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Polls f about every 50 us and hands back the first time point that differs from the epoch. An
// epoch value means "not yet" from f and "timed out" from Until, so callers must compare the
// result with Clock::time_point{} before subtracting from it.
template <class F> Clock::time_point Until(F f, std::chrono::milliseconds timeout)
{
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        Clock::time_point t = f();
        if (t != Clock::time_point{})
            return t;
        std::this_thread::sleep_for(50us);
    }
    return {};
}

// Blocks until the command has ended, so its whole run time falls inside a caller's measurement.
// argv must end in nullptr. The result is the raw wait status and not the exit code: a failed exec
// gives 127 << 8, that is 32512.
int Run(const char* const* argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char* const*>(argv));
        // Reached only when execvp fails; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int st = 0;
    (void)waitpid(pid, &st, 0);
    return st;
}

} // namespace

// Exits with 2 on wrong usage, 1 when the player does not start or a play round fails, and 0 when
// every play round was measured.
int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    // atoi turns text that is no number into 0, so the rounds check rejects that too.
    if (!InSandbox() || rounds <= 0) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- %s [rounds]\n", argv[0]);
        return 2;
    }
    ResetUnitState();
    (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
    const std::string mul = "/mnt/data/config/Config_Multicast.json";
    // Kept so that both the failed start and the normal end can put the configuration back.
    const std::string saved = ReadFile(mul);
    std::string j = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
    // Ten channels with only the first enabled; ports go up in twos, from 5002 + 2 * 1 = 5004 for
    // channel 1 to 5022 for channel 10.
    for (int n = 1; n <= 10; ++n)
        j += ",\n    \"mul_en" + std::to_string(n) + "\": " + (n == 1 ? "1" : "0") +
             ",\n    \"mul_ip" + std::to_string(n) + "\": \"239.0.1." + std::to_string(n) +
             "\",\n    \"mul_port" + std::to_string(n) + "\": " + std::to_string(5002 + 2 * n) +
             ",\n    \"mul_cod" + std::to_string(n) + "\": 0,\n    \"mul_beep" + std::to_string(n) +
             "\": 0";
    WriteFile(mul, j + "\n}\n");

    std::vector<double> gone, replied, direct, trueExec, fed;
    {
        Inbox arbiter(PRICTL_QUE_ATTR);
        bench::RuleWatch rules;
        DeviceManagerSide manager;
        Daemon player(Daemon::Options{std::string(kAppDir) + "/mcast_player", {}, kAppDir, {}});
        if (!rules.ok() || !manager.WakeUp(1, 30000ms) ||
            !player.WaitLine("Message reception waiting(loop_flg:1)", 30000ms)) {
            fprintf(stderr, "the player did not come up (or no netlink watch)\n");
            WriteFile(mul, saved);
            return 1;
        }
        rtprcv_msgdata_playstart_s p{};
        const unsigned char group[4] = {239, 0, 1, 1};
        std::memcpy(p.address, group, 4);
        p.port = 5004;
        p.volume = 20;
        // Each round posts two requests, a timed one with 0 and an untimed one with 1. The second
        // reply is awaited as well, so that it is not taken for the answer to the next round's
        // timed request.
        for (int i = 0; i < rounds; ++i) {
            // Armed before the clock starts and the request goes out, so the watch is ready before
            // the deletion can happen.
            rules.Arm();
            auto t0 = Clock::now();
            (void)Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_PLAY_START, 0, &p, sizeof p));
            auto reply = arbiter.Expect(PRICTL_MSG_KIND_PLAY_REPLY, 5000ms);
            // Stamped before polling for the deletion, which would otherwise count towards the
            // reply time.
            auto t1 = Clock::now();
            auto g = Until([&] { return rules.Deleted(); }, 1000ms);
            if (!reply || g == Clock::time_point{}) {
                fprintf(stderr, "round %d: no reply or no rule deleted\n", i + 1);
                break;
            }
            // Both samples are stored only after both events were seen, so gone and replied stay
            // the same length.
            gone.push_back(Ms(g - t0));
            replied.push_back(Ms(t1 - t0));
            (void)Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_PLAY_START, 1, &p, sizeof p));
            (void)arbiter.Expect(PRICTL_MSG_KIND_PLAY_REPLY, 5000ms);
        }
        // Floors: the same rule, on a port no pipeline listens to.
        const char* add[] = {"iptables",   "-A", "INPUT", "--destination",
                             "239.0.1.99", "-p", "udp",   "--dport",
                             "5999",       "-j", "DROP",  nullptr};
        const char* del[] = {"iptables",   "-D", "INPUT", "--destination",
                             "239.0.1.99", "-p", "udp",   "--dport",
                             "5999",       "-j", "DROP",  nullptr};
        const char* yes[] = {"/bin/true", nullptr};
        // The same deletion fed to a waiting "iptables-restore --noflush" of our own.
        int feed[2];
        // Stays -1 if the pipe or the fork fails; the fed loop and its cleanup are then skipped.
        pid_t restore = -1;
        if (pipe(feed) == 0) {
            restore = fork();
            if (restore == 0) {
                dup2(feed[0], 0);
                // While the child held its own write end, it would never see end of file on its
                // stdin.
                close(feed[1]);
                // Started once, ahead of the timed loop, so fork and exec stay out of the fed
                // figures.
                execlp("iptables-restore", "iptables-restore", "--noflush", nullptr);
                _exit(127);
            }
            close(feed[0]);
        }
        // The rule text must match the add arguments, and COMMIT makes iptables-restore apply the
        // deletion while the pipe stays open for the next round.
        const std::string delBlock =
            "*filter\n-D INPUT --destination 239.0.1.99 -p udp --dport 5999 -j DROP\nCOMMIT\n";
        for (int i = 0; i < rounds && restore > 0; ++i) {
            (void)Run(add);
            rules.Arm();
            auto t0 = Clock::now();
            if (write(feed[1], delBlock.data(), delBlock.size()) !=
                static_cast<ssize_t>(delBlock.size()))
                break;
            auto g = Until([&] { return rules.Deleted(); }, 1000ms);
            // A timed-out round merely leaves out its sample; it does not affect the exit status.
            if (g != Clock::time_point{})
                fed.push_back(Ms(g - t0));
        }
        if (restore > 0) {
            // Must come before the waitpid: iptables-restore runs until end of file, so waiting
            // first would hang.
            close(feed[1]);
            (void)waitpid(restore, nullptr, 0);
        }
        for (int i = 0; i < rounds; ++i) {
            (void)Run(add);
            rules.Arm();
            // Taken before Run, so this floor includes the fork and exec that the fed one avoids.
            auto t0 = Clock::now();
            (void)Run(del);
            auto g = Until([&] { return rules.Deleted(); }, 1000ms);
            if (g != Clock::time_point{})
                direct.push_back(Ms(g - t0));
            t0 = Clock::now();
            (void)Run(yes);
            trueExec.push_back(Ms(Clock::now() - t0));
        }
        (void)Post(RTPRCV_QUE_NAME, MakeMsg(RTPRCV_KIND_EXIT));
        (void)player.WaitExit(5000ms);
    }
    (void)system("iptables -F INPUT");
    if (FILE* f = fopen("/run/qel_mcast/host.pid", "r")) {
        int pid = 0;
        // The pid must be above 1, since kill would take 0 as the own process group and -1 as
        // every process it may signal.
        if (fscanf(f, "%d", &pid) == 1 && pid > 1)
            kill(pid, SIGKILL);
        fclose(f);
    }
    WriteFile(mul, saved);
    ResetUnitState();
    printf("rounds %zu\n%-40s %9s %9s\n", gone.size(), "", "median ms", "p99 ms");
    auto row = [](const char* what, const std::vector<double>& v) {
        bench::Spread s = bench::Percentiles(v);
        printf("%-40s %9.3f %9.3f\n", what, s.p50, s.p99);
    };
    row("play request -> rule gone (netlink)", gone);
    row("play request -> reply", replied);
    row("floor: -D fed to iptables-restore -> gone", fed);
    row("floor: iptables -D run -> rule gone", direct);
    row("floor: fork + exec of /bin/true", trueExec);
    double a = bench::Percentiles(gone).p50, b = bench::Percentiles(direct).p50;
    double c = bench::Percentiles(fed).p50;
    // Ratios of medians: 3.0 ms against a floor of 2.0 ms prints 1.50x. A floor that is not above
    // zero prints 0.00x instead of dividing.
    printf("rule gone / iptables-restore floor %.2fx, / iptables floor %.2fx\n",
           c > 0 ? a / c : 0.0, b > 0 ? a / b : 0.0);
    return gone.size() == static_cast<std::size_t>(rounds) ? 0 : 1;
}
