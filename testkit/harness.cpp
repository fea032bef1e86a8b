#include "testkit/harness.h"

#include "common/eqpmng_if.h"
#include "common/inbox.h"

#include <cerrno>
#include <stdexcept>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mqueue.h>
#include <poll.h>
#include <semaphore.h>
#include <sstream>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness
{

namespace
{

constexpr const char* kQueues[] = {PRICTL_QUE_NAME, RTPRCV_QUE_NAME, RTPMON_QUE_NAME,
                                   SIP_QUE_NAME,    RTSP_QUE_NAME,   EVENT_QUE_NAME,
                                   EQPMNG_QUE_NAME, ONVIF_QUE_NAME};
constexpr const char* kSems[] = {EQPMNG_SEM_INIT_END,      EQPMNG_SEM_DATA_SYNC,
                                 EQPMNG_SEM_DATA_SYNC_END, EQPMNG_SEM_SYSTEM_WAKEUP,
                                 EQPMNG_SEM_FAILURE,       "/sem_libif_event"};
constexpr const char* kShms[] = {"/shm_pri_ctrl", "/shm_rtp_ctrl", "/shm_rtp_monitor",
                                 "/shm_sip_ctrl", "/shm_eqpmng_ctrl"};
constexpr const char* kTmpFiles[] = {EQPMNG_FAILURE_FILE,
                                     "/tmp/pri_process_reject_new_broadcasting_ack-for-debug.txt"};

struct timespec Deadline(std::chrono::milliseconds d)
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = ts.tv_nsec + (long long)(d.count() % 1000) * 1000000LL;
    ts.tv_sec += d.count() / 1000 + ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    return ts;
}

bool WaitSem(const char* name, int n, std::chrono::milliseconds timeout)
{
    sem_t* s = sem_open(name, 0);
    if (s == SEM_FAILED)
        return false;
    struct timespec dl = Deadline(timeout);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        int rc;
        while ((rc = sem_timedwait(s, &dl)) != 0 && errno == EINTR) {
        }
        ok = rc == 0;
    }
    sem_close(s);
    return ok;
}

void PostSem(const char* name, int n)
{
    sem_t* s = sem_open(name, 0);
    if (s == SEM_FAILED)
        return;
    for (int i = 0; i < n; ++i)
        sem_post(s);
    sem_close(s);
}

} // namespace

bool InSandbox()
{
    return getenv("UNIT_NAME") != nullptr;
}

void ResetUnitState()
{
    for (auto* q : kQueues)
        mq_unlink(q);
    for (auto* s : kSems)
        sem_unlink(s);
    for (auto* m : kShms)
        shm_unlink(m);
    for (auto* f : kTmpFiles)
        unlink(f);
}

common_msg_s MakeMsg(std::uint32_t kind, std::uint16_t type, const void* data, std::size_t n,
                     std::uint16_t proc, std::uint16_t sndType)
{
    common_msg_s m{};
    m.snd_time = static_cast<msg_time_t>(time(nullptr));
    m.snd_proc = proc;
    m.snd_type = sndType;
    m.msg_kind = kind;
    m.msg_type = type;
    if (data && n)
        memcpy(m.data, data, n < sizeof m.data ? n : sizeof m.data);
    return m;
}

int Post(const std::string& queue, const void* bytes, std::size_t n)
{
    mqd_t q = mq_open(queue.c_str(), O_WRONLY | O_NONBLOCK);
    if (q == (mqd_t)-1)
        return errno;
    int rc = mq_send(q, static_cast<const char*>(bytes), n, 0) == 0 ? 0 : errno;
    mq_close(q);
    return rc;
}

Inbox::Inbox(const cmn_inbox_attr_s& attr) : name_(attr.name), msgsize_(attr.msgsize)
{
    mq_ = CmnCreateInbox(attr);
    if (mq_ == -1)
        throw std::runtime_error("cannot create inbox " + name_ + ": " + strerror(errno));
}

Inbox::~Inbox()
{
    if (mq_ != -1)
        mq_close(mq_);
    mq_unlink(name_.c_str());
}

std::optional<common_msg_s> Inbox::Take(std::chrono::milliseconds timeout)
{
    std::vector<char> buf(static_cast<std::size_t>(msgsize_));
    struct timespec dl = Deadline(timeout);
    ssize_t n;
    while ((n = mq_timedreceive(mq_, buf.data(), buf.size(), nullptr, &dl)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return std::nullopt;
    lastSize_ = static_cast<std::size_t>(n);
    common_msg_s m{};
    memcpy(&m, buf.data(),
           static_cast<std::size_t>(n) < sizeof m ? static_cast<std::size_t>(n) : sizeof m);
    return m;
}

std::optional<common_msg_s> Inbox::Expect(std::chrono::milliseconds timeout)
{
    if (!kept_.empty()) {
        common_msg_s m = kept_.front();
        kept_.pop_front();
        return m;
    }
    return Take(timeout);
}

std::optional<common_msg_s> Inbox::Expect(std::uint32_t kind, std::chrono::milliseconds timeout)
{
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->msg_kind == kind) {
            common_msg_s m = *it;
            kept_.erase(it);
            return m;
        }
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        auto m = Take(left);
        if (!m)
            return std::nullopt;
        if (m->msg_kind == kind)
            return m;
        kept_.push_back(*m);
    }
    return std::nullopt;
}

bool Inbox::ExpectNone(std::uint32_t kind, std::chrono::milliseconds quiet)
{
    if (kind == 0)
        return !Expect(quiet).has_value();
    return !Expect(kind, quiet).has_value();
}

Daemon::Daemon(Options o)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("pipe failed");
    }
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    struct stat st {
    };
    if (fstat(fds[0], &st) == 0)
        pipeIno_ = static_cast<unsigned long>(st.st_ino);
    std::vector<std::string> argvS{o.path};
    argvS.insert(argvS.end(), o.args.begin(), o.args.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        setpgid(0, 0);
        if (chdir(o.cwd.c_str()) != 0)
            _exit(126);
        for (auto& [k, v] : o.env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : argvS)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(o.path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        close(stopRead_);
        close(stopWrite_);
        throw std::runtime_error("fork failed");
    }
    reader_ = std::thread([this, fd = fds[0]] { Reader(fd); });
}

Daemon::~Daemon()
{
    if (!WaitExit(0ms)) {
        kill(pid_, SIGKILL);
        WaitExit(5000ms);
    }
    // Whatever the daemon started in the background would keep our pipe open.
    kill(-pid_, SIGKILL);
    // What left the group (a session or a group of its own) is found by the pipe it holds;
    // one that cannot be ended is no longer read, so the owner always ends.
    if (!WaitEof(2000ms)) {
        const int ended = EndHolders();
        if (ended > 0)
            std::fprintf(stderr, "harness: ended %d processes that held the output of [%d]\n",
                         ended, static_cast<int>(pid_));
        if (!WaitEof(5000ms))
            std::fprintf(stderr, "harness: the output of [%d] is still held; not read further\n",
                         static_cast<int>(pid_));
    }
    (void)!write(stopWrite_, "", 1);
    if (reader_.joinable())
        reader_.join();
    close(stopRead_);
    close(stopWrite_);
}

bool Daemon::WaitEof(std::chrono::milliseconds timeout)
{
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return eof_; });
}

int Daemon::EndHolders() const
{
    if (pipeIno_ == 0)
        return 0;
    const std::string want = "pipe:[" + std::to_string(pipeIno_) + "]";
    const pid_t self = getpid();
    int ended = 0;
    DIR* procs = opendir("/proc");
    if (!procs)
        return 0;
    while (const dirent* p = readdir(procs)) {
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        bool holds = false;
        while (const dirent* f = readdir(fds)) {
            char target[64];
            const std::string link = fdDir + "/" + f->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && want == std::string_view(target, static_cast<std::size_t>(n))) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (holds && kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++ended;
    }
    closedir(procs);
    return ended;
}

void Daemon::Reader(int fd)
{
    std::string partial;
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents != 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t pos;
        std::lock_guard lk(mu_);
        while ((pos = partial.find('\n')) != std::string::npos) {
            lines_.push_back(partial.substr(0, pos));
            partial.erase(0, pos + 1);
        }
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard lk(mu_);
    if (!partial.empty())
        lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
}

std::optional<std::string> Daemon::WaitLine(const std::string& text,
                                            std::chrono::milliseconds timeout)
{
    std::unique_lock lk(mu_);
    std::size_t scanned = 0;
    auto end = Clock::now() + timeout;
    for (;;) {
        for (; scanned < lines_.size(); ++scanned)
            if (lines_[scanned].find(text) != std::string::npos)
                return lines_[scanned];
        if (eof_ || cv_.wait_until(lk, end) == std::cv_status::timeout) {
            for (; scanned < lines_.size(); ++scanned)
                if (lines_[scanned].find(text) != std::string::npos)
                    return lines_[scanned];
            return std::nullopt;
        }
    }
}

bool Daemon::HasLine(const std::string& text) const
{
    std::lock_guard lk(mu_);
    for (auto& l : lines_)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> Daemon::Lines() const
{
    std::lock_guard lk(mu_);
    return lines_;
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    auto end = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Lines written just before the exit may still be in the pipe: give the reader
            // until it meets the end, or until nothing new has come for a moment (a child,
            // such as the web server, may keep the pipe open).
            std::unique_lock lk(mu_);
            const auto until = Clock::now() + 1000ms;
            std::size_t seen = lines_.size();
            while (!eof_ && Clock::now() < until &&
                   cv_.wait_for(lk, 50ms, [&] { return eof_ || lines_.size() != seen; }))
                seen = lines_.size();
            return status_;
        }
        if (r < 0 || Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Daemon::Signal(int sig)
{
    if (!status_)
        kill(pid_, sig);
}

DeviceManagerSide::DeviceManagerSide()
{
    for (auto* name : {EQPMNG_SEM_INIT_END, EQPMNG_SEM_DATA_SYNC, EQPMNG_SEM_DATA_SYNC_END,
                       EQPMNG_SEM_SYSTEM_WAKEUP}) {
        sem_unlink(name);
        sem_t* s = sem_open(name, O_CREAT | O_EXCL, 0777, 0);
        if (s == SEM_FAILED)
            throw std::runtime_error(std::string("cannot create ") + name);
        sem_close(s);
    }
    if (EqpmngInitFailureInfo(true) != 0)
        throw std::runtime_error("cannot create the failure-flag semaphore");
}

DeviceManagerSide::~DeviceManagerSide()
{
    for (auto* name : {EQPMNG_SEM_INIT_END, EQPMNG_SEM_DATA_SYNC, EQPMNG_SEM_DATA_SYNC_END,
                       EQPMNG_SEM_SYSTEM_WAKEUP})
        sem_unlink(name);
    EqpmngDeInitFailureInfo(true);
}

bool DeviceManagerSide::WaitInitEnd(int n, std::chrono::milliseconds t)
{
    return WaitSem(EQPMNG_SEM_INIT_END, n, t);
}
void DeviceManagerSide::ReleaseDataSync(int n)
{
    PostSem(EQPMNG_SEM_DATA_SYNC, n);
}
bool DeviceManagerSide::WaitDataSyncEnd(int n, std::chrono::milliseconds t)
{
    return WaitSem(EQPMNG_SEM_DATA_SYNC_END, n, t);
}
void DeviceManagerSide::ReleaseWakeUp(int n)
{
    PostSem(EQPMNG_SEM_SYSTEM_WAKEUP, n);
}

bool DeviceManagerSide::WakeUp(int n, std::chrono::milliseconds t)
{
    if (!WaitInitEnd(n, t))
        return false;
    ReleaseDataSync(n);
    if (!WaitDataSyncEnd(n, t))
        return false;
    ReleaseWakeUp(n);
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::trunc);
    f << content;
}

std::vector<std::string> ProcessArgs(pid_t pid)
{
    std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t p = 0; p < raw.size();) {
        std::size_t z = raw.find('\0', p);
        if (z == std::string::npos)
            z = raw.size();
        argv.push_back(raw.substr(p, z - p));
        p = z + 1;
    }
    if (argv.size() < 2)
        return argv;
    std::string_view emu = argv[0];
    emu.remove_prefix(emu.rfind('/') == std::string_view::npos ? 0 : emu.rfind('/') + 1);
    // Run through binfmt_misc, Debian's "<arch>-binfmt-P" gets the program's path and then its
    // own argv[0]; run directly (qemu-arm PROGRAM ARGS), the path stands for argv[0].
    std::size_t skip = 0;
    if (emu.find("-binfmt-P") != std::string_view::npos && argv.size() >= 3)
        skip = 2;
    else if (emu.starts_with("qemu-") || emu.find("-binfmt") != std::string_view::npos)
        skip = 1;
    argv.erase(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(skip));
    return argv;
}

bool FileExists(const std::string& path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

std::string ScreenFile(const std::string& screen)
{
    return "/mnt/data/config/Config_" + screen + ".json";
}

void SavedFiles::Keep(const std::string& path)
{
    for (const auto& [p, _] : saved_)
        if (p == path)
            return;
    saved_.emplace_back(path, FileExists(path) ? std::optional(ReadFile(path)) : std::nullopt);
}

void SavedFiles::Write(const std::string& path, const std::string& content)
{
    Keep(path);
    WriteFile(path, content);
}

void SavedFiles::Restore()
{
    // Last saved first, so a file kept twice ends as it was first found.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            WriteFile(it->first, *it->second);
        else
            (void)unlink(it->first.c_str());
    }
    saved_.clear();
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout)
{
    Daemon d(Daemon::Options{path, args, "/", {}});
    auto rc = d.WaitExit(timeout);
    return rc ? *rc : -1;
}

CommandResult RunShell(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {-1, ""};
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string Chomp(std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string Shell(const std::string& cmd)
{
    return Chomp(RunShell(cmd).out);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step)
{
    auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace harness
