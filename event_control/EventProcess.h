// io_event: process-wide state, logging, the process frame and the handlers of the inbox
// that do not touch the board.
#pragma once

#include "common/eqpmng_cmn.h"
#include "event_control/EventConfig.h"
#include "platform/boardio/BoardIoTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr const char* EVENT_LOG_CONF = "./log_event_handle.conf";

// Identity arguments: start number, model, unit name, unit ID, IP, MAC.
constexpr int EQPMNG_START_NO_POS = 1;
constexpr int EQPMNG_MODEL_POS = 2;
constexpr int EQPMNG_TERMINAL_NAME_POS = 3;
constexpr int EQPMNG_TERMINAL_ID_POS = 4;
constexpr int EQPMNG_IPADDRESS_POS = 5;
constexpr int EQPMNG_MACADDRESS_POS = 6;

// Formats into a 1024-byte buffer and hands it on as text, so '%' in the values is inert.
void Log(int type, int level, const char* fmt, ...) noexcept __attribute__((format(printf, 3, 4)));
void ErrorLog(int type, int level, const char* fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

#define EV_LOG(level, ...) Log(LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
// "%s : %s : %d : " traces: source unit, function, line.
#define EV_TRACE(unit, level, fmt, ...)                                                            \
    EV_LOG((level), "%s : %s : %d : " fmt, (unit), __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Process-wide state.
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

// Arbiter requests.
int SendStartPlayPattern(unsigned pattern, unsigned schedule, int digitalGain) noexcept;
int SendEndPlayPattern(unsigned pattern, unsigned schedule, int digitalGain) noexcept;
int SendStartPlayPatternLevel(unsigned pattern, unsigned schedule, int levelType,
                              int levelState) noexcept;
int SendEndPlayPatternLevel(unsigned pattern, unsigned schedule, int levelType,
                            int levelState) noexcept;

// Settings fan-out: one row per action, walked in order; a screen may have two rows.
using UpdateSettingFunc = int (*)(std::uint32_t screenId) noexcept;
struct UpdateSettingRow {
    std::uint32_t screenId;
    UpdateSettingFunc func;
};
int SendUpdateSettingToMe(std::uint32_t screenId) noexcept;
int SendUpdateSettingToDummy(std::uint32_t screenId) noexcept;
int SendUpdateSettingToPrictlRow(std::uint32_t screenId) noexcept;
int SendUpdateSettingToEqpmngRow(std::uint32_t screenId) noexcept;
extern const std::array<UpdateSettingRow, 24> updateSettingTable;

// Inbox handlers: msg is the whole received message, already checked against its envelope.
using EventMsgHandler = int (*)(const std::uint8_t* msg) noexcept;
int RecvRunEvent(const std::uint8_t* msg) noexcept;
int RecvUpdateSetting(const std::uint8_t* msg) noexcept;
int RecvBroadcastEnd(const std::uint8_t* msg) noexcept;
int RecvControlLedBlink(const std::uint8_t* msg) noexcept;
int CatchDebugEvent(const std::uint8_t* msg) noexcept;

// Pulse parameters of the debug pulse command (parameter 2 to 5); null for other values.
const PulseSetting_s* DebugPulseSetting(int param) noexcept;

// Frame.
int Init() noexcept;
void DeInit() noexcept;
int WakeupSequence() noexcept;
int EventHandler() noexcept;
// main: the whole life of the daemon.
int EventProcessRun(int argc, char** argv) noexcept;
