// Stand-in for the device manager while the unit has none: starts the given programs, leads
// them through the three-phase wake-up, and prints every playing state sent to the event
// inbox. Ends, and stops its programs, on SIGINT or SIGTERM.
#include "common/eqpmng_cmn.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "event_control/event_if.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The signal handler does nothing but set this flag, and the receive loop in main tests it once
// per pass, so cleanup runs in normal code and not inside the handler.
volatile sig_atomic_t g_stop = 0;
void OnStop(int)
{
    g_stop = 1;
}

// The order is the protocol: main waits on entries 0 and 2, which the programs post, and posts
// entries 1 and 3 itself.
const char* const kPhaseSems[] = {EQPMNG_SEM_INIT_END, EQPMNG_SEM_DATA_SYNC,
                                  EQPMNG_SEM_DATA_SYNC_END, EQPMNG_SEM_SYSTEM_WAKEUP};

bool WaitPosts(sem_t* s, int n, int seconds)
{
    // One absolute deadline covers all n posts, so three programs share the given seconds instead
    // of getting them each. With n at 0 the result is true at once.
    struct timespec dl {
    };
    clock_gettime(CLOCK_REALTIME, &dl);
    dl.tv_sec += seconds;
    for (int i = 0; i < n; ++i)
        if (sem_timedwait(s, &dl) != 0)
            return false;
    return true;
}

void PrintState(const common_msg_s& m)
{
    char head[CMN_NAME_SIZE];
    PrnQueHead(&m, head);
    if (m.msg_kind != EVENT_KIND_PLAY_STATE) {
        printf("event inbox: %s\n", head);
        return;
    }
    event_msg_play_state_s s;
    memcpy(&s, m.data, sizeof s);
    std::string rcv;
    // One character per channel, first channel leftmost: if only the first and third are set, the
    // text starts with "101".
    for (int i = 0; i < EVENT_MCAST_CHANNELS; ++i)
        rcv += s.rcv_multicast[i] ? '1' : '0';
    printf("playing state: %s pattern=%u call=%u rcv_multicast=%s internal_bgm=%u monitoring=%u "
           "controlout=%u sip=%u/%u\n",
           head, s.pattern, s.call, rcv.c_str(), s.internal_bgm, s.monitoring, s.controlout,
           s.sipCallingState, s.sipBroadcastState);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM...\n", argv[0]);
        return 2;
    }
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);

    std::vector<sem_t*> sems;
    for (auto* name : kPhaseSems) {
        // A semaphore left by an earlier run could still hold posts that would pass for this
        // run's. Removing the name first also lets O_EXCL succeed.
        sem_unlink(name);
        sem_t* s = sem_open(name, O_CREAT | O_EXCL, 0777, 0);
        if (s == SEM_FAILED) {
            perror(name);
            return 1;
        }
        sems.push_back(s);
    }
    if (EqpmngInitFailureInfo(true) != 0)
        return 1;
    // The inbox and semaphores exist before the first fork, so a started program finds them ready.
    mqd_t events = CmnCreateInbox(EVENT_QUE_ATTR);
    if (events == (mqd_t)-1) {
        perror(EVENT_QUE_NAME);
        return 1;
    }

    std::vector<pid_t> children;
    for (int i = 1; i < argc; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(argv[i], argv[i], static_cast<char*>(nullptr));
            perror(argv[i]);
            // _exit keeps the forked copy from running the parent's exit handlers or flushing its
            // stdio buffers.
            _exit(127);
        }
        if (pid > 0)
            children.push_back(pid);
    }
    int n = static_cast<int>(children.size());
    bool ok = WaitPosts(sems[0], n, EQPMNG_HANDSHAKE_TIMEOUT_SEC);
    if (ok) {
        // A post releases a single waiter, so each counted program needs its own. None is given
        // until all n have reported the end of their initialisation.
        for (int i = 0; i < n; ++i)
            sem_post(sems[1]);
        ok = WaitPosts(sems[2], n, EQPMNG_HANDSHAKE_TIMEOUT_SEC);
    }
    if (ok)
        for (int i = 0; i < n; ++i)
            sem_post(sems[3]);
    printf("unit_wakeup: %d program(s) %s\n", n, ok ? "woken up" : "did not finish the wake-up");

    // mq_timedreceive fails if the buffer is smaller than the queue's message size.
    std::vector<char> buf(static_cast<std::size_t>(EVENT_QUE_ATTR.msgsize));
    while (!g_stop) {
        struct timespec dl {
        };
        clock_gettime(CLOCK_REALTIME, &dl);
        // The one-second limit brings the loop round to the stop flag and the child check even
        // when no message arrives.
        dl.tv_sec += 1;
        ssize_t got = mq_timedreceive(events, buf.data(), buf.size(), nullptr, &dl);
        // The signed cast matters: against an unsigned size, the -1 of a timeout would count as a
        // huge length.
        if (got >= static_cast<ssize_t>(sizeof(common_msg_s))) {
            common_msg_s m;
            memcpy(&m, buf.data(), sizeof m);
            PrintState(m);
        }
        int st;
        // From here on n counts the programs still running; the loop ends once it reaches 0.
        while (waitpid(-1, &st, WNOHANG) > 0)
            --n;
        if (n <= 0)
            break;
    }
    for (pid_t c : children)
        kill(c, SIGTERM);
    // Collects the remaining children before the queue and semaphores they may be using are
    // removed.
    while (wait(nullptr) > 0) {
    }
    mq_close(events);
    mq_unlink(EVENT_QUE_NAME);
    for (std::size_t i = 0; i < sems.size(); ++i) {
        sem_close(sems[i]);
        sem_unlink(kPhaseSems[i]);
    }
    EqpmngDeInitFailureInfo(true);
    return 0;
}
