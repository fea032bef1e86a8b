// The arbiter flooded: start/end reports posted as fast as its inbox takes them, timed until
// its inbox is empty again, with its memory before and after. The floor is the same number of
// messages through one queue to a process that only receives them, measured in the same run.
// Logging is off. Left out: what the player does with the requests (its inbox is drained without
// acting) and io_event's work.
//
// Run inside the sandbox: tools/unit run -- build/bench/bench_flood [messages]
#include "clients/pri_if/pri_if.h"
#include "common/eqpmng_cmn.h"
#include "common/inbox.h"
#include "event_control/event_if.h"
#include "testkit/harness.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mqueue.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char* kApp = "/home/root/QEL_R8KM/Application";
constexpr unsigned char kGroup[4] = {239, 0, 1, 1};

long RssKiB(pid_t pid)
{
    const std::string s = harness::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// Takes everything arriving in q until told to stop; counts the messages of `kind`.
class Drain
{
  public:
    Drain(const cmn_inbox_attr_s& attr, std::uint32_t kind)
        : q_(CmnCreateInbox(attr)), name_(attr.name), kind_(kind), t_([this] { Run(); })
    {
    }
    ~Drain()
    {
        stop_ = true;
        t_.join();
        mq_close(q_);
        mq_unlink(name_);
    }
    long count() const { return count_; }

  private:
    void Run()
    {
        char buf[2048];
        while (!stop_) {
            struct timespec dl {
            };
            clock_gettime(CLOCK_REALTIME, &dl);
            dl.tv_nsec += 20000000;
            if (dl.tv_nsec >= 1000000000) {
                dl.tv_sec += 1;
                dl.tv_nsec -= 1000000000;
            }
            if (mq_timedreceive(q_, buf, sizeof buf, nullptr, &dl) >= 0) {
                common_msg_s m;
                memcpy(&m, buf, sizeof m);
                count_ += m.msg_kind == kind_;
            }
        }
    }
    mqd_t q_;
    const char* name_;
    std::uint32_t kind_;
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::thread t_;
};

void PostAll(long n, const std::function<int(long)>& post)
{
    for (long i = 0; i < n; ++i)
        while (post(i) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
}

bool WaitCount(const Drain& d, long n, std::chrono::seconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (d.count() < n) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 200000;
    harness::ResetUnitState();

    // Floor: the same messages into a queue that another thread only receives.
    double floorRate = 0;
    {
        Drain sink(PRICTL_QUE_ATTR, 0x02000005);
        const auto t0 = Clock::now();
        PostAll(n, [](long i) {
            return PriCtlRTPReception(static_cast<int>(i & 1), 1, 0, kGroup, 5004, 20, 0, 0);
        });
        if (!WaitCount(sink, n, std::chrono::seconds(60)))
            std::fprintf(stderr, "floor: only %ld of %ld arrived\n", sink.count(), n);
        floorRate =
            static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
    }

    const std::string confPath = std::string(kApp) + "/log_pri_process.conf";
    const std::string conf = harness::ReadFile(confPath);
    harness::WriteFile(confPath, "LOG_OUT=0\n");
    double rate = 0;
    long before = -1, after = -1;
    {
        harness::DeviceManagerSide manager;
        Drain player(RTPRCV_QUE_ATTR, 0);
        Drain events(EVENT_QUE_ATTR, EVENT_KIND_PLAY_STATE);
        const pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            if (chdir(kApp) != 0)
                _exit(126);
            execl("./prio_arbiter", "./prio_arbiter", static_cast<char*>(nullptr));
            _exit(127);
        }
        manager.WakeUp();
        if (!WaitCount(events, 1, std::chrono::seconds(10)))
            std::fprintf(stderr, "no initial playing state\n");
        const long base = events.count();
        before = RssKiB(pid);
        const auto t0 = Clock::now();
        PostAll(n, [](long i) {
            return PriCtlRTPReception(static_cast<int>(i & 1), 1, 0, kGroup, 5004, 20, 0, 0);
        });
        // Handled once its inbox is empty again (the last message at most still in hand).
        mqd_t q = mq_open(PRICTL_QUE_NAME, O_RDONLY | O_NONBLOCK);
        struct mq_attr a {
        };
        while (mq_getattr(q, &a) == 0 && a.mq_curmsgs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        rate = static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
        mq_close(q);
        (void)base;
        after = RssKiB(pid);
        common_msg_s exitMsg{};
        exitMsg.msg_kind = 0x00010004;
        prictlMsgSend(&exitMsg, sizeof exitMsg, 0);
        waitpid(pid, nullptr, 0);
    }
    harness::WriteFile(confPath, conf);
    harness::ResetUnitState();

    std::printf("messages %ld\n", n);
    std::printf("floor (queue to a receiving thread): %9.0f msgs/s\n", floorRate);
    std::printf("arbiter, logging off:                %9.0f msgs/s  (floor/arbiter %.1f)\n", rate,
                rate > 0 ? floorRate / rate : 0.0);
    std::printf("arbiter memory: VmRSS %ld KiB before, %ld KiB after\n", before, after);
    return 0;
}
