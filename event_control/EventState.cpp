/*
 * Keeps the daemon's process-wide state in zero-initialised file-local objects and sends its log
 * lines out with the stored name. Other code reads and changes the state through the functions
 * here; GetSetting and GetLevelTable hand out references, so callers edit the stored objects in
 * place. SetProcName has to run before LoadLogSwitches and the first log line, since both use the
 * name.
 */
#include "event_control/EventState.h"

#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "event_control/EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace
{

struct ProcessState {
    char procName[CMN_NAME_SIZE];
    _HW_MODEL model;
    char terminalName[EVENT_TERMINAL_NAME_SIZE];
    int terminalId;
    char ipAddress[EVENT_IP_ADDRESS_SIZE];
    char macAddress[EVENT_MAC_ADDRESS_SIZE];
    log_out_s logInf;
    // Lowered by Init and raised by RecvControlLedBlink.
    bool lumvex;
    bool playing;
};

ProcessState g_state{};
EventProcessSetting_s g_setting{};
ReadLevelDataAll_s g_levels{};

} // namespace

// ---- logging ----

void Log(int type, int level, const char* fmt, ...) noexcept
{
    char buf[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    // Text that does not fit is cut and still terminated. A negative result means a formatting
    // error, and the line is dropped.
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    LOG_OUT(&g_state.logInf, g_state.procName, type, level, "%s", buf);
}

void ErrorLog(int type, int level, const char* fmt, ...) noexcept
{
    char buf[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // Unlike Log, this path does not pass the log switches.
    ERR_OUT(g_state.procName, type, level, "%s", buf);
}

// ---- state ----

void SetProcName(int argc, char** argv) noexcept
{
    CmnProgramName(argc, argv, "io_event", g_state.procName, sizeof g_state.procName);
}
const char* GetProcName() noexcept
{
    return g_state.procName;
}
void SetHwModel(const char* arg) noexcept
{
    // A null argument or text without a leading number gives model 0.
    g_state.model = static_cast<_HW_MODEL>(arg ? atoi(arg) : 0);
}
_HW_MODEL GetHwModel() noexcept
{
    return g_state.model;
}

void SetIdentity(int argc, char** argv) noexcept
{
    // A missing position yields an empty string, so atoi gives 0 and the copied text is empty.
    // With argc 3, position 2 is read from argv and position 3 is empty.
    auto arg = [argc, argv](int pos) -> const char* { return pos < argc ? argv[pos] : ""; };
    SetHwModel(arg(EQPMNG_MODEL_POS));
    cmn::CopyText(g_state.terminalName, sizeof g_state.terminalName, arg(EQPMNG_TERMINAL_NAME_POS));
    g_state.terminalId = atoi(arg(EQPMNG_TERMINAL_ID_POS));
    cmn::CopyText(g_state.ipAddress, sizeof g_state.ipAddress, arg(EQPMNG_IPADDRESS_POS));
    cmn::CopyText(g_state.macAddress, sizeof g_state.macAddress, arg(EQPMNG_MACADDRESS_POS));
}

const char* GetTerminalName() noexcept
{
    return g_state.terminalName;
}
int GetTerminalId() noexcept
{
    return g_state.terminalId;
}
const char* GetIpAddress() noexcept
{
    return g_state.ipAddress;
}
const char* GetMacAddress() noexcept
{
    return g_state.macAddress;
}
const log_out_s* GetLogInf() noexcept
{
    return &g_state.logInf;
}
void SetDoLumvexCommand(bool on) noexcept
{
    g_state.lumvex = on;
}
bool GetDoLumvexCommand() noexcept
{
    return g_state.lumvex;
}
void SetIsPlayingBroadcast(bool on) noexcept
{
    g_state.playing = on;
}
bool GetIsPlayingBroadcast() noexcept
{
    return g_state.playing;
}
EventProcessSetting_s& GetSetting() noexcept
{
    return g_setting;
}
ReadLevelDataAll_s& GetLevelTable() noexcept
{
    return g_levels;
}

void LoadLogSwitches() noexcept
{
    // The switches live in process memory and are used whatever the file said.
    (void)CmnLoadLogSwitches(EVENT_LOG_CONF, &g_state.logInf, g_state.procName);
}
