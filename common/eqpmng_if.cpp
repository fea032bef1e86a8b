/*
 * Gives programs their side of the start-up handshake, messages to the device manager's inbox, a
 * failure flag shared through a file, and a reader for a number printed by a command. A program
 * calls EqpmngInitNotification before EqpmngDataNotification, because the manager gives the two
 * go-aheads in that order and waits in each phase for as many posts as it started programs. The
 * flag is the mere existence of EQPMNG_FAILURE_FILE; setting and testing it take a named semaphore
 * whose handle the process keeps in g_failureSem.
 */
#include "common/eqpmng_if.h"

#include "common/ComSemFunc.h"
#include "common/cmn_raii.h"
#include "common/cmn_sem.h"
#include "common/eqpmng_cmn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char* kUnit = "eqpmng_if";

// Zero means no override; a positive value wins over the environment.
int g_timeoutOverride = 0;
sem_t* g_failureSem = SEM_FAILED;

// Posts one semaphore to report a phase done, then waits on the other for the go-ahead. Both are
// opened before the normal post, so a missing one is found without waiting. timeoutText is a
// printf format and must take func, the error number and its text, in that order.
int Handshake(const char* func, const char* postName, const char* waitName,
              const char* timeoutText) noexcept
{
    cmn::SemHandle post(sem_open(postName, 0));
    if (!post) {
        int e = errno;
        printf("%s：セマフォのオープンに失敗しました[%s]:%d: %s\n", func, postName, e, strerror(e));
        return -1;
    }
    cmn::SemHandle wait(sem_open(waitName, 0));
    if (!wait) {
        int e = errno;
        printf("%s：セマフォのオープンに失敗しました[%s]:%d: %s\n", func, waitName, e, strerror(e));
        // The manager counts posts: report our phase as done so that it is not held up by us.
        (void)sem_post(post.get());
        return -1;
    }
    if (sem_post(post.get()) != 0) {
        int e = errno;
        printf("%s：機器管理プロセスへの通知に失敗しました:%d: %s\n", func, e, strerror(e));
        return -1;
    }
    struct timespec deadline {
    };
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        int e = errno;
        printf("%s：現在時刻の取得に失敗しました:%d: %s\n", func, e, strerror(e));
        return -1;
    }
    // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration: at 1000 s with a
    // timeout of 120 s the wait ends at 1120 s.
    deadline.tv_sec += EqpmngHandshakeTimeoutSec();
    if (sem_timedwait(wait.get(), &deadline) != 0) {
        int e = errno;
        if (e == ETIMEDOUT) {
            printf(timeoutText, func, e, strerror(e));
            return 1;
        }
        printf("%s：機器管理からの待受けに失敗しました:%d: %s\n", func, e, strerror(e));
        return -1;
    }
    return 0;
}

int SendToEqpmng(std::uint16_t proc, std::uint32_t kind, const void* payload, std::size_t n)
{
    // Zeroed first, so dat_size and the unused data bytes go out as 0. The whole 248-byte envelope
    // is sent whatever n is; n must not exceed CMN_MSG_DATA_SIZE.
    common_msg_s msg{};
    msg.snd_time = static_cast<msg_time_t>(time(nullptr));
    msg.snd_proc = proc;
    msg.snd_type = 0;
    msg.msg_kind = kind;
    if (payload && n)
        memcpy(msg.data, payload, n);
    return eqpmngMsgSend(&msg, sizeof msg, 0);
}

// The flag is raised by processes that never opened its semaphore (the monitor): open it on
// demand, and raise or test the flag without the lock if no semaphore exists at all.
sem_t* FailureSem()
{
    if (g_failureSem == SEM_FAILED)
        g_failureSem = sem_open(EQPMNG_SEM_FAILURE, 0);
    return g_failureSem;
}

} // namespace

int EqpmngHandshakeTimeoutSec() noexcept
{
    if (g_timeoutOverride > 0)
        return g_timeoutOverride;
    // Evaluated once, at the first call without an override, so later changes to the variable have
    // no effect. "30" gives 30; "0", "500", "abc" or an unset variable give 120.
    static const int fromEnv = [] {
        const char* v = getenv("EQPMNG_HANDSHAKE_TIMEOUT");
        int n = v ? atoi(v) : 0;
        return (n >= 1 && n <= EQPMNG_HANDSHAKE_TIMEOUT_SEC) ? n : EQPMNG_HANDSHAKE_TIMEOUT_SEC;
    }();
    return fromEnv;
}

void EqpmngSetHandshakeTimeoutSec(int seconds) noexcept
{
    // A value out of range, such as 0 or 121, clears the override and brings back the
    // environment's value or the default.
    g_timeoutOverride = (seconds >= 1 && seconds <= EQPMNG_HANDSHAKE_TIMEOUT_SEC) ? seconds : 0;
}

extern "C" {

int EqpmngInitNotification() noexcept
{
    return Handshake(__func__, EQPMNG_SEM_INIT_END, EQPMNG_SEM_DATA_SYNC,
                     "%s：データ同期開始通知の待受けでタイムアウトしました:%d: %s\n");
}

int EqpmngDataNotification() noexcept
{
    return Handshake(__func__, EQPMNG_SEM_DATA_SYNC_END, EQPMNG_SEM_SYSTEM_WAKEUP,
                     "%s：システム動作開始通知の待受けでタイムアウトしました:%d: %s\n");
}

int EqpmngProcExit() noexcept
{
    return SendToEqpmng(0, EQPMNG_KIND_EXIT, nullptr, 0);
}

int SendUpdateSettingToEqpmng(std::uint32_t screenId) noexcept
{
    // Screen 0 is refused with -2, which differs from the -1 and 1 of a failed send.
    if (screenId == 0)
        return -2;
    eqpmng_update_setting_s p{screenId};
    return SendToEqpmng(13, EQPMNG_KIND_UPDATE_SETTING, &p, sizeof p);
}

int EqpmntDebug() noexcept
{
    int rc = SendToEqpmng(0, EQPMNG_KIND_DEBUG, nullptr, 0);
    if (rc != 0)
        printf("<%s>eqpmngMsgSend error[%d]\n", __func__, rc);
    return rc;
}

int EqpmngInitFailureInfo(bool isMaster) noexcept
{
    // A handle left by an earlier call or opened on demand by FailureSem is closed first, so that
    // it is not lost when replaced.
    if (g_failureSem != SEM_FAILED) {
        (void)sem_close(g_failureSem);
        g_failureSem = SEM_FAILED;
    }
    g_failureSem = ComCreateSem(isMaster ? 0 : 1, EQPMNG_SEM_FAILURE);
    if (g_failureSem == SEM_FAILED) {
        printf("%s : %s : %d : failed to create sem mode[%d]\n", kUnit, __func__, __LINE__,
               isMaster ? 0 : 1);
        return -1;
    }
    return 0;
}

void EqpmngDeInitFailureInfo(bool isMaster) noexcept
{
    // Other processes return at once and keep their handle; only the master takes the semaphore
    // down.
    if (!isMaster)
        return;
    (void)ComDestrySem(g_failureSem == SEM_FAILED ? nullptr : g_failureSem, EQPMNG_SEM_FAILURE);
    g_failureSem = SEM_FAILED;
}

int EqpmngSetFailureInfo() noexcept
{
    cmn::SemGuard lock(FailureSem());
    // Fixed name in a world-writable directory: never follow a planted link, and empty the
    // file through our own descriptor rather than with O_TRUNC on the name.
    cmn::UniqueFd fd(open(EQPMNG_FAILURE_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        printf("%s : %s : %d : failed to open %s:%d: %s\n", kUnit, __func__, __LINE__,
               EQPMNG_FAILURE_FILE, errno, strerror(errno));
        return -1;
    }
    struct stat st {
    };
    // Only a regular file is emptied. Failures here are ignored because the file's existence alone
    // is the flag.
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        (void)ftruncate(fd.get(), 0);
    return 0;
}

int EqpmngGetFailureInfo() noexcept
{
    cmn::SemGuard lock(FailureSem());
    // Same answer as "test -e", without starting a shell.
    struct stat st {
    };
    return stat(EQPMNG_FAILURE_FILE, &st) == 0 ? 1 : 0;
}

// Only the first line of output counts, and text after the number is accepted: "42 abc" gives 42.
// With a non-null result every failure leaves -1 there, so a command that prints -1 is told apart
// by the return value.
int EqpmngGetExecCommandResultInt(const char* command, int* result) noexcept
{
    if (!result)
        return -1;
    *result = -1;
    if (!command)
        return -1;
    cmn::Pipe cmd(popen(command, "r"));
    if (!cmd.get()) {
        printf("%s : %s : %d : failed to popen(%s)\n", kUnit, __func__, __LINE__, command);
        return -1;
    }
    char line[256];
    if (!fgets(line, sizeof line, cmd.get())) {
        printf("%s : %s : %d : none result\n", kUnit, __func__, __LINE__);
        return -1;
    }
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old value would otherwise look like a failure.
    errno = 0;
    long v = strtol(line, &end, 10);
    int e = errno;
    // Where long has 64 bits, 3000000000 parses without ERANGE and is caught only by the INT_MAX
    // comparison.
    bool overflow = (e == ERANGE && (v == LONG_MAX || v == LONG_MIN)) || v > INT_MAX || v < INT_MIN;
    if (overflow || (e != 0 && v == 0) || end == line) {
        printf("%s : %s : %d : failed to strtol[errno = %d, getResult=%d, %d, %d, %d]\n", kUnit,
               __func__, __LINE__, e, static_cast<int>(v), end == line, overflow,
               (int)(end - line));
        return -1;
    }
    *result = static_cast<int>(v);
    return 0;
}

} // extern "C"
