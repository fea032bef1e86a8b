/*
 * Carries the device manager from start-up to its exit status. EqpmntProcessRun ends an earlier
 * unit, creates the semaphores and the log segment, prepares the supervision, loads the settings,
 * wakes the programs up and then enters the receive loop. There EqpmntInbox::Wait lets the
 * supervision deal with ended programs before a message is taken, and Handle passes the message to
 * its row of fnc_tbl. EqpmntProcessInit fills g_inbox and g_recvBuf, EqpmntProcessMain needs both
 * and EqpmntProcessFinal empties them, so they run in that order.
 */
#include "equipment_manage/eqpmnt_process.h"

#include "clients/mon_if/mon_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_journal.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/cmn_receive.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "equipment_manage/eqpmnt_config.h"
#include "equipment_manage/eqpmnt_fnc.h"
#include "equipment_manage/eqpmnt_log.h"
#include "equipment_manage/eqpmnt_supervise.h"
#include "platform/boardio/libBoardIo.h"
#include "settings/common.h"
#include "settings/py_interpreter.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mqueue.h>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

char g_eqpMyName[CMN_NAME_SIZE];
const log_out_s* g_eqpLogOut = nullptr;

namespace
{

constexpr const char* kUnit = "eqpmnt_process";

// Created in this order, before any program is started.
constexpr const char* kWakeupSems[] = {EQPMNG_SEM_INIT_END, EQPMNG_SEM_DATA_SYNC,
                                       EQPMNG_SEM_DATA_SYNC_END, EQPMNG_SEM_SYSTEM_WAKEUP};
constexpr std::size_t kWakeupSemCount = std::size(kWakeupSems);

cmn::MqDesc g_inbox;
std::vector<char> g_recvBuf;

// The program a supervised set gets to end by itself after the exit request.
constexpr int kExitGraceMs = 2000;

void LogSettings(const EqpmntProcessSetting_s& s)
{
    const NETWORK_DATA& n = s.networkScreen;
    EQP_LOG(LOG_LV_NOTICE,
            "networkScreen : Name = %s, ID = %d, IPAddr = %s, Subnet = %s, DefGate = %s", n.Name,
            n.ID, n.IPAddr, n.Subnet, n.DefGate);
    // The passwords never reach the log.
    const USER_DATA& u = s.userScreen;
    EQP_LOG(LOG_LV_NOTICE, "userScreen : Use_Namein = %s, Adm_Namein = %s", u.Use_Namein,
            u.Adm_Namein);
    const FAULTDETECTION_DATA& f = s.falutScreen;
    EQP_LOG(LOG_LV_NOTICE,
            "falutScreen : Micact = %d, Micnot = %d, Micaddr = %s, Ampact = %d, Ampnot = %d, "
            "Ampaddr = %s, Memact = %d, Memnot = %d, Memaddr = %s",
            f.Micact, f.Micnot, f.Micaddr, f.Ampact, f.Ampnot, f.Ampaddr, f.Memact, f.Memnot,
            f.Memaddr);
    const OTHERS_DATA& o = s.othersScreen;
    EQP_LOG(LOG_LV_NOTICE,
            "othersScreen : Ttyp = %d, Tzone = %d, Tset = %s, Ntpurl = %s, Lang = %d", o.Ttyp,
            o.Tzone, o.Tset, o.Ntpurl, o.Lang);
}

void StartWebServer()
{
    // The command ends in '&', so the shell returns at once and the status tells only that the
    // shell ran, not that app.py came up.
    int status = EqpmntRunCommand(EQPMNG_WEBSERVER_COMMAND);
    if (status != -1 && WIFEXITED(status))
        EQP_LOG(LOG_LV_NOTICE, "%s wakeup", EQPMNG_WEBSERVER_COMMAND);
    else
        EQP_LOG(LOG_LV_NOTICE, "failed to system(%s)", EQPMNG_WEBSERVER_COMMAND);
}

// The exit request and a stop signal end the unit alike: the player and the monitor are asked
// and get their grace, then everything of the unit still running is ended, console included.
void EndUnit()
{
    (void)RTPRcvExit();
    (void)RTPMonExit();
    // The grace starts once both requests above have returned: what still runs of the set gets
    // SIGTERM after 2000 ms and SIGKILL after 3000 ms.
    EqpmntSuperviseEndUnit(kExitGraceMs);
}

} // namespace

namespace eqpmnt
{

// A new kind takes a row here and a larger FNC_TBL_ROWS in the header; a row left out would be
// filled with kind 0 and a null handler.
constexpr std::array<func_table_s, FNC_TBL_ROWS> fnc_tbl{{
    {EQPMNG_KIND_UPDATE_SETTING, EqpmntLoadUpdateSetting},
    {EQPMNG_KIND_RESTART, EqpmntRestartRequest},
}};
// Checked while compiling, because EqpmntInbox::Handle calls row.pfunc without testing it for
// null.
static_assert(cmn::UniqueKeys(fnc_tbl, &func_table_s::msg_kind) &&
              cmn::AllSet(fnc_tbl, &func_table_s::pfunc));
static_assert(!cmn::FindRow(fnc_tbl, &func_table_s::msg_kind, EQPMNG_KIND_EXIT),
              "the exit kind is handled ahead of the table");

const func_table_s* FindHandler(std::uint32_t kind) noexcept
{
    return cmn::FindRow(fnc_tbl, &func_table_s::msg_kind, kind);
}

} // namespace eqpmnt

namespace
{

// The device manager's part of the receive loop: a stop signal also ends the wait.
struct EqpmntInbox {
    static void Line(int level, const char* text) { EQP_LOG(level, "%s", text); }
    static constexpr auto& kTable = eqpmnt::fnc_tbl;
    static constexpr auto kKind = &eqpmnt::func_table_s::msg_kind;
    static constexpr std::uint32_t kExitKind = EQPMNG_KIND_EXIT;

    // The size of g_recvBuf, passed to each handler, which refuses to work when it is smaller than
    // common_msg_s.
    std::size_t bufSize;

    cmn::Wake Wait(const cmn::InboxEnd& in)
    {
        // Ended programs are reaped and restarted inside this call, so messages stay queued while
        // a restart runs.
        const int w = EqpmntSuperviseWaitInbox(in.queue);
        if (w == 1) {
            EQP_LOG(LOG_LV_WARNING, "process is ended by signal %d", EqpmntSuperviseStopSignal());
            // EqpmntProcessRun ends no program after the loop has returned, so the unit is ended
            // before the stop is reported.
            EndUnit();
            return cmn::Wake::kStop;
        }
        return w == 0 ? cmn::Wake::kMessage : cmn::Wake::kFailed;
    }
    cmn::Next Exit(const cmn::Received&)
    {
        EQP_LOG(LOG_LV_WARNING, "process is ended");
        EndUnit();
        return cmn::Next::kStop;
    }
    void Unknown(const cmn::Received& r)
    {
        EQP_LOG(LOG_LV_WARNING, "abnormal message was received[%#x]", r.msg.msg_kind);
    }
    cmn::Next Handle(const eqpmnt::func_table_s& row, const cmn::Received& r)
    {
        // A failed handler is only logged: one bad message must not end the loop and leave the
        // unit without its manager.
        if (row.pfunc(&r.msg, bufSize) != 0)
            EQP_LOG(LOG_LV_ERR, "failed in processing(msg_kind[%#x])", r.msg.msg_kind);
        return cmn::Next::kGoOn;
    }
};

} // namespace

extern "C" {

int EqpmntLoadUpdateSetting(const common_msg_s* msg, std::size_t bufSize) noexcept
{
    if (!msg || bufSize < sizeof(common_msg_s))
        return -1;
    eqpmng_update_setting_s p;
    // Copied rather than cast, so the alignment of data does not matter. The message names only
    // the screen; the values are read from the master settings again.
    memcpy(&p, msg->data, sizeof p);
    EqpmntProcessSetting_s* s = GetEqpmntProcessSetting();
    // The loaders' results are not examined: a failed read keeps the values held so far.
    // Programs already running keep the identity arguments they were started with.
    switch (p.screenId) {
    case LIB_NOTIFY_BUS_SCREEN_ID_NETWORK:
        (void)LoadMasterSettingNetwork(&s->networkScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_USER:
        (void)LoadMasterSettingUser(&s->userScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_FAULTDETECTION:
        (void)LoadMasterSettingFaultDetection(&s->falutScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_OTHERS:
        (void)LoadMasterSettingOthers(&s->othersScreen);
        break;
    default:
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to load Config(screenID[%d])",
                  static_cast<int>(p.screenId));
        return -1;
    }
    EQP_TRACE(kUnit, LOG_LV_ERR, "succeeded to load Config(screenID[%d])",
              static_cast<int>(p.screenId));
    return 0;
}

int EqpmntRestartRequest(const common_msg_s* msg, std::size_t bufSize) noexcept
{
    if (!msg || bufSize < sizeof(common_msg_s))
        return -1;
    // Tested before anything is ended: without the wake-up semaphores the set could be ended but
    // not started again.
    if (!EqpmntSuperviseCanStartAgain()) {
        EQP_LOG(LOG_LV_ERR, "restart refused: the unit has not woken up yet");
        return -1;
    }
    EQP_LOG(LOG_LV_WARNING, "restart requested");
    // As the exit request ends the set, then what a start does: the reset script first.
    (void)RTPRcvExit();
    (void)RTPMonExit();
    // Only the set ends here, not the unit, so programs that carry just the unit mark keep
    // running.
    EqpmntSuperviseEndSet(kExitGraceMs);
    (void)EqpmntRunCommand(EQPMNG_RESET_COMMAND);
    // This is -1 when the first attempt failed, even if a later one inside the supervision brought
    // the programs up.
    return EqpmntSuperviseStartAgain();
}

int EqpmntProcessInit() noexcept
{
    mqd_t q = CmnCreateInbox(EQPMNG_QUE_ATTR);
    if (q == (mqd_t)-1) {
        int e = errno;
        EQP_LOG(LOG_LV_ERR, "failed in making of a message queue[%s]:%d: %s", EQPMNG_QUE_NAME, e,
                strerror(e));
        return -1;
    }
    // From here the handle owns the queue; when a later step fails, EqpmntProcessRun still calls
    // EqpmntProcessFinal, which removes it.
    g_inbox = cmn::MqDesc(q, EQPMNG_QUE_NAME);
    struct mq_attr attr {
    };
    // mq_receive refuses a buffer smaller than the queue's message size, so the buffer follows
    // what the queue reports and falls back on the requested size.
    if (mq_getattr(q, &attr) != 0) {
        int e = errno;
        EQP_LOG(LOG_LV_ERR, "Buffer Size failed in acquisition:%d: %s", e, strerror(e));
        attr.mq_msgsize = EQPMNG_QUE_ATTR.msgsize;
    }
    g_recvBuf = CmnReceiveBuffer(static_cast<std::size_t>(attr.mq_msgsize));
    if (g_recvBuf.empty()) {
        EQP_LOG(LOG_LV_NOTICE, "failed in the merit of the buffer for message store:%d: %s", ENOMEM,
                strerror(ENOMEM));
        return -1;
    }

    if (EqpmngInitFailureInfo(true) != 0) {
        EQP_LOG(LOG_LV_ERR, "failed to init failure info");
        return -1;
    }
    if (InitSettingEqpmntProcess() != 0)
        return -1;
    EqpmntProcessSetting_s* s = GetEqpmntProcessSetting();
    if (LoadMasterSettingEqpmntProcess(s) != 0) {
        EQP_LOG(LOG_LV_ERR, "failed to read master setting");
        return -1;
    }
    LogSettings(*s);
    return 0;
}

int EqpmntProcessMain() noexcept
{
    if (!g_inbox || g_recvBuf.empty())
        return -1;
    EqpmntInbox d{g_recvBuf.size()};
    return cmn::ReceiveLoop(d,
                            {g_inbox.get(), EQPMNG_QUE_NAME, g_recvBuf.data(), g_recvBuf.size()});
}

void EqpmntProcessFinal() noexcept
{
    g_recvBuf = {};
    g_inbox.reset();
}

} // extern "C"

int EqpmntProcessRun(int argc, char** argv) noexcept
{
    CmnProgramName(argc, argv, "device_manager", g_eqpMyName);
    CmnJournalSetOrigin(CMN_JOURNAL_ORIGIN_DEVICE_MANAGER);
    g_eqpLogOut = nullptr;
    // Two units would fight over every name and device: an earlier one goes first.
    (void)EqpmntSuperviseEndEarlier();

    settings::PyInterpreter interpreter;

    // What the reset does is the script's business; start-up goes on whatever it returns.
    (void)EqpmntRunCommand(EQPMNG_RESET_COMMAND);

    cmn::SemHandle sems[kWakeupSemCount];
    for (std::size_t i = 0; i < kWakeupSemCount; ++i) {
        // Mode 0 replaces a leftover of the name, which is why the earlier unit has to be gone by
        // now. The count starts at 0, so a wait blocks until someone posts.
        sem_t* s = EqpmntCreateSem(0, kWakeupSems[i], 0);
        if (!s) {
            int e = errno;
            ERR_OUT(g_eqpMyName, LOG_TYPE_DEVELOP, LOG_LV_ERR,
                    "failed in making of a semaphore[%s]:%d: %s", kWakeupSems[i], e, strerror(e));
            return -1;
        }
        sems[i] = cmn::SemHandle(s, kWakeupSems[i]);
    }

    cmn::Segment segment = CmnCreateSegment(EQPMNG_SHM_NAME, sizeof(eqp_shm_s), g_eqpMyName);
    if (!segment)
        return -1;
    // Bound only now because the switches lie in the segment; earlier failures go out through
    // ERR_OUT.
    cmn::LogBinding logBinding(
        g_eqpLogOut,
        CmnLoadLogSwitches(EQPMNG_LOG_CONF, &segment.as<eqp_shm_s>()->log_inf, g_eqpMyName));

    // The started programs are reaped and watched here; a death restarts the set.
    if (EqpmntSuperviseInit() != 0) {
        EQP_LOG(LOG_LV_ERR, "SIGCHLD handler failed");
        return -1;
    }

    _HW_MODEL model = LoadHwInfo(EQPMNG_MODEL_FILE);
    EQP_LOG(LOG_LV_NOTICE, "LoadHwInfo : %d", static_cast<int>(model));
    // A false ok skips the remaining start-up steps but not the clean-up nor, unless a stop signal
    // came, the web UI. With an unknown model, for example, neither the inbox nor the programs are
    // started.
    bool ok = model != HW_MODEL_NONE;
    if (!ok)
        EQP_LOG(LOG_LV_ERR, "Not found Hardware Infomation");
    if (ok) {
        int rc = EqpmntProcessInit();
        EQP_LOG(LOG_LV_NOTICE, "EqpmntProcessInit():%d", rc);
        ok = rc == 0;
    }
    if (ok) {
        EQP_LOG(LOG_LV_NOTICE, "system wake up sequence start");
        // The positions follow kWakeupSems: 0 is EQPMNG_SEM_INIT_END and 3 is
        // EQPMNG_SEM_SYSTEM_WAKEUP. Reordering that array would hand the wrong semaphore to a
        // phase, here and at every restart.
        sem_t* const wakeup[] = {sems[0].get(), sems[1].get(), sems[2].get(), sems[3].get()};
        // Done before the sequence, so that the model and semaphores are known when the
        // supervision has to repeat it.
        EqpmntSuperviseSetWakeup(model, wakeup);
        int rc = EqpmngSystemWakeupSequence(model, sems[0].get(), sems[1].get(), sems[2].get(),
                                            sems[3].get());
        EQP_LOG(LOG_LV_NOTICE, "system wake up sequence end:%d", rc);
        EqpmntSuperviseJournalUp(rc);
        ok = rc == 0;
    }
    if (EqpmntSuperviseStopSignal() != 0) {
        // Stopped during the start: nothing of it may outlive the manager.
        EQP_LOG(LOG_LV_WARNING, "process is ended by signal %d", EqpmntSuperviseStopSignal());
        EndUnit();
        ok = false;
    } else {
        // The web UI comes up in every case, so that a unit that failed to start is reachable.
        StartWebServer();
    }
    if (ok) {
        EQP_LOG(LOG_LV_NOTICE, "equipment manage start");
        (void)EqpmntProcessMain();
    }

    EqpmntProcessFinal();
    // The exit status is the result of this call; a failed wake-up does not change it.
    int status = segment.Unlink();
    EqpmngDeInitFailureInfo(true);
    // The supervision still holds the bare pointers, so no restart or drain may run after this
    // loop.
    for (auto& s : sems)
        s.reset();
    (void)FinalizeHwLibrary();
    return status;
}
