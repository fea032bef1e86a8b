#include "priority_control/prictl_converge.h"

#include "clients/rcv_if/rcv_if.h"
#include "priority_control/prictl_EventControl.h"
#include "priority_control/prictl_log.h"

#include <cerrno>
#include <ctime>

namespace
{

constexpr const char* kUnit = "prictl_converge";

bool g_stopPending = false;
bool g_stateUnsent = false;

int SendStop()
{
    static const unsigned char kAnyAddress[RTPRCV_ADDRESS_SIZE] = {255, 255, 255, 255};
    return RTPPlayStartRequest(RTPRCV_STATUS_END, kAnyAddress, -1, -1, -1, -1);
}

void RetryPending()
{
    (void)prictlPlayerFlush();
    if (g_stateUnsent)
        (void)prictlSendPlayingState(); // rebuilt now: the latest state, not the lost one
}

} // namespace

extern "C" {

int prictlPlayerStop() noexcept
{
    const int rc = SendStop();
    if (rc == 0) {
        // One accepted stop also settles an older pending one.
        g_stopPending = false;
        return 0;
    }
    // Logged only when the stop first becomes pending, so repeated failures do not fill the log.
    if (!g_stopPending)
        PRI_TRACE(kUnit, LOG_LV_ERR, "stop request not taken by the player(%d): sent again", rc);
    g_stopPending = true;
    return 1;
}

bool prictlPlayerFlush() noexcept
{
    if (!g_stopPending)
        return true;
    if (SendStop() != 0)
        return false;
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "pending stop request taken by the player");
    g_stopPending = false;
    return true;
}

void prictlPlayingStateUnsent(bool unsent) noexcept
{
    g_stateUnsent = unsent;
}

ssize_t prictlConvergeReceive(mqd_t q, char* buf, std::size_t size) noexcept
{
    // Each pass of the loop first tries again what is still pending.
    RetryPending();
    // A message that already waits is handled first. Held lines go out before we wait;
    // syslog lines its receiver cannot take yet are tried again after a short wait, so that
    // a lagging receiver never holds up the next message.
    static constexpr struct timespec kPast {
        0, 0
    };
    const ssize_t waiting = mq_timedreceive(q, buf, size, nullptr, &kPast);
    if (waiting >= 0 || errno != ETIMEDOUT)
        return waiting;
    CmnLogFlush(false);
    for (;;) {
        const bool lines = CmnLogPending();
        if (!g_stopPending && !g_stateUnsent && !lines)
            return mq_receive(q, buf, size, nullptr);
        struct timespec deadline {
        };
        (void)clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += (lines ? PRICTL_LOG_RETRY_MS : PRICTL_RETRY_MS) * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
        const ssize_t n = mq_timedreceive(q, buf, size, nullptr, &deadline);
        if (n >= 0 || errno != ETIMEDOUT)
            return n;
        if (lines)
            CmnLogFlush(true);
        RetryPending();
    }
}

} // extern "C"
