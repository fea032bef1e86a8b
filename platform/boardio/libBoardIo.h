// Board I/O library: contact inputs and outputs, LEDs, amplifier and power-detection lines,
// named by text. This build drives the simulated board shared by every process of the unit
// (see board_sim.h); the `board` tool reads and sets its lines from outside.
//
// All functions return 0 on success and -1 on failure unless stated.
#pragma once

#include "platform/boardio/BoardIoTypes.h"

#define BOARDIO_API __attribute__((visibility("default")))

extern "C" {

// Callbacks run on the library's own thread; they should only hand the data on and return
// 0 (or -1 when they could not). They must not call FinalizeHwLibrary.
typedef int (*HwReadLevelEventFunc)(const ReadLevelDataAll_s* levels);
typedef int (*HwReadEdgeEventFunc)(const char* funcName);
typedef int (*HwBlinkEndEventFunc)(const char* funcName);

// Accepts the model and configures the listed input and output lines.
BOARDIO_API int InitializeHwLibrary(_HW_MODEL model, const HwSetting_s* setting) noexcept;
// Fills the table with every input line's name and current state (count: table entries).
BOARDIO_API int InitializeHw(ReadLevelDataAll_s* table, int count) noexcept;
// After StartHwContorl: the full table whenever a level input changes.
BOARDIO_API int RegisterReadLevelEvent(HwReadLevelEventFunc func) noexcept;
// After StartHwContorl: the name of an edge-mode input each time it becomes active.
BOARDIO_API int RegisterReadEdgeEvent(HwReadEdgeEventFunc func) noexcept;
// The LED name when a blink started with isEndResponse ends.
BOARDIO_API int RegisterBlinkEndEvent(HwBlinkEndEventFunc func) noexcept;
// Monitoring and callbacks begin; changes since InitializeHw are reported then.
BOARDIO_API int StartHwContorl() noexcept;
// Sets an output line (or a one-colour LED) to 0 or 1 at once; a running pulse stops.
BOARDIO_API int WriteHw(const char* funcName, int value) noexcept;
// Shows a colour (multi-colour LED) or LED_OFF / LED_ON / LED_AUTO (one-colour LED).
BOARDIO_API int WriteHwLed(const char* funcName, _HW_LED_TYPE type) noexcept;
// Blinks an LED as the setting describes; reports the end if asked.
BOARDIO_API int WriteHwLedBlink(const char* funcName, const PulseSetting_s* setting) noexcept;
// Pulses an output line as the setting describes.
BOARDIO_API int StartPulseHw(const char* funcName, const PulseSetting_s* setting) noexcept;
// Stops a running pulse or blink; the line takes its restore value. Nothing running is 0.
BOARDIO_API int StopPulseHw(const char* funcName) noexcept;
// Stops the library's thread and the pulses this process runs; safe without initialisation.
BOARDIO_API int FinalizeHwLibrary() noexcept;

} // extern "C"
