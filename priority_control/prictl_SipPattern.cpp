// Calling patterns (operation type 2) and the SIP information reported in the playing state.
#include "clients/sip_if/sip_if.h"
#include "common/cmn_raii.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_SIP_Priority.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"
#include "priority_control/prictl_journal.h"

#include <cstdio>
#include <cstring>
#include <sched.h>

namespace
{

// These lines belong to the pattern side of the arbiter.
constexpr const char* kUnit = "prictl_EventControl";
constexpr const char* kRequestControl = "prictlSIPRequestPriorityControl";

// Pattern number that the state in SipStatusForPattern belongs to; 0 stands for no pattern. During
// a takeover it already names the new pattern while the old call is still being cancelled, so it
// is not always the pattern that sent the invitation.
int SipStatusForPatternNo = 0;

// Both registrations start BLANK, so a playing state sent before any report says so.
SipInfo_s SipInfo{{{}, {}, PRICTL_SIP_REG_STATE_BLANK, PRICTL_SIP_REG_STATE_BLANK}, {}};

bool IsAsciiDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool IsUseridChar(char c) noexcept
{
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
}

// How many dot-separated octets (1-3 digits, 0-255) open the text; 4 only if nothing follows.
int ReadOctets(const char* text) noexcept
{
    int fields = 0;
    const char* p = text;
    while (fields < 4) {
        int value = 0;
        int digits = 0;
        // Stops after a fourth digit, which is enough to refuse the field and keeps value at 9999
        // or less however long the digit run is. "1234" is read as four digits and gives 0 octets.
        while (IsAsciiDigit(*p) && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return fields;
        ++fields;
        if (fields < 4) {
            // A dot is required between octets but not after the fourth: "10.1" ends here with 2,
            // and "1.2.3." fails on the missing digits of the next pass with 3.
            if (*p != '.')
                return fields;
            ++p;
        }
    }
    return *p == '\0' ? 4 : 3;
}

// Indexes the table directly with the 1-based pattern number and checks nothing. The range check
// in prictlSIPRequestPriorityControl has to come first for the helpers here.
st_prictl_tbl& PatternRow(int patternNo) noexcept
{
    return Tbl_priority[PRITBL_KIND_PATTERN][patternNo];
}

// func and line come from the caller, so the log shows where the state changed rather than this
// helper.
void SetPatternState(int value, const char* func, int line) noexcept
{
    SipStatusForPattern = value;
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：SipStatusForPattern = %d", func, line,
            value);
}

void SetRowWait(int patternNo, int line) noexcept
{
    PatternRow(patternNo).status = PRITBL_STS_WAIT;
    PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(SIP)：PRITBL_STS_WAIT", line);
}

// The call of pattern p will never be reported over: its row goes and what waits resumes.
void FreeCallRow(int patternNo, const char* why) noexcept
{
    SetSipStatusForPatternNo(0);
    SetPatternState(PRICTL_SIP_PATTERN_NONE, __func__, __LINE__);
    PatternRow(patternNo).status = PRITBL_STS_INACTIVE;
    PRI_LOG(LOG_LV_WARNING, "calling pattern %d ended: %s", patternNo, why);
    // Found in the middle of a start or a stop: what waits resumes once that is decided.
    prictlRestartAfterMessage();
}

const char* SendFailure(int rc) noexcept
{
    switch (rc) {
    case -1:
        return "the SIP agent has no inbox";
    case 1:
        return "the SIP agent's inbox did not take the command";
    default:
        return "the command was refused";
    }
}

int PlaceCall(const char* target, int length, int patternNo) noexcept
{
    PatternRow(patternNo).status = PRITBL_STS_ACTIVE;
    SetSipStatusForPatternNo(patternNo);
    SetPatternState(PRICTL_SIP_PATTERN_INVITING, kRequestControl, __LINE__);
    (void)sched_yield();
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] send INVITE", kRequestControl, __LINE__);
    int rc = SipPriCtlReceptionInvite(SIP_CTRL_COMMAND_INVITE, target, length);
    if (rc != 0) {
        PRI_LOG(LOG_LV_WARNING, "SipPriCtlReceptionInvite() error[Line:%d]", __LINE__);
        FreeCallRow(patternNo, SendFailure(rc));
    }
    return rc;
}

int RequestStart(const char* target, int length, int patternNo) noexcept
{
    int activeKind = -1;
    int activeNum = -1;
    int jdg = priTblJdgPriority(PRITBL_KIND_PATTERN, patternNo, &activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", kRequestControl, priTblJdgLabel(jdg),
            jdg);
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：pattern status = %d", kRequestControl,
            __LINE__, SipStatusForPattern);

    switch (priTblOutcome(jdg)) {
    case PRICTL_OUTCOME_FREE: {
        if (SipStatusForPattern != PRICTL_SIP_PATTERN_INVITING)
            return PlaceCall(target, length, patternNo);
        // Another pattern's call is being placed: this one waits, and takes over only if it
        // outranks that call.
        SetRowWait(patternNo, __LINE__);
        int inviting = GetSipStatusForPatternNo();
        if (inviting >= 1 && priTblCompPriority(PRITBL_KIND_PATTERN, patternNo, PRITBL_KIND_PATTERN,
                                                inviting) == PRITBL_JDG_LOWER_PLAYING) {
            SetSipStatusForPatternNo(patternNo);
            PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：send CANCEL", kRequestControl,
                    __LINE__);
            int rc = prictlSendSIP(SIP_CTRL_COMMAND_BYE);
            (void)sched_yield();
            return rc;
        }
        return 0;
    }
    case PRICTL_OUTCOME_PREEMPT: {
        SetSipStatusForPatternNo(0);
        (void)prictlStopActiveLowPriority(PRITBL_KIND_PATTERN, patternNo, activeKind, activeNum);
        bool endsLater = activeKind == PRITBL_KIND_SIP;
        if (activeKind == PRITBL_KIND_PATTERN) {
            PATTERN_DATA playing{};
            if (GetPatternInfo(activeNum, &playing) != 0) {
                PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
                return -1;
            }
            endsLater = playing.Patoptype == PATTERN_OPTYPE_CALL ||
                        playing.Patoptype == PATTERN_OPTYPE_PLAY;
        }
        // A call or a BGM reports its own end; the restart then starts this pattern.
        if (endsLater) {
            SetRowWait(patternNo, __LINE__);
            return 0;
        }
        return PlaceCall(target, length, patternNo);
    }
    case PRICTL_OUTCOME_LOSE:
        prictlJournalRefused(PRITBL_KIND_PATTERN, patternNo, activeKind, activeNum);
        return 0;
    default:
        PRI_LOG(LOG_LV_WARNING, "Not Support priTblJdgPriority() [%d]", jdg);
        return -1;
    }
}

int RequestStop(int patternNo) noexcept
{
    st_prictl_tbl& row = PatternRow(patternNo);
    int rc = 0;
    switch (row.status) {
    case PRITBL_STS_DISABLED:
        return 0;
    case PRITBL_STS_INACTIVE:
        if (SipStatusForPattern == PRICTL_SIP_PATTERN_INVITING &&
            GetSipStatusForPatternNo() == patternNo) {
            SetSipStatusForPatternNo(patternNo);
            PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：send CANCEL", kRequestControl,
                    __LINE__);
            rc = prictlSendSIP(SIP_CTRL_COMMAND_BYE);
        }
        PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：[status:%d]：SipStatusForPattern = %d",
                kRequestControl, __LINE__, static_cast<int>(row.status), SipStatusForPattern);
        (void)sched_yield();
        return rc;
    case PRITBL_STS_ACTIVE:
        SetSipStatusForPatternNo(patternNo);
        PRI_LOG(LOG_LV_NOTICE, "[%s][Line:%5d] Pattern(SIP)：send BYE", kRequestControl, __LINE__);
        rc = prictlSendSIP(SIP_CTRL_COMMAND_BYE);
        PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(SIP)：[status:%d]：SipStatusForPattern = %d",
                kRequestControl, __LINE__, static_cast<int>(row.status), SipStatusForPattern);
        // A hang-up that never reached the agent brings no end report either.
        if (rc != 0)
            FreeCallRow(patternNo, "its hang-up was not delivered");
        (void)sched_yield();
        return rc;
    case PRITBL_STS_WAIT:
        row.status = PRITBL_STS_INACTIVE;
        PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(SIP)：PRITBL_STS_INACTIVE", __LINE__);
        return 0;
    default:
        PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(SIP)：Error Status[%d] ", __LINE__,
                static_cast<int>(row.status));
        return 0;
    }
}

} // namespace

extern "C" {

int SipStatusForPattern = PRICTL_SIP_PATTERN_NONE;

void SetSipStatusForPatternNo(int patternNo) noexcept
{
    SipStatusForPatternNo = patternNo;
}

int GetSipStatusForPatternNo() noexcept
{
    return SipStatusForPatternNo;
}

int prictlSipPatternCallRefused(int command, const char* why) noexcept
{
    int p = GetSipStatusForPatternNo();
    if (p < 1 || p >= PRITBL_PATTERN_ROWS || PatternRow(p).status != PRITBL_STS_ACTIVE)
        return 0;
    // Refused invitation: the call being placed. Refused hang-up: the call STOP was ending.
    if (command == SIP_CTRL_COMMAND_INVITE && SipStatusForPattern != PRICTL_SIP_PATTERN_INVITING)
        return 0;
    if (command != SIP_CTRL_COMMAND_INVITE && command != SIP_CTRL_COMMAND_BYE)
        return 0;
    FreeCallRow(p, why ? why : "refused");
    return 1;
}

bool IsPatternTypeSip(int patternNo) noexcept
{
    PATTERN_DATA pattern{};
    if (GetPatternInfo(patternNo, &pattern) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
        return false;
    }
    return pattern.Patoptype == PATTERN_OPTYPE_CALL;
}

int checkIpaddress(const char* text) noexcept
{
    // A null text counts as zero octets and is refused like any malformed one.
    int ret = text ? ReadOctets(text) : 0;
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "ret = %d", ret);
    return ret == 4 ? 0 : -1;
}

bool CheckSIP_Userid(const char* text) noexcept
{
    if (!text || *text == '\0')
        return false;
    for (const char* p = text; *p; ++p)
        if (!IsUseridChar(*p))
            return false;
    return true;
}

int prictlSipPatternTarget(const char* call1st, char* out, std::size_t size) noexcept
{
    if (!out || size == 0)
        return -1;
    // The pattern's field is 32 bytes; never read past it even if it came unterminated.
    char call[PRICTL_SIP_TEXT_SIZE];
    cmn::CopyText(call, sizeof call, call1st);
    int n = -1;
    if (checkIpaddress(call) == 0)
        n = snprintf(out, size, "sip:%s", call);
    else if (CheckSIP_Userid(call))
        n = snprintf(out, size, "%s", call);
    // snprintf returns the length it needed, so a value of size or more means the text was cut.
    // The buffer is emptied so that no shortened target can be used by mistake.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

int prictlSipDottedAddress(const unsigned char* address, char* out, std::size_t size) noexcept
{
    if (!address || !out || size == 0)
        return -1;
    int n = snprintf(out, size, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    // The longest result has 15 characters, so a buffer of 16 bytes is enough; a smaller one may
    // end here with an empty text.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

// Turns the pattern's first target into an invitation target and passes it to the arbitration. The
// arbitration's own result is dropped, so 0 says only that the request was handed over. Schedule
// and volume offset have no effect on a call.
int prictlSIPPatternPriorityControl(int control, unsigned short patternNo, unsigned int, short,
                                    const CallPriorityInfo_s* targets) noexcept
{
    if (control == PRICTL_PATTERN_SIP_START) {
        char call[PRICTL_SIP_TEXT_SIZE];
        cmn::CopyText(call, sizeof call, targets ? targets->call1st : nullptr);
        char target[PRICTL_SIP_TARGET_SIZE];
        int length = prictlSipPatternTarget(call, target, sizeof target);
        if (length < 0) {
            PRI_TRACE(kUnit, LOG_LV_NOTICE, "call = %s", call);
            PRI_TRACE(kUnit, LOG_LV_NOTICE, "not ipaddress, not sipno str = %s", call);
            return -1;
        }
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "call = %s, size = %d", target, length);
        (void)prictlSIPRequestPriorityControl(PRICTL_PATTERN_SIP_START, target, length, patternNo);
        return 0;
    }
    if (control == PRICTL_PATTERN_SIP_STOP) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "call = %s, size = %d", "", 0);
        (void)prictlSIPRequestPriorityControl(PRICTL_PATTERN_SIP_STOP, "", 0, patternNo);
        return 0;
    }
    return -1;
}

int prictlSIPRequestPriorityControl(int control, const char* target, int length,
                                    int patternNo) noexcept
{
    // Keeps PatternRow inside the table, from row 1 to PRITBL_PATTERN_ROWS - 1. The target must be
    // non-null even for a stop, which does not use it.
    if (patternNo < 1 || patternNo >= PRITBL_PATTERN_ROWS || !target) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
        return -1;
    }
    if (control == PRICTL_PATTERN_SIP_START)
        return RequestStart(target, length, patternNo);
    if (control == PRICTL_PATTERN_SIP_STOP)
        return RequestStop(patternNo);
    return -1;
}

void InitSipInfo() noexcept
{
    // Clears the connected party's account too, not just the registration data.
    SipInfo = SipInfo_s{};
    SipInfo.sipRegInfo.sipCallingState = PRICTL_SIP_REG_STATE_BLANK;
    SipInfo.sipRegInfo.sipBroadcastState = PRICTL_SIP_REG_STATE_BLANK;
}

void SetSipRegInfo(int accountFlag, const char* account, unsigned int state) noexcept
{
    // Each flag updates its own account and state and leaves the other pair alone. An unknown flag
    // changes nothing, but the current values are still logged.
    SipRegInfo_s& reg = SipInfo.sipRegInfo;
    if (accountFlag == PRICTL_SIP_FLAG_BROADCAST) {
        cmn::CopyText(reg.sipBroadcastAccount, sizeof reg.sipBroadcastAccount, account);
        reg.sipBroadcastState = state;
    } else if (accountFlag == PRICTL_SIP_FLAG_TALK) {
        cmn::CopyText(reg.sipCallingAccount, sizeof reg.sipCallingAccount, account);
        reg.sipCallingState = state;
    } else {
        PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d] undefined parameter = %d", __func__, __LINE__,
                accountFlag);
    }
    PRI_LOG(LOG_LV_NOTICE,
            "[%s][LINE:%5d] sip reg info <B Account> = %s, <B State> = %d, <C Acount> = %s, "
            "<C State> = %d",
            __func__, __LINE__, reg.sipBroadcastAccount, static_cast<int>(reg.sipBroadcastState),
            reg.sipCallingAccount, static_cast<int>(reg.sipCallingState));
}

int GetSipRegInfo(SipRegInfo_s* out) noexcept
{
    if (!out)
        return -1;
    *out = SipInfo.sipRegInfo;
    return 0;
}

void SetSipConnectInfo(const char* account) noexcept
{
    // A null account keeps the one stored before; it does not clear it.
    if (!account)
        PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d] param is NULL", __func__, __LINE__);
    else
        cmn::CopyText(SipInfo.sipAccount, sizeof SipInfo.sipAccount, account);
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] sip connect info account = %s", __func__, __LINE__,
            SipInfo.sipAccount);
}

int GetSipConnectInfo(char* out, std::size_t length) noexcept
{
    // The length must match the field exactly, so a larger buffer is refused as well as a smaller
    // one.
    if (!out || length != sizeof SipInfo.sipAccount)
        return -1;
    memcpy(out, SipInfo.sipAccount, sizeof SipInfo.sipAccount);
    return 0;
}

} // extern "C"
