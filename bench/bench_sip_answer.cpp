// INVITE -> 200 OK of an automatically answered call, measured from the peer side of eth1,
// for the unit's telephony thread and, on the same path in the same run, for a bare
// liblinphone core on the unit's own linphonerc that accepts every call in its call-state
// callback (the floor), and for baresip's automatic answering beside it. Also: thread start
// -> both accounts REGISTERED at kamailio.
//
// The bare core iterates without pause: the stack's own cost with no wait at all. Left out
// of it: the unit's policy check, its status ring, the main thread's hop and the accounts.
//
//   tools/unit run -- build/bench/bench_sip_answer [calls]
//
// The caller is a small UDP client of this program in the peer namespace (sipp's response
// times are quantised to 4 ms here, too coarse for the figure). The unit side is the real
// telephony thread on the real record and rings; this program stands in for the agent's
// main thread and answers every INVITE status with OK at once, as the arbiter does with
// automatic answering (left out there: the arbiter's judgement and the round trip to it).
// The same calls then go to the whole unit started by device_manager, arbiter included.
#include "testkit/unit_e2e.h"
#include "testkit/sip_peers/sip_peers.h"

#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "common/eqpmng_if.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_semaphore_ringbuffer.h"
#include "sip_control/sip_policy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linphone/core.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
using namespace sippeers;

namespace
{

log_out_s gLogOff{};

void Copy(char* dst, std::size_t n, const char* s)
{
    std::memset(dst, 0, n);
    std::strncpy(dst, s, n - 1);
}

std::string Invite(const std::string& to, int n, const std::string& callId)
{
    std::string sdp = "v=0\r\no=b 1 1 IN IP4 192.168.10.1\r\ns=-\r\nc=IN IP4 192.168.10.1\r\n"
                      "t=0 0\r\nm=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    return "INVITE sip:" + to +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.168.10.1:5090;branch=z9hG4bK-b" +
           std::to_string(n) +
           "\r\n"
           "From: <sip:bench@192.168.10.1:5090>;tag=f" +
           std::to_string(n) +
           "\r\n"
           "To: <sip:" +
           to + ">\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:bench@192.168.10.1:5090>\r\nMax-Forwards: 70\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string Header(const std::string& msg, const std::string& name)
{
    std::size_t p = msg.find("\r\n" + name + ":");
    if (p == std::string::npos)
        return {};
    p += name.size() + 3;
    while (p < msg.size() && msg[p] == ' ')
        ++p;
    return msg.substr(p, msg.find("\r\n", p) - p);
}

// One call after the other from the peer namespace; returns INVITE -> 200 OK in
// microseconds per call (-1 for a call without answer).
std::vector<double> Calls(const std::string& host, int port, const std::string& to, int calls)
{
    std::vector<double> out;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(5090);
    inet_pton(AF_INET, kPeerIp, &me.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0)
        return out;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
    auto send = [&](const std::string& m) {
        (void)sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    };
    auto recv = [&](int ms) -> std::string {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        char buf[4096];
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string{};
    };
    for (int i = 0; i < calls; ++i) {
        std::string callId = "bench-" + std::to_string(getpid()) + "-" + std::to_string(i);
        auto t0 = Clock::now();
        send(Invite(to, i, callId));
        std::string ok;
        for (auto until = t0 + 3s; Clock::now() < until;) {
            std::string m = recv(100);
            if (m.rfind("SIP/2.0 200", 0) == 0 && Header(m, "Call-ID") == callId) {
                ok = m;
                break;
            }
        }
        auto t1 = Clock::now();
        if (ok.empty()) {
            out.push_back(-1);
            // A side that answers nothing is not waited on call after call.
            if (out.size() >= 3 &&
                std::all_of(out.end() - 3, out.end(), [](double d) { return d < 0; })) {
                out.resize(static_cast<std::size_t>(calls), -1);
                break;
            }
            continue;
        }
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        std::string toHdr = Header(ok, "To");
        std::string common = "Via: SIP/2.0/UDP 192.168.10.1:5090;branch=z9hG4bK-a" +
                             std::to_string(i) + "\r\nFrom: <sip:bench@192.168.10.1:5090>;tag=f" +
                             std::to_string(i) + "\r\nTo: " + toHdr + "\r\nCall-ID: " + callId +
                             "\r\nMax-Forwards: 70\r\n";
        send("ACK sip:" + to + " SIP/2.0\r\n" + common +
             "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
        std::this_thread::sleep_for(20ms);
        std::string bye = "BYE sip:" + to + " SIP/2.0\r\n" +
                          std::string(common).replace(common.find("-a"), 2, "-y") +
                          "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
        send(bye);
        for (auto until = Clock::now() + 2s; Clock::now() < until;) {
            std::string m = recv(100);
            if (m.rfind("SIP/2.0 200", 0) == 0 &&
                Header(m, "CSeq").find("BYE") != std::string::npos)
                break;
        }
        std::this_thread::sleep_for(60ms); // the answering side releases the call
    }
    close(s);
    return out;
}

// Runs Calls() in a child that entered the peer's network namespace.
std::vector<double> CallsFromPeer(const std::string& host, int port, const std::string& to,
                                  int calls)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const char* ns = std::getenv("UNIT_PEER_NETNS");
        int nsfd = ns ? open(ns, O_RDONLY) : -1;
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            _exit(2);
        std::vector<double> v = Calls(host, port, to, calls);
        (void)!write(fds[1], v.data(), v.size() * sizeof(double));
        _exit(0);
    }
    close(fds[1]);
    std::vector<double> v;
    double d;
    while (read(fds[0], &d, sizeof d) == sizeof d)
        v.push_back(d);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return v;
}

struct Figures {
    double p50 = 0, p99 = 0;
    int failed = 0;
};

Figures Summarise(std::vector<double> v)
{
    Figures f;
    std::vector<double> ok;
    for (double d : v) {
        if (d < 0)
            ++f.failed;
        else
            ok.push_back(d);
    }
    if (ok.empty())
        return f;
    std::sort(ok.begin(), ok.end());
    auto at = [&](double q) {
        return ok[std::min(ok.size() - 1, static_cast<std::size_t>(q * (ok.size() - 1) + 0.5))];
    };
    f.p50 = at(0.50) / 1000.0;
    f.p99 = at(0.99) / 1000.0;
    return f;
}

std::atomic<bool> gAnswering{true};

// The agent's main thread as far as the measurement needs it: collect results, answer every
// INVITE status with OK at once.
void MainSide()
{
    while (gAnswering) {
        replyPrictlCommandResult();
        int e = read_status();
        if (e == SIP_CTRL_STATUS_INVITE) {
            (void)write_command(SIP_CTRL_EVENT_NOTIFY_OK);
            SipWakeApp();
        }
        if (e == 0) {
            pollfd p{SipMainWakeFd(), POLLIN, 0};
            (void)poll(&p, 1, 20);
            SipDrainMainWake();
        }
    }
}

std::vector<double> BaresipCalls(int calls)
{
    std::string dir = "/tmp/qel_bench_baresip";
    (void)!system(("mkdir -p " + dir).c_str());
    WriteFile(dir + "/config",
              "poll_method epoll\nsip_listen 192.168.10.50:5062\n"
              "audio_player aufile," +
                  dir +
                  "/out.wav\naudio_source aufile,/etc/qel/sip/mic.wav\n"
                  "audio_alert aufile," +
                  dir +
                  "/alert.wav\nmodule_path /usr/lib/baresip/modules\n"
                  "module g711.so\nmodule aufile.so\nmodule_app account.so\nmodule_app menu.so\n"
                  "rtp_ports 10000-10020\n");
    WriteFile(dir + "/accounts", "<sip:bench@192.168.10.50:5062>;regint=0;answermode=auto\n");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("baresip", "baresip", "-f", dir.c_str(), nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(800ms);
    std::vector<double> v = CallsFromPeer(kUnitIp, 5062, "bench@192.168.10.50:5062", calls);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return v;
}

std::atomic<bool> gBareRunning{true};
// Microseconds spent inside the stack's accept call, per call of the bare core.
std::vector<double> gAcceptUs;

void BareAccept(LinphoneCore* /*lc*/, LinphoneCall* call, LinphoneCallState st, const char* /*msg*/)
{
    if (st != LinphoneCallIncomingReceived)
        return;
    auto a0 = Clock::now();
    (void)linphone_call_accept(call);
    gAcceptUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a0).count());
}

std::vector<double> BareLinphoneCalls(int calls)
{
    LinphoneFactory* f = linphone_factory_get();
    (void)!system("mkdir -p /tmp/qel_bench_bare");
    linphone_factory_set_data_dir(f, "/tmp/qel_bench_bare");
    linphone_factory_set_config_dir(f, "/tmp/qel_bench_bare");
    LinphoneCoreCbs* cbs = linphone_factory_create_core_cbs(f);
    linphone_core_cbs_set_call_state_changed(cbs, BareAccept);
    LinphoneCore* lc =
        linphone_factory_create_core_3(f, nullptr, "/etc/qel/sip/linphonerc", nullptr);
    if (!lc) {
        linphone_core_cbs_unref(cbs);
        return {};
    }
    linphone_core_add_callbacks(lc, cbs);
    linphone_core_cbs_unref(cbs);
    linphone_core_set_use_files(lc, TRUE);
    linphone_core_set_play_file(lc, nullptr);
    linphone_core_set_record_file(lc, nullptr);
    if (linphone_core_start(lc) != 0) {
        linphone_core_unref(lc);
        return {};
    }
    linphone_core_set_max_calls(lc, 1);
    linphone_core_enable_video_capture(lc, FALSE);
    linphone_core_enable_video_display(lc, FALSE);
    gBareRunning = true;
    std::vector<double> out;
    std::thread caller([&] {
        std::this_thread::sleep_for(300ms);
        out = CallsFromPeer(kUnitIp, 5060, "bench@192.168.10.50", calls);
        gBareRunning = false;
    });
    while (gBareRunning) {
        linphone_core_iterate(lc);
        sched_yield();
    }
    caller.join();
    (void)linphone_core_terminate_all_calls(lc);
    for (int i = 0; i < 20; ++i)
        linphone_core_iterate(lc);
    linphone_core_unref(lc);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 50;
    if (!InSandbox()) {
        std::fprintf(stderr, "run inside tools/unit\n");
        return 2;
    }
    ResetUnitState();
    std::snprintf(cMyName, sizeof cMyName, "%s", "bench_sip_answer");
    pLogOut = &gLogOff;

    // Floors first, while nothing else listens.
    Figures bare = Summarise(BaresipCalls(calls));
    Figures floor = Summarise(BareLinphoneCalls(calls));

    Registrar reg({{"2001", "bench-b"}, {"2002", "bench-t"}});
    if (!reg.Ready()) {
        std::fprintf(stderr, "kamailio did not start\n");
        return 1;
    }
    gsem_sip = ComCreateSem(0, SIP_SEM_NAME);
    createSemaphoreRingbufferCommand();
    createSemaphoreRingbufferStatus();
    sip_shm_s* r = SipCreateSegment();
    Inbox arbiter(PRICTL_QUE_ATTR);
    if (!r || !gsem_sip)
        return 1;
    Copy(r->sServerInfo.cServerIP, sizeof r->sServerInfo.cServerIP, "192.168.10.1:5060");
    Copy(r->sServerInfo.cIdentityBroadcast, SIP_ACCOUNT_SIZE, "2001");
    Copy(r->sServerInfo.cPasswordBroadcast, SIP_ACCOUNT_SIZE, "bench-b");
    Copy(r->sServerInfo.cIdentityCall, SIP_ACCOUNT_SIZE, "2002");
    Copy(r->sServerInfo.cPasswordCall, SIP_ACCOUNT_SIZE, "bench-t");
    r->sServerInfo.nExpires = 300;
    r->sCodecInfo = {1, 1, 1, 0, 1, 2, 3, 4};
    r->max_ring_time = 30;
    r->nortp_time = 30;
    r->sip_account_status = 1;
    Copy(r->ip_address, SIP_IP_ADDRESS_SIZE, kUnitIp);
    Copy(r->user_agent, SIP_USER_AGENT_SIZE, "QEL KV-7MB301X");
    // The caller stands where the registrar is: a server's call, let through.
    CmnNetList servers{}, callers{};
    (void)CmnParseNetList("192.168.10.1", &servers);
    SipSetCallPolicy(true, servers, &callers);
    SipClearRings();
    SipAppClearExit();

    auto t0 = Clock::now();
    pthread_t th;
    pthread_create(&th, nullptr, sip_app_if_thread, nullptr);
    bool b = false, t = false;
    while (!(b && t) && Clock::now() - t0 < 10s) {
        auto m = arbiter.Expect(PRICTL_MSG_KIND_SIP_REG_INFO, 100ms);
        if (!m)
            continue;
        prictl_msg_sip_reg_info_s p{};
        std::memcpy(&p, m->data, sizeof p);
        if (p.sipState == PRICTL_SIP_REG_STATE_REGISTERED)
            (p.sipFlag == PRICTL_SIP_FLAG_BROADCAST ? b : t) = true;
    }
    double regMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::thread main(MainSide);
    Figures unit = Summarise(CallsFromPeer(kUnitIp, 5060, "2001@192.168.10.50", calls));
    gAnswering = false;
    main.join();
    SipAppRequestExit();
    SipWakeApp();
    pthread_join(th, nullptr);
    SipDestroySegment();

    // The whole unit: device_manager, the arbiter with automatic answering and sip_agent
    // with its main thread and rings; a direct call to the unit's address.
    ResetUnitState();
    Figures whole;
    double wakeMs = 0;
    {
        // SIP switched on, the talk account at the registrar that still runs: the caller
        // stands at the server's address and is let through.
        SavedFiles saved;
        saved.WriteScreen("SIP", std::string("{\n    \"act\": 1,\n    \"serip\": \"") + kPeerIp +
                                     "\",\n    \"serport\": 5060,\n    \"userid\": \"2002\",\n"
                                     "    \"callpass\": \"bench-t\",\n"
                                     "    \"register_expiry\": 300,\n    \"ringtime\": 20\n}\n");
        auto w0 = Clock::now();
        Daemon manager(
            Daemon::Options{e2e::kManager, {}, e2e::kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
        if (manager.WaitLine("equipment manage start", 30000ms) &&
            manager.WaitLine("<sip_app_if_thread>START", 10000ms)) {
            wakeMs = std::chrono::duration<double, std::milli>(Clock::now() - w0).count();
            std::this_thread::sleep_for(300ms);
            whole = Summarise(
                CallsFromPeer(kUnitIp, 5060, std::string(kUnitIp) + "@" + kUnitIp, calls));
        } else {
            whole.failed = calls;
        }
        (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
        (void)manager.WaitExit(5000ms);
    }
    // Daemons the exit request does not reach end with the sandbox.

    std::printf("calls %d\n", calls);
    std::printf("bare liblinphone     INVITE->200 p50 %.2f ms p99 %.2f ms (failed %d)\n", floor.p50,
                floor.p99, floor.failed);
    std::printf("baresip auto-answer  INVITE->200 p50 %.2f ms p99 %.2f ms (failed %d)\n", bare.p50,
                bare.p99, bare.failed);
    std::printf("unit thread          INVITE->200 p50 %.2f ms p99 %.2f ms (failed %d)\n", unit.p50,
                unit.p99, unit.failed);
    std::printf("whole unit (arbiter) INVITE->200 p50 %.2f ms p99 %.2f ms (failed %d)\n", whole.p50,
                whole.p99, whole.failed);
    if (floor.p50 > 0) {
        std::printf("ratio thread/floor p50 %.2f, p99 %.2f\n", unit.p50 / floor.p50,
                    unit.p99 / floor.p99);
        std::printf("ratio whole/floor  p50 %.2f, p99 %.2f\n", whole.p50 / floor.p50,
                    whole.p99 / floor.p99);
    }
    Figures accept = Summarise(gAcceptUs);
    std::printf("bare liblinphone: inside its accept call p50 %.2f ms p99 %.2f ms\n", accept.p50,
                accept.p99);
    if (bare.p50 > 0)
        std::printf("ratio thread/baresip p50 %.2f, p99 %.2f\n", unit.p50 / bare.p50,
                    unit.p99 / bare.p99);
    std::printf("device_manager start -> telephony thread started %.1f ms\n", wakeMs);
    std::printf("thread start -> both REGISTERED %.1f ms%s\n", regMs,
                b && t ? "" : " (incomplete)");
    return unit.failed == 0 ? 0 : 1;
}
