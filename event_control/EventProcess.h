// io_event: the process frame, the settings fan-out and the handlers of the inbox that do
// not touch the board.
#pragma once

#include "common/eqpmng_cmn.h"
#include "event_control/EventConfig.h"
#include "platform/boardio/BoardIoTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>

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
