// Reception start latency of the port sniffer: one RTP packet sent from the peer's side of eth1
// until the start is in the arbiter's inbox, over many streams. In the same run a UDP socket
// joined to the group on this side gives the plain kernel delivery time of the same packets.
// Each stream is ended at once by a priority change in the channel table (the sniffer reports
// the end on its next pass), so no 2-s silence is waited; with "silence" as second argument
// the end after 2 s of silence is waited instead (about 2.2 s a stream). Each packet is sent
// at a random phase of the sniffer's 100-ms idle pass. Left out: what the arbiter does with
// the start once it is in its inbox.
//
// Inside the sandbox: tools/unit run -- build/bench/bench_sniffer_latency [streams [silence]]
#include "bench/bench_sniffer_util.h"
#include "clients/pri_if/pri_if.h"
#include "testkit/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <random>
#include <string>

using namespace harness;

namespace
{

constexpr std::uint16_t kStartType = PRICTL_STATUS_START + 1;
constexpr std::uint16_t kEndType = PRICTL_STATUS_END + 1;

// Receives the group on eth1 and records when each sequence number arrived.
class Listener
{
  public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in me = bench::Group("239.1.1.3", 6003);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
        ip_mreqn mr{};
        (void)inet_pton(AF_INET, "239.1.1.3", &mr.imr_multiaddr);
        mr.imr_ifindex = static_cast<int>(if_nametoindex("eth1"));
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
        arrived_.assign(65536, Clock::time_point{});
        thread_ = std::thread([this] { Run(); });
    }
    ~Listener()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    std::optional<Clock::time_point> Arrival(std::uint16_t seq)
    {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> l(mu_);
                if (arrived_[seq] != Clock::time_point{})
                    return arrived_[seq];
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

  private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            unsigned char buf[256];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            auto t = Clock::now();
            if (n >= 4) {
                std::lock_guard<std::mutex> l(mu_);
                arrived_[static_cast<std::uint16_t>(buf[2] << 8 | buf[3])] = t;
            }
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Clock::time_point> arrived_;
    std::thread thread_;
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    int streams = argc > 1 ? std::atoi(argv[1]) : 200;
    const bool silence = argc > 2 && std::string(argv[2]) == "silence";
    if (!InSandbox() || streams <= 0) {
        fprintf(stderr, "run inside the sandbox: tools/unit run -- %s [streams]\n", argv[0]);
        return 2;
    }
    ResetUnitState();
    Inbox arbiter(PRICTL_QUE_ATTR);
    rtp_monitor_shm_s* shm = bench::CreateChannelTable();
    int peer = bench::PeerSocket();
    if (!shm || peer < 0) {
        fprintf(stderr, "no channel table or no peer namespace\n");
        return 1;
    }
    Listener listener;
    if (!listener.ok()) {
        fprintf(stderr, "cannot join 239.1.1.3 on eth1\n");
        return 1;
    }
    std::vector<double> sniffer, kernel, ends;
    int lost = 0;
    {
        Daemon snf(
            Daemon::Options{bench::kSniffer, {"3", "1", "0", "239.1.1.3", "6003"}, kAppDir, {}});
        if (!snf.WaitLine("### filter[udp and dst port 6003] ###")) {
            fprintf(stderr, "sniffer did not start\n");
            return 1;
        }
        std::mt19937 rng(12345);
        std::uniform_int_distribution<int> phase(0, 99999);
        sockaddr_in to = bench::Group("239.1.1.3", 6003);
        auto began = Clock::now();
        for (int i = 0; i < streams; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(phase(rng)));
            auto seq = static_cast<std::uint16_t>(i + 1);
            auto sent = Clock::now();
            if (!bench::SendRtp(peer, to, seq)) {
                fprintf(stderr, "send failed\n");
                return 1;
            }
            auto m = arbiter.Expect(PRICTL_MSG_KIND_RTP_RECEPTION, 1000ms);
            auto got = Clock::now();
            if (!m || m->msg_type != kStartType) {
                ++lost;
                continue;
            }
            sniffer.push_back(Ms(got - sent));
            if (auto k = listener.Arrival(seq))
                kernel.push_back(Ms(*k - sent));
            // End this stream now: the changed priority is taken on the next pass.
            if (!silence)
                shm->cnf_dat[2].priority = static_cast<std::uint16_t>(i % 2 + 1);
            auto end = arbiter.Expect(PRICTL_MSG_KIND_RTP_RECEPTION, silence ? 3000ms : 1000ms);
            if (!end || end->msg_type != kEndType) {
                fprintf(stderr, "stream %d: no end\n", i);
                return 1;
            }
            if (silence)
                ends.push_back(Ms(Clock::now() - sent));
        }
        printf("streams %d (ended by %s) in %.1f s, %d without a start\n", streams,
               silence ? "2 s of silence" : "a priority change",
               std::chrono::duration<double>(Clock::now() - began).count(), lost);
        snf.Signal(SIGTERM);
        (void)snf.WaitExit();
    }
    bench::Spread s = bench::Percentiles(sniffer), k = bench::Percentiles(kernel);
    printf("%-34s %9s %9s %9s\n", "packet sent ->", "p50 ms", "p99 ms", "max ms");
    printf("%-34s %9.3f %9.3f %9.3f\n", "start in the arbiter's inbox", s.p50, s.p99, s.max);
    printf("%-34s %9.3f %9.3f %9.3f\n", "UDP socket on eth1 (baseline)", k.p50, k.p99, k.max);
    if (k.p50 > 0 && k.p99 > 0)
        printf("ratio sniffer/baseline: p50 %.2fx, p99 %.2fx\n", s.p50 / k.p50, s.p99 / k.p99);
    printf("target p99 <= 5 ms: %s\n", s.p99 <= 5.0 && lost == 0 ? "met" : "NOT met");
    // A start never waits for the idle pass's 100-ms read time-out.
    printf("target max < 60 ms: %s\n", s.max < 60.0 && lost == 0 ? "met" : "NOT met");
    if (!ends.empty()) {
        bench::Spread e = bench::Percentiles(ends);
        printf("%-34s %9.3f %9.3f %9.3f\n", "end after the last packet", e.p50, e.p99, e.max);
        printf("target end within 2000-2400 ms: %s\n",
               *std::min_element(ends.begin(), ends.end()) >= 2000.0 && e.max <= 2400.0
                   ? "met"
                   : "NOT met");
    }
    munmap(shm, sizeof *shm);
    close(peer);
    ResetUnitState();
    return 0;
}
