// ONVIF stream start latency: the time from an RTSP client's first DESCRIBE to the first RTP
// packet that carries the unit's audio, with nothing else playing, through the whole unit
// (streamd reports the DESCRIBE, rtsp_agent asks the arbiter, the permission comes back and
// streamd unmutes), against the floor: the same client on a bare gst-rtsp-server serving
// streamd's pipeline and login without agent and arbiter, in the same run. The client runs
// in the peer namespace over eth1 and uses RTSP over TCP with digest login.
//
// Leaves out: the TCP connect and OPTIONS (the client sends none), UDP transport, the back
// channel, a first DESCRIBE after a cold start (one round is thrown away on each side).
//
// Inside the sandbox: tools/unit run -- build/bench/bench_rtsp_latency [rounds]
#include "common/eqpmng_if.h"
#include "testkit/unit_e2e.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <vector>

using namespace harness;
using namespace e2e;

namespace
{

constexpr const char* kStreamd = "/etc/qel/onvif/rtsp/streamd";
constexpr const char* kUser = "bench";
constexpr const char* kPass = "bench-pw";
constexpr int kBarePort = 8555;

// Per-round milliseconds of the first-audio client against url.
std::vector<double> Measure(const std::string& url, int rounds)
{
    const char* ns = getenv("UNIT_PEER_NETNS");
    std::string cmd = std::string("nsenter --net=") + (ns ? ns : "") +
                      " " BENCH_DIR "/rtsp_first_audio.py " + url + " " + kUser + " " + kPass +
                      " " + std::to_string(rounds + 1) + " 2>&1";
    std::istringstream in(Shell(cmd));
    std::vector<double> ms;
    for (std::string line; std::getline(in, line);) {
        char* end = nullptr;
        double v = strtod(line.c_str(), &end);
        if (end && *end == '\0' && end != line.c_str())
            ms.push_back(v);
        else
            fprintf(stderr, "client: %s\n", line.c_str());
    }
    if (!ms.empty())
        ms.erase(ms.begin()); // the cold first round
    return ms;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void KillAll(const char* comm)
{
    for (auto& [pid, argv] : Processes([&](const std::string&c, const auto&) { return c == comm; }))
        kill(pid, SIGKILL);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (!InSandbox() || rounds < 1) {
        fprintf(stderr, "usage (inside tools/unit): %s [rounds]\n", argv[0]);
        return 2;
    }
    ResetUnitState();
    WriteFile("/mnt/data/config/Config_Onvif.json",
              std::string("{\n    \"au_onvifact\": 1,\n    \"au_onvifuser\": \"") + kUser +
                  "\",\n    \"au_onvifpass\": \"" + kPass + "\"\n}\n");
    WriteFile(kApp + "/startup_list.txt", "./prio_arbiter\n./io_event\n./rtsp_agent\n");
    auto manager = std::make_unique<Daemon>(
        Daemon::Options{kManager, {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
    if (!manager->WaitLine("streamd: serving", 30000ms)) {
        fprintf(stderr, "the unit did not start\n");
        return 1;
    }
    auto bare = std::make_unique<Daemon>(Daemon::Options{
        BENCH_DIR "/bare_rtsp_server.py", {kStreamd, std::to_string(kBarePort)}, kApp, {}});
    if (!bare->WaitLine("bare server on port", 10000ms)) {
        fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    // Interleaved, so that both sides see the same machine load.
    std::vector<double> unit, floor;
    for (int i = 0; i < 2; ++i) {
        auto u = Measure("rtsp://192.168.10.50:554/audio", rounds / 2 + (i == 0 ? rounds % 2 : 0));
        auto f = Measure("rtsp://192.168.10.50:" + std::to_string(kBarePort) + "/audio",
                         rounds / 2 + (i == 0 ? rounds % 2 : 0));
        unit.insert(unit.end(), u.begin(), u.end());
        floor.insert(floor.end(), f.begin(), f.end());
    }
    double mu = Median(unit), mf = Median(floor);
    printf("DESCRIBE -> first audio RTP, %zu/%zu rounds\n", unit.size(), floor.size());
    printf("  unit (streamd + rtsp_agent + arbiter): median %.1f ms, min %.1f, max %.1f\n", mu,
           unit.empty() ? -1 : *std::min_element(unit.begin(), unit.end()),
           unit.empty() ? -1 : *std::max_element(unit.begin(), unit.end()));
    printf("  floor (bare gst-rtsp-server):          median %.1f ms, min %.1f, max %.1f\n", mf,
           floor.empty() ? -1 : *std::min_element(floor.begin(), floor.end()),
           floor.empty() ? -1 : *std::max_element(floor.begin(), floor.end()));
    printf("  ratio %.2f (goal <= 1.2)\n", mf > 0 ? mu / mf : -1);

    bare->Signal(SIGKILL);
    (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
    (void)Post(RTSP_QUE_NAME, MakeMsg(0x01010000));
    (void)manager->WaitExit(5000ms);
    for (const char* c : {"prio_arbiter", "io_event", "rtsp_agent", "streamd", "nvtd"})
        KillAll(c);
    ResetUnitState();
    return unit.size() == static_cast<std::size_t>(rounds) && floor.size() == unit.size() ? 0 : 1;
}
