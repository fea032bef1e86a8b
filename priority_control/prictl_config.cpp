#include "priority_control/prictl_config.h"

// The screens are not loaded yet: every screen reads as zero, which the arbiter treats as
// "no pattern, no media, no ONVIF server, no event assignment".
extern "C" {

int InitSettingPrictlProcess() noexcept
{
    return 0;
}
int LoadMasterSettingPriorityProcess() noexcept
{
    return 0;
}
int LoadReferencePrioritySetting() noexcept
{
    return 0;
}

} // extern "C"

bool prictlOnvifActive() noexcept
{
    return false;
}
prictl_event_summary_s prictlEventSummary() noexcept
{
    return {};
}
