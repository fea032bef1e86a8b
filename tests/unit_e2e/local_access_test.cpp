// The whole unit seen from another local account: its inboxes, semaphores and segments are
// the unit's own, and every program of it creates what it creates for itself.
#include "testkit/unit_e2e.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <gtest/gtest.h>

using namespace e2e;

namespace
{

// Serves as both user and group id of the forked child. On Linux this number is conventionally the
// account nobody.
constexpr uid_t kStranger = 65534;

// A directory that cannot be opened gives an empty list, the same as an empty one, so a caller has
// to check that expected names are present. Entries come in readdir order, unsorted.
std::vector<std::string> Names(const char* dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// What a process of another account manages to open, each as "kind name".
std::vector<std::string> OpenedByStranger(const std::vector<std::string>& queues,
                                          const std::vector<std::string>& shm)
{
    // The child's findings come back through this pipe, because after fork its memory is its own.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {"pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        // The order matters: dropping the supplementary groups and changing the group need root,
        // which setuid gives up for good. A child that stayed privileged would open everything, so
        // any failure exits with 2.
        if (setgroups(0, nullptr) != 0 || setgid(kStranger) != 0 || setuid(kStranger) != 0)
            _exit(2);
        std::string found;
        for (const std::string& q : queues) {
            std::string name = "/" + q;
            // Each direction is tried separately because a mode can grant one without the other:
            // under 0620 the group may write but not read. A queue that opens both ways is listed
            // twice.
            for (int flags : {O_WRONLY, O_RDONLY}) {
                mqd_t m = mq_open(name.c_str(), flags | O_NONBLOCK);
                if (m != static_cast<mqd_t>(-1)) {
                    found += "inbox " + q + "\n";
                    mq_close(m);
                }
            }
        }
        for (const std::string& s : shm) {
            // glibc keeps a named semaphore in /dev/shm with "sem." before its name, so
            // "sem.sem_libif_event" is opened as "/sem_libif_event". Without O_CREAT the call can
            // only find an existing one.
            if (s.rfind("sem.", 0) == 0) {
                std::string name = "/" + s.substr(4);
                sem_t* sem = sem_open(name.c_str(), 0);
                if (sem != SEM_FAILED) {
                    found += "semaphore " + s + "\n";
                    sem_close(sem);
                }
                continue;
            }
            std::string name = "/" + s;
            int fd = shm_open(name.c_str(), O_RDONLY, 0);
            if (fd >= 0) {
                found += "segment " + s + "\n";
                close(fd);
            }
        }
        (void)!write(pipefd[1], found.data(), found.size());
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(0);
    }
    // While the parent holds a write end, read never reports end of file. The pipe is drained
    // before waitpid so that a long list cannot leave the child blocked on a full pipe.
    close(pipefd[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed child becomes an entry in the result, so comparing with an empty list fails instead
    // of passing untested.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"the stranger could not be made"};
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every running process of the application tree (its program or its script there), with
// its umask.
std::map<std::string, std::string> UnitUmasks()
{
    std::map<std::string, std::string> out;
    for (const std::string& e : Names("/proc")) {
        if (e.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(e));
        char exe[512] = {};
        // readlink adds no terminator, so the returned length bounds the string. If it fails, the
        // arguments alone decide the match.
        ssize_t n = readlink(("/proc/" + e + "/exe").c_str(), exe, sizeof exe - 1);
        std::string what = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
        // For a script, exe names the interpreter; the script's own path shows up only among the
        // arguments.
        for (const std::string& a : ProcessArgs(pid))
            what += " " + a;
        if (what.find("/home/root/QEL_R8KM/") == std::string::npos)
            continue;
        // For "Umask:\t0077" the search starts at index 6, just past the colon, skips the tab and
        // leaves "0077". The pid in the key keeps two processes of one program apart.
        std::istringstream status(ReadFile("/proc/" + e + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Umask:", 0) == 0)
                out[what + " (" + e + ")"] = line.substr(line.find_first_not_of(" \t", 6));
    }
    return out;
}

// Names are matched as substrings of the keys, which hold path and arguments. An empty map gives
// false, so polling goes on.
bool AllRunning(const std::map<std::string, std::string>& procs)
{
    for (const char* name : {"/device_manager", "/prio_arbiter", "/io_event", "/mcast_player",
                             "/mcast_monitor", "/sip_agent", "/rtsp_agent"}) {
        bool found = false;
        for (const auto& p : procs)
            found = found || p.first.find(name) != std::string::npos;
        if (!found)
            return false;
    }
    return true;
}

class LocalAccess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
    }
    void TearDown() override
    {
        manager_.reset();
        ResetUnitState();
    }
    std::unique_ptr<Daemon> manager_;
};

TEST_F(LocalAccess, AnotherAccountReachesNoneOfTheUnitsInboxesSemaphoresOrSegments)
{
    manager_ = std::make_unique<Daemon>(
        Daemon::Options{kManager, {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
    ASSERT_TRUE(manager_->WaitLine("equipment manage start", 60000ms));
    std::map<std::string, std::string> umasks;
    // Each poll refreshes the map, and the objects are listed only once every named program has
    // been seen.
    ASSERT_TRUE(WaitFor([&] { return AllRunning(umasks = UnitUmasks()); }, 30000ms))
        << "the unit's programs were not all found";

    const std::vector<std::string> queues = Names("/dev/mqueue");
    const std::vector<std::string> shm = Names("/dev/shm");
    // The unit's own objects are there to be tried.
    for (const char* want : {"PRICTL_IFRecv", "RTPMON_IFRecv", "SIP_IFRecv"})
        EXPECT_NE(std::find(queues.begin(), queues.end(), want), queues.end()) << want;
    EXPECT_NE(std::find(shm.begin(), shm.end(), "shm_rtp_monitor"), shm.end());

    // The console drops root and keeps only its posters' group: it may post to these inboxes
    // (never read them) and share the status semaphore and the board. Nothing else is open
    // to a group, and nothing at all to others.
    const std::map<std::string, mode_t> posters = {
        {"PRICTL_IFRecv", 0620}, {"SIP_IFRecv", 0620},         {"RTPMON_IFRecv", 0620},
        {"RTSP_IFRecv", 0620},   {"EVENT_IFRecv", 0620},       {"EQPMNG_IFRecv", 0620},
        {"shm_boardio", 0660},   {"sem.sem_libif_event", 0660}};
    const group* gr = getgrnam("qelpost");
    ASSERT_NE(gr, nullptr) << "the sandbox has no posters' group";
    const gid_t posterGid = gr->gr_gid;
    for (const auto& [dir, names] : {std::pair{std::string("/dev/mqueue/"), queues},
                                     std::pair{std::string("/dev/shm/"), shm}}) {
        for (const std::string& n : names) {
            struct stat st {
            };
            ASSERT_EQ(stat((dir + n).c_str(), &st), 0) << dir << n;
            auto p = posters.find(n);
            if (p == posters.end()) {
                // The mask covers group and other bits only: 0600 passes, while 0620 leaves 020
                // and fails for an object missing from the table.
                EXPECT_EQ(st.st_mode & 077, 0u)
                    << dir << n << " is open to others: " << std::oct << (st.st_mode & 0777);
                continue;
            }
            EXPECT_EQ(st.st_mode & 0777, p->second)
                << dir << n << std::oct << " " << (st.st_mode & 0777);
            EXPECT_EQ(st.st_gid, posterGid) << dir << n << " is not the posters' group's";
        }
    }
    // Really opening the objects tests the access itself, beyond the mode bits compared above.
    EXPECT_EQ(OpenedByStranger(queues, shm), std::vector<std::string>{});

    // Read afresh to include processes started since the poll. Under 0077 a creation mode of 0666
    // becomes 0600, so group access has to be granted explicitly.
    umasks = UnitUmasks();
    for (const auto& [what, umask] : umasks)
        EXPECT_EQ(umask, "0077") << what;
}

} // namespace
