// Rule deletions as the kernel announces them (nf_tables over netlink): a firewall change
// seen without calling iptables. Shared by the benchmarks that watch a channel's rule.
#pragma once

#include <atomic>
#include <chrono>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench
{

// A background thread stamps the first rule deletion after Arm(). It does not look at which rule
// went, so nothing else may delete rules between Arm() and Deleted().
class RuleWatch
{
  public:
    RuleWatch()
    {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        // nl_groups is a bit mask in which group n is bit n - 1.
        a.nl_groups = 1U << (NFNLGRP_NFTABLES - 1);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~RuleWatch()
    {
        // The thread must be joined before the socket is closed, or it could poll a closed
        // descriptor.
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    void Arm()
    {
        std::lock_guard<std::mutex> g(m_);
        deleted_ = {};
    }
    std::chrono::steady_clock::time_point Deleted()
    {
        std::lock_guard<std::mutex> g(m_);
        return deleted_;
    }

  private:
    void Run()
    {
        alignas(nlmsghdr) char buf[65536];
        while (!stop_ && ok_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for the thread to see stop_.
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            auto now = std::chrono::steady_clock::now();
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                // The high byte of the type names the netfilter subsystem, the low byte the
                // message.
                if (h->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELRULE)) {
                    std::lock_guard<std::mutex> g(m_);
                    // Later deletions do not move the stamp until Arm() clears it.
                    if (deleted_ == std::chrono::steady_clock::time_point{})
                        deleted_ = now;
                }
            }
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::mutex m_;
    std::chrono::steady_clock::time_point deleted_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace bench
