// The device manager's copy of the unit's identity and the screens it logs: network, user,
// fault detection and others, loaded through the settings library.
#pragma once

#include "settings/ConfigNetworkData.h"
#include "settings/ConfigOthersData.h"
#include "settings/ConfigUserData.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

constexpr std::size_t EQPMNT_FAULT_ADDR_SIZE = 257;

struct FAULTDETECTION_DATA {
    std::uint16_t Micact;
    std::uint16_t Micnot;
    char Micaddr[EQPMNT_FAULT_ADDR_SIZE];
    std::uint16_t Ampact;
    std::uint16_t Ampnot;
    char Ampaddr[EQPMNT_FAULT_ADDR_SIZE];
    std::uint16_t Memact;
    std::uint16_t Memnot;
    char Memaddr[EQPMNT_FAULT_ADDR_SIZE];
};
static_assert(sizeof(FAULTDETECTION_DATA) == 786);
static_assert(offsetof(FAULTDETECTION_DATA, Micaddr) == 4);
static_assert(offsetof(FAULTDETECTION_DATA, Ampact) == 262);
static_assert(offsetof(FAULTDETECTION_DATA, Ampaddr) == 266);
static_assert(offsetof(FAULTDETECTION_DATA, Memact) == 524);
static_assert(offsetof(FAULTDETECTION_DATA, Memaddr) == 528);
static_assert(std::is_trivially_copyable_v<FAULTDETECTION_DATA> &&
              std::is_standard_layout_v<FAULTDETECTION_DATA>);

struct EqpmntProcessSetting_s {
    NETWORK_DATA networkScreen;
    USER_DATA userScreen;
    FAULTDETECTION_DATA falutScreen;
    OTHERS_DATA othersScreen;
};
static_assert(std::is_trivially_copyable_v<EqpmntProcessSetting_s> &&
              std::is_standard_layout_v<EqpmntProcessSetting_s>);

// Fetches the settings labels; 0 or -1.
int InitSettingEqpmntProcess() noexcept;
// The process's held settings.
EqpmntProcessSetting_s* GetEqpmntProcessSetting() noexcept;
// Network, user, fault detection, others, stopping at the first failure; 0 or -1.
int LoadMasterSettingEqpmntProcess(EqpmntProcessSetting_s* rec) noexcept;

// One screen each: 0 with the record filled (rejected labels logged and the failure flag
// raised), -1 with the record untouched.
int LoadMasterSettingNetwork(NETWORK_DATA* dst) noexcept;
int LoadMasterSettingUser(USER_DATA* dst) noexcept;
int LoadMasterSettingOthers(OTHERS_DATA* dst) noexcept;
// Not read from the web server: stores the fixed values; always 0 for a record.
int LoadMasterSettingFaultDetection(FAULTDETECTION_DATA* dst) noexcept;

} // extern "C"
