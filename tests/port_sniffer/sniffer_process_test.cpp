// The port sniffer as the unit runs it: real capture on eth1, real RTP from the peer side
// of the link, the test standing in for the monitor (the segment) and the arbiter (inbox).
#include "testkit/harness.h"

#include "clients/mon_if/mon_if.h"
#include "clients/pri_if/pri_if.h"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

constexpr const char* kSniffer = "/home/root/QEL_R8KM/Application/port_sniffer";
constexpr std::uint32_t kReception = PRICTL_MSG_KIND_RTP_RECEPTION;
constexpr std::uint16_t kStart = 1, kEnd = 2; // msg_type is status + 1
constexpr std::uint32_t kFiller = 0x12345678;
// How long a report or line that must come is waited for: far beyond any loaded machine.
constexpr std::chrono::milliseconds kComes = 20000ms;

// One reception message taken from the arbiter's inbox: its msg_type, which is kStart or kEnd, and
// a copy of its payload.
struct Report {
    std::uint16_t type;
    prictl_msgdata_reception_s r;
};

// A UDP socket of the peer's network namespace: made in a thread that enters it, so the
// test sends from the far end of eth1 with its own clock.
int PeerSocket()
{
    // setns moves only the calling thread, so the test's own thread stays in its namespace, while
    // the socket keeps the one it was created in. Any failure leaves -1 here, which SetUp turns
    // into a failed test.
    int fd = -1;
    std::thread t([&fd] {
        const char* ns = getenv("UNIT_PEER_NETNS");
        if (!ns)
            return;
        int nsfd = open(ns, O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        if (setns(nsfd, CLONE_NEWNET) == 0)
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    // The thread writes fd through a reference, so it must have ended before fd is read.
    t.join();
    if (fd >= 0) {
        unsigned char ttl = 4;
        (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    return fd;
}

// A raw link-layer socket on the peer's end of eth1, for frames no UDP socket would send.
struct RawPeer {
    // The defaults double as failure values: -1 is no socket, and 0 is what if_nametoindex returns
    // for an unknown interface. The caller checks both.
    int fd = -1;
    int ifindex = 0;
};
RawPeer RawPeerSocket()
{
    RawPeer r;
    std::thread t([&r] {
        const char* ns = getenv("UNIT_PEER_NETNS");
        int nsfd = ns ? open(ns, O_RDONLY | O_CLOEXEC) : -1;
        if (nsfd < 0)
            return;
        if (setns(nsfd, CLONE_NEWNET) == 0) {
            // Protocol 0 means the socket receives no frames; it is used for sending only.
            r.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
            // Interface indexes belong to a namespace, so the lookup has to happen in this thread,
            // after setns.
            r.ifindex = static_cast<int>(if_nametoindex("eth1-peer"));
        }
        close(nsfd);
    });
    t.join();
    return r;
}

// Ethernet to 01:00:5e:01:01:03, IPv4 from `src` to 239.1.1.3 with `ihlWords`, UDP to 6003,
// cut to `len`.
std::vector<unsigned char> RawFrame(int ihlWords, std::size_t len,
                                    std::array<unsigned char, 4> src = {192, 168, 10, 1})
{
    std::vector<unsigned char> f = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x03, 0x02,
                                    0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    std::size_t ipLen = static_cast<std::size_t>(ihlWords) * 4;
    std::vector<unsigned char> ip(ipLen < 20 ? 20 : ipLen, 0);
    ip[0] = static_cast<unsigned char>(0x40 | ihlWords);
    ip[8] = 4;
    ip[9] = 17;
    const unsigned char dst[4] = {239, 1, 1, 3};
    memcpy(&ip[12], src.data(), 4);
    memcpy(&ip[16], dst, 4);
    f.insert(f.end(), ip.begin(), ip.begin() + static_cast<long>(ipLen < 20 ? 20 : ipLen));
    // The kernel filter finds the port at 14 + ihl * 4 + 2 whatever the header claims.
    f.resize(14 + ipLen + 8 + 12, 0);
    f[14 + ipLen + 2] = 6003 >> 8;
    f[14 + ipLen + 3] = 6003 & 0xFF;
    f[14 + ipLen + 5] = 20;
    f[14 + ipLen + 8] = 0x80;
    f.resize(len);
    return f;
}

class Sniffer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        // The reset must come before the inbox and the segment are created. O_EXCL below makes
        // shm_open fail if a segment of that name is still there.
        ResetUnitState();
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        int fd = shm_open(RTPMON_SHM_NAME, O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        // A new shared memory object has size 0; touching the mapping before it is given its size
        // would raise SIGBUS.
        ASSERT_EQ(ftruncate(fd, sizeof(rtp_monitor_shm_s)), 0);
        void* p =
            mmap(nullptr, sizeof(rtp_monitor_shm_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid without the descriptor.
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        // Set only after the MAP_FAILED check, so that TearDown, which also runs after a failed
        // SetUp, unmaps only a real mapping.
        shm_ = static_cast<rtp_monitor_shm_s*>(p);
        memset(shm_, 0, sizeof *shm_);
        for (int i = 0; i < 10; ++i) {
            rtp_config_s& e = shm_->cnf_dat[i];
            e.no = static_cast<std::uint16_t>(i + 1);
            e.rtp_flg = 1;
            const unsigned char a[4] = {239, 1, 1, static_cast<unsigned char>(i + 1)};
            memcpy(e.address, a, 4);
            e.port = static_cast<std::uint16_t>(6001 + i);
            e.volume = 1000;
            e.payloadtype = 8;
        }
        peer_ = PeerSocket();
        ASSERT_GE(peer_, 0) << "no peer namespace";
    }
    void TearDown() override
    {
        // The sniffer goes first, so it is no longer running when the segment and the queues are
        // cleared away.
        sniffer_.reset();
        if (peer_ >= 0)
            close(peer_);
        if (shm_)
            munmap(shm_, sizeof *shm_);
        ResetUnitState();
    }

    // Channel 3: 239.1.1.3 port 6003, unless told otherwise.
    void Start(std::vector<std::string> args = {"3", "1", "0", "239.1.1.3", "6003"})
    {
        sniffer_ = std::make_unique<Daemon>(Daemon::Options{kSniffer, args, kAppDir, {}});
        // Logged once the filter is installed.
        ASSERT_TRUE(sniffer_->WaitLine("### filter[udp and dst port"));
    }

    // pt fills the whole second RTP byte, marker bit included, which is how 200 and 204 turn the
    // packet into RTCP.
    void Send(const char* group, int port, std::uint8_t pt = 8)
    {
        // 12 bytes of RTP header and 160 of payload. Only the low byte of the sequence number is
        // set, so it wraps after 256 packets.
        unsigned char rtp[172] = {0x80, pt};
        rtp[3] = static_cast<unsigned char>(seq_++);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, group, &to.sin_addr);
        ASSERT_EQ(sendto(peer_, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof rtp));
    }

    // The next report. A report that must come is waited for without a bound of its own; a
    // short bound is for what must not come.
    std::optional<Report> Next(std::chrono::milliseconds timeout = kComes)
    {
        auto m = arbiter_->Expect(kReception, timeout);
        if (!m)
            return std::nullopt;
        Report rep{m->msg_type, {}};
        memcpy(&rep.r, m->data, sizeof rep.r);
        return rep;
    }

    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<Daemon> sniffer_;
    rtp_monitor_shm_s* shm_ = nullptr;
    int peer_ = -1;
    int seq_ = 0;
};

// Address, volume and payload type are those SetUp wrote into record 3. Port and priority are
// parameters because some tests change them while the sniffer runs.
void ExpectChannel3(const Report& rep, std::uint16_t type, int port = 6003, int priority = 0)
{
    EXPECT_EQ(rep.type, type);
    EXPECT_EQ(rep.r.no, 3);
    EXPECT_EQ(rep.r.priority, priority);
    EXPECT_EQ(rep.r.address[0], 239);
    EXPECT_EQ(rep.r.address[3], 3);
    EXPECT_EQ(rep.r.port, port);
    EXPECT_EQ(rep.r.volume, 1000);
    EXPECT_EQ(rep.r.payloadtype, 8);
    EXPECT_EQ(rep.r.delay, 0);
}

TEST_F(Sniffer, OnePacketStartsAtOnceAndEndsAfterTwoSecondsOfSilence)
{
    Start();
    auto before = Clock::now();
    Send("239.1.1.3", 6003);
    auto start = Next();
    ASSERT_TRUE(start);
    ExpectChannel3(*start, kStart);

    // Never before two seconds of silence; how soon after them is bench_sniffer_latency's
    // figure (with "silence"), as is how soon a start follows its packet.
    auto end = Next();
    auto endAfter = Clock::now() - before;
    ASSERT_TRUE(end);
    ExpectChannel3(*end, kEnd);
    EXPECT_GE(endAfter, 2000ms);
    EXPECT_FALSE(Next(300ms));
}

// A capture left to its 100-ms read time-out delivers a lone packet anywhere up to 100 ms
// late; several starts at different phases of that time-out are each reported. How soon is
// bench_sniffer_latency's figure.
TEST_F(Sniffer, EveryStartIsReportedWhenItsPacketArrives)
{
    Start();
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(17 * round));
        Send("239.1.1.3", 6003);
        auto start = Next();
        ASSERT_TRUE(start);
        ASSERT_EQ(start->type, kStart);
        // A priority change ends the reception on the next pass, ready for the next round.
        shm_->cnf_dat[2].priority = static_cast<std::uint16_t>(round + 1);
        auto end = Next();
        ASSERT_TRUE(end);
        ASSERT_EQ(end->type, kEnd);
    }
}

TEST_F(Sniffer, AStreamIsOneReceptionAndOtherTrafficDoesNotKeepItAlive)
{
    Start();
    auto last = Clock::now();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        last = Clock::now();
        Send("239.1.1.3", 6003);
    }
    auto start = Next();
    ASSERT_TRUE(start);
    ExpectChannel3(*start, kStart);
    // After the stream, RTCP to the channel and RTP to another group on the same port go on
    // until the end comes: traffic that kept the reception alive would keep the end away.
    std::optional<Report> end;
    for (auto bound = Clock::now() + kComes; !end && Clock::now() < bound;) {
        Send("239.1.1.3", 6003, 200);
        Send("239.1.1.9", 6003);
        end = Next(100ms);
    }
    ASSERT_TRUE(end) << "other traffic kept the reception alive";
    ExpectChannel3(*end, kEnd);
    EXPECT_GE(Clock::now() - last, 2000ms);
    EXPECT_FALSE(Next(200ms));
}

TEST_F(Sniffer, TrafficNotForTheChannelStartsNothing)
{
    struct Case {
        const char* what;
        const char* group;
        int port;
        std::uint8_t pt;
    };
    const Case cases[] = {
        {"other port", "239.1.1.3", 6004, 8},
        {"other group", "239.1.1.4", 6003, 8},
        {"RTCP sender report", "239.1.1.3", 6003, 200},
        {"RTCP 204", "239.1.1.3", 6003, 204},
    };
    Start();
    // One sniffer serves all the cases, and each is checked for silence before the next, so a
    // wrong start is blamed on the right traffic.
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i)
            Send(c.group, c.port, c.pt);
        EXPECT_FALSE(Next(150ms)) << c.what;
    }
}

TEST_F(Sniffer, SigtermWhileOnSendsTheEndAndWhileIdleNothing)
{
    Start();
    Send("239.1.1.3", 6003);
    ASSERT_TRUE(Next());
    sniffer_->Signal(SIGTERM);
    auto end = Next();
    ASSERT_TRUE(end);
    ExpectChannel3(*end, kEnd);
    EXPECT_EQ(sniffer_->WaitExit(), 0);

    Start();
    sniffer_->Signal(SIGTERM);
    EXPECT_EQ(sniffer_->WaitExit(), 0);
    EXPECT_FALSE(Next(200ms));
}

TEST_F(Sniffer, AnEndTheInboxCannotTakeIsSentLater)
{
    Start();
    Send("239.1.1.3", 6003);
    ASSERT_TRUE(Next());
    // Fill the arbiter's inbox so that the end cannot be queued when the 2 s pass.
    common_msg_s filler = MakeMsg(kFiller);
    for (long i = 0; i < PRICTL_QUE_ATTR.maxmsg; ++i)
        ASSERT_EQ(Post(PRICTL_QUE_NAME, filler), 0);
    ASSERT_TRUE(sniffer_->WaitLine("reception end not queued", kComes));
    for (long i = 0; i < PRICTL_QUE_ATTR.maxmsg; ++i)
        ASSERT_TRUE(arbiter_->Expect(kFiller, 100ms));
    auto end = Next();
    ASSERT_TRUE(end);
    ExpectChannel3(*end, kEnd);
    EXPECT_FALSE(Next(300ms));
}

TEST_F(Sniffer, ChangedRecordEndsTheReceptionAndANewPortIsWatched)
{
    Start();
    Send("239.1.1.3", 6003);
    ASSERT_TRUE(Next());
    shm_->cnf_dat[2].priority = 7;
    auto end = Next();
    ASSERT_TRUE(end);
    ExpectChannel3(*end, kEnd, 6003, 7);
    Send("239.1.1.3", 6003);
    auto again = Next();
    ASSERT_TRUE(again);
    ExpectChannel3(*again, kStart, 6003, 7);

    // The end carries the old port; then the capture listens on the new one.
    shm_->cnf_dat[2].port = 6100;
    end = Next();
    ASSERT_TRUE(end);
    ExpectChannel3(*end, kEnd, 6003, 7);
    ASSERT_TRUE(sniffer_->WaitLine("### filter[udp and dst port 6100] ###", kComes));
    Send("239.1.1.3", 6003);
    EXPECT_FALSE(Next(200ms));
    Send("239.1.1.3", 6100);
    auto moved = Next();
    ASSERT_TRUE(moved);
    ExpectChannel3(*moved, kStart, 6100, 7);
}

TEST_F(Sniffer, MalformedFramesOnTheWireAreLoggedAndSkipped)
{
    struct Case {
        const char* what;
        int ihlWords;
        std::size_t len;
        const char* line;
    };
    const Case cases[] = {
        {"IP header of 16 bytes", 4, 14 + 16 + 8 + 2, "Unjust IP Header length: 16 bytes"},
        {"cut inside the UDP header", 5, 14 + 20 + 4, "Unjust frame skipped(38 bytes captured)"},
        {"cut before the RTP bytes", 5, 14 + 20 + 8, "Unjust frame skipped(42 bytes captured)"},
        {"options past the snapshot", 15, 14 + 60 + 8 + 2,
         "Unjust frame skipped(68 bytes captured)"},
    };
    RawPeer raw = RawPeerSocket();
    ASSERT_GE(raw.fd, 0);
    ASSERT_GT(raw.ifindex, 0);
    Start();
    for (const Case& c : cases) {
        std::vector<unsigned char> f = RawFrame(c.ihlWords, c.len);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = raw.ifindex;
        to.sll_halen = 6;
        memcpy(to.sll_addr, f.data(), 6);
        ASSERT_EQ(
            sendto(raw.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(f.size()))
            << c.what;
        EXPECT_TRUE(sniffer_->WaitLine(c.line, kComes)) << c.what;
        EXPECT_FALSE(Next(50ms)) << c.what;
    }
    close(raw.fd);
    // Still watching: a proper packet starts the reception.
    Send("239.1.1.3", 6003);
    auto start = Next();
    ASSERT_TRUE(start);
    ExpectChannel3(*start, kStart);
}

TEST_F(Sniffer, FlagTwoStartsNothing)
{
    // Changed before Start and matched by the second argument, so the record and the command line
    // agree on the flag.
    shm_->cnf_dat[2].rtp_flg = 2;
    Start({"3", "2", "0", "239.1.1.3", "6003"});
    for (int i = 0; i < 5; ++i)
        Send("239.1.1.3", 6003);
    EXPECT_FALSE(Next(300ms));
}

// The peer sends from 192.168.10.1: off the list it starts nothing and is logged once for the
// whole burst; on the list (as a host or inside a network) it starts the reception.
TEST_F(Sniffer, OnlyTheChannelsSendersStartAReception)
{
    struct Case {
        const char* senders;
        bool allowed;
    };
    const Case cases[] = {
        {"--senders=192.168.10.7", false},
        {"--senders=10.0.0.0/8, 192.168.10.2", false},
        {"--senders=192.168.10.1", true},
        {"--senders=10.0.0.1, 192.168.10.0/24", true},
        {"--senders=", true}, // an empty list: any sender
    };
    for (const Case& c : cases) {
        Start({"3", "1", "0", "239.1.1.3", "6003", c.senders});
        for (int i = 0; i < 5; ++i)
            Send("239.1.1.3", 6003);
        if (c.allowed) {
            auto start = Next(1000ms);
            ASSERT_TRUE(start) << c.senders;
            ExpectChannel3(*start, kStart);
        } else {
            const char* line = "sender 192.168.10.1 not allowed on channel 3";
            EXPECT_TRUE(sniffer_->WaitLine(line, 1000ms)) << c.senders;
            EXPECT_FALSE(Next(300ms)) << c.senders;
            std::size_t logged = 0;
            for (const std::string& l : sniffer_->Lines())
                logged += l.find(line) != std::string::npos;
            EXPECT_EQ(logged, 1u) << c.senders << ": one line for the burst";
        }
        sniffer_->Signal(SIGTERM);
        EXPECT_EQ(sniffer_->WaitExit(), 0);
        while (Next(100ms)) {
        }
    }
}

// Frames from a source off the list, arriving all along, neither start a reception nor keep
// an allowed one on: its end comes while they still flow.
TEST_F(Sniffer, ARefusedSenderDoesNotKeepAReceptionOn)
{
    RawPeer raw = RawPeerSocket();
    ASSERT_GE(raw.fd, 0);
    ASSERT_GT(raw.ifindex, 0);
    std::vector<unsigned char> f = RawFrame(5, 14 + 20 + 8 + 12, {192, 168, 10, 9});
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = raw.ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, f.data(), 6);
    auto sendRefused = [&] {
        return sendto(raw.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(f.size());
    };

    Start({"3", "1", "0", "239.1.1.3", "6003", "--senders=192.168.10.1"});
    ASSERT_TRUE(sendRefused());
    ASSERT_TRUE(sniffer_->WaitLine("sender 192.168.10.9 not allowed on channel 3", 1000ms));
    EXPECT_FALSE(Next(200ms)) << "a refused frame started a reception";

    Send("239.1.1.3", 6003);
    auto start = Next(1000ms);
    ASSERT_TRUE(start);
    ExpectChannel3(*start, kStart);
    std::optional<Report> end;
    for (int i = 0; i < 100 && !end; ++i) {
        ASSERT_TRUE(sendRefused());
        end = Next(100ms);
    }
    close(raw.fd);
    ASSERT_TRUE(end) << "refused frames kept the reception on";
    ExpectChannel3(*end, kEnd);
}

TEST_F(Sniffer, CommandLines)
{
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    const Case cases[] = {
        {{}, "### filter[udp and dst port 5004] ###"},
        {{"3", "1", "0", "239.1.1.3", "6003", "extra"}, "Param[3][1][0][239.1.1.3][6003]"},
        {{"3", "1", "0", "239.1.1.3; reboot", "6003"}, "Param error"},
        {{"3", "1", "0", "239.1.1.3", "70000"}, "Param error"},
        {{"3", "1", "0", "239.1.1.256", "6003"}, "Param error"},
        {{"3", "1", "0", "239.1.1.3", "6003", "--senders=192.168.10.5/24"}, "Param error"},
        {{"3", "1", "0", "239.1.1.3", "6003", "--senders=192.168.10.1;reboot"}, "Param error"},
        {{"3", "1", "0", "239.1.1.3", "6003", "--senders=10.0.0.0/8"},
         "allowed senders: 1 entries"},
    };
    for (const Case& c : cases) {
        sniffer_ = std::make_unique<Daemon>(Daemon::Options{kSniffer, c.args, kAppDir, {}});
        EXPECT_TRUE(sniffer_->WaitLine(c.line)) << c.line;
        sniffer_->Signal(SIGTERM);
        (void)sniffer_->WaitExit();
    }
}

TEST_F(Sniffer, MissingSegmentEndsAtOnce)
{
    // Only the name goes away; the test's own mapping stays valid for TearDown to unmap.
    shm_unlink(RTPMON_SHM_NAME);
    sniffer_ = std::make_unique<Daemon>(
        Daemon::Options{kSniffer, {"3", "1", "0", "239.1.1.3", "6003"}, kAppDir, {}});
    // 255 is how an exit status of -1 reaches the parent, which sees only the low eight bits.
    // Start is not used here because it would wait for the filter line.
    EXPECT_EQ(sniffer_->WaitExit(), 255);
    EXPECT_TRUE(sniffer_->HasLine("GetShmAdrRtpMon Error"));
}

} // namespace
