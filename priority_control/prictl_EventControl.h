// Patterns and level-triggered inputs, the settings fan-out, internal background music, and
// the playing state sent to io_event after every handled message.
#pragma once

#include "clients/pri_if/pri_if.h"
#include "event_control/event_if.h"
#include "priority_control/prictl_config.h"
#include "settings/OperationPatternData.h"

#include <array>
#include <cstddef>
#include <cstdint>

extern "C" {

constexpr int PRICTL_LEVEL_TYPES = 2;
constexpr int PRICTL_DIGITAL_GAIN_UNSET = 0x7FFFFFFF;
constexpr unsigned int PRICTL_BROADCAST_TYPE_MAX = 3;
constexpr int PRICTL_CTLOUT_ROWS = 101;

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

// One entry per level-triggered input.
struct prictl_level_info_s {
    int state;         // 1 while the input is asserted
    int playableTimes; // starts still allowed
    int patternNo;     // the pattern the input wants
    int priority;      // order counter between the two entries, not a priority number
};
extern prictl_level_info_s Level_Info[PRICTL_LEVEL_TYPES];

enum en_pri_pattern_bgm_control {
    PRICTL_PATTERN_BGM_START = 0,
    PRICTL_PATTERN_BGM_STOP = 1,
};

// An operation of the pattern table: (record, pattern, schedule, level type, play, gain).
using prictl_operation_t = int (*)(const PATTERN_DATA* pattern, unsigned short patternNo,
                                   unsigned int schedule, int levelType, bool play,
                                   int digitalGain) noexcept;
struct prictl_operation_row_s {
    unsigned short opType;
    prictl_operation_t operation;
};

// An action of the settings fan-out for one screen id; 0 or -1.
using prictl_update_action_t = int (*)(unsigned int screenId) noexcept;
struct prictl_update_setting_row_s {
    unsigned int screenId;
    prictl_update_action_t action;
};

// Starts (play true) or stops a pattern through its operation type.
int prictlPlayPattern(unsigned short patternNo, unsigned int schedule, int levelType, bool play,
                      int digitalGain) noexcept;
int prictlOperationPlay(const PATTERN_DATA* pattern, unsigned short patternNo,
                        unsigned int schedule, int levelType, bool play, int digitalGain) noexcept;
int prictlOperationCall(const PATTERN_DATA* pattern, unsigned short patternNo,
                        unsigned int schedule, int levelType, bool play, int digitalGain) noexcept;
// Copies the media-target fields (-1 for a missing record).
int ConvertMediaTargetInfo(const PATTERN_DATA* pattern, MediaTargetInfo_s* out) noexcept;
// Copies the three call targets (-1 for a missing record).
int ConvertCallPriorityInfo(const PATTERN_DATA* pattern, CallPriorityInfo_s* out) noexcept;

// Whether a level-triggered audio pattern is wanted and playable; reports its level type and
// row. Asserted contact-output entries are switched on here and never answered: they play no
// audio, so they do not compete with the rows the restart chooses between.
bool prictlCanPlayLevelPattern(int* levelType, int* kind, int* num) noexcept;
void prictlDecrementLevelPlayabletimes(int levelType) noexcept;
int prictlInitLevelInfo(int levelType) noexcept;
int prictlUpdateLevelInfo(int levelType, int levelState, int patternNo) noexcept;
void prictlSetLevelState(int levelType, int value) noexcept;
void prictlSetLevelPlayabletimes(int levelType, int value) noexcept;
void prictlSetLevelPatternNo(int levelType, int value) noexcept;
void prictlSetPriority(int levelType, bool reset) noexcept;
// False for pattern 0, an unreadable pattern, or a level request for a calling pattern.
bool prictlIsOkPattern(int levelType, int patternNo) noexcept;

// Ends the playing broadcast of a type (1 anything but multicast, 2 only calls).
int prictrlEndBroadcastType(unsigned int broadcastType) noexcept;
bool isEndBroadcastCondition(unsigned int broadcastType, int kind, int num) noexcept;
// True for a source whose end is reported later (the SIP call, a play or calling pattern).
bool hasWaitForResponseCommand(int kind, int num) noexcept;
// A BGM ended: its row becomes INACTIVE (a WAIT row stays WAIT) and the restart runs.
int prictlRecvEndBgmStatus(unsigned int patternNo, unsigned int scheduleNo) noexcept;

// Settings fan-out, one action per row of updateSettingTable.
int SendUpdateSettingToMe(unsigned int screenId) noexcept;
int SendUpdateSettingToRtpControl(unsigned int screenId) noexcept;
int SendUpdateSettingToRtspControl(unsigned int screenId) noexcept;
int SendUpdateSettingToSipControl(unsigned int screenId) noexcept;
int SendUpdateSettingToOnvif(unsigned int screenId) noexcept;
int SendUpdateSettingToDummy(unsigned int screenId) noexcept;

// Internal background music.
#define PRICTL_BGM_START_SCRIPT "/home/root/QEL_R8KM/Application/audioshell/start_bgm.sh"
#define PRICTL_BGM_STOP_SCRIPT "/home/root/QEL_R8KM/Application/audioshell/stop_bgm.sh"
#define PRICTL_BGM_PLAYLIST_FILE "/home/root/QEL_R8KM/Application/bgm_playlist.txt"
#define PRICTL_OVERRIDE_PLAYCOUNT "/tmp/playcount"
#define PRICTL_OVERRIDE_INTERVAL "/tmp/interval"
#define PRICTL_OVERRIDE_OFFSET_VOLUME "/tmp/offsetVolume"
constexpr std::size_t PRICTL_BGM_COMMAND_SIZE = 256;
constexpr double PRICTL_BGM_MIN_SECONDS = 0.1;
constexpr double PRICTL_BGM_MAX_SECONDS = 86400.0;

int prictlInternalBgmPatternPriorityControl(int control, unsigned short patternNo,
                                            unsigned int schedule, int levelType,
                                            unsigned short medrep, short offsetVolume,
                                            int digitalGain, const char* medsor,
                                            const MediaTargetInfo_s* target) noexcept;
int prictlRequestInternalBgm(int control, unsigned short patternNo, unsigned int schedule,
                             int levelType, unsigned short medrep, short offsetVolume,
                             int digitalGain, const char* medsor,
                             const MediaTargetInfo_s* target) noexcept;
// Starts the BGM now through the start script; 0 once the script was handed over.
int prictPlaylInternalBgm(unsigned short patternNo, unsigned int schedule, unsigned short medrep,
                          short offsetVolume, int digitalGain, const char* medsor,
                          const MediaTargetInfo_s* target) noexcept;
// Runs the stop script and waits for it; 0, or -1 when the command cannot be formatted.
int prictlStopInternalBgm() noexcept;
// External BGM: accepted, no action.
int prictlExternalBgmPatternPriorityControl(int control, unsigned short patternNo,
                                            unsigned int schedule, int levelType,
                                            unsigned short medrep, short volume,
                                            const char* medipaddr,
                                            const MediaTargetInfo_s* target) noexcept;
// Copies into out the files of media that exist, are not empty and last 0.1 s to 24 h, in
// order; 0, or -1 if none passed or a check command could not be started.
int CheckPlayList(const MediaData_s* media, MediaData_s* out, int count) noexcept;
// Runs a command and reads one number from its first output line; 0, or -1 with *out -1.
int GetExecCommandResultInt(const char* command, int* out) noexcept;
int GetExecCommandResultDouble(const char* command, double* out) noexcept;
// Reads and deletes a one-shot override file; the default when it is absent or unreadable.
int prictlGetRemoteProtocolParameter(const char* fileName, int defaultValue) noexcept;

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

constexpr std::size_t PRICTL_UPDATE_SETTING_ROWS = 24;
extern const std::array<prictl_update_setting_row_s, PRICTL_UPDATE_SETTING_ROWS> updateSettingTable;

// Text helpers of the BGM commands (C++ only).
namespace prictl
{
// `text` in single quotes for sh, each ' written as '\''; a text starting with '-' gets "./"
// so that no command takes it for an option. False when it does not fit in size bytes.
bool ShellQuotePath(const char* text, char* out, std::size_t size) noexcept;
// The start command for the BGM script, or false when it does not fit in size bytes.
bool FormatBgmStartCommand(char* out, std::size_t size, const char* file, double offsetVolume,
                           int playCount, int interval, unsigned int patternNo,
                           unsigned int schedule) noexcept;
} // namespace prictl
