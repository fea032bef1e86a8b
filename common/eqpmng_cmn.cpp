#include "common/eqpmng_cmn.h"

#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <mqueue.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr const char* kWeekday[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

int PostToQueue(const char* func, const char* queue, const void* msg, std::size_t len,
                unsigned int prio, int sendFailure) noexcept
{
    mqd_t q = mq_open(queue, O_WRONLY | O_NONBLOCK);
    if (q == (mqd_t)-1) {
        int e = errno;
        Say("%s：メッセージキューのオープンに失敗しました[%s]:%d: %s\n", func, queue, e,
            strerror(e));
        return -1;
    }
    int rc = 0;
    if (mq_send(q, static_cast<const char*>(msg), len, prio) != 0) {
        int e = errno;
        Say("%s：メッセージの送信に失敗しました:%d: %s\n", func, e, strerror(e));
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

constexpr const char* kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The lines of a decision are written together once its messages are out: one write to
// standard output and one sendmmsg of one datagram per line to the syslog socket. Held text
// that would overflow these buffers is written first, so nothing is ever dropped.
constexpr std::size_t kHeldText = 32768;
constexpr std::size_t kHeldGrams = 48;
constexpr std::size_t kGramMax = 48 + CMN_NAME_SIZE + LOG_MSG_MAX;
constexpr std::size_t kLineMax = CMN_TIME_TEXT_SIZE + CMN_NAME_SIZE + LOG_MSG_MAX + 4;

struct Held {
    std::mutex mu;
    int fd = -1; // one syslog connection serves every line of one program name
    std::array<char, CMN_NAME_SIZE> ident{};
    std::array<char, kHeldText> text{};
    std::size_t textLen = 0;
    std::array<char, kHeldGrams * 512> grams{};
    std::size_t gramsLen = 0;
    std::array<iovec, kHeldGrams> iov{};
    std::array<mmsghdr, kHeldGrams> hdr{};
    std::size_t count = 0;
};

Held& TheHeld()
{
    static Held h;
    return h;
}

thread_local bool t_hold = false;

bool ConnectSyslog(Held& h)
{
    if (h.fd >= 0)
        return true;
    h.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h.fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof addr.sun_path > sizeof "/dev/log");
    memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(h.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(h.fd);
        h.fd = -1;
        return false;
    }
    return true;
}

// Syslog problems are not reported: a missing daemon loses its lines, as with syslog(3). A
// daemon that was restarted gets one reconnection. Without `wait`, what the receiver cannot
// take at once stays held, in order, for the next write.
void SendGrams(Held& h, bool wait = true)
{
    std::size_t sent = 0;
    bool retried = false;
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    while (sent < h.count) {
        if (!ConnectSyslog(h))
            break;
        int n = sendmmsg(h.fd, h.hdr.data() + sent, static_cast<unsigned>(h.count - sent), flags);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            for (std::size_t i = sent; i < h.count; ++i) {
                h.iov[i - sent] = h.iov[i];
                h.hdr[i - sent] = {};
                h.hdr[i - sent].msg_hdr.msg_iov = &h.iov[i - sent];
                h.hdr[i - sent].msg_hdr.msg_iovlen = 1;
            }
            h.count -= sent;
            return;
        }
        close(h.fd);
        h.fd = -1;
        if (retried)
            break;
        retried = true;
    }
    h.count = 0;
    h.gramsLen = 0;
}

void WriteText(Held& h)
{
    // Whatever this thread printed before the held lines goes out first.
    (void)fflush(stdout);
    std::size_t done = 0;
    while (done < h.textLen) {
        ssize_t n = write(STDOUT_FILENO, h.text.data() + done, h.textLen - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    h.textLen = 0;
}

void FlushLocked(Held& h, bool wait = true)
{
    WriteText(h);
    SendGrams(h, wait);
}

// What a line's time gives both framings, made once a second: a decision writes a dozen
// lines within one.
struct Stamp {
    time_t sec = -1;
    char text[CMN_TIME_TEXT_SIZE] = {}; // standard output's stamp
    std::size_t textLen = 0;
    char gram[16] = {}; // syslog's "Mmm dd hh:mm:ss"
    std::size_t gramLen = 0;
};

void FormatStamp(const struct tm& t, char* out, std::size_t size);

const Stamp& StampOf(time_t now)
{
    thread_local Stamp s;
    if (s.sec == now)
        return s;
    struct tm t {
    };
    localtime_r(&now, &t);
    FormatStamp(t, s.text, sizeof s.text);
    s.textLen = strnlen(s.text, sizeof s.text);
    const int n = snprintf(s.gram, sizeof s.gram, "%s %2d %02d:%02d:%02d", kMonth[t.tm_mon % 12],
                           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    s.gramLen = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof s.gram - 1) : 0;
    s.sec = now;
    return s;
}

// The pid, asked once per process: a child after fork asks again.
std::atomic<int> g_pid{0};

int Pid()
{
    static std::once_flag once;
    std::call_once(once, [] { (void)pthread_atfork(nullptr, nullptr, [] { g_pid = 0; }); });
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Appends to a buffer of `room` bytes as snprintf would: cut to fit, always terminated,
// `len` counting what fitted.
struct Appender {
    char* at;
    std::size_t room;
    std::size_t len = 0;
    void Add(const char* text, std::size_t n)
    {
        const std::size_t fits = std::min(n, room - 1 - len);
        memcpy(at + len, text, fits);
        len += fits;
        at[len] = '\0';
    }
    void Add(const char* text) { Add(text, strlen(text)); }
    void Add(int v)
    {
        char digits[16];
        const int n = snprintf(digits, sizeof digits, "%d", v);
        if (n > 0)
            Add(digits, static_cast<std::size_t>(n));
    }
};

// The datagram as syslog(3) frames it with LOG_PID: "<pri>Mmm dd hh:mm:ss ident[pid]: text".
void AddGram(Held& h, const Stamp& stamp, const char* name, int type, int level, const char* msg,
             std::size_t msgLen)
{
    if (h.count == kHeldGrams || h.grams.size() - h.gramsLen < kGramMax)
        SendGrams(h);
    char* at = h.grams.data() + h.gramsLen;
    Appender a{at, std::min(kGramMax, h.grams.size() - h.gramsLen)};
    a.Add("<", 1);
    a.Add(type | level);
    a.Add(">", 1);
    a.Add(stamp.gram, stamp.gramLen);
    a.Add(" ", 1);
    a.Add(name, strnlen(name, CMN_NAME_SIZE - 1));
    a.Add("[", 1);
    a.Add(Pid());
    a.Add("]: ", 3);
    a.Add(msg, msgLen);
    const std::size_t len = a.len;
    h.iov[h.count] = {at, len};
    h.hdr[h.count] = {};
    h.hdr[h.count].msg_hdr.msg_iov = &h.iov[h.count];
    h.hdr[h.count].msg_hdr.msg_iovlen = 1;
    ++h.count;
    h.gramsLen += len;
}

void FormatStamp(const struct tm& t, char* out, std::size_t size)
{
    snprintf(out, size, "%d/%02d/%02d(%s) %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, kWeekday[t.tm_wday % 7], t.tm_hour, t.tm_min, t.tm_sec);
}

// A library failure text: among the held lines while this thread holds, so that the order
// on standard output stays the order of events.
void Say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (!t_hold) {
        (void)vprintf(fmt, ap);
        va_end(ap);
        return;
    }
    Held& h = TheHeld();
    std::lock_guard lock(h.mu);
    if (h.text.size() - h.textLen < kLineMax)
        WriteText(h);
    int n = vsnprintf(h.text.data() + h.textLen, h.text.size() - h.textLen, fmt, ap);
    va_end(ap);
    if (n > 0)
        h.textLen += std::min(static_cast<std::size_t>(n), h.text.size() - h.textLen - 1);
}

void WriteLine(const char* name, int type, int level, const char* fmt, va_list ap)
{
    char msg[LOG_MSG_MAX];
    if (vsnprintf(msg, sizeof msg, fmt, ap) < 0)
        msg[0] = '\0';
    const std::size_t msgLen = strlen(msg); // as "%s" took it: up to a NUL of "%c"
    const Stamp& stamp = StampOf(time(nullptr));

    Held& h = TheHeld();
    std::lock_guard lock(h.mu);
    // Another name opens a new connection, as openlog(3) would.
    if (strncmp(h.ident.data(), name, h.ident.size()) != 0) {
        SendGrams(h);
        if (h.fd >= 0)
            close(h.fd);
        h.fd = -1;
        cmn::CopyText(h.ident.data(), h.ident.size(), name);
    }
    if (t_hold) {
        if (h.text.size() - h.textLen < kLineMax)
            WriteText(h);
        Appender a{h.text.data() + h.textLen, h.text.size() - h.textLen};
        a.Add(stamp.text, stamp.textLen);
        a.Add(" <", 2);
        a.Add(name);
        a.Add(">", 1);
        a.Add(msg, msgLen);
        a.Add("\n", 1);
        h.textLen += a.len;
        AddGram(h, stamp, name, type, level, msg, msgLen);
        return;
    }
    printf("%s <%s>%s\n", stamp.text, name, msg);
    AddGram(h, stamp, name, type, level, msg, msgLen);
    FlushLocked(h);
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

void CmnLogHold(bool hold) noexcept
{
    if (t_hold && !hold)
        CmnLogFlush();
    t_hold = hold;
    static std::once_flag atExit;
    if (hold)
        // The held buffers exist before the exit hook that writes them is registered.
        (void)TheHeld(), std::call_once(atExit, [] { (void)std::atexit([] { CmnLogFlush(); }); });
}

void CmnLogFlushText() noexcept
{
    Held& h = TheHeld();
    std::lock_guard lock(h.mu);
    WriteText(h);
}

bool CmnLogPending() noexcept
{
    Held& h = TheHeld();
    std::lock_guard lock(h.mu);
    return h.count > 0 || h.textLen > 0;
}

void CmnLogFlush(bool waitForSyslog) noexcept
{
    Held& h = TheHeld();
    std::lock_guard lock(h.mu);
    FlushLocked(h, waitForSyslog);
}

void GetNowTime(char* out) noexcept
{
    if (!out)
        return;
    time_t t = time(nullptr);
    struct tm tmv {
    };
    localtime_r(&t, &tmv);
    FormatStamp(tmv, out, CMN_TIME_TEXT_SIZE);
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
    return CmnOpenSegment(name, sizeof(EqpMng_shm_s), true, __func__).release_as<EqpMng_shm_s>();
}

} // extern "C"
