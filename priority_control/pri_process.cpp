/*
 * Runs the arbiter process from start to exit. It creates the shared segment, points the global
 * pointer and the log switches into it, makes two handshakes through the eqpmng interface and
 * sends the initial play state. The main loop is entered only when the second handshake and that
 * send succeed; a failure of the first only skips the data synchronization. SIGUSR1 acts beside
 * this path by setting a flag in the priority table.
 */
#include "priority_control/pri_process.h"

#include "common/cmn_daemon.h"
#include "common/eqpmng_if.h"
#include "priority_control/prictl_EventControl.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"
#include "settings/py_interpreter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

extern "C" {

char cMyName[CMN_NAME_SIZE];
const log_out_s* pLogOut = nullptr;
pri_shm_s* gpri_shm_ptr = nullptr;

void handlerUSR1(int) noexcept
{
    priTblSetBroadcastProhibidded(true);
}

} // extern "C"

namespace
{

constexpr const char* kUnit = "pri_process";

// Called before all other setup, because the default action of SIGUSR1 ends the process.
bool InstallUsr1()
{
    struct sigaction sa {
    };
    sa.sa_handler = handlerUSR1;
    sigemptyset(&sa.sa_mask);
    // A receive blocked on the inbox resumes after the signal instead of failing.
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGUSR1, &sa, nullptr) == 0;
}

// Sorts a handshake result three ways: -1 is an error, 0 is success, and another value such as 3
// counts as an unexpected message and fails too.
bool HandshakeOk(int rc, const char* errText, const char* okText)
{
    if (rc == -1)
        PRI_LOG(LOG_LV_ERR, "%s", errText);
    else if (rc == 0)
        PRI_LOG(LOG_LV_WARNING, "%s", okText);
    else
        PRI_LOG(LOG_LV_ERR, "An abnormal message was received");
    return rc == 0;
}

int SendInitialState()
{
    event_msg_play_state_s state;
    if (prictlGetPlayInitState(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in get play state");
        return -1;
    }
    if (SendPlayingState(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to send event control");
        return -1;
    }
    return 0;
}

} // namespace

int PriProcessRun(int argc, char** argv) noexcept
{
    (void)InstallUsr1();

    CmnProgramName(argc, argv, "prio_arbiter", cMyName);
    pLogOut = nullptr;

    // Locals go in reverse order, so the interpreter outlives the log binding, the segment binding
    // and the segment.
    settings::PyInterpreter interpreter;

    cmn::Segment segment = CmnCreateSegment(PRI_SHM_NAME, sizeof(pri_shm_s), cMyName);
    if (!segment)
        return -1;
    cmn::Binding<pri_shm_s> shmBinding(gpri_shm_ptr, segment.as<pri_shm_s>());
    cmn::LogBinding logBinding(pLogOut,
                               CmnLoadLogSwitches(PRI_LOG_CONF, &gpri_shm_ptr->log_inf, cMyName));

    PRI_LOG(LOG_LV_NOTICE, "prictlPriorityInit():%d", prictlPriorityInit());

    bool initOk = HandshakeOk(EqpmngInitNotification(), "Initialization error termination",
                              "Initializing process completion");
    if (initOk) {
        (void)prictlPriorityDataSync();
        PRI_LOG(LOG_LV_NOTICE, "Data Synchronization process");
    }
    int syncRc = EqpmngDataNotification();
    bool syncOk = HandshakeOk(syncRc, "Data Synchronization error termination",
                              "Data Synchronization process completion");

    int sendRc = SendInitialState();
    if (sendRc == 0 && syncOk) {
        PRI_LOG(LOG_LV_NOTICE, "Priority Control Start");
        (void)prictlPriorityMain();
    } else {
        PRI_LOG(LOG_LV_NOTICE, "Priority Control End(%d, %d)", sendRc, syncRc);
    }

    prictlPriorityFinal();
    // The segment's name is removed while both bindings are still in place; they are undone after
    // this result is taken.
    return segment.Unlink();
}
