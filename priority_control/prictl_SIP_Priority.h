// SIP call arbitration, calling patterns and the SIP information of the playing state.
#pragma once

#include "clients/pri_if/pri_if.h"
#include "priority_control/prictl_EventControl.h"

#include <cstddef>

extern "C" {

enum {
    PRICTL_SIP_CONTROL_STATE_IDLE = 0,
    PRICTL_SIP_CONTROL_STATE_SEND_INVITE = 1,
    PRICTL_SIP_CONTROL_STATE_RECV_INVITE = 2,
};

extern int SipStatus;
extern int SipAutoAccept;
// State of a calling pattern's call: 0 none, 1 invitation sent, 3 connected.
extern int SipStatusForPattern;

struct SipRegInfo_s {
    char sipCallingAccount[32];
    char sipBroadcastAccount[32];
    unsigned int sipCallingState;
    unsigned int sipBroadcastState;
};
struct SipInfo_s {
    SipRegInfo_s sipRegInfo;
    char sipAccount[32];
};

enum en_pri_pattern_sip_control {
    PRICTL_PATTERN_SIP_START = 0,
    PRICTL_PATTERN_SIP_STOP = 1,
};

void InitSipInfo() noexcept;
void SetSipRegInfo(int accountFlag, const char* account, unsigned int state) noexcept;
int GetSipRegInfo(SipRegInfo_s* out) noexcept;
void SetSipConnectInfo(const char* account) noexcept;
int GetSipConnectInfo(char* out, std::size_t length) noexcept;
void SetSipStatusForPatternNo(int patternNo) noexcept;
int GetSipStatusForPatternNo() noexcept;
bool IsPatternTypeSip(int patternNo) noexcept;
int checkIpaddress(const char* text) noexcept;
bool CheckSIP_Userid(const char* text) noexcept;
int prictlSIPPatternPriorityControl(int control, unsigned short patternNo, unsigned int schedule,
                                    short offsetVolume, const CallPriorityInfo_s* targets) noexcept;

} // extern "C"
