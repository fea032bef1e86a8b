// Accounts and registration of the telephony thread: the broadcast, talk and direct-call
// identities in the SIP stack, the address checks, and the registration callback that
// reports to the arbiter. Everything here runs on the telephony thread.
#pragma once

#include "sip_control/sip_semaphore_ringbuffer.h"

#include <cstddef>

struct _LinphoneCore;
struct _LinphoneProxyConfig;
typedef struct _LinphoneCore LinphoneCore;
typedef struct _LinphoneProxyConfig LinphoneProxyConfig;

extern "C" {

// The stack's registration states, as its enumeration numbers them.
enum : int {
    SIP_REG_NONE = 0,
    SIP_REG_PROGRESS = 1,
    SIP_REG_OK = 2,
    SIP_REG_CLEARED = 3,
    SIP_REG_FAILED = 4,
};

extern int reg_state_broadcast;
extern int reg_state_talk;
// The thread's copy of the record's server information, refreshed before registrations.
extern sip_server_info_shm_s gSipServerInfo;

// Adds one account configuration (0, or -1 when the identity is refused). With the register
// flag it registers and becomes the default account. The password is never printed.
int SetRegistrInfoData(LinphoneCore* lc, bool reg, const char* identity, const char* dispname,
                       int authIdFlag, const char* authId, const char* password,
                       int expires) noexcept;
// Makes the configuration with this identity the default account (0), or -1.
int ChangeDefaultProxy(LinphoneCore* lc, const char* identity) noexcept;
// Removes every configuration whose identity's user part and host equal the identity's
// (so a new broadcast configuration replaces the old one instead of piling up).
void RemoveProxyConfigsOf(LinphoneCore* lc, const char* identity) noexcept;
// Removes every configuration whose identity is none of the `count` given (empty texts and
// null match nothing): what stays is edited in place by the next SetRegistrInfoData.
void KeepOnlyProxyConfigsOf(LinphoneCore* lc, const char* const* identities,
                            std::size_t count) noexcept;

// Host checks on a SIP address text: 0 accepted, -1 refused.
int CheckSipIpAddress(const char* identity) noexcept;
int CheckSipDomain(const char* identity) noexcept;
int CheckSipServerAddress(const char* identity) noexcept;
int CheckP2PInviteParam(const char* target) noexcept;
// The account name of an address (its user part, else a unicast IPv4 host): 0, or -1.
int GetSipAccount(const char* address, char* buf, std::size_t size) noexcept;

// A dotted IPv4 text that is a unicast host address (not 0/8, not 127/8, below 224).
bool SipIsUnicastIpv4(const char* host) noexcept;
// Copies at most size-1 bytes of a remote text, each control byte replaced by '?', always
// terminated: remote texts are logged and forwarded only through this.
void SipCleanText(const char* in, char* out, std::size_t size) noexcept;

// "sip:<user>@<server>" into buf; false when it does not fit or a part is empty.
bool SipFormIdentity(char* buf, std::size_t size, const char* user, const char* host) noexcept;

// The stack's registration callback.
void registration_state_changed(LinphoneCore* lc, LinphoneProxyConfig* cfg, int state,
                                const char* message) noexcept;

} // extern "C"
