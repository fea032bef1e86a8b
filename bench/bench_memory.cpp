// Memory of the whole running unit as the device counts it, where the unit is all there is:
// the proportional set size (PSS) of every process of the sandbox, each physical page divided
// among the unit's own processes that map it. (Other sandboxes on this machine map the same
// libraries; the kernel's PSS, divided with them too, is printed beside.) Four units: factory
// settings; ten multicast channels; ten channels with the SIP function disabled (the disable
// command the web bridge posts: the telephony thread ends and sip_agent gives the stack back);
// and ten channels with the SIP server accounts enabled and both registered at a real
// registrar. Without server accounts the SIP function is still on for direct calls, so
// sip_agent maps the stack in the first two too. Every process is listed; the ones that are
// no part of the unit are named with the reason and left out of the total.
//
// Floors, in the same run, each a process of its own measured alone: a bare interpreter that
// imports the same settings modules once (what each settings-reading daemon hosts); one
// gst-launch-1.0 running the same ten receiving pipelines the player's host ran, on the same
// plugin registry; a bare liblinphone core from the unit's linphonerc that registers the same
// two accounts at the same registrar (bench_memory_sip_floor), as it comes and giving back
// the pages of the libraries the unit never runs as sip_agent does. Each program of the unit
// is printed with its ratio to its floor.
//
// Left out: a floor alone has no neighbour to share library pages with, so it counts them
// whole while the unit's daemons divide theirs; the floors therefore favour the unit. No audio
// flows: the pipelines and the calls are measured idle.
//
// Inside the sandbox: tools/unit run -- build/bench/bench_memory
#include "clients/sip_if/sip_if.h"
#include "common/eqpmng_if.h"
#include "testkit/sip_peers/sip_peers.h"
#include "testkit/unit_e2e.h"

#include <cstdint>
#include <fcntl.h>
#include <map>
#include <unordered_map>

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

// The physical pages a process maps (a page mapped twice is listed twice); swapped pages,
// which have no frame, are numbered apart so that they count as the process's own.
std::vector<std::uint64_t> Frames(pid_t pid)
{
    std::vector<std::uint64_t> out;
    const std::string dir = "/proc/" + std::to_string(pid);
    const int fd = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    const long page = sysconf(_SC_PAGESIZE);
    std::istringstream maps(ReadFile(dir + "/maps"));
    std::vector<std::uint64_t> entries;
    std::uint64_t swapped = 1ull << 62;
    for (std::string line; std::getline(maps, line);) {
        unsigned long lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || hi <= lo)
            continue;
        entries.resize((hi - lo) / static_cast<unsigned long>(page));
        const ssize_t want = static_cast<ssize_t>(entries.size() * sizeof entries[0]);
        if (pread(fd, entries.data(), static_cast<std::size_t>(want),
                  static_cast<off_t>(lo / static_cast<unsigned long>(page) * 8)) != want)
            continue;
        for (std::uint64_t e : entries) {
            if (e & (1ull << 63))
                out.push_back(e & ((1ull << 55) - 1));
            else if (e & (1ull << 62))
                out.push_back(swapped++ | (static_cast<std::uint64_t>(pid) << 32));
        }
    }
    close(fd);
    return out;
}

// PSS as the device counts it, where the unit's processes are all there is: every page
// divided among the processes of `pids` that map it, whatever else on this machine maps
// the same page. KiB by process.
std::map<pid_t, long> UnitPssKib(const std::vector<pid_t>& pids)
{
    std::map<pid_t, std::vector<std::uint64_t>> frames;
    std::unordered_map<std::uint64_t, unsigned> mappers;
    for (pid_t pid : pids) {
        auto& f = frames[pid] = Frames(pid);
        for (std::uint64_t pfn : f)
            ++mappers[pfn];
    }
    const double pageKib = sysconf(_SC_PAGESIZE) / 1024.0;
    std::map<pid_t, long> out;
    for (auto& [pid, f] : frames) {
        double kib = 0;
        for (std::uint64_t pfn : f)
            kib += pageKib / mappers[pfn];
        out[pid] = f.empty() ? -1 : static_cast<long>(kib + 0.5);
    }
    return out;
}

long AloneKib(pid_t pid)
{
    return UnitPssKib({pid})[pid];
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
    long kernelPss = 0; // the kernel's PSS of the same processes, shared machine-wide
    std::map<std::string, std::pair<long, int>> per; // name -> PSS, processes
    std::map<std::string, bool> interpreter;         // name -> embeds the interpreter
    std::vector<std::string> outside;
};

bool MapsInterpreter(pid_t pid)
{
    return ReadFile("/proc/" + std::to_string(pid) + "/maps").find("libpython") !=
           std::string::npos;
}

Figure Measure()
{
    Figure f;
    std::vector<std::pair<pid_t, std::string>> unit;
    for (auto& [pid, argv] : Processes([](const std::string&, const auto&) { return true; })) {
        std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        const std::string name = NameOf(comm, argv);
        const std::string why = NotOfTheUnit(pid, comm, name);
        if (!why.empty()) {
            f.outside.push_back(name + " (" + std::to_string(AloneKib(pid)) +
                                " KiB alone): " + why);
            continue;
        }
        unit.emplace_back(pid, name);
    }
    std::vector<pid_t> pids;
    for (const auto& u : unit)
        pids.push_back(u.first);
    const std::map<pid_t, long> pss = UnitPssKib(pids);
    for (const auto& [pid, name] : unit) {
        const long kib = pss.at(pid);
        if (kib < 0)
            continue;
        f.kernelPss += std::max(PssKib(pid), 0L);
        f.unit += kib;
        auto& row = f.per[name];
        row.first += kib;
        row.second += 1;
        f.interpreter[name] = MapsInterpreter(pid);
    }
    return f;
}

std::map<std::string, Figure> g_figures; // by mode
// The player's host's pipelines with ten channels, as it describes them.
std::vector<std::string> g_pipelines;

void Print(const char* mode, const Figure& f)
{
    g_figures[mode] = f;
    printf("%s: the unit %ld KiB (%.1f MiB, %.1f MB) PSS among its own processes (the "
           "kernel's PSS, shared with the whole machine: %ld KiB)\n",
           mode, f.unit, f.unit / 1024.0, f.unit * 1024.0 / 1e6, f.kernelPss);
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

// The ten pipelines as one gst-launch-1.0 description: the host writes each capture through
// a descriptor of its own, the floor through a file of its own.
std::vector<std::string> Pipelines()
{
    std::vector<std::string> out;
    for (int c = 1; c <= 10; ++c) {
        std::string line = ReadFile("/run/qel_mcast/ch" + std::to_string(c) + ".pipe");
        auto sp = line.find(' ');
        if (sp == std::string::npos)
            return {};
        std::string desc = line.substr(sp + 1);
        while (!desc.empty() && desc.back() == '\n')
            desc.pop_back();
        auto fd = desc.find("fdsink fd=");
        if (fd != std::string::npos) {
            auto end = desc.find(' ', fd + 10);
            desc.replace(fd, end == std::string::npos ? std::string::npos : end - fd,
                         "filesink buffer-mode=unbuffered location=/tmp/qel_bench_floor/ch" +
                             std::to_string(c) + ".wav");
        }
        out.push_back(desc);
    }
    return out;
}

// One unit started, measured once it has settled, and stopped. `off`: the SIP function
// disabled once the unit is up.
bool RunUnit(const char* mode, bool ten, bool sip, bool off = false)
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
        if (ok && off) {
            ok = Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_DISABLE)) == 0 &&
                 manager.WaitLine("started again in place without the telephony stack", 15000ms)
                     .has_value();
            if (!ok)
                fprintf(stderr, "%s: the agent kept the telephony stack\n", mode);
        }
        // With the SIP function on, the agent gives back the unused libraries' pages once its
        // stack has been quiet a while.
        if (ok && !off) {
            ok = manager.WaitLine("unused libraries given back", 30000ms).has_value();
            if (!ok)
                fprintf(stderr, "%s: the agent kept the unused libraries' pages\n", mode);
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
        if (ok && ten && !sip)
            g_pipelines = Pipelines();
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
    const long kib = AloneKib(pid);
    close(fds[1]);
    (void)waitpid(pid, nullptr, 0);
    return kib;
}

// gst-launch-1.0 running the ten pipelines in one process, measured once it plays.
long PipelinesFloor()
{
    if (g_pipelines.size() != 10)
        return -1;
    (void)system("rm -rf /tmp/qel_bench_floor; mkdir -p /tmp/qel_bench_floor");
    std::vector<std::string> args{"-e"};
    for (const std::string& desc : g_pipelines) {
        std::istringstream words(desc);
        for (std::string w; words >> w;)
            args.push_back(w);
    }
    Daemon launch(Daemon::Options{"/usr/bin/gst-launch-1.0",
                                  args,
                                  "/tmp",
                                  {{"GST_REGISTRY", "/etc/qel/audio/gst-registry.bin"}}});
    if (!launch.WaitLine("New clock", 15000ms)) {
        fprintf(stderr, "the bare pipelines did not play\n");
        return -1;
    }
    std::this_thread::sleep_for(1s);
    const long kib = AloneKib(launch.pid());
    (void)system("rm -rf /tmp/qel_bench_floor");
    return kib;
}

// The bare telephony core with both accounts registered, measured once they are.
// `plugins`: the media plugins' folder, or "" for the stack's own plugins. `giveBack`: the
// pages of the libraries the unit never runs given back, as sip_agent does.
long SipFloor(const std::string& dir, const std::string& plugins, bool giveBack = false)
{
    std::map<std::string, std::string> env;
    if (!plugins.empty())
        env["QEL_MSPLUGINS_DIR"] = plugins;
    if (giveBack)
        env["QEL_GIVE_BACK_PAGES"] = "1";
    sippeers::Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}});
    if (!reg.Ready())
        return -1;
    Daemon bare(Daemon::Options{
        dir + "/bench_memory_sip_floor",
        {std::string(sippeers::kPeerIp) + ":5060", "2001", kBcastPw, "2002", kTalkPw},
        "/tmp",
        env});
    if (!bare.WaitLine("registered", 20000ms) ||
        !WaitFor([&] { return reg.Bindings("2001") == 1 && reg.Bindings("2002") == 1; }, 10000ms)) {
        fprintf(stderr, "the bare core did not register\n");
        return -1;
    }
    std::this_thread::sleep_for(1s);
    return AloneKib(bare.pid());
}

void Ratio(const std::string& mode, const std::string& name, long floor, const char* what)
{
    auto f = g_figures.find(mode);
    if (f == g_figures.end() || !f->second.per.count(name) || floor <= 0)
        return;
    const long kib = f->second.per.at(name).first;
    printf("  %-28s %8ld KiB  %5.2fx  %s (%s)\n", name.c_str(), kib,
           static_cast<double>(kib) / floor, what, mode.c_str());
}

} // namespace

int main(int /*argc*/, char** argv)
{
    if (!InSandbox()) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- build/bench/bench_memory\n");
        return 2;
    }
    bool ok = RunUnit("factory settings", false, false);
    ok = RunUnit("ten channels", true, false) && ok;
    ok = RunUnit("ten channels, SIP disabled", true, false, true) && ok;
    ok = RunUnit("ten channels, SIP enabled and registered", true, true) && ok;
    std::string self = argv[0];
    const std::string dir =
        self.rfind('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
    const long py = InterpreterFloor();
    const long gst = PipelinesFloor();
    // The unit keeps the stack's media plugins out; the floor too, and beside it the stack
    // as it comes.
    const std::string plugins = "/home/root/QEL_R8KM/Application/msplugins";
    const long sipFloor = SipFloor(dir, plugins);
    const long sipGiven = SipFloor(dir, plugins, true);
    const long sipStock = SipFloor(dir, "");
    printf("floors, each alone (its shared pages counted whole), KiB PSS:\n"
           "  a bare interpreter with the settings modules imported   %8ld\n"
           "  gst-launch-1.0 with the same ten receiving pipelines    %8ld\n"
           "  a bare liblinphone core, both accounts registered       %8ld\n"
           "  the same, the unused libraries' pages given back        %8ld\n"
           "  the same with the stack's own media plugins             %8ld\n",
           py, gst, sipFloor, sipGiven, sipStock);
    const std::string ten = "ten channels", sip = "ten channels, SIP enabled and registered";
    printf("each program against its floor:\n");
    Ratio(ten, "gstreamer_host", gst, "the ten pipelines");
    Ratio(sip, "sip_agent", sipFloor, "the bare liblinphone core");
    Ratio(sip, "sip_agent", sipGiven, "the bare core giving back the same pages");
    Ratio(sip, "sip_agent", sipFloor + py, "the bare core and the interpreter together");
    Ratio(ten, "sip_agent", sipFloor + py,
          "the bare core and the interpreter: no server account, direct calls only");
    Ratio("ten channels, SIP disabled", "sip_agent", py, "the interpreter: no telephony stack");
    for (const auto& [name, embeds] : g_figures[ten].interpreter)
        if (embeds && name != "sip_agent")
            Ratio(ten, name, py, "the interpreter");
    ok = py > 0 && gst > 0 && sipFloor > 0 && sipGiven > 0 && ok;
    return ok ? 0 : 1;
}
