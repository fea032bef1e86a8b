// Play-control requests, the pattern operations, the level-triggered inputs, the end of a
// broadcast, the BGM end notice and the settings fan-out.
#include "priority_control/prictl_EventControl.h"

#include "clients/Process_if/Process_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "clients/sip_if/sip_if.h"
#include "common/cmn_raii.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_SIP_Priority.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"

#include <climits>
#include <cstring>

extern "C" {
// One entry for each level input, indexed by level type 0 or 1. state is 1 while the input is
// asserted, playableTimes counts the turns it has left, patternNo is the pattern it asks for, and
// priority is a counter that remembers which input came first. The setters below check the index
// and log each change.
prictl_level_info_s Level_Info[PRICTL_LEVEL_TYPES];
}

namespace
{

constexpr const char* kUnit = "prictl_EventControl";
constexpr std::uint16_t kTypeStart = 1;
constexpr std::uint16_t kTypeEnd = 2;
constexpr std::uint16_t kTypeBgmEnded = 0;

// prictlPlayPattern picks the handler by the pattern's Patoptype. A type without a row here is
// refused there with an error, so a new operation type needs a row as well as a handler.
constexpr std::array<prictl_operation_row_s, 3> operationTable{{
    {PATTERN_OPTYPE_PLAY, prictlOperationPlay},
    {PATTERN_OPTYPE_CALL, prictlOperationCall},
    {PATTERN_OPTYPE_CTLOUT, prictlOperationCtlOut},
}};
// Checked at compile time because prictlPlayPattern calls the row's operation without testing it
// for null.
static_assert(cmn::UniqueKeys(operationTable, &prictl_operation_row_s::opType) &&
              cmn::AllSet(operationTable, &prictl_operation_row_s::operation));

bool IsLevelType(int levelType)
{
    return levelType >= 0 && levelType < PRICTL_LEVEL_TYPES;
}

// Every level function refuses a type outside the two inputs the same way.
bool CheckLevelType(int levelType, const char* func, int line)
{
    if (IsLevelType(levelType))
        return true;
    PRI_LOG(LOG_LV_ERR, "%s : %s : %d : out of range : levelType = %d", kUnit, func, line,
            levelType);
    (void)EqpmngSetFailureInfo();
    return false;
}

// Brackets a dump of the priority table with >>> and <<< lines. Called before and after a change,
// it lets the log show what the change did.
void LogDump(const char* func, const char* phase)
{
    PRI_LOG(LOG_LV_NOTICE, "%s %s >>>", func, phase);
    (void)priTblDebugPirnt();
    PRI_LOG(LOG_LV_NOTICE, "%s %s <<<", func, phase);
}

// A pattern that cannot be read counts as not being a contact output, so prictlCanPlayLevelPattern
// goes on to treat it as a candidate for a turn.
bool IsContactOutputPattern(int patternNo)
{
    PATTERN_DATA p{};
    return GetPatternInfo(patternNo, &p) == 0 && p.Patoptype == PATTERN_OPTYPE_CTLOUT;
}

// Numbers outside the table are ignored without a log line; the level entries store pattern
// numbers as received, so the range has to be checked here.
void SetPatternRow(int patternNo, en_prictl_tbl_status status)
{
    if (patternNo >= 0 && patternNo < PRITBL_PATTERN_ROWS)
        Tbl_priority[PRITBL_KIND_PATTERN][patternNo].status = status;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- play control

int prictlPlay(const common_msg_s* msg, std::size_t) noexcept
{
    // Copied into a local instead of being read through a cast pointer, so the alignment of the
    // message bytes does not matter.
    prictl_msgdata_play_control_s req;
    memcpy(&req, msg->data, sizeof req);
    PRI_TRACE(kUnit, LOG_LV_NOTICE,
              "recived play pattern : type = 0x%x, broadcast_type = %d, pattern = %d, schedule = "
              "%d digitalGain = %d",
              msg->msg_type, req.broadcast_type, req.pattern, req.schedule, req.digitalGain);

    // This signed copy serves the check and the level entry; the number that is played is
    // patternNo below. A value above INT_MAX becomes -1 rather than whatever the conversion would
    // give.
    int pattern = req.pattern <= INT_MAX ? static_cast<int>(req.pattern) : -1;
    // Only requests without a broadcast type are checked here. An end request for ALL or SIP is
    // aimed at whatever is active, so its pattern number does not decide anything.
    if (req.broadcast_type == PRICTL_BROADCAST_TYPE_UNSPECIFIED &&
        !prictlIsOkPattern(req.level_type, pattern)) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "NG Pattern");
        // A refused pattern returns 0, not an error, and leaves before the level entry is touched.
        return 0;
    }
    // The level entry is brought up to date before the pattern operation runs. For a request that
    // comes from no level input this changes nothing and returns 0.
    if (prictlUpdateLevelInfo(req.level_type, req.level_state, pattern) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in prictlPlay");
        return -1;
    }
    // A number beyond the patterns must not wrap onto one of them.
    auto patternNo = static_cast<unsigned short>(
        req.pattern <= static_cast<unsigned int>(PRICTL_PATTERN_COUNT) ? req.pattern : 0);
    // An oversized number has become 0 by now, which prictlPlayPattern refuses; narrowed directly,
    // 65537 would have turned into pattern 1.
    if (msg->msg_type == kTypeStart)
        return prictlPlayPattern(patternNo, req.schedule, req.level_type, true, req.digitalGain);
    if (msg->msg_type == kTypeEnd) {
        // An end without a broadcast type stops the named pattern. ALL and SIP name no pattern and
        // go to prictrlEndBroadcastType, which looks up the active source itself. Other types fall
        // through to the error below, as unknown message types do.
        switch (req.broadcast_type) {
        case PRICTL_BROADCAST_TYPE_UNSPECIFIED:
            return prictlPlayPattern(patternNo, req.schedule, req.level_type, false,
                                     req.digitalGain);
        case PRICTL_BROADCAST_TYPE_ALL:
        case PRICTL_BROADCAST_TYPE_SIP:
            return prictrlEndBroadcastType(req.broadcast_type);
        default:
            break;
        }
    }
    PRI_TRACE(kUnit, LOG_LV_ERR, "failed in prictlPlay");
    return -1;
}

// Accepts a pattern only if its number is not 0, it can be read, and it is not a call requested by
// a level input. The same call pattern passes when the level type is -1, as in ordinary requests.
// The call refusal writes no log line of its own; prictlPlay logs it.
bool prictlIsOkPattern(int levelType, int patternNo) noexcept
{
    if (patternNo == 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "invalid pattern number");
        return false;
    }
    PATTERN_DATA p{};
    if (GetPatternInfo(patternNo, &p) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error : patternNo = %d", patternNo);
        return false;
    }
    // A call cannot be held by a level input.
    if (IsLevelType(levelType) && p.Patoptype == PATTERN_OPTYPE_CALL)
        return false;
    return true;
}

// Reads the pattern and hands it to the handler for its operation type; play false takes the same
// path to stop it. The play and call handlers drop the result of the control function they call,
// so 0 from them means the request was handed over, not that sound has started.
int prictlPlayPattern(unsigned short patternNo, unsigned int schedule, int levelType, bool play,
                      int digitalGain) noexcept
{
    if (patternNo == 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "invalid pattern number");
        return -1;
    }
    PATTERN_DATA p{};
    if (GetPatternInfo(patternNo, &p) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
        return -1;
    }
    const prictl_operation_row_s* row =
        cmn::FindRow(operationTable, &prictl_operation_row_s::opType, p.Patoptype);
    if (!row) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "not found operation type(%d)", p.Patoptype);
        return -1;
    }
    if (row->operation(&p, patternNo, schedule, levelType, play, digitalGain) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "pattern[%04d] operation type error(%d)", patternNo,
                  p.Patoptype);
        return -1;
    }
    return 0;
}

// Picks the delivery settings out of the pattern record for the BGM control functions. If either
// pointer is null, nothing is written and -1 is returned.
int ConvertMediaTargetInfo(const PATTERN_DATA* pattern, MediaTargetInfo_s* out) noexcept
{
    if (!pattern || !out)
        return -1;
    out->Medtarget = pattern->Medtarget;
    out->Meddelay = pattern->Meddelay;
    cmn::CopyText(out->Medtarip, sizeof out->Medtarip, pattern->Medtarip);
    out->Medsipmode = pattern->Medsipmode;
    return 0;
}

// Carries the three call targets over in their order, first to third, each copy limited by the
// size of its destination. A null pointer gives -1 with nothing written.
int ConvertCallPriorityInfo(const PATTERN_DATA* pattern, CallPriorityInfo_s* out) noexcept
{
    if (!pattern || !out)
        return -1;
    cmn::CopyText(out->call1st, sizeof out->call1st, pattern->c1st_callpri);
    cmn::CopyText(out->call2nd, sizeof out->call2nd, pattern->c2nd_callpri);
    cmn::CopyText(out->call3rd, sizeof out->call3rd, pattern->c3rd_callpri);
    return 0;
}

// Start and stop share this path and differ only in the control code, so a stop also needs a
// pattern whose media type is known. The media type chooses between the internal source, named by
// Medsor, and the external one, reached through Medipaddr.
int prictlOperationPlay(const PATTERN_DATA* pattern, unsigned short patternNo,
                        unsigned int schedule, int levelType, bool play, int digitalGain) noexcept
{
    MediaTargetInfo_s target{};
    if (ConvertMediaTargetInfo(pattern, &target) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "pattern[%04d] not media target", patternNo);
        return -1;
    }
    int control = play ? PRICTL_PATTERN_BGM_START : PRICTL_PATTERN_BGM_STOP;
    char medsor[sizeof pattern->Medsor];
    cmn::CopyText(medsor, sizeof medsor, pattern->Medsor);
    switch (pattern->Medter) {
    case PATTERN_MEDTER_INTERNAL:
        // Its outcome shows in the row and in the BGM end notice, not here.
        (void)prictlInternalBgmPatternPriorityControl(control, patternNo, schedule, levelType,
                                                      pattern->Medrep, pattern->offsetVolume,
                                                      digitalGain, medsor, &target);
        return 0;
    // The external path takes one volume value, the sum of the pattern's offset and the request's
    // gain: -10 and 3 give -7. The internal path passes the two separately. Adding in long long
    // keeps the sum itself from overflowing; it must still fit a short.
    case PATTERN_MEDTER_EXTERNAL: {
        char medipaddr[sizeof pattern->Medipaddr];
        cmn::CopyText(medipaddr, sizeof medipaddr, pattern->Medipaddr);
        (void)prictlExternalBgmPatternPriorityControl(
            control, patternNo, schedule, levelType, pattern->Medrep,
            static_cast<short>(static_cast<long long>(pattern->offsetVolume) + digitalGain),
            medipaddr, &target);
        return 0;
    }
    default:
        PRI_TRACE(kUnit, LOG_LV_ERR, "pattern[%04d] schedule[%04d] media type error(%d)", patternNo,
                  schedule, pattern->Medter);
        return -1;
    }
}

// The level type and the gain are unnamed because a call uses neither; they are there so that the
// signature fits operationTable. Like the play handler, it returns 0 once the request is handed
// over, whatever the control function answers.
int prictlOperationCall(const PATTERN_DATA* pattern, unsigned short patternNo,
                        unsigned int schedule, int, bool play, int) noexcept
{
    CallPriorityInfo_s targets{};
    if (ConvertCallPriorityInfo(pattern, &targets) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "pattern[%04d] not call priority", patternNo);
        return -1;
    }
    (void)prictlSIPPatternPriorityControl(play ? PRICTL_PATTERN_SIP_START : PRICTL_PATTERN_SIP_STOP,
                                          patternNo, schedule, pattern->Aud_att, &targets);
    return 0;
}

// ---------------------------------------------------------------- level entries

void prictlSetLevelState(int levelType, int value) noexcept
{
    if (!CheckLevelType(levelType, __func__, __LINE__))
        return;
    Level_Info[levelType].state = value;
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "set : state = %d(levelType = %d)", value, levelType);
}

// Sets how many turns the input has left. At 0 prictlCanPlayLevelPattern passes the input over
// even while it is still asserted.
void prictlSetLevelPlayabletimes(int levelType, int value) noexcept
{
    if (!CheckLevelType(levelType, __func__, __LINE__))
        return;
    Level_Info[levelType].playableTimes = value;
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "set : playableTimes = %d(levelType = %d)", value, levelType);
}

// Stores the number as given, including the -1 that prictlPlay makes of an oversized one;
// SetPatternRow checks the range when the number is used as an index.
void prictlSetLevelPatternNo(int levelType, int value) noexcept
{
    if (!CheckLevelType(levelType, __func__, __LINE__))
        return;
    Level_Info[levelType].patternNo = value;
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "set : patternNo = %d(levelType = %d)", value, levelType);
}

// Keeps the order in which the inputs were asserted. Input 0 alone goes from 0 to 1; when input 1
// follows, it gets 1 and the still asserted input 0 rises to 2, so input 0 stays ahead. A repeated
// assertion raises both and keeps their distance. A reset clears only the input's own counter.
void prictlSetPriority(int levelType, bool reset) noexcept
{
    if (!CheckLevelType(levelType, __func__, __LINE__))
        return;
    // This gives the opposite input only while there are exactly two, numbered 0 and 1.
    int other = 1 - levelType;
    if (reset) {
        Level_Info[levelType].priority = 0;
    } else {
        // The input asserted earlier keeps the larger counter and is examined first.
        ++Level_Info[levelType].priority;
        if (Level_Info[other].state == 1)
            ++Level_Info[other].priority;
    }
    PRI_TRACE(kUnit, LOG_LV_NOTICE,
              "set priority = %d(levelType = %d) : priority = %d(other levelType = %d)",
              Level_Info[levelType].priority, levelType, Level_Info[other].priority, other);
}

// Returns the input to its released state: not asserted, no turns, pattern 0 and counter 0. The
// other input's entry is left alone, so it keeps its turn and its place.
int prictlInitLevelInfo(int levelType) noexcept
{
    if (!CheckLevelType(levelType, __func__, __LINE__))
        return -1;
    prictlSetLevelState(levelType, 0);
    prictlSetLevelPlayabletimes(levelType, 0);
    prictlSetLevelPatternNo(levelType, 0);
    prictlSetPriority(levelType, true);
    return 0;
}

int prictlUpdateLevelInfo(int levelType, int levelState, int patternNo) noexcept
{
    // Ordinary requests carry -1: they have no level entry.
    if (!IsLevelType(levelType))
        return 0;
    // Each assertion grants one turn, also when the input was already asserted, so an input that
    // lost its turn to the other can compete again. A release clears the entry. Any other state
    // changes nothing and makes prictlPlay fail before the pattern is played.
    switch (levelState) {
    case 1:
        prictlSetLevelState(levelType, 1);
        prictlSetLevelPlayabletimes(levelType, 1);
        prictlSetLevelPatternNo(levelType, patternNo);
        prictlSetPriority(levelType, false);
        return 0;
    case 0:
        return prictlInitLevelInfo(levelType);
    default:
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "abnormal parameter : level_state= %d", levelState);
        return -1;
    }
}

// Takes one turn away and stops at 0, so repeated calls cannot make the count negative.
void prictlDecrementLevelPlayabletimes(int levelType) noexcept
{
    if (!CheckLevelType(levelType, __func__, __LINE__))
        return;
    if (Level_Info[levelType].playableTimes > 0)
        --Level_Info[levelType].playableTimes;
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "decrement : playableTimes = %d(levelType)",
              Level_Info[levelType].playableTimes);
}

// Chooses the level input whose pattern may play now and returns whether there is one. It is more
// than a query: on the way it switches on contact outputs, takes the turn from an input that loses
// the comparison and marks that input's pattern row inactive. Calling it again can therefore give
// a different answer.
bool prictlCanPlayLevelPattern(int* levelType, int* kind, int* num) noexcept
{
    // The input with the larger counter comes first: counters 2 and 1 give the order 0, 1. Equal
    // counters give 1, 0.
    const int order[PRICTL_LEVEL_TYPES] = {Level_Info[0].priority > Level_Info[1].priority ? 0 : 1,
                                           Level_Info[0].priority > Level_Info[1].priority ? 1 : 0};
    int chosen = -1;
    for (int type : order) {
        const prictl_level_info_s& e = Level_Info[type];
        if (e.state != 1 || e.playableTimes <= 0)
            continue;
        if (IsContactOutputPattern(e.patternNo)) {
            // A relay plays no audio: it stays on while asserted and never takes a turn.
            (void)prictlSetControloutTable(e.patternNo, true);
            continue;
        }
        // Reached with a candidate in hand only when both inputs are asserted, have a turn and ask
        // for something other than a contact output. The later input's pattern is then compared
        // with the earlier one's.
        if (chosen >= 0) {
            int comp = priTblCompPriority(PRITBL_KIND_PATTERN, e.patternNo, PRITBL_KIND_PATTERN,
                                          Level_Info[chosen].patternNo);
            // The earlier input stays chosen. The later one keeps its turn, so a later call can
            // still pick it.
            if (comp == PRITBL_JDG_HIGHER_PLAYING)
                continue;
            // Any other verdict passes the turn to the later input. With one turn each, the loser
            // drops from 1 to 0 and is skipped from then on until it is asserted again. Both lines
            // must run before chosen is overwritten, since they work on the loser.
            prictlDecrementLevelPlayabletimes(chosen);
            SetPatternRow(Level_Info[chosen].patternNo, PRITBL_STS_INACTIVE);
        }
        chosen = type;
    }
    // Each out pointer may be null. With no candidate, levelType gets -1 and num gets 0, but kind
    // still says pattern, so callers must go by the return value.
    if (levelType)
        *levelType = chosen;
    if (kind)
        *kind = PRITBL_KIND_PATTERN;
    if (num)
        *num = chosen >= 0 ? Level_Info[chosen].patternNo : 0;
    return chosen >= 0;
}

// ---------------------------------------------------------------- end of a broadcast

bool isEndBroadcastCondition(unsigned int broadcastType, int kind, int num) noexcept
{
    // Tested before the type, so a multicast broadcast is not ended by any request, not even ALL.
    if (kind == PRITBL_KIND_MULTICAST) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "now broadcasting multicast");
        return false;
    }
    switch (broadcastType) {
    case PRICTL_BROADCAST_TYPE_ALL:
        return true;
    case PRICTL_BROADCAST_TYPE_SIP:
        // A call can be active under the SIP kind or as a pattern that starts one; both count as
        // SIP.
        return kind == PRITBL_KIND_SIP || priTblIsSipCall(kind, num);
    default:
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "unsupported type = %d", broadcastType);
        return false;
    }
}

// Tells whether the end of this source is reported by a later message: true for SIP and for play
// and call patterns. For contact outputs, other kinds and patterns that cannot be read it is
// false, and prictrlEndBroadcastType then resumes the next source itself.
bool hasWaitForResponseCommand(int kind, int num) noexcept
{
    if (kind == PRITBL_KIND_SIP)
        return true;
    if (kind != PRITBL_KIND_PATTERN)
        return false;
    PATTERN_DATA p{};
    return GetPatternInfo(num, &p) == 0 &&
           (p.Patoptype == PATTERN_OPTYPE_PLAY || p.Patoptype == PATTERN_OPTYPE_CALL);
}

// Ends whatever is active, if the broadcast type covers it, and lets the next source resume.
// Nothing active, or an active source the type does not cover, is not an error and gives 0.
int prictrlEndBroadcastType(unsigned int broadcastType) noexcept
{
    int kind, num;
    if (priTblGetActive(&kind, &num) != 0) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "priTblGetActive(%d, %d) : not broadcasting", kind, num);
        return 0;
    }
    if (!isEndBroadcastCondition(broadcastType, kind, num))
        return 0;
    // A failed stop is logged and does not end the function. For a source that reports its end
    // later, this result is returned; for the others, the result of prictlReStart replaces it.
    int rc = prictlStopActiveLowPriority(PRITBL_KIND_COUNT_NUM, 0, kind, num);
    if (rc != 0)
        PRI_TRACE(kUnit, LOG_LV_WARNING, "prictlStopActiveLowPriority(%d, %d) error", kind, num);
    // These report their end later; the resumption waits for that report.
    if (hasWaitForResponseCommand(kind, num))
        return rc;
    rc = prictlReStart();
    if (rc != 0)
        PRI_TRACE(kUnit, LOG_LV_WARNING, "prictlReStart() error");
    return rc;
}

// ---------------------------------------------------------------- BGM end notice

int prictlRecvEndBgmStatus(unsigned int patternNo, unsigned int) noexcept
{
    // The number becomes an index into the pattern rows, so the bound is checked first; being
    // unsigned, it needs no test for negative values.
    if (patternNo >= static_cast<unsigned int>(PRITBL_PATTERN_ROWS)) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error : patternNo = %u", patternNo);
        return -1;
    }
    st_prictl_tbl& row = Tbl_priority[PRITBL_KIND_PATTERN][patternNo];
    // A row in WAIT keeps its status: the notice is about a playback that has ended, and marking
    // the row inactive would lose the fact that the pattern is waiting.
    if (row.status != PRITBL_STS_WAIT) {
        row.status = PRITBL_STS_INACTIVE;
        PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(BGM)：PRITBL_STS_INACTIVE", __LINE__);
    }
    // Runs whether or not the row was changed. This is the resumption that prictrlEndBroadcastType
    // leaves to the end report of a play pattern.
    int rc = prictlReStart();
    if (rc != 0)
        PRI_LOG(LOG_LV_WARNING, "prictlReStart() error[Line:%d]", __LINE__);
    return rc;
}

// Accepts only the message type for an ended BGM; every other type is logged and gives -1. The
// closing dump is written on failure too, so each start in the log has its end.
int prictlRecvNotifyBgmStatus(const common_msg_s* msg, std::size_t) noexcept
{
    LogDump(__func__, "start");
    int rc = 0;
    if (msg->msg_type == kTypeBgmEnded) {
        prictl_msgdata_notify_bgm_status_s st;
        memcpy(&st, msg->data, sizeof st);
        rc = prictlRecvEndBgmStatus(st.patternNo, st.scheduleNo);
        if (rc != 0)
            PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d]：error", __func__, __LINE__);
    } else {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in msg_type[%d]", msg->msg_type);
        rc = -1;
    }
    LogDump(__func__, "end");
    return rc;
}

// ---------------------------------------------------------------- settings fan-out

int SendUpdateSettingToMe(unsigned int screenId) noexcept
{
    // The settings are loaded again in this process, without a message to another one. As in the
    // other actions of updateSettingTable, any failure becomes -1.
    return LoadSettingPriorityProcess(screenId) == 0 ? 0 : -1;
}

int SendUpdateSettingToRtpControl(unsigned int screenId) noexcept
{
    return RTPSendUpdateSetting(screenId) == 0 ? 0 : -1;
}

// updateSettingTable names this action for the audio screen alone. A row for another screen would
// get -1 here and make the whole settings request count as failed.
int SendUpdateSettingToRtspControl(unsigned int screenId) noexcept
{
    // The RTSP agent only follows the audio screen (its volume).
    if (screenId != LIB_NOTIFY_BUS_SCREEN_ID_AUDIO)
        return -1;
    return SendRtspVolumeChangeMsgReception() == 0 ? 0 : -1;
}

int SendUpdateSettingToOnvif(unsigned int screenId) noexcept
{
    // A changed or removed account, or ONVIF switched on or off, holds at once on both
    // servers: the account files are written again (removed while ONVIF is off), and the RTSP
    // agent, told through its settings notice, starts or ends its server.
    int rc = LoadSettingPriorityProcess(screenId);
    // ONVIF counts as on only if the reload worked, its data could be read and Act is 1; a failure
    // on the way is handled as off. The reload has to come first so that this read follows it.
    ONVIF_DATA onvif{};
    const bool on = rc == 0 && GetOnvifData(&onvif) == 0 && onvif.Act == 1;
    prictlReflectOnvifAccount(on);
    // Sent after the account files have been dealt with, so the agent does not act on the notice
    // before they match the new setting. It is sent even when the reload failed.
    if (SendRtspVolumeChangeMsgReception() != 0)
        rc = -1;
    return rc == 0 ? 0 : -1;
}

int SendUpdateSettingToSipControl(unsigned int screenId) noexcept
{
    return SipPriCtlSendUpdateSetting(screenId) == 0 ? 0 : -1;
}

// Stands in the table for screens that nothing here follows. It returns -1, so
// prictlLoadUpdateSetting logs an error and reports failure for such a screen.
int SendUpdateSettingToDummy(unsigned int screenId) noexcept
{
    PRI_LOG(LOG_LV_NOTICE, "ToDummy screenId = %d", screenId);
    return -1;
}

// Passes a changed screen on to everyone who follows it, by running each matching row of
// updateSettingTable. A screen id of NONE is refused before the search, while an id that no row
// names gives 0.
int prictlLoadUpdateSetting(const common_msg_s* msg, std::size_t) noexcept
{
    prictl_update_setting_s req;
    memcpy(&req, msg->data, sizeof req);
    PRI_LOG(LOG_LV_NOTICE, "I/F Check screenId = %d", req.screenId);
    if (req.screenId == LIB_NOTIFY_BUS_SCREEN_ID_NONE)
        return -1;
    int rc = 0;
    for (std::size_t i = 0; i < updateSettingTable.size(); ++i) {
        const auto& row = updateSettingTable[i];
        // The search does not stop at a match, since a screen can have several followers: the
        // audio screen runs three rows, for RTP, RTSP and SIP.
        if (row.screenId != req.screenId)
            continue;
        // A failure is remembered but does not end the loop, so if the RTP row fails, RTSP and SIP
        // are still told and the result is -1.
        if (row.action(req.screenId) != 0) {
            PRI_TRACE(kUnit, LOG_LV_ERR, "index[%04d] screenID[%d]", static_cast<int>(i),
                      req.screenId);
            rc = -1;
        }
    }
    return rc;
}

} // extern "C"

// Several rows may name one screen; every matching row runs, in this order.
const std::array<prictl_update_setting_row_s, PRICTL_UPDATE_SETTING_ROWS> updateSettingTable{{
    {LIB_NOTIFY_BUS_SCREEN_ID_LOGIN, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_INIT, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_STATUS, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_SCHEDULE, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_EVENT, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_MEDIA, SendUpdateSettingToMe},
    {LIB_NOTIFY_BUS_SCREEN_ID_EQ, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_PATTERN, SendUpdateSettingToMe},
    {LIB_NOTIFY_BUS_SCREEN_ID_SETTING, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_NETWORK, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_PRIORITY, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_AUDIO, SendUpdateSettingToRtpControl},
    {LIB_NOTIFY_BUS_SCREEN_ID_AUDIO, SendUpdateSettingToRtspControl},
    {LIB_NOTIFY_BUS_SCREEN_ID_AUDIO, SendUpdateSettingToSipControl},
    {LIB_NOTIFY_BUS_SCREEN_ID_SIP, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_ONVIF, SendUpdateSettingToOnvif},
    {LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_GPIO, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_APPLICATION, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_USER, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_MAINTENANCE, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_LOG, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_FAULTDETECTION, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_OTHERS, SendUpdateSettingToDummy},
}};
