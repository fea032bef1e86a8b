// The arbiter's copy of its settings screens.
#pragma once

extern "C" {

int InitSettingPrictlProcess() noexcept;
int LoadMasterSettingPriorityProcess() noexcept;
int LoadReferencePrioritySetting() noexcept;

} // extern "C"

// Whether the ONVIF screen asks for the outside ONVIF server.
bool prictlOnvifActive() noexcept;
// The event screen's Ctlin, Ctlin2, Pa, Talk and Realtime, for the data-sync report.
struct prictl_event_summary_s {
    unsigned ctlin, ctlin2, pa, talk, realtime;
};
prictl_event_summary_s prictlEventSummary() noexcept;
