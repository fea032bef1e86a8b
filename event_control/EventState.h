// io_event's process-wide state: its name, identity arguments, log switches, held settings
// and level table, and the two flags the decisions read.
#pragma once

#include "common/cmn_daemon.h"
#include "common/eqpmng_cmn.h"
#include "event_control/EventConfig.h"
#include "event_control/event_if.h"
#include "platform/boardio/BoardIoTypes.h"

constexpr const char* EVENT_LOG_CONF = "./log_event_handle.conf";

// The program name from argv[0] ("io_event" without one).
void SetProcName(int argc, char** argv) noexcept;
const char* GetProcName() noexcept;
void SetHwModel(const char* arg) noexcept;
_HW_MODEL GetHwModel() noexcept;
// Stores the identity values of argv; a missing position reads as empty or 0.
void SetIdentity(int argc, char** argv) noexcept;
const char* GetTerminalName() noexcept;
int GetTerminalId() noexcept;
const char* GetIpAddress() noexcept;
const char* GetMacAddress() noexcept;
const log_out_s* GetLogInf() noexcept;
void SetDoLumvexCommand(bool on) noexcept;
bool GetDoLumvexCommand() noexcept;
void SetIsPlayingBroadcast(bool on) noexcept;
bool GetIsPlayingBroadcast() noexcept;
EventProcessSetting_s& GetSetting() noexcept;
ReadLevelDataAll_s& GetLevelTable() noexcept;
// Reads EVENT_LOG_CONF into the process's switches and reports them.
void LoadLogSwitches() noexcept;
