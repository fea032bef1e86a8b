/*
 * Applies firewall rules by writing each one as a small filter table to a running iptables-restore
 * and waiting until the kernel announces the commit over netlink. A call composes the text, makes
 * sure of the nf_tables backend and the event socket, empties old announcements, then starts the
 * child if needed and sends. The wait ends with a matching commit, with output or a hangup from
 * the child, or at the deadline. Both entry points share one Feed without a lock, so calls must
 * not overlap.
 */
#include "rtp_control/rtp_rules.h"

#include "common/cmn_proc.h"
#include "common/cmn_raii.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The kernel names the committing process by its first 15 characters.
constexpr const char kCommitter[] = "iptables-restor";
constexpr std::size_t kLineMax = 1024;

struct Feed {
    pid_t pid = -1;
    cmn::UniqueFd in;     // the child's standard input
    cmn::UniqueFd out;    // its standard output and error
    cmn::UniqueFd events; // nf_tables announcements
    int timeoutMs = 5000; // for the firewall's confirmation of one rule
    int nfTables = -1;    // 1 when iptables is the nf_tables one, which confirms commits
};

Feed& TheFeed()
{
    static Feed f;
    return f;
}

// Closing the input gives the child its end of file, SIGTERM ends one that is busy, and the wait
// leaves no zombie. The event socket and the nfTables answer stay for the next child.
void Reap(Feed& f)
{
    f.in.reset();
    f.out.reset();
    if (f.pid > 0) {
        (void)kill(f.pid, SIGTERM);
        while (waitpid(f.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    f.pid = -1;
}

bool OpenEvents(Feed& f)
{
    if (f.events)
        return true;
    f.events.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
    if (!f.events)
        return false;
    int size = 1 << 20;
    (void)setsockopt(f.events.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1U << (NFNLGRP_NFTABLES - 1);
    // An unbound socket must not stay in f.events: the next call would take it as ready and wait
    // for announcements that cannot come.
    if (bind(f.events.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        f.events.reset();
        return false;
    }
    return true;
}

// Only the nf_tables backend announces each commit; with another one every rule is run by
// the iptables command as before.
bool NfTables(Feed& f)
{
    if (f.nfTables < 0) {
        // Set before the probe, so a probe that fails counts as "no" and is not repeated.
        f.nfTables = 0;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        const char* argv[] = {"iptables-restore", "--version", nullptr};
        cmn::ChildPlan plan;
        plan.argv = argv;
        plan.searchPath = true;
        plan.out = out[1];
        const pid_t pid = cmn::StartChild(plan);
        // While the parent holds a copy of the write end, the read below cannot see the end of the
        // output.
        close(out[1]);
        std::array<char, 256> text{};
        std::size_t got = 0;
        // At most 255 of the 256 bytes are filled, so strstr finds a terminating zero.
        for (ssize_t n; got < text.size() - 1 &&
                        (n = read(out[0], text.data() + got, text.size() - 1 - got)) != 0;)
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                break;
        close(out[0]);
        if (pid > 0)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        f.nfTables = std::strstr(text.data(), "(nf_tables)") ? 1 : 0;
    }
    return f.nfTables == 1;
}

bool Start(Feed& f)
{
    // A child that has died still has its pid here; the failed send or the poll notices it, and
    // Reap clears it.
    if (f.pid > 0)
        return true;
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    const char* argv[] = {"iptables-restore", "--noflush", nullptr};
    cmn::ChildPlan plan;
    plan.argv = argv;
    plan.searchPath = true;
    plan.in = in[1];
    plan.out = plan.err = out[1];
    plan.endWithParent = true;
    const pid_t pid = cmn::StartChild(plan);
    // With only the child holding these ends, its death shows as a failed send on f.in and a
    // hangup on f.out.
    close(in[1]);
    close(out[1]);
    f.in.reset(in[0]);
    f.out.reset(out[0]);
    // f.pid is still -1 here, so Reap only closes the two descriptors.
    if (pid < 0) {
        Reap(f);
        return false;
    }
    f.pid = pid;
    return true;
}

// iptables-restore splits its lines at blanks and reads quotes: only plain words pass.
bool PlainWord(const char* w)
{
    if (!w || !*w)
        return false;
    for (const char* c = w; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              std::strchr("./:,_-!", *c)))
            return false;
    return true;
}

// For iptables -A INPUT -j DROP the block is "*filter", "-A INPUT -j DROP" and "COMMIT", each
// ended by a newline: 32 bytes. A block of kLineMax bytes or more is refused.
bool Compose(const char* const* argv, std::string& block)
{
    if (!argv || !argv[0] || std::strcmp(argv[0], "iptables") != 0 || !argv[1])
        return false;
    block = "*filter\n";
    for (int i = 1; argv[i]; ++i) {
        if (!PlainWord(argv[i]))
            return false;
        block += argv[i];
        block += argv[i + 1] ? ' ' : '\n';
    }
    block += "COMMIT\n";
    return block.size() < kLineMax;
}

// A short send goes on after the bytes already taken. MSG_NOSIGNAL turns a dead child into an
// error return instead of SIGPIPE.
bool SendAll(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

enum class Seen { Nothing, Committed, Lost };

// A new generation of the rule set committed by our kind of process.
Seen ReadEvents(int fd)
{
    alignas(nlmsghdr) std::array<char, 65536> buf;
    Seen seen = Seen::Nothing;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // The socket is non-blocking, so an empty queue ends the loop here. ENOBUFS means
        // announcements were dropped; it outranks a commit already seen.
        if (n < 0)
            return errno == ENOBUFS ? Seen::Lost : seen;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, n);
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN))
                continue;
            const std::size_t head = NLMSG_LENGTH(sizeof(nfgenmsg));
            if (h->nlmsg_len < head)
                continue;
            auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(head));
            int left = static_cast<int>(h->nlmsg_len - NLMSG_ALIGN(head));
            // A length below the header size must end the walk: with 0 the step would be 0 and the
            // loop endless.
            while (left >= static_cast<int>(sizeof(nlattr)) && a->nla_len >= sizeof(nlattr) &&
                   a->nla_len <= left) {
                const char* data = reinterpret_cast<const char*>(a) + NLA_HDRLEN;
                const std::size_t len = a->nla_len - NLA_HDRLEN;
                if ((a->nla_type & NLA_TYPE_MASK) == NFTA_GEN_PROC_NAME &&
                    strnlen(data, len) == sizeof kCommitter - 1 &&
                    std::memcmp(data, kCommitter, sizeof kCommitter - 1) == 0)
                    seen = Seen::Committed;
                // Padding may take left below zero, so it is signed: length 5 with 5 left steps 8
                // and leaves -3.
                const int step = NLA_ALIGN(a->nla_len);
                left -= step;
                a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(a) + step);
            }
        }
    }
}

} // namespace

extern "C" {

int RtpRuleFeedApply(const char* const* argv) noexcept
{
    Feed& f = TheFeed();
    std::string block;
    // Building the string can throw, which in a noexcept function would end the process.
    try {
        if (!Compose(argv, block))
            return -1;
    } catch (...) {
        return -1;
    }
    // The socket must listen before the rule is sent, or its commit could pass unheard.
    if (!NfTables(f) || !OpenEvents(f))
        return -1;
    // Announcements of earlier changes are not this rule's.
    if (ReadEvents(f.events.get()) == Seen::Lost)
        (void)ReadEvents(f.events.get());
    if (!Start(f))
        return -1;
    if (!SendAll(f.in.get(), block)) {
        // A feed that ended since the last rule is started again once.
        Reap(f);
        if (!Start(f) || !SendAll(f.in.get(), block)) {
            Reap(f);
            return -1;
        }
    }
    // A fixed deadline: an unrelated event after 1200 ms leaves 3800 ms of the 5000, not a new
    // full wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p[2] = {{f.events.get(), POLLIN, 0}, {f.out.get(), POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (p[0].revents & POLLIN) {
            Seen s = ReadEvents(f.events.get());
            if (s == Seen::Committed)
                return 0;
            // The awaited commit may be among the dropped announcements, so waiting on could be in
            // vain.
            if (s == Seen::Lost)
                break;
        }
        // It writes only to say a line failed, and then ends.
        if (p[1].revents & (POLLIN | POLLHUP)) {
            Reap(f);
            return 1;
        }
    }
    // Not confirmed: whether the rule was applied is unknown.
    Reap(f);
    // Not -1, which would make the caller run a rule that may already be in place.
    return 1;
}

void RtpRuleFeedStop() noexcept
{
    Reap(TheFeed());
}

} // extern "C"
