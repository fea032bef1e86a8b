// Latency floor of the system: one envelope through a real queue as every sender posts it
// (open, send, close, then the owner receives), against the same envelope on a descriptor kept
// open; and the logger's cost of one line, against that envelope. Left out: the receiving
// process's wake-up (bench_arbiter's ping-pong has it) and the syslog daemon's work on the line.
#include "common/eqpmng_cmn.h"
#include "bench/bench_ratios.h"
#include "common/inbox.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

namespace
{

// What every sender does: open, send, close; then the owner receives.
void BM_PostAndReceive(benchmark::State& state)
{
    mqd_t inbox = CmnCreateInbox(PRICTL_QUE_ATTR);
    if (inbox == (mqd_t)-1) {
        state.SkipWithError("cannot create the inbox (run inside tools/unit)");
        return;
    }
    common_msg_s msg{};
    msg.msg_kind = 0x02000005;
    char buf[1024];
    // Each pass takes out the message it put in, so messages do not pile up in the queue and the
    // receive finds one waiting.
    for (auto _ : state) {
        if (prictlMsgSend(&msg, sizeof msg, 0) != 0)
            state.SkipWithError("send failed");
        benchmark::DoNotOptimize(mq_receive(inbox, buf, sizeof buf, nullptr));
    }
    mq_close(inbox);
    mq_unlink(PRICTL_QUE_NAME);
}
BENCHMARK(BM_PostAndReceive);

// The floor: the same envelope on a descriptor kept open.
void BM_SendReceiveOpenDescriptor(benchmark::State& state)
{
    mqd_t inbox = CmnCreateInbox(PRICTL_QUE_ATTR);
    // Opened without O_CREAT, so the inbox has to be created first. Against BM_PostAndReceive, the
    // difference is mainly the cost of opening and closing the queue for each message.
    mqd_t out = mq_open(PRICTL_QUE_NAME, O_WRONLY | O_NONBLOCK);
    if (inbox == (mqd_t)-1 || out == (mqd_t)-1) {
        state.SkipWithError("cannot open the inbox (run inside tools/unit)");
        return;
    }
    common_msg_s msg{};
    char buf[1024];
    for (auto _ : state) {
        mq_send(out, reinterpret_cast<const char*>(&msg), sizeof msg, 0);
        benchmark::DoNotOptimize(mq_receive(inbox, buf, sizeof buf, nullptr));
    }
    mq_close(out);
    mq_close(inbox);
    // Removing the name lets the next benchmark start with a new, empty queue.
    mq_unlink(PRICTL_QUE_NAME);
}
BENCHMARK(BM_SendReceiveOpenDescriptor);

// Sends descriptor 1 of the whole process to /dev/null for the object's lifetime. Both flushes
// come before the switch: the first lets earlier text reach the real output, the second drops
// buffered log lines before the benchmark's results are printed there.
class QuietStdout
{
  public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(devnull);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

void BM_LogOut(benchmark::State& state)
{
    log_out_s sw{1, 1, 1, 1, 1, 1, {0, 0}};
    // The argument overrides the first initializer's 1 in log_out, so the two registered runs, 1
    // and 0, differ in this field alone.
    sw.log_out = static_cast<std::uint8_t>(state.range(0));
    QuietStdout quiet;
    for (auto _ : state)
        LOG_OUT(&sw, "bench", LOG_TYPE_DEVELOP, LOG_LV_NOTICE,
                "failed in processing(msg_kind[%#x])", 0x02000006u);
}
BENCHMARK(BM_LogOut)->Arg(1)->Arg(0)->ArgName("logging");

} // namespace

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {{"one envelope posted as a sender does", "BM_PostAndReceive",
                                  "BM_SendReceiveOpenDescriptor"},
                                 {"one log line, against one envelope", "BM_LogOut/logging:1",
                                  "BM_SendReceiveOpenDescriptor"}});
}
