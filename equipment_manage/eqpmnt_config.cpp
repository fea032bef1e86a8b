#include "equipment_manage/eqpmnt_config.h"

#include "common/eqpmng_if.h"
#include "equipment_manage/eqpmnt_log.h"
#include "settings/labelname.h"
#include "settings/screen_read.h"

#include <cstring>

namespace
{

constexpr const char* kUnit = "eqpmnt_config";

EqpmntProcessSetting_s _processSetting{};

// Values read are used even when some were rejected; the rejection is shown on the unit.
void ReportRejected(const NGINFO& ng)
{
    settings::LogRejected(ng, [](const char* line) { EQP_LOG(LOG_LV_ERR, "%s", line); });
    (void)EqpmngSetFailureInfo();
}

} // namespace

extern "C" {

int InitSettingEqpmntProcess() noexcept
{
    if (InitLabels() != 1) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed in initial labels");
        return -1;
    }
    return 0;
}

EqpmntProcessSetting_s* GetEqpmntProcessSetting() noexcept
{
    return &_processSetting;
}

int LoadMasterSettingNetwork(NETWORK_DATA* dst) noexcept
{
    if (!settings::ReadScreen(dst, ReadConfigNetwork, ReportRejected)) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to read Network");
        return -1;
    }
    return 0;
}

int LoadMasterSettingUser(USER_DATA* dst) noexcept
{
    if (!settings::ReadScreen(dst, ReadConfigUser, ReportRejected)) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to read User");
        return -1;
    }
    return 0;
}

int LoadMasterSettingOthers(OTHERS_DATA* dst) noexcept
{
    if (!settings::ReadScreen(dst, ReadConfigOthers, ReportRejected)) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to read Ohters");
        return -1;
    }
    return 0;
}

int LoadMasterSettingFaultDetection(FAULTDETECTION_DATA* dst) noexcept
{
    if (!dst)
        return -1;
    // Fault detection is not offered on this unit: the screen is never read, the values are
    // fixed (nothing active, notification on, no addresses).
    memset(dst, 0, sizeof *dst);
    dst->Micact = 0;
    dst->Ampact = 0;
    dst->Memact = 0;
    dst->Micnot = 1;
    dst->Ampnot = 1;
    dst->Memnot = 1;
    return 0;
}

int LoadMasterSettingEqpmntProcess(EqpmntProcessSetting_s* rec) noexcept
{
    if (!rec)
        return -1;
    if (LoadMasterSettingNetwork(&rec->networkScreen) != 0) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to load Network Config");
        return -1;
    }
    if (LoadMasterSettingUser(&rec->userScreen) != 0) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to load User Config");
        return -1;
    }
    // The last two share one text in the unit's log.
    if (LoadMasterSettingFaultDetection(&rec->falutScreen) != 0 ||
        LoadMasterSettingOthers(&rec->othersScreen) != 0) {
        EQP_TRACE(kUnit, LOG_LV_ERR, "failed to load FaultDetection Config");
        return -1;
    }
    return 0;
}

} // extern "C"
