// Pieces shared by the port sniffer benchmarks: the channel table the sniffer reads, a UDP
// socket on the peer's side of eth1 and the figures printed.
#pragma once

#include "clients/mon_if/mon_if.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench
{

inline constexpr const char* kSniffer = "/home/root/QEL_R8KM/Application/port_sniffer";

// Creates "/shm_rtp_monitor" with channels 1..10 on 239.1.1.n, port 6000 + n.
inline rtp_monitor_shm_s* CreateChannelTable()
{
    int fd = shm_open(RTPMON_SHM_NAME, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, sizeof(rtp_monitor_shm_s)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(rtp_monitor_shm_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor; the caller ends it with munmap, and the shared memory
    // name remains.
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto* shm = static_cast<rtp_monitor_shm_s*>(p);
    // An object left by an earlier run keeps its bytes through shm_open and ftruncate, so it is
    // cleared here. Fields not set below stay 0; the latency benchmark's first priority write is
    // 1, which is a change only because of this.
    memset(shm, 0, sizeof *shm);
    for (int i = 0; i < static_cast<int>(RTPMON_CHANNELS); ++i) {
        rtp_config_s& e = shm->cnf_dat[i];
        e.no = static_cast<std::uint16_t>(i + 1);
        e.rtp_flg = 1;
        const unsigned char a[4] = {239, 1, 1, static_cast<unsigned char>(i + 1)};
        memcpy(e.address, a, 4);
        e.port = static_cast<std::uint16_t>(6001 + i);
        e.volume = 1000;
        e.payloadtype = 0;
    }
    return shm;
}

// A UDP socket made by a thread that entered the peer's network namespace.
inline int PeerSocket()
{
    int fd = -1;
    std::thread t([&fd] {
        const char* ns = getenv("UNIT_PEER_NETNS");
        int nsfd = ns ? open(ns, O_RDONLY | O_CLOEXEC) : -1;
        if (nsfd < 0)
            return;
        // setns moves only the calling thread, so the caller keeps its own namespace. A socket
        // belongs to the namespace it was created in and stays usable after this thread ends.
        if (setns(nsfd, CLONE_NEWNET) == 0)
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    t.join();
    if (fd >= 0) {
        unsigned char ttl = 4;
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    return fd;
}

inline sockaddr_in Group(const char* ip, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    (void)inet_pton(AF_INET, ip, &to.sin_addr);
    return to;
}

// One RTP packet of 20 ms of PCMU (172 bytes) with the given sequence number.
inline bool SendRtp(int fd, const sockaddr_in& to, std::uint16_t seq, std::uint32_t ts = 0,
                    const unsigned char* payload = nullptr, std::uint32_t ssrc = 0x42)
{
    // 0x80 is RTP version 2 with no padding, extension or CSRCs; the 0 after it is payload type 0,
    // PCMU. Wider fields go high byte first: seq 258 is sent as 1, 2.
    unsigned char rtp[12 + 160] = {0x80, 0};
    rtp[2] = static_cast<unsigned char>(seq >> 8);
    rtp[3] = static_cast<unsigned char>(seq);
    rtp[4] = static_cast<unsigned char>(ts >> 24);
    rtp[5] = static_cast<unsigned char>(ts >> 16);
    rtp[6] = static_cast<unsigned char>(ts >> 8);
    rtp[7] = static_cast<unsigned char>(ts);
    for (int i = 0; i < 4; ++i)
        rtp[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
    // A given payload must hold at least 160 bytes; otherwise 0xFF, mu-law silence, fills the
    // packet.
    if (payload)
        memcpy(rtp + 12, payload, 160);
    else
        memset(rtp + 12, 0xFF, 160);
    return sendto(fd, rtp, sizeof rtp, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof rtp);
}

struct Spread {
    double p50, p99, max;
};

inline Spread Percentiles(std::vector<double> v)
{
    if (v.empty())
        return {0, 0, 0};
    std::sort(v.begin(), v.end());
    // Rank of the 99th percentile, rounded up: 200 samples give 198, so index 197; one sample
    // gives rank 1, index 0.
    std::size_t i99 = (v.size() * 99 + 99) / 100;
    return {v[v.size() / 2], v[std::min(v.size() - 1, i99 == 0 ? 0 : i99 - 1)], v.back()};
}

} // namespace bench
