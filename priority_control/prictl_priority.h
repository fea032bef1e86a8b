// The arbiter core: its inbox, the receive loop and the dispatch table.
#pragma once

#include "common/eqpmng_cmn.h"

#include <array>
#include <cstddef>
#include <cstdint>

extern "C" {

constexpr std::uint32_t PRICTL_KIND_EXIT = 0x00010004;

using prictl_handler_t = int (*)(const common_msg_s* msg, std::size_t bufSize);

struct func_table_s {
    unsigned int msg_kind;
    prictl_handler_t pfunc;
};

int prictlPriorityInit() noexcept;
int prictlPriorityDataSync() noexcept;
int prictlPriorityMain() noexcept;
void prictlPriorityFinal() noexcept;

// Source start, stop and restart; results 0 or -1.
int prictlSendStop(int kind, int num) noexcept;
// levelType -1 for an ordinary resume, 0 or 1 for a level-triggered pattern.
int prictlSendStart(int kind, int num, int levelType) noexcept;
int prictlStopActiveLowPriority(int myKind, int myNum, int activeKind, int activeNum) noexcept;
// Asks for a restart once the message in hand is handled, when the tables are whole again:
// for a source found over in the middle of another decision.
void prictlRestartAfterMessage() noexcept;
int prictlReStart() noexcept;
// Restarts the outside ONVIF server with the current user settings; always 0.
int prictlReflectSettingNvtd() noexcept;
// Writes both servers' account files again (the scripts remove them while ONVIF is off) and
// starts nvtd when ONVIF is on and it was not started.
void prictlReflectOnvifAccount(bool onvifOn) noexcept;

// Message handlers, one per row of the dispatch table.
int prictlRtpReception(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtpParamChange(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlOnvifReception(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtpSendReq(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtpPlayReply(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtpSendReply(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtspResult(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtspSendReply(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRtspSendReq(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlSipNotifyStatus(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlSipControl(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlSipControlResponse(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlPlay(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlLoadUpdateSetting(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRecvNotifyBgmStatus(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRecvNotifySipRegInfo(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlRecvNotifySipConnectInfo(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlDebug(const common_msg_s* msg, std::size_t bufSize) noexcept;
int prictlSipCall(const common_msg_s* msg, std::size_t bufSize) noexcept;

} // extern "C"

constexpr std::size_t PRICTL_FNC_TBL_ROWS = 19;
extern const std::array<func_table_s, PRICTL_FNC_TBL_ROWS> fnc_tbl;

// The row for a kind, or nullptr.
const func_table_s* prictlFindHandler(unsigned int kind) noexcept;

// ---- choosing what plays next: a pure plan, then the sends ----

// What the choice is made from, read from the tables beforehand.
struct prictl_restart_view_s {
    bool anyActive; // some row plays
    bool waiting;   // a row waits: waitKind, waitNum
    int waitKind;
    int waitNum;
    bool level; // a level-triggered pattern may play: levelNo, levelType
    int levelNo;
    int levelType;
    bool levelIsRelay; // it only switches the contact output
    int levelVsWait;   // priTblCompPriority(level pattern, waiting row)
};

enum prictl_restart_why_e {
    PRICTL_RESTART_RELAY,           // the relay pattern, ahead of the resume it never competes with
    PRICTL_RESTART_RESUME,          // the waiting row
    PRICTL_RESTART_LEVEL_OVER_WAIT, // the level pattern instead of the waiting row
    PRICTL_RESTART_LEVEL,           // the level pattern, judged later against what plays
};

struct prictl_restart_step_s {
    prictl_restart_why_e why;
    int kind;
    int num;
    int levelType; // -1 for an ordinary resume
};

struct prictl_restart_plan_s {
    std::array<prictl_restart_step_s, 2> steps;
    int count;
    bool compared; // the level pattern was weighed against the waiting row
    int comp;      // that comparison; -1 when the level pattern is the waiting row itself
};

// The starts prictlReStart sends, in order; no table is read or written.
prictl_restart_plan_s prictlPlanReStart(const prictl_restart_view_s& v) noexcept;
