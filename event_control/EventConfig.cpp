#include "event_control/EventConfig.h"

#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "event_control/EventLog.h"
#include "settings/labelname.h"
#include "settings/screen_read.h"

#include <cstring>

namespace
{

constexpr const char* kUnit = "EventConfig";

// Rejected event and contact labels turn the status LED to its failure pattern.
void ReportFailure(const NGINFO& ng)
{
    LogNgInfo(&ng);
    (void)EqpmngSetFailureInfo();
}

} // namespace

// InitLabels reports success as 1; this turns it into the 0 or -1 used by the callers here.
int InitSettingEventProcess() noexcept
{
    if (InitLabels() != 1) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed in initial labels");
        return -1;
    }
    return 0;
}

void LogNgInfo(const NGINFO* ng) noexcept
{
    if (ng)
        settings::LogRejected(*ng, [](const char* line) { EV_LOG(LOG_LV_ERR, "%s", line); });
}

void ApplyGpioOverrides(GPIO_DATA* gpio) noexcept
{
    // Durations are not offered by this unit's board; input 2 has no switch of its own.
    gpio->Indur = 0;
    gpio->Indur2 = 0;
    gpio->Outdur = 0;
    gpio->Inact2 = 1;
}

// Writes entry 0 alone; the other 1439 entries stay as the caller left them.
int LoadMasterSettingSchedule(ScheduleDataList_s* list) noexcept
{
    SCHEDULE_DATA& s = list->schedule[0];
    // Clears the entry first, so the name and the weekday flags, which are not set below, end up
    // empty and 0.
    s = SCHEDULE_DATA{};
    s.Eveact = 1;
    s.Eveterm = 0;
    cmn::CopyText(s.Sdate, sizeof s.Sdate, "2019/1/15");
    cmn::CopyText(s.Edate, sizeof s.Edate, "2019/1/16");
    s.Eveperiod = 1;
    cmn::CopyText(s.Evestime, sizeof s.Evestime, "0:00:00");
    cmn::CopyText(s.Eveetime, sizeof s.Eveetime, "1:00:00");
    s.Pattern = 5;
    return 0;
}

int LoadMasterSettingEvent(EVENT_DATA* event) noexcept
{
    if (!settings::ReadScreen(event, ReadOperationEvent, ReportFailure)) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to read Event");
        return -1;
    }
    return 0;
}

int LoadMasterSettingGpio(GPIO_DATA* gpio) noexcept
{
    GPIO_DATA local{};
    if (!settings::ReadScreen(&local, ReadConfigGPIO, ReportFailure)) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to read Gpio");
        return -1;
    }
    ApplyGpioOverrides(&local);
    *gpio = local;
    return 0;
}

int LoadMasterSettingAudio(AUDIO_DATA* audio) noexcept
{
    // Rejected audio labels are only reported: a wrong volume is no device failure.
    if (!settings::ReadScreen(audio, ReadConfigAudio, [](const NGINFO& ng) { LogNgInfo(&ng); })) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to read Audio");
        return -1;
    }
    return 1;
}

int LoadMasterSettingEventProcess(EventProcessSetting_s* setting) noexcept
{
    if (LoadMasterSettingSchedule(&setting->scheduleScreen) != 0) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to load Schedule Config");
        return -1;
    }
    if (LoadMasterSettingEvent(&setting->eventScreen) != 0) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to load Event Config");
        return -1;
    }
    if (LoadMasterSettingGpio(&setting->gpioScreen) != 0) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to load Gpio Config");
        return -1;
    }
    // Tests for a negative result, as audio success is not 0; a test like the three above would
    // take every good load for a failure.
    if (LoadMasterSettingAudio(&setting->audioScreen) < 0) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to load Audio Config");
        return -1;
    }
    return 0;
}

int LoadReferenceEventSetting() noexcept
{
    return 0;
}

// Logs entry 0 of the schedule, then the event and GPIO screens. The precisions, such as %.24s for
// the 25-byte name, keep each text within its field even if it has no terminator.
void DumpMasterSettingEventProcess(const EventProcessSetting_s* setting) noexcept
{
    const SCHEDULE_DATA& s = setting->scheduleScreen.schedule[0];
    EV_LOG(LOG_LV_NOTICE,
           "scheduleScreen : schedule_%4d\n Eveact = %d, Evename = %.24s, Eveterm = %d, "
           "Sdate = %.10s, Edate = %.10s, Eveperiod = %d, Evemon = %d, Evetue = %d, Evewed = %d, "
           "Evethu = %d, Evefri = %d, Evesat = %d, Evesun = %d, Evestime = %.8s, "
           "Eveetime = %.8s, Pattern = %d",
           0, s.Eveact, s.Evename, s.Eveterm, s.Sdate, s.Edate, s.Eveperiod, s.Evemon, s.Evetue,
           s.Evewed, s.Evethu, s.Evefri, s.Evesat, s.Evesun, s.Evestime, s.Eveetime, s.Pattern);
    const EVENT_DATA& e = setting->eventScreen;
    EV_LOG(LOG_LV_NOTICE,
           "eventScreen : Ctlin = %d, Ctlin2 = %d, Pa = %d, Talk = %d, Realtime = %d", e.Ctlin,
           e.Ctlin2, e.Pa, e.Talk, e.Realtime);
    const GPIO_DATA& g = setting->gpioScreen;
    EV_LOG(LOG_LV_NOTICE,
           "gpioScreen : Inact1 = %d, Insig1 = %d, Intri = %d, Indur = %d, Inact2 = %d, "
           "Insig2 = %d, Intri2 = %d, Indur2 = %d, Outact1 = %d, Outsig1 = %d, Outtri = %d, "
           "Outdur = %d",
           g.Inact1, g.Insig1, g.Intri, g.Indur, g.Inact2, g.Insig2, g.Intri2, g.Indur2, g.Outact1,
           g.Outsig1, g.Outtri, g.Outdur);
}
