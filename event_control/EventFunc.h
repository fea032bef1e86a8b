// io_event's board side: contact inputs and output, status LEDs, amplifier limit and mute,
// system information. The decisions are pure functions; the Apply/Set functions touch the
// board.
#pragma once

#include "event_control/event_if.h"
#include "platform/boardio/BoardIoTypes.h"
#include "settings/ConfigAudioData.h"

#include <array>
#include <cstddef>
#include <cstdint>

enum D_EVENT_CIN_TYPE : int {
    D_EVENT_CIN_TYPE_NONE = -1,
    D_EVENT_CIN_TYPE_1 = 0,
    D_EVENT_CIN_TYPE_2 = 1,
    D_EVENT_CIN_TYPE_MAX = 2,
};

// Status-LED patterns; the remembered pattern starts at a value that matches none.
constexpr int EVENT_LED_PATTERN_IDLE = 0;
constexpr int EVENT_LED_PATTERN_PLAY = 1;
constexpr int EVENT_LED_PATTERN_FAILURE = 2;
constexpr int EVENT_LED_PATTERN_LUMVEX = 3;
constexpr int EVENT_LED_PATTERN_UNSET = 4;

// ---- decisions ----

// Amplifier-limit family of a model: 0 the two horn models, 1 horn-mass, 2 any other.
int AmpLimitFamily(int model) noexcept;
// AMPOUT_4W, AMPOUT_8W, AMPOUT_15W for the horn models.
std::array<int, 3> AmpLimitQ(bool dc, bool pls, bool pow) noexcept;
struct AmpLimitM_s {
    int w8;
    int w15;
    const char* text; // "Pow : PoE+" or "Pow : PoE"
};
AmpLimitM_s AmpLimitM(bool pls, bool pow) noexcept;
// True when "AMP_MUTE" is to be 1.
bool SpeakerMuteOn(const AUDIO_DATA& audio) noexcept;

// Status-LED pattern from the Lumvex command, the failure flag and the playing flag.
int StatusLedPattern(bool lumvex, bool failure, bool playing) noexcept;
// 0 the two horn models, 1 horn-mass, 2 any other.
int StatusLedModelIndex(int model) noexcept;
struct LedStep_s {
    bool blink; // false: WriteHwLed with type; true: WriteHwLedBlink with setting
    const char* name;
    _HW_LED_TYPE type;
    PulseSetting_s setting;
};
struct LedPlan_s {
    bool abnormal;
    int count;
    LedStep_s steps[2];
};
LedPlan_s StatusLedPlan(int modelIndex, int pattern) noexcept;

struct ControloutPlan_s {
    enum Kind { NONE, LEVEL, PULSE } kind;
    int value;
    PulseSetting_s pulse;
};
// Level mode (sig 1) writes every time; pulse mode pulses once per change of the value.
ControloutPlan_s ControloutDecision(bool value, int signalMode, unsigned durationSec,
                                    bool lastPulseValue) noexcept;

// The playing-broadcast flag of a playing state.
bool IsPlayingBroadcastState(const event_msg_play_state_s& s) noexcept;
// True when any of the first count flags equals value; channel: last such (1-based), or 0.
bool IsBroadcastingMulticast(const std::uint32_t* flags, std::uint32_t value, int count,
                             int* channel) noexcept;
struct EventIdentity_s {
    const char* terminalName;
    int terminalId;
    const char* ipAddress;
    const char* macAddress;
};
event_system_info_s BuildSystemInfo(const event_msg_play_state_s& s,
                                    const EventIdentity_s& id) noexcept;

// Entry of a level table: 0 and active, or -1 when the name is absent.
int IsActive(const ReadLevelDataAll_s* table, const char* name, bool* active) noexcept;
int CheckChanged(const ReadLevelDataAll_s* now, const ReadLevelDataAll_s* prev, const char* name,
                 bool* changed, bool* active) noexcept;

// Configuration entries; 0 or -1.
int ConvertHwInSetting(HwInSettingInfo_s* out, const char* name, std::size_t nameLen, int act,
                       int sig, int tri, int dur) noexcept;
int ConvertHwOutSetting(HwOutSettingInfo_s* out, const char* name, std::size_t nameLen, int act,
                        int sig, int tri) noexcept;

// ---- board side ----

// Builds the configuration, initialises the board library and registers the callbacks.
int InitHwLibrary() noexcept;
int InitialHwDetection() noexcept;
int SetAmpLimit() noexcept;
int SetAmpLimit_Q() noexcept;
int SetAmpLimit_M() noexcept;
int SetSpeakerMute() noexcept;
int ControlinEvent(bool isActive, bool isLevel, int levelType) noexcept;
int ControlinEventLevel(bool isActive, int levelType) noexcept;
int ControlinEventEdge(bool isActive, int levelType) noexcept;
int ControloutEvent(bool isActive, int signalMode, unsigned durationSec) noexcept;
int UpdatePlayState(const event_msg_play_state_s* s) noexcept;
int ControlStatusLed() noexcept;
int UpdateSystemInfo(const event_msg_play_state_s* s) noexcept;
// Logs "Abnormal function"; -1.
int AbnormalFunc() noexcept;

int RecvHwLevelEvent(const std::uint8_t* msg) noexcept;
int RecvHwEdgeEvent(const std::uint8_t* msg) noexcept;
int RecvHwBlinkEndEvent(const std::uint8_t* msg) noexcept;
int RecvPlayState(const std::uint8_t* msg) noexcept;

// Board-library callbacks: post the data to our own inbox.
int SendMeHwLevelEvent(const ReadLevelDataAll_s* levels) noexcept;
int SendMeHwEdgeEvent(const char* funcName) noexcept;
int SendMeBlinkEndEvent(const char* funcName) noexcept;

// Pattern requests to the arbiter; results as the arbiter client's.
int SendStartPlayPattern(unsigned pattern, unsigned schedule, int digitalGain) noexcept;
int SendEndPlayPattern(unsigned pattern, unsigned schedule, int digitalGain) noexcept;
int SendStartPlayPatternLevel(unsigned pattern, unsigned schedule, int levelType,
                              int levelState) noexcept;
int SendEndPlayPatternLevel(unsigned pattern, unsigned schedule, int levelType,
                            int levelState) noexcept;
