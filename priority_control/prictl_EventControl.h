// Patterns and level-triggered inputs, the settings fan-out, internal background music, and
// the playing state sent to io_event after every handled message.
#pragma once

#include "clients/pri_if/pri_if.h"
#include "event_control/event_if.h"
#include "settings/OperationPatternData.h"

#include <cstddef>

extern "C" {

constexpr int PRICTL_LEVEL_TYPES = 2;
constexpr int PRICTL_DIGITAL_GAIN_UNSET = 0x7FFFFFFF;

// Copied from a pattern for its operation.
struct MediaTargetInfo_s {
    unsigned short Medtarget;
    unsigned short Meddelay;
    char Medtarip[16];
    unsigned short Medsipmode;
};
struct CallPriorityInfo_s {
    char call1st[32];
    char call2nd[32];
    char call3rd[32];
};

// Starts (play true) or stops a pattern through its operation type.
int prictlPlayPattern(unsigned short patternNo, unsigned int schedule, int levelType, bool play,
                      int digitalGain) noexcept;
// Whether a level-triggered pattern is wanted and playable; reports its level type and row.
bool prictlCanPlayLevelPattern(int* levelType, int* kind, int* num) noexcept;
void prictlDecrementLevelPlayabletimes(int levelType) noexcept;
int prictlInitLevelInfo(int levelType) noexcept;
int prictlUpdateLevelInfo(int levelType, int levelState, int patternNo) noexcept;
bool prictlIsOkPattern(int levelType, int patternNo) noexcept;
int prictrlEndBroadcastType(unsigned int broadcastType) noexcept;

// Playing state and contact output.
int prictlGetPlayInitState(event_msg_play_state_s* state) noexcept;
int prictlGetPlayState(event_msg_play_state_s* state) noexcept;
int prictlConvertPriorityTable(event_msg_play_state_s* state) noexcept;
int prictlDecideControlout(event_msg_play_state_s* state) noexcept;
int prictlSendPlayingState() noexcept;
void prictlInitControloutTable() noexcept;
int prictlOperationCtlOut(const PATTERN_DATA* pattern, unsigned short patternNo,
                          unsigned int schedule, int levelType, bool play,
                          int digitalGain) noexcept;
int prictlSetControloutTable(int patternNo, bool on) noexcept;
bool prictlIsActiveControlout() noexcept;

} // extern "C"
