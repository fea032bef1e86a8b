// Memory of the whole running unit as the device counts it: the proportional set size (PSS) of
// every process of the sandbox, with factory settings, with ten multicast channels, and with
// ten channels plus SIP enabled and both accounts registered with a real registrar. Every
// process is listed; the ones that are no part of the unit are named with the reason and left
// out of the total. Floor, in the same run: a bare interpreter that imports the same settings
// modules once (what each settings-reading daemon hosts). Left out: floors of a bare
// telephony core and of a bare process running the ten pipelines.
//
// Inside the sandbox: tools/unit run -- build/bench/bench_memory
#include "clients/sip_if/sip_if.h"
#include "common/eqpmng_if.h"
#include "testkit/sip_peers/sip_peers.h"
#include "testkit/unit_e2e.h"

#include <map>

using namespace e2e;

namespace
{

constexpr const char* kTalkPw = "bench-talk-pw";
constexpr const char* kBcastPw = "bench-bcast-pw";

long PssKib(pid_t pid)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    return -1;
}

// What a process is called here: its program, or the script an interpreter runs.
std::string NameOf(const std::string& comm, const std::vector<std::string>& argv)
{
    std::string n = argv.empty() ? comm : argv[0];
    for (const std::string& a : argv)
        if (a.size() > 3 && a.compare(a.size() - 3, 3, ".py") == 0)
            n = a;
    auto slash = n.rfind('/');
    return slash == std::string::npos ? n : n.substr(slash + 1);
}

// Why a process of the sandbox is no part of the unit, or "" when it is.
std::string NotOfTheUnit(pid_t pid, const std::string& comm, const std::string& name)
{
    if (pid == getpid())
        return "this benchmark";
    if (pid == 1 || comm == "bash" || comm == "sleep")
        return "the sandbox's own shell";
    if (comm == "busybox" || comm == "syslogd")
        return "the sandbox's syslog receiver";
    if (comm == "kamailio" || name == "kamailio")
        return "the registrar on the peer side";
    return "";
}

struct Figure {
    long unit = 0;
    std::map<std::string, std::pair<long, int>> per; // name -> PSS, processes
    std::vector<std::string> outside;
};

Figure Measure()
{
    Figure f;
    for (auto& [pid, argv] : Processes([](const std::string&, const auto&) { return true; })) {
        std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        const std::string name = NameOf(comm, argv);
        const long kib = PssKib(pid);
        if (kib < 0)
            continue;
        const std::string why = NotOfTheUnit(pid, comm, name);
        if (!why.empty()) {
            f.outside.push_back(name + " (" + std::to_string(kib) + " KiB): " + why);
            continue;
        }
        f.unit += kib;
        auto& row = f.per[name];
        row.first += kib;
        row.second += 1;
    }
    return f;
}

long g_arbiter = 0; // the arbiter's PSS with ten channels, beside the interpreter floor

void Print(const char* mode, const Figure& f)
{
    if (f.per.count("prio_arbiter") && f.per.count("port_sniffer"))
        g_arbiter = f.per.at("prio_arbiter").first;
    printf("%s: the unit %ld KiB (%.1f MiB, %.1f MB) PSS\n", mode, f.unit, f.unit / 1024.0,
           f.unit * 1024.0 / 1e6);
    for (const auto& [name, row] : f.per)
        printf("  %-28s %3d process%s %8ld KiB\n", name.c_str(), row.second,
               row.second == 1 ? "  " : "es", row.first);
    for (const std::string& o : f.outside)
        printf("  left out: %s\n", o.c_str());
}

void WriteChannels(bool ten)
{
    std::string j = "{\n    \"mul_act\": 1";
    for (int n = 1; n <= 10; ++n)
        j += ",\n    \"mul_en" + std::to_string(n) + "\": " + (ten ? "1" : "0") +
             ",\n    \"mul_ip" + std::to_string(n) + "\": \"239.0.1." + std::to_string(n) +
             "\",\n    \"mul_port" + std::to_string(n) + "\": " + std::to_string(5002 + 2 * n);
    WriteFile("/mnt/data/config/Config_Multicast.json", j + "\n}\n");
}

// One unit started, measured once it has settled, and stopped.
bool RunUnit(const char* mode, bool ten, bool sip)
{
    ResetUnitState();
    (void)system("rm -rf /tmp/qel_audio /tmp/qel_sip /run/qel_mcast; iptables -F INPUT");
    const std::string mul = "/mnt/data/config/Config_Multicast.json";
    const std::string sipPath = "/mnt/data/config/Config_SIP.json";
    const std::string savedMul = ReadFile(mul), savedSip = ReadFile(sipPath);
    if (ten)
        WriteChannels(true);
    std::unique_ptr<sippeers::Registrar> reg;
    if (sip) {
        reg = std::make_unique<sippeers::Registrar>(
            std::vector<sippeers::Account>{{"2001", kBcastPw}, {"2002", kTalkPw}});
        WriteFile(sipPath, std::string("{\n    \"act\": 1,\n    \"serip\": \"") +
                               sippeers::kPeerIp +
                               "\",\n    \"serport\": 5060,\n    \"userid\": \"2002\",\n"
                               "    \"callpass\": \"" +
                               kTalkPw + "\",\n    \"register_expiry\": 60\n}\n");
    }
    bool ok = true;
    {
        Daemon manager(Daemon::Options{kManager, {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
        ok = manager.WaitLine("equipment manage start", 30000ms).has_value();
        if (ok && sip) {
            ok = reg->Ready() && WaitFor([&] { return reg->Bindings("2002") == 1; }, 10000ms) &&
                 SipPriCtlSendServerInfo("192.168.10.1:5060", "2001", kBcastPw) == 0 &&
                 WaitFor([&] { return reg->Bindings("2001") == 1; }, 10000ms);
            if (!ok)
                fprintf(stderr, "%s: the accounts did not register\n", mode);
        }
        // The monitor's sniffers and the pipelines come up after the wake-up.
        const std::size_t want = ten ? 10 : 0;
        if (ok)
            (void)WaitFor(
                [&] {
                    std::size_t n = 0;
                    for (int c = 1; c <= 10; ++c)
                        n += SnifferOf(c) > 0 && PipelineOf(c) >= 0;
                    return n >= want;
                },
                15000ms);
        std::this_thread::sleep_for(1s);
        if (ok)
            Print(mode, Measure());
        (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
        (void)manager.WaitExit(10000ms);
    }
    for (pid_t pid : UnitProcesses())
        kill(pid, SIGKILL);
    (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
    WriteFile(mul, savedMul);
    WriteFile(sipPath, savedSip);
    ResetUnitState();
    return ok;
}

// A bare interpreter importing the settings modules once, measured while it waits.
long InterpreterFloor()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[1]);
        execlp("python3", "python3", "-c",
               "import sys, GetLabel, ConfigAudio, ConfigEvent, ConfigGPIO, ConfigMedia, "
               "ConfigMulticast, ConfigNetwork, ConfigOnvif, ConfigOthers, ConfigPattern, "
               "ConfigPriority, ConfigSIP, ConfigUser\nsys.stdin.read()",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    // Imports done well within the second; nothing else is timed.
    std::this_thread::sleep_for(1s);
    const long kib = PssKib(pid);
    close(fds[1]);
    (void)waitpid(pid, nullptr, 0);
    return kib;
}

} // namespace

int main()
{
    if (!InSandbox()) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- build/bench/bench_memory\n");
        return 2;
    }
    bool ok = RunUnit("factory settings", false, false);
    ok = RunUnit("ten channels", true, false) && ok;
    ok = RunUnit("ten channels, SIP enabled and registered", true, true) && ok;
    const long floor = InterpreterFloor();
    printf("floor: a bare interpreter with the settings modules imported: %ld KiB PSS, alone "
           "(its shared pages counted whole); prio_arbiter with ten channels %.2fx\n",
           floor, floor > 0 ? static_cast<double>(g_arbiter) / floor : 0.0);
    return ok ? 0 : 1;
}
