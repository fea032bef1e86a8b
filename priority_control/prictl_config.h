// The arbiter's own copy of the settings screens it needs, loaded through the settings library.
#pragma once

#include "settings/ConfigOnvifData.h"
#include "settings/ConfigPriorityData.h"
#include "settings/OperationEventData.h"
#include "settings/OperationPatternData.h"
#include "settings/common.h"

#include <cstdint>

extern "C" {

constexpr int PRICTL_PATTERN_COUNT = 100;
constexpr int PRICTL_MEDIA_SLOTS = 100;
// Media sets requested from the settings library. GetPlayList still searches all
// PRICTL_MEDIA_SLOTS slots.
constexpr int PRICTL_MEDIA_LOADED = 20;
constexpr int PRICTL_MEDIA_FILES = 100;
constexpr int PRICTL_MEDIA_PATH_SIZE = 256;
// Slots that are loaded and can be read by number; PRICTL_PRIORITY_ROWS is the larger array size.
constexpr int PRICTL_PRIORITY_SLOTS = 112;
constexpr int PRICTL_PRIORITY_ROWS = 114;

struct PatternList_s {
    PATTERN_DATA pattern[PRICTL_PATTERN_COUNT];
};

struct MediaData_s {
    // Room for 24 characters and the terminator.
    char playListName[25];
    // Files are packed from index 0 and unused entries stay empty. One MediaData_s takes 25 + 100
    // * 256 = 25625 bytes, so the full list is about 2.5 MB and even a single copy is large for a
    // small thread stack.
    char selectMedia[PRICTL_MEDIA_FILES][PRICTL_MEDIA_PATH_SIZE];
};

struct MediaList_s {
    MediaData_s media[PRICTL_MEDIA_SLOTS];
};

struct PriorityList_s {
    PRIORITY_DATA priority[PRICTL_PRIORITY_ROWS];
};

struct PriorityProcessSetting_s {
    PatternList_s patternScreen;
    MediaList_s mediaScreen;
    ONVIF_DATA onvifScreen;
    EVENT_DATA eventScreen;
    PriorityList_s priorityScreen;
};

int InitSettingPrictlProcess() noexcept;
// Points at the live copy, not a snapshot: a later load changes what the caller sees.
PriorityProcessSetting_s* GetPriorityProcessSetting() noexcept;
int LoadMasterSettingPriorityProcess() noexcept;
int LoadReferencePrioritySetting() noexcept;
int LoadSettingPriorityProcess(unsigned int screenId) noexcept;

int LoadMasterSettingPattern(PatternList_s* dst) noexcept;
int LoadMasterSettingPriority(PriorityList_s* dst) noexcept;
// Sets 1-20 into slots 0-19. The slots must hold zero past every text, as they do at start
// and after every load: only what a load overwrites is cleared.
int LoadMasterSettingMedia(MediaList_s* dst) noexcept;
int LoadMasterSettingOnvif(ONVIF_DATA* dst) noexcept;
int LoadMasterSettingEvent(EVENT_DATA* dst) noexcept;

int GetPatternInfo(int patternNo, PATTERN_DATA* out) noexcept;
// Copies a whole MediaData_s into out on a match.
int GetPlayList(const char* name, MediaData_s* out) noexcept;
int GetPriorityNumber(int slot, std::uint16_t* out) noexcept;
int GetOnvifData(ONVIF_DATA* out) noexcept;
void LogNgInfo(const NGINFO* ng) noexcept;

} // extern "C"
