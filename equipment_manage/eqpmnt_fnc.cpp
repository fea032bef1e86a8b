#include "equipment_manage/eqpmnt_fnc.h"

#include "common/cmn_access.h"
#include "common/cmn_proc.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "equipment_manage/eqpmnt_config.h"
#include "equipment_manage/eqpmnt_log.h"
#include "equipment_manage/eqpmnt_supervise.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

struct FileCloser {
    void operator()(FILE* f) const { (void)fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// A decimal version number: digits only, within int.
bool ParseVersion(const char* text, std::size_t len, long* out)
{
    // Nine digits reach 999999999 at most, which fits a 32-bit int; no digits at all is a failure.
    if (len == 0 || len > 9)
        return false;
    long v = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
}

bool FieldIs(const char* text, std::size_t len, const char* want)
{
    // text is not terminated at len, so the lengths are compared first; this also keeps "Hor" from
    // matching "Horn".
    return strlen(want) == len && memcmp(text, want, len) == 0;
}

// In the child, when the program could not be run: says so, as the child.
int NotRun(const char* const* argv, int err) noexcept
{
    EQP_LOG(LOG_LV_ERR, "execl(%s %s %s %s %s %s %s) errorno = %d", argv[0], argv[1], argv[2],
            argv[3], argv[4], argv[5], argv[6], err);
    (void)fflush(stdout);
    return 1;
}

// This process's environment with the mark of the set: what every program of the set gets.
std::vector<const char*> MemberEnvironment()
{
    const std::string_view mark = EQPMNG_SET_MARK;
    const std::string_view name = mark.substr(0, mark.find('=') + 1);
    std::vector<const char*> env;
    bool marked = false;
    // In place of an earlier value, as putenv puts it.
    for (char** e = environ; e && *e; ++e) {
        const bool replaced = !marked && std::string_view(*e).starts_with(name);
        env.push_back(replaced ? EQPMNG_SET_MARK : *e);
        marked = marked || replaced;
    }
    if (!marked)
        env.push_back(EQPMNG_SET_MARK);
    env.push_back(nullptr);
    return env;
}

} // namespace

extern "C" {

sem_t* EqpmntCreateSem(int mode, const char* name, unsigned int value) noexcept
{
    if (!name)
        return nullptr;
    sem_t* s = SEM_FAILED;
    if (mode == 0) {
        (void)sem_unlink(name);
        s = sem_open(name, O_CREAT | O_EXCL, CMN_IPC_MODE, value);
    } else {
        s = sem_open(name, 0);
    }
    return s == SEM_FAILED ? nullptr : s;
}

// Both steps are tried even if the first fails. Unlinking removes just the name; processes that
// have the semaphore open can go on using it.
int EqpmntDestrySem(sem_t* sem, const char* name) noexcept
{
    int rc = 0;
    if (sem && sem_close(sem) != 0)
        rc = -1;
    if (name && sem_unlink(name) != 0)
        rc = -1;
    return rc;
}

int EqpmngWaitNotice(sem_t* sem, int count, int waitSec) noexcept
{
    if (!sem) {
        EQP_LOG(LOG_LV_NOTICE, "Of process start completion notification, I failed to wait:%d: %s",
                EINVAL, strerror(EINVAL));
        return -1;
    }
    struct timespec deadline {
    };
    if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        int e = errno;
        EQP_LOG(LOG_LV_ERR, "failed in the merit of the time at present:%d: %s", e, strerror(e));
        return -1;
    }
    deadline.tv_sec += waitSec;
    // One deadline for all posts: the whole phase gets the wait time, not each program.
    int got = 0;
    do {
        int rc;
        while ((rc = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR &&
               EqpmntSuperviseStopSignal() == 0) {
        }
        if (rc != 0 && EqpmntSuperviseStopSignal() != 0) {
            EQP_LOG(LOG_LV_WARNING, "wake-up given up: stop requested by signal %d",
                    EqpmntSuperviseStopSignal());
            return -1;
        }
        if (rc != 0) {
            int e = errno;
            if (e == ETIMEDOUT) {
                EQP_LOG(LOG_LV_WARNING,
                        "Time-out was done by a wait of process start completion "
                        "notification:%d: %s",
                        e, strerror(e));
                return 1;
            }
            EQP_LOG(LOG_LV_NOTICE,
                    "Of process start completion notification, I failed to wait:%d: %s", e,
                    strerror(e));
            return -1;
        }
    } while (++got < count);
    return 0;
}

// One post releases one waiting program. If a post fails, those already given stay given.
int EqpmngSendNotice(sem_t* sem, int count) noexcept
{
    int sent = 0;
    do {
        if (!sem || sem_post(sem) != 0) {
            int e = sem ? errno : EINVAL;
            EQP_LOG(LOG_LV_NOTICE, "failed in notice to other processes:%d: %s", e, strerror(e));
            return -1;
        }
    } while (++sent < count);
    return 0;
}

// Expects type,version,variant with an optional part after "/". "Horn, 2, Q/x" loses its blanks,
// splits into Horn, 2 and Q, and gives HW_MODEL_HORN_2.
_HW_MODEL EqpmntModelFromLine(const char* line) noexcept
{
    if (!line)
        return HW_MODEL_NONE;
    // The line without its end and without blanks.
    char text[EQPMNG_LIST_LINE_SIZE];
    std::size_t n = 0;
    for (const char* p = line; *p && !IsLineEnd(*p) && n + 1 < sizeof text; ++p)
        if (!IsBlank(*p))
            text[n++] = *p;
    text[n] = '\0';

    const char* type = text;
    const char* comma1 = strchr(type, ',');
    if (!comma1)
        return HW_MODEL_NONE;
    const char* version = comma1 + 1;
    const char* comma2 = strchr(version, ',');
    if (!comma2)
        return HW_MODEL_NONE;
    const char* variant = comma2 + 1;
    std::size_t variantLen = strcspn(variant, "/");
    if (variantLen == 0)
        return HW_MODEL_NONE;
    long ver = 0;
    // The result is kept rather than acted on, because one model below is accepted without a
    // number.
    bool verOk = ParseVersion(version, static_cast<std::size_t>(comma2 - version), &ver);

    std::size_t typeLen = static_cast<std::size_t>(comma1 - type);
    // The mass-horn model takes any version, also none; the others need a number.
    if (FieldIs(type, typeLen, "Horn") && FieldIs(variant, variantLen, "M"))
        return HW_MODEL_HORN_MASS;
    if (!verOk)
        return HW_MODEL_NONE;
    // AF takes any version but 0 and any variant that is not empty.
    if (FieldIs(type, typeLen, "AF"))
        return ver != 0 ? HW_MODEL_AF : HW_MODEL_NONE;
    if (FieldIs(type, typeLen, "Horn")) {
        if (FieldIs(variant, variantLen, "Q")) {
            if (ver == 1)
                return HW_MODEL_HORN_1;
            if (ver == 2)
                return HW_MODEL_HORN_2;
        }
    }
    return HW_MODEL_NONE;
}

_HW_MODEL LoadHwInfo(const char* path) noexcept
{
    // "e" closes the file on exec, so programs started later do not inherit it.
    File f(path ? fopen(path, "re") : nullptr);
    if (!f) {
        EQP_LOG(LOG_LV_ERR, "LoadHwInfo -> Not found path : %s", path ? path : "");
        return HW_MODEL_NONE;
    }
    char line[EQPMNG_LIST_LINE_SIZE];
    while (EqpmntReadLine(f.get(), line, sizeof line)) {
        const char* p = line;
        while (IsBlank(*p))
            ++p;
        if (*p == '\0' || IsLineEnd(*p))
            continue;
        // Only the first line with text counts, recognised or not.
        return EqpmntModelFromLine(line);
    }
    return HW_MODEL_NONE;
}

// Takes a whole line from the file even when buf is too small, so the rest is not read as the next
// line: with size 4, "abcdef" leaves "abc". The newline is kept if it fits. False means end of
// file with nothing read, or a bad argument.
bool EqpmntReadLine(FILE* f, char* buf, std::size_t size) noexcept
{
    if (!f || !buf || size == 0)
        return false;
    std::size_t n = 0;
    bool any = false;
    int c;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return any;
}

bool EqpmntStartupEntry(const char* line, char* path, std::size_t pathSize) noexcept
{
    if (!line || !path || pathSize == 0 || line[0] == '#')
        return false;
    // The path ends at a space or '#'; a path that runs to the end of its line ends before the
    // line end and any trailing blanks, so that it can be started.
    std::size_t n = strcspn(line, " #\t\r\n");
    // 0 means a blank line or one that starts with a blank. A path that does not fit is refused,
    // since a cut one would name another file.
    if (n == 0 || n >= pathSize)
        return false;
    memcpy(path, line, n);
    path[n] = '\0';
    return true;
}

// A command that prints nothing still gives 0, with out empty; -1 is for bad arguments or a failed
// popen.
int EqpmntReadMacAddress(char* out, std::size_t size) noexcept
{
    if (!out || size == 0)
        return -1;
    cmn::Pipe cmd(popen(EQPMNG_MAC_COMMAND, "re"));
    if (!cmd.get())
        return -1;
    char line[64];
    out[0] = '\0';
    if (EqpmntReadLine(cmd.get(), line, sizeof line)) {
        line[strcspn(line, "\r\n")] = '\0';
        cmn::CopyText(out, size < EQPMNG_MAC_TEXT_SIZE ? size : EQPMNG_MAC_TEXT_SIZE, line);
    }
    return 0;
}

int OtherProcessesStartup(int* count, int model) noexcept
{
    if (!count)
        return -1;
    char mac[EQPMNG_MAC_TEXT_SIZE];
    if (EqpmntReadMacAddress(mac, sizeof mac) != 0) {
        EQP_LOG(LOG_LV_ERR, "failed to get MacAddress");
        return -1;
    }
    File list(fopen(EQPMNG_STARTUP_LIST, "re"));
    if (!list) {
        int e = errno;
        EQP_LOG(LOG_LV_ERR, "startup_list.txt failed openly:%d: %s", e, strerror(e));
        return -1;
    }

    const NETWORK_DATA& net = GetEqpmntProcessSetting()->networkScreen;
    char modelText[12];
    char name[sizeof net.Name];
    char id[8];
    char ip[sizeof net.IPAddr];
    (void)snprintf(modelText, sizeof modelText, "%d", model);
    cmn::CopyText(name, sizeof name, net.Name);
    (void)snprintf(id, sizeof id, "%d", static_cast<int>(net.ID));
    cmn::CopyText(ip, sizeof ip, net.IPAddr);

    std::vector<const char*> env;
    try {
        env = MemberEnvironment();
    } catch (...) {
        EQP_LOG(LOG_LV_ERR, "no memory for the environment of the start-up list");
        return -1;
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    int started = 0;
    char line[EQPMNG_LIST_LINE_SIZE];
    char path[EQPMNG_LIST_LINE_SIZE];
    while (EqpmntReadLine(list.get(), line, sizeof line)) {
        if (!EqpmntStartupEntry(line, path, sizeof path))
            continue;
        EQP_LOG(LOG_LV_NOTICE, "start_proc[%s]", path);
        char startNo[12];
        (void)snprintf(startNo, sizeof startNo, "%d", started + 1);
        // No shell and no path search: the identity texts come from the settings and stay
        // plain arguments whatever they hold.
        const char* const argv[EQPMNG_EXEC_PARAM_MAX + 1] = {path, startNo, modelText, name,
                                                             id,   ip,      mac,       nullptr};
        cmn::ChildPlan plan;
        plan.argv = argv;
        plan.env = env.data();
        // An ignored signal stays ignored across exec: without this every daemon would
        // inherit our ignored SIGCHLD, and its own system() and pclose() calls would fail.
        plan.defaults = &chld;
        plan.notRun = NotRun;
        // Nothing buffered may be written twice, once by each side of the fork.
        (void)fflush(nullptr);
        const pid_t pid = cmn::StartChild(plan);
        if (pid < 0) {
            int e = errno;
            EQP_LOG(LOG_LV_ERR, "failed to fork(%s):%d: %s", path, e, strerror(e));
            continue;
        }
        // Whatever becomes of the child, it is expected to take part in the wake-up.
        ++started;
        EqpmntSuperviseAdd(pid, path);
    }
    *count = started;
    return 0;
}

// The four semaphores must exist before the call, since a program that uses EqpmngInitNotification
// opens them by name without creating them.
int EqpmngSystemWakeupSequence(int model, sem_t* initEnd, sem_t* dataSync, sem_t* dataSyncEnd,
                               sem_t* wakeUp) noexcept
{
    int count = 0;
    int rc = OtherProcessesStartup(&count, model);
    EQP_LOG(LOG_LV_NOTICE, "OtherProcessesStartup(%d, %d):%d", count, model, rc);
    if (rc != 0)
        return rc;
    // Each of the two waits gets this time in full.
    const int waitSec = EqpmngHandshakeTimeoutSec();
    rc = EqpmngWaitNotice(initEnd, count, waitSec);
    EQP_LOG(LOG_LV_NOTICE, "Completed Initialize():%d", rc);
    if (rc != 0)
        return rc;
    rc = EqpmngSendNotice(dataSync, count);
    EQP_LOG(LOG_LV_NOTICE, "Sent Data Synchronization():%d", rc);
    if (rc != 0)
        return rc;
    rc = EqpmngWaitNotice(dataSyncEnd, count, waitSec);
    EQP_LOG(LOG_LV_NOTICE, "Completed Data Synchronization():%d", rc);
    if (rc != 0)
        return rc;
    rc = EqpmngSendNotice(wakeUp, count);
    EQP_LOG(LOG_LV_NOTICE, "Sent Wake up System():%d", rc);
    return rc;
}

// Returns what system() returns, a wait status and not an exit code: exit code 1 arrives as 256 on
// Linux. A null command gives -1.
int EqpmntRunCommand(const char* command) noexcept
{
    if (!command)
        return -1;
    // While SIGCHLD is ignored the kernel discards the shell's status and system() fails.
    // Take the default back for this one wait; children of ours that end meanwhile become
    // zombies, and are collected once the old disposition is back.
    struct sigaction dfl {
    };
    struct sigaction old {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    bool swapped = false;
    // Only a disposition that discards the status of children is replaced; a handler set by the
    // program stays.
    if (sigaction(SIGCHLD, nullptr, &old) == 0 &&
        (old.sa_handler == SIG_IGN || (old.sa_flags & SA_NOCLDWAIT)))
        swapped = sigaction(SIGCHLD, &dfl, nullptr) == 0;
    (void)fflush(nullptr);
    int status = system(command);
    if (swapped) {
        (void)sigaction(SIGCHLD, &old, nullptr);
        // Runs only after a swap; otherwise it could take the status of a child that someone else
        // waits for.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    return status;
}

} // extern "C"
