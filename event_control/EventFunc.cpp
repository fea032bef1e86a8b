#include "event_control/EventFunc.h"

#include "clients/pri_if/pri_if.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "event_control/EventLog.h"
#include "event_control/EventState.h"
#include "event_control/event_board_state.h"
#include "event_control/libNotifyBus.h"
#include "platform/boardio/libBoardIo.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr const char* kUnit = "EventFunc";

constexpr const char* kCntIn0 = "CNT_IN_0";
constexpr const char* kCntIn1 = "CNT_IN_1";
constexpr const char* kCntOut0 = "CNT_OUT_0";
constexpr const char* kSideLed = "SIDELED0";
constexpr const char* kSpeedLed = "SPEED_LED";
constexpr const char* kLinkLed = "LINK_LED";

// Remembered between messages; touched only by the receive loop.
int g_lastLedPattern = EVENT_LED_PATTERN_UNSET;
bool g_lastPulseValue = false;
event_board_state_s g_boardState{
    EVENT_BOARD_STATE_MAGIC, EVENT_BOARD_STATE_VERSION, EVENT_LED_PATTERN_UNSET, 0, 0, {}, 0};

// Publishes what was last set on the board; a file that cannot be written only costs the
// reporters their view of it.
void PublishBoardState()
{
    timespec t{};
    (void)clock_gettime(CLOCK_REALTIME, &t);
    g_boardState.time_us = static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    char tmp[64];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", EVENT_BOARD_STATE_FILE);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof tmp)
        return;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool ok =
        write(fd, &g_boardState, sizeof g_boardState) == static_cast<ssize_t>(sizeof g_boardState);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, EVENT_BOARD_STATE_FILE) != 0)
        (void)unlink(tmp);
}

constexpr PulseSetting_s kLumvexBlink{.value1 = false,
                                      .value2 = true,
                                      .valueRestore = true,
                                      .activeRangeMs = 1000,
                                      .cycleMs = 2000,
                                      .timeoutMs = 6000,
                                      .isEndLess = false,
                                      .isEndResponse = true,
                                      .ledColor = LED_ON_GREEN};
constexpr PulseSetting_s kLanLumvexBlink{.value1 = false,
                                         .value2 = true,
                                         .valueRestore = true,
                                         .activeRangeMs = 1000,
                                         .cycleMs = 2000,
                                         .timeoutMs = 6000,
                                         .isEndLess = false,
                                         .isEndResponse = true,
                                         .ledColor = LED_OFF};
constexpr PulseSetting_s kLanFailureBlink{.value1 = true,
                                          .value2 = false,
                                          .valueRestore = false,
                                          .activeRangeMs = 200,
                                          .cycleMs = 400,
                                          .timeoutMs = 400,
                                          .isEndLess = true,
                                          .isEndResponse = false,
                                          .ledColor = LED_OFF};

LedStep_s Colour(const char* name, _HW_LED_TYPE type)
{
    return LedStep_s{.blink = false, .name = name, .type = type, .setting = PulseSetting_s{}};
}

LedStep_s Blink(const char* name, const PulseSetting_s& s)
{
    return LedStep_s{.blink = true, .name = name, .type = LED_OFF, .setting = s};
}

// Gates the second control input: it is converted, checked at start and handled in messages for
// this model alone.
bool IsHornMass()
{
    return GetHwModel() == HW_MODEL_HORN_MASS;
}

// The payload of a received message, copied out so that alignment never matters.
template <typename T> T Payload(const std::uint8_t* msg)
{
    // T has to be trivially copyable, and the message has to hold at least the header plus
    // sizeof(T) bytes, because no length is passed in to check against.
    T v;
    std::memcpy(&v, msg + CMN_MSG_HEAD_SIZE, sizeof v);
    return v;
}

// A line name out of a message: at most 11 characters, terminated.
void NameOf(const std::uint8_t* msg, char (&out)[HW_FUNC_NAME_SIZE])
{
    // One zeroed byte more than the field, so the text is terminated even when the sender filled
    // all of it.
    char raw[HW_FUNC_NAME_SIZE + 1] = {};
    std::memcpy(raw, msg + CMN_MSG_HEAD_SIZE, HW_FUNC_NAME_SIZE);
    cmn::CopyText(out, sizeof out, raw);
}

} // namespace

// ---- decisions ----

int AmpLimitFamily(int model) noexcept
{
    // Result 2 covers every other model; it ends in AbnormalFunc both for the amplifier limit and
    // for the status LED.
    if (model == HW_MODEL_HORN_1 || model == HW_MODEL_HORN_2)
        return 0;
    if (model == HW_MODEL_HORN_MASS)
        return 1;
    return 2;
}

// The values are for the 4 W, 8 W and 15 W lines, in the order SetAmpLimit_Q writes them.
// Combinations not listed, such as dc together with pow, fall through to {1, 1, 1}.
std::array<int, 3> AmpLimitQ(bool dc, bool pls, bool pow) noexcept
{
    if (dc && !pls && !pow)
        return {0, 0, 0};
    if (!dc && pls && pow)
        return {0, 0, 1};
    if (!dc && !pls && pow)
        return {0, 1, 1};
    return {1, 1, 1};
}

// Of the four combinations only pow without pls differs, setting w8 to 1 as well; the final return
// also serves both cases where pow is false.
AmpLimitM_s AmpLimitM(bool pls, bool pow) noexcept
{
    if (pls && pow)
        return {0, 1, "Pow : PoE+"};
    if (!pls && pow)
        return {1, 1, "Pow : PoE"};
    return {0, 1, "Pow : PoE+"};
}

bool SpeakerMuteOn(const AUDIO_DATA& audio) noexcept
{
    // A volume of 0 is given -61, just under the limit, so it mutes whatever the offset is.
    // Otherwise the offset counts: Sp_Mavol 61 with offset 0 gives -60 and is heard, with offset
    // -1 it gives -61 and is muted.
    int level = audio.Sp_Mavol != 0 ? audio.Sp_Mavol - 121 + audio.Sp_Maoffset : -61;
    return level < -60 || audio.Sp_Mute == 1;
}

// The order of the tests is the priority: a running lumvex display hides a failure, and a failure
// hides playing.
int StatusLedPattern(bool lumvex, bool failure, bool playing) noexcept
{
    if (lumvex)
        return EVENT_LED_PATTERN_LUMVEX;
    if (failure)
        return EVENT_LED_PATTERN_FAILURE;
    if (playing)
        return EVENT_LED_PATTERN_PLAY;
    return EVENT_LED_PATTERN_IDLE;
}

int StatusLedModelIndex(int model) noexcept
{
    return AmpLimitFamily(model);
}

// Only describes what to show; ApplyLedPlan does the writing. Model index 0 has one LED to set,
// index 1 has two.
LedPlan_s StatusLedPlan(int modelIndex, int pattern) noexcept
{
    LedPlan_s p{};
    // The range test relies on IDLE being the lowest and LUMVEX the highest pattern constant; a
    // new pattern outside them would be refused here. Model index 2 also ends here.
    if (pattern < EVENT_LED_PATTERN_IDLE || pattern > EVENT_LED_PATTERN_LUMVEX ||
        (modelIndex != 0 && modelIndex != 1)) {
        p.abnormal = true;
        return p;
    }
    if (modelIndex == 0) {
        p.count = 1;
        switch (pattern) {
        case EVENT_LED_PATTERN_IDLE:
            p.steps[0] = Colour(kSideLed, LED_ON_GREEN);
            break;
        case EVENT_LED_PATTERN_PLAY:
            p.steps[0] = Colour(kSideLed, LED_ON_BLUE);
            break;
        case EVENT_LED_PATTERN_FAILURE:
            p.steps[0] = Colour(kSideLed, LED_ON_YELLOW);
            break;
        // Stands for EVENT_LED_PATTERN_LUMVEX, the one named pattern without a case of its own.
        default:
            p.steps[0] = Blink(kSideLed, kLumvexBlink);
            break;
        }
        return p;
    }
    p.count = 2;
    // The link LED is left on automatic for every pattern, so only step 0 depends on the pattern.
    p.steps[1] = Colour(kLinkLed, LED_AUTO);
    switch (pattern) {
    case EVENT_LED_PATTERN_FAILURE:
        p.steps[0] = Blink(kSpeedLed, kLanFailureBlink);
        break;
    case EVENT_LED_PATTERN_LUMVEX:
        p.steps[0] = Blink(kSpeedLed, kLanLumvexBlink);
        break;
    default: // idle shows the same as playing
        p.steps[0] = Colour(kSpeedLed, LED_ON);
        break;
    }
    return p;
}

ControloutPlan_s ControloutDecision(bool value, int signalMode, unsigned durationSec,
                                    bool lastPulseValue) noexcept
{
    ControloutPlan_s p{};
    p.value = value ? 1 : 0;
    if (signalMode == 1) {
        p.kind = ControloutPlan_s::LEVEL;
        return p;
    }
    if (value == lastPulseValue) {
        p.kind = ControloutPlan_s::NONE;
        return p;
    }
    // One pulse: on for the duration, then off for as long, then done.
    std::int32_t ms = durationSec == 0 ? 200 : static_cast<std::int32_t>(durationSec * 1000u);
    p.kind = ControloutPlan_s::PULSE;
    p.pulse = PulseSetting_s{.value1 = true,
                             .value2 = false,
                             .valueRestore = false,
                             .activeRangeMs = ms,
                             .cycleMs = 2 * ms,
                             .timeoutMs = static_cast<std::uint32_t>(2 * ms),
                             .isEndLess = false,
                             .isEndResponse = false,
                             .ledColor = LED_OFF};
    return p;
}

// Finds the highest matching channel, counted from 1: flags {1, 0, 1} with value 1 give channel 3.
// Null flags or a count of 0 give false. The channel is written even without a match, as 0, and
// may be null when the caller only needs the yes or no.
bool IsBroadcastingMulticast(const std::uint32_t* flags, std::uint32_t value, int count,
                             int* channel) noexcept
{
    int last = 0;
    for (int i = 0; flags && i < count; ++i)
        if (flags[i] == value)
            last = i + 1;
    if (channel)
        *channel = last;
    return last != 0;
}

// Tests for non-zero rather than for 1, because monitoring uses 1 and 2 for its two kinds and both
// count as playing.
bool IsPlayingBroadcastState(const event_msg_play_state_s& s) noexcept
{
    return s.call != 0 || s.rev_audio != 0 || s.send_audio != 0 ||
           IsBroadcastingMulticast(s.rcv_multicast, 1, EVENT_MCAST_CHANNELS, nullptr) ||
           IsBroadcastingMulticast(s.send_multicast, 1, EVENT_MCAST_CHANNELS, nullptr) ||
           s.stream_bgm != 0 || s.external_bgm != 0 || s.internal_bgm != 0 || s.monitoring != 0;
}

// Starts from a zeroed record and reduces the playing state to a single status, while the identity
// and account texts are copied whatever that status is.
event_system_info_s BuildSystemInfo(const event_msg_play_state_s& s,
                                    const EventIdentity_s& id) noexcept
{
    event_system_info_s info{};
    cmn::CopyText(info.terminalName, sizeof info.terminalName, id.terminalName);
    info.terminalID = static_cast<std::uint16_t>(id.terminalId);
    cmn::CopyText(info.ipAddress, sizeof info.ipAddress, id.ipAddress);
    cmn::CopyText(info.macAddress, sizeof info.macAddress, id.macAddress);
    // The playing state's texts may come unterminated: copy within their fields only.
    char text[EVENT_ACCOUNT_SIZE + 1];
    auto account = [&text](char* dst, const char(&src)[EVENT_ACCOUNT_SIZE]) {
        std::memcpy(text, src, EVENT_ACCOUNT_SIZE);
        // The buffer is one byte longer than the field, so this terminator never cuts off a
        // character of a full field.
        text[EVENT_ACCOUNT_SIZE] = '\0';
        cmn::CopyText(dst, EVENT_ACCOUNT_SIZE, text);
    };
    account(info.sipCallingAccount, s.sipCallingAccount);
    account(info.sipBroadcastAccount, s.sipBroadcastAccount);
    account(info.sipAccount, s.sipAccount);
    info.sipCallingState = static_cast<std::uint16_t>(s.sipCallingState);
    info.sipBroadcastState = static_cast<std::uint16_t>(s.sipBroadcastState);
    info.statusPattern = static_cast<std::uint16_t>(s.pattern);
    info.statusSchedule = static_cast<std::uint16_t>(s.schedule);
    info.volumeMax = static_cast<std::uint16_t>(s.volumeMax);
    info.volumeAttenuation = static_cast<std::int16_t>(s.volumeAttenuation);
    int ch = 0;
    // The first match wins, so a call outranks everything below it. The channel is only filled
    // when the multicast tests are reached: with call 1 and receive channel 2 active, the status
    // is the call and statusMulticast stays 0. A receive test without a match sets it to 0 before
    // the send test.
    if (s.call == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_CALL;
    else if (s.rev_audio == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_AUDIO;
    else if (s.send_audio == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_SEND_AUDIO;
    else if (IsBroadcastingMulticast(s.rcv_multicast, 1, EVENT_MCAST_CHANNELS, &ch))
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_MULTICAST;
    else if (IsBroadcastingMulticast(s.send_multicast, 1, EVENT_MCAST_CHANNELS, &ch))
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_SEND_MULTICAST;
    else if (s.stream_bgm == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_STREAM_BGM;
    else if (s.external_bgm == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_EXTERNAL_BGM;
    else if (s.internal_bgm == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_INTERNAL_BGM;
    else if (s.monitoring == 2)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MONITORING_TALKING;
    else if (s.monitoring == 1)
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MONITORING_RECORDING;
    else
        info.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_IDLE;
    info.statusMulticast = static_cast<std::uint16_t>(ch);
    return info;
}

// The result only tells whether the line was found; its state goes out through active, which keeps
// its value when the line is missing. Callers must check the result before using the state.
int IsActive(const ReadLevelDataAll_s* table, const char* name, bool* active) noexcept
{
    if (!table || !name)
        return -1;
    for (const auto& e : table->readHwData) {
        // Unused entries have an empty name and are skipped, so an empty search name never matches
        // one. The bounded compare stays within the entry's field.
        if (e.funcName[0] != '\0' && strncmp(e.funcName, name, HW_FUNC_NAME_SIZE) == 0) {
            if (active)
                *active = e.isActive != 0;
            return 0;
        }
    }
    return -1;
}

// Looks the line up in both tables and compares the two states. A line missing from either table
// is an error rather than a change, and the outputs are then not written. Either output pointer
// may be null.
int CheckChanged(const ReadLevelDataAll_s* now, const ReadLevelDataAll_s* prev, const char* name,
                 bool* changed, bool* active) noexcept
{
    bool was = false;
    bool is = false;
    int rc = IsActive(prev, name, &was);
    if (rc != 0) {
        EV_LOG(LOG_LV_NOTICE, "CheckChanged -> IsActive : ret = %d, isActivePrev = %d", rc, was);
        EV_LOG(LOG_LV_ERR, "failed to search target function");
        return -1;
    }
    rc = IsActive(now, name, &is);
    if (rc != 0) {
        EV_LOG(LOG_LV_NOTICE, "CheckChanged -> IsActive : ret = %d, isActiveCurrent = %d", rc, is);
        EV_LOG(LOG_LV_ERR, "failed to search target function");
        return -1;
    }
    if (changed)
        *changed = was != is;
    if (active)
        *active = is;
    return 0;
}

// Built in a local record, so the caller's entry is unchanged on failure. The signal mode and
// trigger must be 1 or 2 even when the input is disabled, otherwise the conversion fails and
// InitHwLibrary with it.
int ConvertHwInSetting(HwInSettingInfo_s* out, const char* name, std::size_t nameLen, int act,
                       int sig, int tri, int dur) noexcept
{
    if (!out || !name)
        return -1;
    HwInSettingInfo_s e{};
    // Leaves the last byte of the name field untouched; as the record was zeroed, that byte ends
    // the name however long the source is.
    std::size_t n = nameLen < sizeof e.funcName - 1 ? nameLen : sizeof e.funcName - 1;
    std::memcpy(e.funcName, name, strnlen(name, n));
    e.isEnable = act == 1 ? 1u : 0u;
    if (sig == 1) {
        e.signaleMode = HW_SIGNAL_LEVEL;
    } else if (sig == 2) {
        e.signaleMode = HW_SIGNAL_EDGE;
    } else {
        EV_LOG(LOG_LV_ERR, "failed in gpi setting ");
        return -1;
    }
    // Seconds become milliseconds, so 3 gives 3000; a negative duration counts as 0.
    e.duration = static_cast<std::uint32_t>(dur < 0 ? 0 : dur) * 1000u;
    if (tri == 1) {
        e.trigger = 1;
    } else if (tri == 2) {
        e.trigger = 0;
    } else {
        EV_LOG(LOG_LV_ERR, "failed in initialize HW library");
        return -1;
    }
    *out = e;
    return 0;
}

// The initial value is the opposite of the trigger: setting 1 gives trigger 1 and initial value 0,
// setting 2 gives trigger 0 and initial value 1. Any other trigger setting fails and leaves the
// caller's entry unchanged.
int ConvertHwOutSetting(HwOutSettingInfo_s* out, const char* name, std::size_t nameLen, int act,
                        int /*sig*/, int tri) noexcept
{
    if (!out || !name)
        return -1;
    HwOutSettingInfo_s e{};
    std::size_t n = nameLen < sizeof e.funcName - 1 ? nameLen : sizeof e.funcName - 1;
    std::memcpy(e.funcName, name, strnlen(name, n));
    e.isEnable = act == 1 ? 1u : 0u;
    if (tri == 1) {
        e.trigger = 1;
        e.initialValue = 0;
    } else if (tri == 2) {
        e.trigger = 0;
        e.initialValue = 1;
    } else {
        EV_LOG(LOG_LV_ERR, "failed in initialize HW library");
        return -1;
    }
    *out = e;
    return 0;
}

// ---- board side ----

int AbnormalFunc() noexcept
{
    EV_LOG(LOG_LV_WARNING, "Abnormal function");
    return -1;
}

// Converts the GPIO settings, starts the library, hands it the level table and registers the
// callbacks, returning -1 at the first step that fails. The static record means that two threads
// must not run this at once.
int InitHwLibrary() noexcept
{
    static HwSetting_s setting; // 3.6 kB: kept off the stack
    // Cleared on each call, since a static keeps its content; on models without the second input
    // its entry therefore stays zeroed.
    setting = HwSetting_s{};
    const GPIO_DATA& g = GetSetting().gpioScreen;
    if (ConvertHwInSetting(&setting.inInfo[0], kCntIn0, strlen(kCntIn0), g.Inact1, g.Insig1,
                           g.Intri, g.Indur) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to Convert gpi-1 config");
        return -1;
    }
    if (IsHornMass() && ConvertHwInSetting(&setting.inInfo[1], kCntIn1, strlen(kCntIn1), g.Inact2,
                                           g.Insig2, g.Intri2, g.Indur2) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to Convert gpi-2 config");
        return -1;
    }
    if (ConvertHwOutSetting(&setting.outInfo[0], kCntOut0, strlen(kCntOut0), g.Outact1, g.Outsig1,
                            g.Outtri) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to Convert gpo config");
        return -1;
    }
    if (InitializeHwLibrary(GetHwModel(), &setting) == -1) {
        EV_LOG(LOG_LV_ERR, "failed in initialize HW library : model = %d", GetHwModel());
        return -1;
    }
    // The table passed here is the one that ReadPower, InitialLevelInput and RecvHwLevelEvent look
    // lines up in later.
    if (InitializeHw(&GetLevelTable(), HW_READ_LEVEL_COUNT) == -1) {
        EV_LOG(LOG_LV_ERR, "failed in initialize HW library");
        return -1;
    }
    // The callbacks are registered last, so messages about levels start only after the table for
    // comparing them has been handed over.
    if (RegisterReadLevelEvent(SendMeHwLevelEvent) == -1) {
        EV_LOG(LOG_LV_ERR, "RegisterReadLevelEvent : failed in register call back function");
        return -1;
    }
    if (RegisterReadEdgeEvent(SendMeHwEdgeEvent) == -1) {
        EV_LOG(LOG_LV_ERR, "RegisterReadEdgeEvent : failed in register call back function");
        return -1;
    }
    if (RegisterBlinkEndEvent(SendMeBlinkEndEvent) == -1) {
        EV_LOG(LOG_LV_ERR, "RegisterBlinkEndEvent : failed in register call back function");
        return -1;
    }
    return 0;
}

namespace
{

// Starts the pattern of an input that is already active at start-up. RecvHwLevelEvent acts on
// changes against the held table, so a line active from the beginning would otherwise start
// nothing until it was released and activated again. An inactive line needs no request.
int InitialLevelInput(const char* name, int levelType)
{
    bool active = false;
    int rc = IsActive(&GetLevelTable(), name, &active);
    if (rc != 0) {
        EV_LOG(LOG_LV_NOTICE, "InitialHwDetection -> IsActive : ret = %d, isActive = %d", rc,
               active);
        return -1;
    }
    if (!active)
        return 0;
    rc = ControlinEventLevel(true, levelType);
    if (rc == -1) {
        EV_LOG(LOG_LV_NOTICE, "InitialHwDetection -> ControlinEventLevel : ret = %d, isActive = %d",
               rc, active);
        return -1;
    }
    return 0;
}

} // namespace

int InitialHwDetection() noexcept
{
    // The amplifier limit comes first and a failure there ends the detection, while the result of
    // the mute is ignored.
    if (SetAmpLimit() == -1) {
        EV_LOG(LOG_LV_NOTICE, "failed to Amp Limit");
        return -1;
    }
    (void)SetSpeakerMute();
    const GPIO_DATA& g = GetSetting().gpioScreen;
    // Signal mode 1 is level, as in ConvertHwInSetting. Edge inputs are passed over here, because
    // they act on an event and not on a standing state.
    if (g.Inact1 == 1 && g.Insig1 == 1 && InitialLevelInput(kCntIn0, D_EVENT_CIN_TYPE_1) != 0)
        return -1;
    if (IsHornMass() && g.Inact2 == 1 && g.Insig2 == 1 &&
        InitialLevelInput(kCntIn1, D_EVENT_CIN_TYPE_2) != 0)
        return -1;
    return 0;
}

int SetAmpLimit() noexcept
{
    switch (AmpLimitFamily(GetHwModel())) {
    case 0:
        return SetAmpLimit_Q();
    case 1:
        return SetAmpLimit_M();
    // A model without a known family fails here, and InitialHwDetection fails with it.
    default:
        return AbnormalFunc();
    }
}

namespace
{

// Reads the held level table, not the board, so the answer is as recent as the last table stored.
bool ReadPower(const char* name, bool* value)
{
    if (IsActive(&GetLevelTable(), name, value) != 0) {
        EV_LOG(LOG_LV_ERR, "not found %s", name);
        return false;
    }
    return true;
}

// Reports a failed write itself, so callers only need to combine the results.
int WriteLine(const char* name, int value)
{
    if (WriteHw(name, value) == -1) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to write %s", name);
        return -1;
    }
    return 0;
}

} // namespace

// Looks up all three detection lines before writing anything; if one is missing from the table, no
// limit line is touched.
int SetAmpLimit_Q() noexcept
{
    bool dc = false, pls = false, pow = false;
    if (!ReadPower("DC_POW_DET", &dc) || !ReadPower("POE_PLSDET", &pls) ||
        !ReadPower("POE_POWDET", &pow))
        return -1;
    EV_LOG(LOG_LV_NOTICE, "Amp limit : %d, %d, %d", dc, pls, pow);
    const std::array<int, 3> v = AmpLimitQ(dc, pls, pow);
    // The results are or-ed so that a failed line does not stop the remaining writes; one -1 among
    // them is enough to make the whole result -1.
    int rc = 0;
    rc |= WriteLine("AMPOUT_4W", v[0]);
    rc |= WriteLine("AMPOUT_8W", v[1]);
    rc |= WriteLine("AMPOUT_15W", v[2]);
    return rc == 0 ? 0 : -1;
}

// As for the other family, but without the DC line and with two limit lines to write.
int SetAmpLimit_M() noexcept
{
    bool pls = false, pow = false;
    if (!ReadPower("POE_PLSDET", &pls) || !ReadPower("POE_POWDET", &pow))
        return -1;
    EV_LOG(LOG_LV_NOTICE, "Amp limit : %d, %d", pls, pow);
    const AmpLimitM_s v = AmpLimitM(pls, pow);
    int rc = 0;
    rc |= WriteLine("AMPOUT_8W", v.w8);
    rc |= WriteLine("AMPOUT_15W", v.w15);
    EV_LOG(LOG_LV_NOTICE, "%s", v.text);
    return rc == 0 ? 0 : -1;
}

// A failed write is only traced by WriteLine; the result is 0 either way.
int SetSpeakerMute() noexcept
{
    (void)WriteLine("AMP_MUTE", SpeakerMuteOn(GetSetting().audioScreen) ? 1 : 0);
    return 0;
}

// Turns an input's state into a request to start or end its assigned pattern. Type 2 selects
// Ctlin2, and any other type Ctlin.
int ControlinEvent(bool isActive, bool isLevel, int levelType) noexcept
{
    const EVENT_DATA& e = GetSetting().eventScreen;
    unsigned pattern = levelType == D_EVENT_CIN_TYPE_2 ? e.Ctlin2 : e.Ctlin;
    // Pattern 0 means that nothing is assigned to the input: no request is sent and this counts as
    // success.
    if (pattern == 0)
        return 0;
    int rc = 0;
    if (isActive) {
        // A level request also carries the input's type and its state, 1 for start and 0 for end;
        // an edge request leaves both out.
        rc = isLevel ? SendStartPlayPatternLevel(pattern, 0, levelType, 1)
                     : SendStartPlayPattern(pattern, 0, 0);
        EV_LOG(LOG_LV_NOTICE, "SendStartPlayPattern");
        if (rc != 0) {
            EV_LOG(LOG_LV_ERR, "ControlinEvent -> SendStartPlayPattern : ret = %d", rc);
            return -1;
        }
    } else {
        rc = isLevel ? SendEndPlayPatternLevel(pattern, 0, levelType, 0)
                     : SendEndPlayPattern(pattern, 0, 0);
        EV_LOG(LOG_LV_NOTICE, "SendEndPlayPattern");
        if (rc != 0) {
            EV_LOG(LOG_LV_ERR, "ControlinEvent -> SendEndPlayPattern : ret = %d", rc);
            return -1;
        }
    }
    return 0;
}

int ControlinEventLevel(bool isActive, int levelType) noexcept
{
    return ControlinEvent(isActive, true, levelType);
}

// Here the type only selects the pattern; it is not passed on in the request.
int ControlinEventEdge(bool isActive, int levelType) noexcept
{
    return ControlinEvent(isActive, false, levelType);
}

int ControloutEvent(bool isActive, int signalMode, unsigned durationSec) noexcept
{
    const ControloutPlan_s p =
        ControloutDecision(isActive, signalMode, durationSec, g_lastPulseValue);
    switch (p.kind) {
    case ControloutPlan_s::LEVEL:
        EV_LOG(LOG_LV_NOTICE, "ControloutEvent -> Level [%d]", p.value);
        if (WriteHw(kCntOut0, p.value) == -1) {
            EV_LOG(LOG_LV_ERR, "failed to ControloutEvent -> Level [%d]", p.value);
            return -1;
        }
        if (g_boardState.output != (p.value ? 1 : 0) || g_boardState.output_pulse) {
            g_boardState.output = p.value ? 1 : 0;
            g_boardState.output_pulse = 0;
            PublishBoardState();
        }
        return 0;
    case ControloutPlan_s::PULSE: {
        g_lastPulseValue = isActive;
        EV_LOG(LOG_LV_NOTICE, "ControloutEvent -> Edge [%d] Pulse", p.value);
        if (StartPulseHw(kCntOut0, &p.pulse) == -1) {
            EV_LOG(LOG_LV_ERR, "failed to ControloutEvent -> Edge [%d] Pulse", p.value);
            return -1;
        }
        g_boardState.output = p.value ? 1 : 0;
        g_boardState.output_pulse = 1;
        PublishBoardState();
        return 0;
    }
    default:
        return 0;
    }
}

int UpdatePlayState(const event_msg_play_state_s* s) noexcept
{
    if (!s)
        return -1;
    // ControlStatusLed reads this flag, so it has to be set before the LED is updated.
    SetIsPlayingBroadcast(IsPlayingBroadcastState(*s));
    return 0;
}

namespace
{

// Tries every step even after one failed, and returns -1 if at least one did.
int ApplyLedPlan(const LedPlan_s& plan)
{
    if (plan.abnormal)
        return AbnormalFunc();
    int rc = 0;
    for (int i = 0; i < plan.count; ++i) {
        const LedStep_s& st = plan.steps[i];
        int r = st.blink ? WriteHwLedBlink(st.name, &st.setting) : WriteHwLed(st.name, st.type);
        if (r == -1)
            rc = -1;
    }
    return rc;
}

} // namespace

int ControlStatusLed() noexcept
{
    const int pattern = StatusLedPattern(GetDoLumvexCommand(), EqpmngGetFailureInfo() == 1,
                                         GetIsPlayingBroadcast());
    if (pattern == g_lastLedPattern)
        return 0;
    const int index = StatusLedModelIndex(GetHwModel());
    int rc = ApplyLedPlan(StatusLedPlan(index, pattern));
    if (rc == -1)
        EV_LOG(LOG_LV_ERR, "failed to StatusLedFunc[%d][%d]", index, pattern);
    g_lastLedPattern = pattern;
    g_boardState.led = static_cast<std::uint8_t>(pattern);
    PublishBoardState();
    return rc;
}

// Joins the playing state with the terminal's identity and hands the result to SetSystemInfo.
int UpdateSystemInfo(const event_msg_play_state_s* s) noexcept
{
    if (!s)
        return -1;
    const EventIdentity_s id{GetTerminalName(), GetTerminalId(), GetIpAddress(), GetMacAddress()};
    event_system_info_s info = BuildSystemInfo(*s, id);
    if (SetSystemInfo(&info) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to update system info");
        return -1;
    }
    return 0;
}

// Compares the received levels with the held table and sends a start or end request for each level
// input that changed. The static copy is overwritten by each message, so this must stay on the
// receive loop alone.
int RecvHwLevelEvent(const std::uint8_t* msg) noexcept
{
    static event_msg_hw_level_state_s now; // 1120 bytes: kept off the stack
    now = Payload<event_msg_hw_level_state_s>(msg);
    // Names come from another thread's copy: terminate each within its field.
    for (auto& e : now.readHwDataAll.readHwData)
        e.funcName[HW_FUNC_NAME_SIZE - 1] = '\0';
    const GPIO_DATA& g = GetSetting().gpioScreen;
    int rc = 0;
    struct Input {
        bool used;
        const char* name;
        int type;
    };
    // An input takes part only when it is enabled and in level mode; edge inputs are served by
    // RecvHwEdgeEvent.
    const Input inputs[] = {
        {g.Inact1 == 1 && g.Insig1 == 1, kCntIn0, D_EVENT_CIN_TYPE_1},
        {IsHornMass() && g.Inact2 == 1 && g.Insig2 == 1, kCntIn1, D_EVENT_CIN_TYPE_2},
    };
    for (const Input& in : inputs) {
        if (!in.used)
            continue;
        bool changed = false, active = false;
        rc = CheckChanged(&now.readHwDataAll, &GetLevelTable(), in.name, &changed, &active);
        if (rc == 0 && changed) {
            rc = ControlinEventLevel(active, in.type);
            if (rc == -1)
                EV_LOG(LOG_LV_ERR, "failed to Controlin Event");
        }
    }
    // Replaced only after both inputs were compared, as the comparison needs the previous levels.
    // This also happens when a request failed, so the next message is compared with the newest
    // levels.
    GetLevelTable() = now.readHwDataAll;
    return rc;
}

// An edge has no lasting state, so it is passed on as active and only ever asks for a start. The
// name of a line that is disabled, in level mode or unknown is ignored and gives 0.
int RecvHwEdgeEvent(const std::uint8_t* msg) noexcept
{
    char name[HW_FUNC_NAME_SIZE];
    NameOf(msg, name);
    const GPIO_DATA& g = GetSetting().gpioScreen;
    int rc = 0;
    if (g.Inact1 == 1 && g.Insig1 == 2 && strcmp(name, kCntIn0) == 0)
        rc = ControlinEventEdge(true, D_EVENT_CIN_TYPE_1);
    else if (IsHornMass() && g.Inact2 == 1 && g.Insig2 == 2 && strcmp(name, kCntIn1) == 0)
        rc = ControlinEventEdge(true, D_EVENT_CIN_TYPE_2);
    if (rc == -1)
        EV_LOG(LOG_LV_ERR, "failed to Controlin Event");
    return rc;
}

int RecvHwBlinkEndEvent(const std::uint8_t* msg) noexcept
{
    char name[HW_FUNC_NAME_SIZE];
    NameOf(msg, name);
    // These are the two LEDs that StatusLedPlan lets blink; the end of a blink on another line is
    // an error.
    if (strcmp(name, kSpeedLed) != 0 && strcmp(name, kSideLed) != 0) {
        EV_TRACE(kUnit, LOG_LV_ERR, "%s is Unimplemented", name);
        return -1;
    }
    // Cleared before the LED is updated, otherwise the pattern would still be the lumvex one and
    // nothing would be written. With the flag off, the LED returns to failure, playing or idle.
    SetDoLumvexCommand(false);
    return ControlStatusLed();
}

// Logs the new playing state, then updates the output line, the playing flag, the LED and the
// system information in that order. The first three only log a failure and the rest still run; the
// result depends on the system information alone.
int RecvPlayState(const std::uint8_t* msg) noexcept
{
    event_msg_play_state_s s = Payload<event_msg_play_state_s>(msg);
    // Accounts are printed and written on: terminate each within its field.
    s.sipCallingAccount[EVENT_ACCOUNT_SIZE - 1] = '\0';
    s.sipBroadcastAccount[EVENT_ACCOUNT_SIZE - 1] = '\0';
    s.sipAccount[EVENT_ACCOUNT_SIZE - 1] = '\0';
    char rcv[64] = {};
    char snd[64] = {};
    int n = 0, m = 0;
    // Builds lists such as "1,0,1", with n and m as the lengths so far. The first channel takes
    // one character and each further one two, so 64 bytes hold up to 32 channels: 63 characters
    // and the terminator.
    for (int i = 0; i < EVENT_MCAST_CHANNELS; ++i) {
        n += snprintf(rcv + n, sizeof rcv - static_cast<std::size_t>(n), "%s%u", i ? "," : "",
                      s.rcv_multicast[i] ? 1u : 0u);
        m += snprintf(snd + m, sizeof snd - static_cast<std::size_t>(m), "%s%u", i ? "," : "",
                      s.send_multicast[i] ? 1u : 0u);
    }
    EV_LOG(LOG_LV_NOTICE,
           "PlayState : pattern = %u, call = %u, rev_audio = %u, send_audio = %u, "
           "rcv_multicast = [%s], send_multicast = [%s], stream_bgm = %u, external_bgm = %u, "
           "internal_bgm = %u, monitoring = %u, controlout = %u, sipCallingAccount = %s, "
           "sipBroadcastAccount = %s, sipCallingState = %u, sipBroadcastState = %u, "
           "schedule = %u, volumeMax = %u, volumeAttenuation = %d, sipAccount = %s",
           s.pattern, s.call, s.rev_audio, s.send_audio, rcv, snd, s.stream_bgm, s.external_bgm,
           s.internal_bgm, s.monitoring, s.controlout, s.sipCallingAccount, s.sipBroadcastAccount,
           s.sipCallingState, s.sipBroadcastState, s.schedule, s.volumeMax, s.volumeAttenuation,
           s.sipAccount);
    const GPIO_DATA& g = GetSetting().gpioScreen;
    // With the output disabled, ControloutEvent is not called, so the remembered pulse value does
    // not change either.
    if (g.Outact1 == 1 && ControloutEvent(s.controlout == 1, g.Outsig1, g.Outdur) == -1)
        EV_LOG(LOG_LV_ERR, "failed in controlout");
    if (UpdatePlayState(&s) == -1)
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to update play state");
    if (ControlStatusLed() == -1)
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to control LED");
    if (UpdateSystemInfo(&s) == -1) {
        EV_LOG(LOG_LV_ERR, "failed to update system info");
        return -1;
    }
    return 0;
}

// ---- callbacks (board library's thread) ----

int SendMeHwLevelEvent(const ReadLevelDataAll_s* levels) noexcept
{
    // Runs on the library's thread, so it only copies the levels into a message. Comparing them
    // with the held table is left to RecvHwLevelEvent, which keeps this thread away from that
    // table.
    if (!levels)
        return -1;
    event_msg_hw_level_state_s m;
    m.readHwDataAll = *levels;
    if (SendHwLevelState(&m) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to send message[0x%x]", EVENT_KIND_HW_LEVEL_STATE);
        return -1;
    }
    return 0;
}

int SendMeHwEdgeEvent(const char* funcName) noexcept
{
    // Zeroed first, so no leftover stack bytes follow the name into the message.
    event_msg_hw_edge_state_s m{};
    cmn::CopyText(m.funcName, sizeof m.funcName, funcName);
    if (SendHwEdgeState(&m) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to send message[0x%x]", EVENT_KIND_HW_EDGE_STATE);
        return -1;
    }
    return 0;
}

// The message brings the end of the blink to RecvHwBlinkEndEvent, so the lumvex flag and the LED
// are not changed from the library's thread.
int SendMeBlinkEndEvent(const char* funcName) noexcept
{
    event_msg_hw_blink_end_s m{};
    cmn::CopyText(m.funcName, sizeof m.funcName, funcName);
    if (SendHwBlinkEnd(&m) != 0) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to send message[0x%x]", EVENT_KIND_HW_BLINK_END);
        return -1;
    }
    return 0;
}

// ---- arbiter requests ----

int SendStartPlayPattern(unsigned pattern, unsigned schedule, int digitalGain) noexcept
{
    // A request without a level passes -1 for both the level type and the level state, where the
    // level variants below pass real values.
    return PriCtlStartPlayPattern(pattern, schedule, -1, -1, digitalGain);
}
int SendEndPlayPattern(unsigned pattern, unsigned schedule, int digitalGain) noexcept
{
    return PriCtlEndPlayPattern(pattern, schedule, -1, -1, digitalGain);
}
// Level requests carry the input's type and state and use a digital gain of 0.
int SendStartPlayPatternLevel(unsigned pattern, unsigned schedule, int levelType,
                              int levelState) noexcept
{
    return PriCtlStartPlayPattern(pattern, schedule, levelType, levelState, 0);
}
int SendEndPlayPatternLevel(unsigned pattern, unsigned schedule, int levelType,
                            int levelState) noexcept
{
    return PriCtlEndPlayPattern(pattern, schedule, levelType, levelState, 0);
}
