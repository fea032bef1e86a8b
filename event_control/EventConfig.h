// io_event's settings: the held screens, their loaders and the settings dump.
#pragma once

#include "settings/ConfigAudioData.h"
#include "settings/ConfigGPIOData.h"
#include "settings/OperationEventData.h"
#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr std::size_t EVENT_SCHEDULE_COUNT = 1440;

struct SCHEDULE_DATA {
    std::uint16_t Eveact;
    char Evename[25];
    std::uint16_t Eveterm;
    char Sdate[11];
    char Edate[11];
    std::uint16_t Eveperiod;
    std::uint16_t Evemon;
    std::uint16_t Evetue;
    std::uint16_t Evewed;
    std::uint16_t Evethu;
    std::uint16_t Evefri;
    std::uint16_t Evesat;
    std::uint16_t Evesun;
    char Evestime[9];
    char Eveetime[9];
    std::uint16_t Pattern;
};
static_assert(sizeof(SCHEDULE_DATA) == 88);
static_assert(offsetof(SCHEDULE_DATA, Eveterm) == 28);
static_assert(offsetof(SCHEDULE_DATA, Eveperiod) == 52);
static_assert(offsetof(SCHEDULE_DATA, Pattern) == 86);
static_assert(std::is_trivially_copyable_v<SCHEDULE_DATA>);

struct ScheduleDataList_s {
    SCHEDULE_DATA schedule[EVENT_SCHEDULE_COUNT];
};

struct EventProcessSetting_s {
    ScheduleDataList_s scheduleScreen;
    EVENT_DATA eventScreen;
    GPIO_DATA gpioScreen;
    AUDIO_DATA audioScreen;
};
static_assert(std::is_trivially_copyable_v<EventProcessSetting_s>);

// Labels from the web server; 0 or -1.
int InitSettingEventProcess() noexcept;
// Schedule, event, GPIO and audio, stopping at the first failure; 0 or -1.
int LoadMasterSettingEventProcess(EventProcessSetting_s* setting) noexcept;
// The one fixed schedule record in entry 0 (the schedule screen is not read); 0.
int LoadMasterSettingSchedule(ScheduleDataList_s* list) noexcept;
// Each screen loader keeps the held record on a failed read: 0 or -1 (audio: 1 or -1).
int LoadMasterSettingEvent(EVENT_DATA* event) noexcept;
int LoadMasterSettingGpio(GPIO_DATA* gpio) noexcept;
int LoadMasterSettingAudio(AUDIO_DATA* audio) noexcept;
// Nothing to load in the data-synchronisation phase; 0.
int LoadReferenceEventSetting() noexcept;
// Writes the held settings to the log.
void DumpMasterSettingEventProcess(const EventProcessSetting_s* setting) noexcept;
// Logs each rejected label.
void LogNgInfo(const NGINFO* ng) noexcept;
// The values the GPIO loader imposes before storing a screen.
void ApplyGpioOverrides(GPIO_DATA* gpio) noexcept;
