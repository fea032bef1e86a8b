// The playing state published to io_event after every handled message, the contact-output
// decision and the table of switched-on contact-output patterns.
#include "priority_control/prictl_EventControl.h"

#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_converge.h"
#include "priority_control/prictl_SIP_Priority.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace
{

constexpr const char* kUnit = "prictl_EventControl";
// Event settings: 2 switches the contact output on while that kind of source plays.
constexpr std::uint16_t kContactFollows = 2;

// Indexed directly by pattern number, so entry 0 stays unused and the lookups start at 1.
std::array<bool, PRICTL_CTLOUT_ROWS> CtloutTable{};

// Does no range check of its own: callers pass row 0 for SIP and ONVIF, which have one row each,
// or a loop index bounded by the rows of the kind.
bool Active(int kind, int num)
{
    return Tbl_priority[kind][num].status == PRITBL_STS_ACTIVE;
}

} // namespace

extern "C" {

void prictlInitControloutTable() noexcept
{
    CtloutTable.fill(false);
}

int prictlSetControloutTable(int patternNo, bool on) noexcept
{
    // Refuses 0 as well as numbers past the end, so the highest pattern accepted is
    // PRICTL_CTLOUT_ROWS - 1 and a refused number leaves the table untouched.
    if (patternNo < 1 || patternNo >= PRICTL_CTLOUT_ROWS)
        return -1;
    CtloutTable[patternNo] = on;
    return 0;
}

bool prictlIsActiveControlout() noexcept
{
    return std::any_of(CtloutTable.begin() + 1, CtloutTable.end(), [](bool b) { return b; });
}

// A contact-output pattern only switches its entry: its row never becomes ACTIVE and it takes
// no part in the judgement.
int prictlOperationCtlOut(const PATTERN_DATA*, unsigned short patternNo, unsigned int, int,
                          bool play, int) noexcept
{
    return prictlSetControloutTable(patternNo, play);
}

// Gives every field a defined value before the table is converted, because the conversion only
// sets flags and clears none.
int prictlGetPlayInitState(event_msg_play_state_s* state) noexcept
{
    if (!state)
        return -1;
    *state = event_msg_play_state_s{};
    state->sipCallingState = PRICTL_SIP_REG_STATE_BLANK;
    state->sipBroadcastState = PRICTL_SIP_REG_STATE_BLANK;
    return 0;
}

int prictlConvertPriorityTable(event_msg_play_state_s* state) noexcept
{
    if (!state)
        return -1;
    int rc = 0;
    if (Active(PRITBL_KIND_SIP, 0))
        state->call = 1;
    if (Active(PRITBL_KIND_ONVIF, 0))
        state->monitoring = 1;
    for (int r = 0; r < PRITBL_MULTICAST_ROWS; ++r)
        if (Active(PRITBL_KIND_MULTICAST, r))
            state->rcv_multicast[r] = 1;
    for (int n = 1; n < PRITBL_PATTERN_ROWS; ++n) {
        if (!Active(PRITBL_KIND_PATTERN, n))
            continue;
        state->pattern = static_cast<std::uint32_t>(n);
        PATTERN_DATA p{};
        if (GetPatternInfo(n, &p) != 0) {
            PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
            rc = -1;
            continue;
        }
        switch (p.Patoptype) {
        case PATTERN_OPTYPE_PLAY:
            state->internal_bgm = 1;
            state->volumeAttenuation = p.offsetVolume;
            break;
        case PATTERN_OPTYPE_CALL:
            state->volumeAttenuation = p.Aud_att;
            // 1: the calling pattern is sending its invitation.
            if (SipStatusForPattern == 1 && GetSipStatusForPatternNo() > 0)
                state->send_audio = 1;
            else
                state->call = 1;
            break;
        case PATTERN_OPTYPE_CTLOUT:
            break;
        default:
            PRI_TRACE(kUnit, LOG_LV_WARNING, "parameter error");
            rc = -1;
            break;
        }
    }
    return rc;
}

// Builds the state in a fixed order: clear, convert the table, then add the SIP accounts. The null
// check inside the first step covers every later use of the pointer. A conversion error is held in
// rc and returned at the end, whereas a failed SIP query returns at once with the state partly
// filled.
int prictlGetPlayState(event_msg_play_state_s* state) noexcept
{
    if (prictlGetPlayInitState(state) != 0)
        return -1;
    int rc = prictlConvertPriorityTable(state);
    SipRegInfo_s reg{};
    if (GetSipRegInfo(&reg) != 0)
        return -1;
    // The copies below take their length from the destination; equal sizes ensure they neither
    // read past the source nor cut an account short.
    static_assert(sizeof reg.sipCallingAccount == sizeof state->sipCallingAccount);
    static_assert(sizeof reg.sipBroadcastAccount == sizeof state->sipBroadcastAccount);
    memcpy(state->sipCallingAccount, reg.sipCallingAccount, sizeof state->sipCallingAccount);
    memcpy(state->sipBroadcastAccount, reg.sipBroadcastAccount, sizeof state->sipBroadcastAccount);
    // Ends the text even if the source filled the whole array; such an account loses its last
    // character.
    state->sipCallingAccount[sizeof state->sipCallingAccount - 1] = '\0';
    state->sipBroadcastAccount[sizeof state->sipBroadcastAccount - 1] = '\0';
    state->sipCallingState = reg.sipCallingState;
    state->sipBroadcastState = reg.sipBroadcastState;
    if (GetSipConnectInfo(state->sipAccount, sizeof state->sipAccount) != 0)
        return -1;
    state->sipAccount[sizeof state->sipAccount - 1] = '\0';
    return rc;
}

// Works from the flags already in the state, so it has to run after prictlGetPlayState. The
// conditions are tried in turn and the first that holds switches the contact on, which also saves
// the pattern lookup at the end.
int prictlDecideControlout(event_msg_play_state_s* state) noexcept
{
    if (!state) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
        return -1;
    }
    const EVENT_DATA& ev = GetPriorityProcessSetting()->eventScreen;
    const auto any = [](const std::uint32_t* v, int n) {
        return std::any_of(v, v + n, [](std::uint32_t x) { return x == 1; });
    };
    bool on = prictlIsActiveControlout();
    on = on || (ev.Pa == kContactFollows && any(state->rcv_multicast, EVENT_MCAST_CHANNELS));
    on = on || (ev.Talk == kContactFollows &&
                (state->call == 1 || state->rev_audio == 1 || state->send_audio == 1));
    on = on || (ev.Onvif == kContactFollows && state->monitoring == 1);
    // A pattern's own contact setting counts only while one of the BGM flags is set; a pattern
    // number alone is not enough. If the pattern cannot be read, the contact stays off.
    if (!on && state->pattern != 0 &&
        (state->stream_bgm == 1 || state->external_bgm == 1 || state->internal_bgm == 1)) {
        PATTERN_DATA p{};
        on = GetPatternInfo(static_cast<int>(state->pattern), &p) == 0 && p.cout1Enable == 1;
    }
    state->controlout = on ? 1 : 0;
    return 0;
}

// Collects, decides and sends in that order, and stops at the first failure so that an incomplete
// state is not published. A failed send raises the unsent mark and the next successful one clears
// it.
int prictlSendPlayingState() noexcept
{
    event_msg_play_state_s state;
    if (prictlGetPlayState(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in get play state");
        return -1;
    }
    if (prictlDecideControlout(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in decide controlout");
        return -1;
    }
    if (SendPlayingState(&state) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to send event control");
        prictlPlayingStateUnsent(true);
        return -1;
    }
    prictlPlayingStateUnsent(false);
    return 0;
}

} // extern "C"
