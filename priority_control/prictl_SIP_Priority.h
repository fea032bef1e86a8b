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

// Call states as they arrive in msg_type (a PRICTL_SIP_STAT value plus one).
enum {
    PRICTL_SIP_MSG_INVITE = PRICTL_SIP_STAT_INVITE + 1,
    PRICTL_SIP_MSG_TRYING = PRICTL_SIP_STAT_TRYING + 1,
    PRICTL_SIP_MSG_RINGING = PRICTL_SIP_STAT_RINGING + 1,
    PRICTL_SIP_MSG_BUSY = PRICTL_SIP_STAT_BUSY + 1,
    PRICTL_SIP_MSG_CONNECT = PRICTL_SIP_STAT_CONNECT + 1,
    PRICTL_SIP_MSG_TERMINATE = PRICTL_SIP_STAT_TERMINATE + 1,
    PRICTL_SIP_MSG_OK_CANCEL = PRICTL_SIP_STAT_OK_CANCEL + 1,
    PRICTL_SIP_MSG_BYE = PRICTL_SIP_STAT_BYE + 1,
    PRICTL_SIP_MSG_END = PRICTL_SIP_STAT_END + 1,
};

// Control requests as they arrive in msg_type (a PRICTL_SIP_CTRL value plus one).
enum {
    PRICTL_SIP_REQ_START = PRICTL_SIP_CTRL_START + 1,
    PRICTL_SIP_REQ_STOP = PRICTL_SIP_CTRL_STOP + 1,
    PRICTL_SIP_REQ_OK_SEND = PRICTL_SIP_CTRL_OK_SEND + 1,
    PRICTL_SIP_REQ_BUSY_SEND = PRICTL_SIP_CTRL_BUSY_SEND + 1,
    PRICTL_SIP_REQ_AUTO_ACCEPT = PRICTL_SIP_CTRL_AUTO_ACCEPT + 1,
};

// SIP_CONTROL_STATE of the calls the arbiter judged or placed.
extern int SipStatus;
// 1: a winning incoming call is answered at once; 0: it is left to be answered from outside.
extern int SipAutoAccept;
// State of a calling pattern's call: 0 none, 1 invitation sent, 3 connected.
extern int SipStatusForPattern;

constexpr int PRICTL_SIP_PATTERN_NONE = 0;
constexpr int PRICTL_SIP_PATTERN_INVITING = 1;
constexpr int PRICTL_SIP_PATTERN_CONNECTED = 3;

constexpr std::size_t PRICTL_SIP_TEXT_SIZE = 32;
// "sip:" and a 31-character call target.
constexpr std::size_t PRICTL_SIP_TARGET_SIZE = 4 + PRICTL_SIP_TEXT_SIZE;
// "255.255.255.255" and its terminator.
constexpr std::size_t PRICTL_SIP_DOTTED_SIZE = 16;

struct SipRegInfo_s {
    char sipCallingAccount[PRICTL_SIP_TEXT_SIZE];
    char sipBroadcastAccount[PRICTL_SIP_TEXT_SIZE];
    unsigned int sipCallingState;
    unsigned int sipBroadcastState;
};
struct SipInfo_s {
    SipRegInfo_s sipRegInfo;
    char sipAccount[PRICTL_SIP_TEXT_SIZE];
};

enum en_pri_pattern_sip_control {
    PRICTL_PATTERN_SIP_START = 0,
    PRICTL_PATTERN_SIP_STOP = 1,
};

// SIP information of the playing state: accounts empty, both registrations BLANK.
void InitSipInfo() noexcept;
// Stores the account (cut to 31 characters) and state of the broadcast (0) or talk (1) account.
void SetSipRegInfo(int accountFlag, const char* account, unsigned int state) noexcept;
int GetSipRegInfo(SipRegInfo_s* out) noexcept;
// Stores the connected party's account, cut to 31 characters.
void SetSipConnectInfo(const char* account) noexcept;
// Copies the 32-byte connected account; -1 for a null buffer or a length other than 32.
int GetSipConnectInfo(char* out, std::size_t length) noexcept;
void SetSipStatusForPatternNo(int patternNo) noexcept;
int GetSipStatusForPatternNo() noexcept;
// True when the pattern's operation type is call (2).
bool IsPatternTypeSip(int patternNo) noexcept;
// A calling pattern's invitation or hang-up the SIP agent did not take (`command` is the
// SIP_CTRL_COMMAND it refused): its row is freed at once, as no end will be reported.
// 1 when a pattern's row was freed, 0 when no calling pattern was waiting on it.
int prictlSipPatternCallRefused(int command, const char* why) noexcept;
// 0 when the text is four decimal numbers 0-255 separated by dots, else -1.
int checkIpaddress(const char* text) noexcept;
// True when the text is not empty and holds only ASCII letters, digits, '-' and '_'.
bool CheckSIP_Userid(const char* text) noexcept;
// The invitation target of a call pattern's first target into out (size bytes): "sip:<address>"
// for an IPv4 address, the text itself for a user id. Its length, or -1 when unusable.
int prictlSipPatternTarget(const char* call1st, char* out, std::size_t size) noexcept;
// Four address bytes as dotted text into out (at least PRICTL_SIP_DOTTED_SIZE bytes); its length,
// or -1.
int prictlSipDottedAddress(const unsigned char* address, char* out, std::size_t size) noexcept;

// Calling pattern start or stop, handed over by the pattern operation; 0, or -1 for an
// unusable first target.
int prictlSIPPatternPriorityControl(int control, unsigned short patternNo, unsigned int schedule,
                                    short offsetVolume, const CallPriorityInfo_s* targets) noexcept;
// Judges and places, or hangs up, a calling pattern's call.
int prictlSIPRequestPriorityControl(int control, const char* target, int length,
                                    int patternNo) noexcept;

// The SIP row's reaction to INVITE, TERMINATE and BYE (state as in msg_type).
int prictlSIPRecvPriorityControl(int state, int sipFlag) noexcept;
// A calling pattern's reaction to BUSY, CONNECT, TERMINATE, OK_CANCEL and BYE.
int prictlSIPRecvPriorityControlForPattern(int state, int patternNo) noexcept;
// The control requests START to BUSY_SEND (request as in msg_type).
int prictlSIPSendPriorityControl(int request, const unsigned char* address,
                                 int payloadtype) noexcept;
// True while the SIP row holds a call the unit placed for the console (not an incoming one).
bool prictlSipRowCallsOut() noexcept;

// A call command to the SIP agent; 0 or -1.
int prictlSendSIP(int command) noexcept;
// An invitation to the SIP agent; 0 or -1.
int prictlSendSIP_Invite(int status, const char* target, int length) noexcept;

} // extern "C"
