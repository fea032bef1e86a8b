/*
 * Carries messages between programs over named POSIX queues, writes log lines and maps a shared
 * table of log switches. The senders differ just in queue name and failure code and meet in one
 * helper that opens, sends and closes per call. LOG_OUT and ERR_OUT filter a line, then share one
 * writer that passes it to stdout and syslog. LOG_OUT needs switches, which ReadLogConfigFile can
 * fill from a text file; ERR_OUT needs none, so that reader can report its own errors.
 */
#include "common/eqpmng_cmn.h"

#include "common/cmn_raii.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <syslog.h>

namespace
{

constexpr const char* kWeekday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The queue must already exist, since it is opened without O_CREAT. O_NONBLOCK makes a full queue
// fail at once instead of holding up the sender. A failed open gives -1, a failed send gives
// sendFailure.
int PostToQueue(const char* func, const char* queue, const void* msg, std::size_t len,
                unsigned int prio, int sendFailure) noexcept
{
    mqd_t q = mq_open(queue, O_WRONLY | O_NONBLOCK);
    if (q == (mqd_t)-1) {
        int e = errno;
        printf("%s：メッセージキューのオープンに失敗しました[%s]:%d: %s\n", func, queue, e,
               strerror(e));
        return -1;
    }
    int rc = 0;
    if (mq_send(q, static_cast<const char*>(msg), len, prio) != 0) {
        int e = errno;
        printf("%s：メッセージの送信に失敗しました:%d: %s\n", func, e, strerror(e));
        rc = sendFailure;
    }
    (void)mq_close(q);
    return rc;
}

// Both loggers pass through this check, which keeps type | level in SyslogLine a valid pair, such
// as 136 | 3 = 139.
bool LogAllowed(int type, int level)
{
    return (type == LOG_TYPE_USER || type == LOG_TYPE_DEVELOP) && level >= LOG_LV_ERR &&
           level <= LOG_LV_NOTICE;
}

// One syslog connection per process serves every line; it is reopened only when a line
// comes with another program name. The facility goes with each line.
void SyslogLine(const char* name, int type, int level, const char* msg)
{
    // Held through the syslog call too, or another thread could switch the program name between
    // openlog and the line.
    static std::mutex mu;
    static char ident[CMN_NAME_SIZE];
    std::lock_guard lock(mu);
    if (strncmp(ident, name, sizeof ident) != 0) {
        closelog();
        cmn::CopyText(ident, sizeof ident, name);
        // openlog may keep the pointer rather than the text, which is why ident is static.
        openlog(ident, LOG_PID, type);
    }
    // The text is already formatted; passing it through %s keeps a percent sign in it from being
    // read as a conversion.
    syslog(type | level, "%s", msg);
}

void WriteLine(const char* name, int type, int level, const char* fmt, va_list ap)
{
    char msg[LOG_MSG_MAX];
    if (vsnprintf(msg, sizeof msg, fmt, ap) < 0)
        msg[0] = '\0';
    char stamp[CMN_TIME_TEXT_SIZE];
    GetNowTime(stamp);
    printf("%s <%s>%s\n", stamp, name, msg);
    SyslogLine(name, type, level, msg);
}

} // namespace

extern "C" {

int prictlMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, PRICTL_QUE_NAME, msg, len, prio, 1);
}
int rtprcvMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, RTPRCV_QUE_NAME, msg, len, prio, 1);
}
int rtpmonMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, RTPMON_QUE_NAME, msg, len, prio, 1);
}
int sipMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, SIP_QUE_NAME, msg, len, prio, 1);
}
int Rtsp_MsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, RTSP_QUE_NAME, msg, len, prio, 1);
}
int onvifMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, ONVIF_QUE_NAME, msg, len, prio, 1);
}
int eqpmngMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, EQPMNG_QUE_NAME, msg, len, prio, 1);
}
int eventMsgSend(const void* msg, std::size_t len, unsigned int prio) noexcept
{
    return PostToQueue(__func__, EVENT_QUE_NAME, msg, len, prio, -1);
}

void PrnQueHead(const common_msg_s* msg, char* out) noexcept
{
    if (!msg || !out)
        return;
    time_t t = msg->snd_time;
    struct tm tmv {
    };
    localtime_r(&t, &tmv);
    snprintf(out, CMN_NAME_SIZE,
             "time[%d/%02d/%02d %02d:%02d:%02d] proc[%02d] type[%d] kind[%#x(%d)] size[%d]",
             tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             msg->snd_proc, msg->snd_type, msg->msg_kind, msg->msg_type, msg->dat_size);
}

void PrictlPrintTime() noexcept
{
    struct timeval tv {
    };
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    struct tm tmv {
    };
    localtime_r(&t, &tmv);
    printf("Date : %d/%02d/%02d(%s) %02d:%02d:%02d.%06ld\n", tmv.tm_year + 1900, tmv.tm_mon + 1,
           tmv.tm_mday, kWeekday[tmv.tm_wday % 7], tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
           static_cast<long>(tv.tv_usec));
}

void LOG_OUT(const log_out_s* sw, const char* name, int type, int level, const char* fmt,
             ...) noexcept
{
    if (!sw || !name || !name[0] || !fmt)
        return;
    // Has to come before the switches: a level such as 7 matches none of the level tests below and
    // would slip through.
    if (!LogAllowed(type, level))
        return;
    // The master switch, the type's switch and the level's switch must all be on: a user warning
    // needs log_out, type_user and level2.
    if (!sw->log_out || (type == LOG_TYPE_USER && !sw->type_user) ||
        (type == LOG_TYPE_DEVELOP && !sw->type_develop) || (level == LOG_LV_ERR && !sw->level1) ||
        (level == LOG_LV_WARNING && !sw->level2) || (level == LOG_LV_NOTICE && !sw->level3))
        return;
    va_list ap;
    va_start(ap, fmt);
    WriteLine(name, type, level, fmt, ap);
    va_end(ap);
}

void ERR_OUT(const char* name, int type, int level, const char* fmt, ...) noexcept
{
    if (!name || !name[0] || !fmt || !LogAllowed(type, level))
        return;
    va_list ap;
    va_start(ap, fmt);
    WriteLine(name, type, level, fmt, ap);
    va_end(ap);
}

// Returns -1 only for a null argument. A file that cannot be opened still gives 0 with all six
// switches on, so logging is not lost.
int ReadLogConfigFile(const char* path, log_out_s* rec) noexcept
{
    if (!path || !rec) {
        ERR_OUT("Cmn", LOG_TYPE_DEVELOP, LOG_LV_ERR, "Parm Err");
        return -1;
    }
    FILE* f = fopen(path, "r");
    if (!f) {
        int e = errno;
        ERR_OUT("Cmn", LOG_TYPE_DEVELOP, LOG_LV_ERR, "Config File[%s] failed openly:%d: %s", path,
                e, strerror(e));
        std::uint8_t* sw[] = {&rec->log_out, &rec->type_user, &rec->type_develop,
                              &rec->level1,  &rec->level2,    &rec->level3};
        for (auto* s : sw)
            *s = 1;
        return 0;
    }

    // Same order as fields below: key k fills fields[k].
    static constexpr const char* kKeys[] = {
        "LOG_OUT=", "TYPE_USER=", "TYPE_DEVELOP=", "LOG_LEVEL1=", "LOG_LEVEL2=", "LOG_LEVEL3="};
    constexpr int kCount = 6;
    constexpr std::size_t kValueMax = 7;
    char values[kCount][kValueMax + 1] = {};
    bool seen[kCount] = {};
    std::uint8_t* fields[kCount] = {&rec->log_out, &rec->type_user, &rec->type_develop,
                                    &rec->level1,  &rec->level2,    &rec->level3};

    char line[255];
    bool complete = false;
    while (!complete && fgets(line, sizeof line, f)) {
        // Dropping the empty string also keeps strlen(line) - 1 from wrapping below zero.
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\0')
            continue;
        line[strlen(line) - 1] = '\0';
        SpcCut(line);
        for (int k = 0; k < kCount; ++k) {
            std::size_t kl = strlen(kKeys[k]);
            if (strncmp(line, kKeys[k], kl) == 0) {
                cmn::CopyText(values[k], sizeof values[k], line + kl);
                seen[k] = true;
                break;
            }
        }
        // Reading stops once all six keys have a non-empty value. Until then a repeated key
        // replaces its earlier value; after that it is not looked at.
        complete = true;
        for (int k = 0; k < kCount; ++k)
            complete = complete && seen[k] && values[k][0];
    }
    // A key not found counts as on. A value that is not a number reads as 0, thus off.
    for (int k = 0; k < kCount; ++k)
        *fields[k] = seen[k] ? static_cast<std::uint8_t>(atoi(values[k])) : 1;
    fclose(f);
    return 0;
}

// out must hold CMN_TIME_TEXT_SIZE bytes. The result looks like 2024/01/05(Fri) 09:03:07, in local
// time.
void GetNowTime(char* out) noexcept
{
    if (!out)
        return;
    time_t t = time(nullptr);
    struct tm tmv {
    };
    localtime_r(&t, &tmv);
    snprintf(out, CMN_TIME_TEXT_SIZE, "%d/%02d/%02d(%s) %02d:%02d:%02d", tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, kWeekday[tmv.tm_wday % 7], tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec);
}

void GetMyName(char* path, char* out, std::size_t outSize) noexcept
{
    if (!path || !out)
        return;
    // strtok_r skips empty parts, so "/usr/bin/app/" gives "app". With no part at all, as in "/",
    // path itself is copied.
    const char* last = path;
    char* save = nullptr;
    for (char* tok = strtok_r(path, "/", &save); tok; tok = strtok_r(nullptr, "/", &save))
        last = tok;
    cmn::CopyText(out, outSize, last);
}

// Works in place: w never gets ahead of r, so no unread character is overwritten.
void SpcCut(char* text) noexcept
{
    if (!text)
        return;
    char* w = text;
    for (const char* r = text; *r; ++r)
        if (*r != ' ')
            *w++ = *r;
    *w = '\0';
}

EqpMng_shm_s* EqpMngShmOpen(const char* name) noexcept
{
    cmn::UniqueFd fd(shm_open(name, O_RDWR, 0));
    if (!fd) {
        printf("%s：shm_open failed. err=%s\n", __func__, strerror(errno));
        return nullptr;
    }
    // Gives the segment the size of the table, since touching mapped pages beyond its end would
    // raise SIGBUS. Bytes already within that size are kept.
    if (ftruncate(fd.get(), sizeof(EqpMng_shm_s)) != 0) {
        printf("%s：ftruncate failed. err=%s\n", __func__, strerror(errno));
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(EqpMng_shm_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        printf("%s：mmap failed\n", __func__);
        return nullptr;
    }
    // The mapping stays valid after the descriptor is closed; releasing it is left to the caller.
    return static_cast<EqpMng_shm_s*>(p);
}

} // extern "C"
