// The decisions of io_event, without the board: amplifier limits, mute, status-LED pattern
// and plan, contact output, playing flag, system information, settings fan-out.
#include "event_control/EventConfig.h"
#include "event_control/EventFunc.h"
#include "event_control/EventProcess.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// The eight rows cover the whole truth table of the three detection inputs. Three combinations are
// recognised supplies, and the other five, contradictory ones included, give 1, 1, 1.
TEST(AmpLimit, HornFamilyRowsInOrder)
{
    struct Case {
        bool dc, pls, pow;
        std::array<int, 3> want; // 4 W, 8 W, 15 W
    } cases[] = {
        {true, false, false, {0, 0, 0}},  // DC supply only
        {false, true, true, {0, 0, 1}},   // PoE+
        {false, false, true, {0, 1, 1}},  // PoE only
        {false, false, false, {1, 1, 1}}, // nothing detected
        {true, true, true, {1, 1, 1}},    {true, false, true, {1, 1, 1}},
        {true, true, false, {1, 1, 1}},   {false, true, false, {1, 1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AmpLimitQ(c.dc, c.pls, c.pow), c.want) << c.dc << c.pls << c.pow;
}

// Only `pow` without `pls` counts as plain PoE and sets the 8 W value to 1. The other three
// combinations, even with nothing detected, are treated as PoE+. The 15 W value is 1 throughout.
TEST(AmpLimit, MassFamilyFallsBackToPoePlus)
{
    struct Case {
        bool pls, pow;
        int w8, w15;
        const char* text;
    } cases[] = {
        {true, true, 0, 1, "Pow : PoE+"},
        {false, true, 1, 1, "Pow : PoE"},
        {true, false, 0, 1, "Pow : PoE+"},
        {false, false, 0, 1, "Pow : PoE+"},
    };
    for (const Case& c : cases) {
        AmpLimitM_s r = AmpLimitM(c.pls, c.pow);
        EXPECT_EQ(r.w8, c.w8) << c.pls << c.pow;
        EXPECT_EQ(r.w15, c.w15) << c.pls << c.pow;
        EXPECT_STREQ(r.text, c.text);
    }
}

// Both functions must agree: 0 for the two horn models, 1 for the mass model and 2 for the rest,
// including an unknown number such as 99. The result picks the limit rule and the row of
// StatusLedPlan, where 2 is the abnormal case.
TEST(AmpLimit, FamilyAndLedIndexPerModel)
{
    struct Case {
        int model, family;
    } cases[] = {{HW_MODEL_NONE, 2},   {HW_MODEL_AF, 2},        {HW_MODEL_HORN_1, 0},
                 {HW_MODEL_HORN_2, 0}, {HW_MODEL_HORN_MASS, 1}, {99, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(AmpLimitFamily(c.model), c.family) << c.model;
        EXPECT_EQ(StatusLedModelIndex(c.model), c.family) << c.model;
    }
}

// The level is mavol - 121 + offset, and the speaker is audible from -60 upwards. With 62 and
// offset -2 the level is -61, so it mutes; with 60 and offset 1 it is -60, so it doesn't. The rows
// stand on both sides of that boundary.
TEST(SpeakerMute, VolumeBoundariesAndMuteSwitch)
{
    struct Case {
        std::uint16_t mute, mavol;
        std::int16_t offset;
        bool want;
    } cases[] = {
        {0, 0, 0, true},    // volume 0 always mutes
        {0, 0, 60, true},   // ... whatever the offset
        {0, 61, 0, false},  // level -60
        {0, 60, 0, true},   // level -61
        {0, 60, 1, false},  // the offset lifts it to -60
        {0, 62, -2, true},  // and lowers it
        {0, 121, 0, false}, // level 0
        {1, 121, 0, true},  // mute switch
        {2, 121, 0, false}, // only 1 means mute
    };
    for (const Case& c : cases) {
        AUDIO_DATA a{};
        a.Sp_Mute = c.mute;
        a.Sp_Mavol = c.mavol;
        a.Sp_Maoffset = c.offset;
        EXPECT_EQ(SpeakerMuteOn(a), c.want) << c.mute << " " << c.mavol << " " << c.offset;
    }
}

// Lumvex beats failure, failure beats playing, and idle is what remains. Rows with several flags
// set prove the order; rows with one flag prove that it is enough by itself.
TEST(StatusLed, PatternPrecedence)
{
    struct Case {
        bool lumvex, failure, playing;
        int want;
    } cases[] = {
        {false, false, false, EVENT_LED_PATTERN_IDLE},
        {false, false, true, EVENT_LED_PATTERN_PLAY},
        {false, true, true, EVENT_LED_PATTERN_FAILURE},
        {false, true, false, EVENT_LED_PATTERN_FAILURE},
        {true, true, true, EVENT_LED_PATTERN_LUMVEX},
        {true, false, false, EVENT_LED_PATTERN_LUMVEX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusLedPattern(c.lumvex, c.failure, c.playing), c.want);
}

// Turns a plan into one string, so a single comparison checks the names, the number of steps and
// their order. A blinking step shows no LED type and none of its timing; the BlinkTimings test
// covers the timing.
std::string Describe(const LedPlan_s& p)
{
    // An abnormal plan is reported without looking at its steps, so leftover steps don't affect
    // the comparison.
    if (p.abnormal)
        return "abnormal";
    std::string out;
    for (int i = 0; i < p.count; ++i) {
        const LedStep_s& s = p.steps[i];
        if (!out.empty())
            out += "; ";
        out += std::string(s.name) + (s.blink ? " blink" : " ") +
               (s.blink ? "" : std::to_string(s.type));
    }
    return out;
}

TEST(StatusLed, PlanPerModelIndexAndPattern)
{
    // The expected numbers are taken from the enum, so renumbering the LED types doesn't break the
    // table.
    const std::string g = std::to_string(LED_ON_GREEN), b = std::to_string(LED_ON_BLUE),
                      y = std::to_string(LED_ON_YELLOW), on = std::to_string(LED_ON),
                      au = std::to_string(LED_AUTO);
    // Patterns 0 to 3 are idle, play, failure and Lumvex. On the LAN LEDs idle and play look the
    // same, and failure and Lumvex differ only in blink timing, which these strings don't show.
    // The last row checks that the unset pattern gives no plan even for a valid model index.
    struct Case {
        int index, pattern;
        std::string want;
    } cases[] = {
        {0, 0, "SIDELED0 " + g},
        {0, 1, "SIDELED0 " + b},
        {0, 2, "SIDELED0 " + y},
        {0, 3, "SIDELED0 blink"},
        {1, 0, "SPEED_LED " + on + "; LINK_LED " + au},
        {1, 1, "SPEED_LED " + on + "; LINK_LED " + au},
        {1, 2, "SPEED_LED blink; LINK_LED " + au},
        {1, 3, "SPEED_LED blink; LINK_LED " + au},
        {2, 0, "abnormal"},
        {2, 1, "abnormal"},
        {2, 2, "abnormal"},
        {2, 3, "abnormal"},
        {0, EVENT_LED_PATTERN_UNSET, "abnormal"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Describe(StatusLedPlan(c.index, c.pattern)), c.want)
            << c.index << "/" << c.pattern;
}

TEST(StatusLed, BlinkTimings)
{
    // The Lumvex blink lasts 6 s and reports its end; the failure blink runs for ever.
    const PulseSetting_s side = StatusLedPlan(0, 3).steps[0].setting;
    const PulseSetting_s lan = StatusLedPlan(1, 3).steps[0].setting;
    const PulseSetting_s fail = StatusLedPlan(1, 2).steps[0].setting;
    // The 6000 ms timeout holds three cycles of 2000 ms, half of each active. In the failure row
    // the timeout equals one 400 ms cycle, but isEndLess keeps the blink running past it.
    struct Case {
        const PulseSetting_s& s;
        bool v1, v2, restore;
        int on, cycle;
        unsigned timeout;
        bool endless, report;
        _HW_LED_TYPE colour;
    } cases[] = {
        {side, false, true, true, 1000, 2000, 6000, false, true, LED_ON_GREEN},
        {lan, false, true, true, 1000, 2000, 6000, false, true, LED_OFF},
        {fail, true, false, false, 200, 400, 400, true, false, LED_OFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.value1, c.v1);
        EXPECT_EQ(c.s.value2, c.v2);
        EXPECT_EQ(c.s.valueRestore, c.restore);
        EXPECT_EQ(c.s.activeRangeMs, c.on);
        EXPECT_EQ(c.s.cycleMs, c.cycle);
        EXPECT_EQ(c.s.timeoutMs, c.timeout);
        EXPECT_EQ(c.s.isEndLess, c.endless);
        EXPECT_EQ(c.s.isEndResponse, c.report);
        EXPECT_EQ(c.s.ledColor, c.colour);
    }
}

// Mode 1 writes the level each time, even when it is unchanged. Other modes compare the new value
// with `last` and plan a pulse only when they differ. The duration is in seconds, so 3 gives 3000
// ms, and 0 falls back to 200 ms.
TEST(ContactOutput, LevelAlwaysWritesPulseOnlyOnChange)
{
    struct Case {
        bool value;
        int mode;
        unsigned dur;
        bool last;
        ControloutPlan_s::Kind kind;
        int ms; // pulse length, when a pulse
    } cases[] = {
        {true, 1, 0, true, ControloutPlan_s::LEVEL, 0},
        {false, 1, 0, false, ControloutPlan_s::LEVEL, 0},
        {true, 2, 0, false, ControloutPlan_s::PULSE, 200},
        {true, 2, 0, true, ControloutPlan_s::NONE, 0},
        {false, 2, 0, true, ControloutPlan_s::PULSE, 200}, // going off pulses too
        {false, 2, 0, false, ControloutPlan_s::NONE, 0},
        {true, 2, 3, false, ControloutPlan_s::PULSE, 3000},
        {true, 0, 0, false, ControloutPlan_s::PULSE, 200}, // anything but level is pulse
    };
    for (const Case& c : cases) {
        ControloutPlan_s p = ControloutDecision(c.value, c.mode, c.dur, c.last);
        EXPECT_EQ(p.kind, c.kind) << c.value << c.mode << c.last;
        // The value is filled in for all three kinds, including NONE.
        EXPECT_EQ(p.value, c.value ? 1 : 0);
        if (p.kind != ControloutPlan_s::PULSE)
            continue;
        // The pulse has the same shape whether the output goes on or off: active first, then
        // inactive, and left inactive. The direction of the change is therefore not visible in the
        // pulse itself.
        EXPECT_TRUE(p.pulse.value1);
        EXPECT_FALSE(p.pulse.value2);
        EXPECT_FALSE(p.pulse.valueRestore);
        EXPECT_EQ(p.pulse.activeRangeMs, c.ms);
        EXPECT_EQ(p.pulse.cycleMs, 2 * c.ms);
        // The timeout is exactly one cycle, so a single pulse is sent. For 200 ms active, both the
        // cycle and the timeout are 400 ms.
        EXPECT_EQ(p.pulse.timeoutMs, static_cast<unsigned>(2 * c.ms));
        EXPECT_FALSE(p.pulse.isEndLess);
        EXPECT_FALSE(p.pulse.isEndResponse);
    }
}

TEST(PlayState, BroadcastFlagAndStatusRows)
{
    using S = event_msg_play_state_s;
    // Each row starts from an idle state, changes it through `set`, and checks two separate
    // decisions: the playing flag for the LED and the status for the system information. They may
    // disagree, as monitoring value 3 shows.
    struct Case {
        const char* what;
        void (*set)(S&);
        bool playing;
        int status, channel;
    } cases[] = {
        {"idle", [](S&) {}, false, LIB_NOTIFY_BUS_EVENT_STATUS_INFO_IDLE, 0},
        {"pattern only", [](S& s) { s.pattern = 4; }, false, LIB_NOTIFY_BUS_EVENT_STATUS_INFO_IDLE,
         0},
        {"call beats all",
         [](S& s) {
             // Three sources are active together. The call wins the status, and the channel stays
             // 0 although a multicast is being received.
             s.call = 1;
             s.rev_audio = 1;
             s.rcv_multicast[0] = 1;
         },
         true, LIB_NOTIFY_BUS_EVENT_STATUS_INFO_CALL, 0},
        {"rev audio", [](S& s) { s.rev_audio = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_AUDIO, 0},
        {"send audio", [](S& s) { s.send_audio = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_SEND_AUDIO, 0},
        {"two channels, last wins",
         [](S& s) {
             // The channel is the array index plus 1, so indexes 1 and 4 mean channels 2 and 5.
             // The later one overwrites the earlier, which leaves 5.
             s.rcv_multicast[1] = 1;
             s.rcv_multicast[4] = 1;
         },
         true, LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_MULTICAST, 5},
        {"channel 10 sent", [](S& s) { s.send_multicast[9] = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_SEND_MULTICAST, 10},
        {"flag 2 is not received", [](S& s) { s.rcv_multicast[2] = 2; }, false,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_IDLE, 0},
        {"stream bgm", [](S& s) { s.stream_bgm = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_STREAM_BGM, 0},
        {"external bgm", [](S& s) { s.external_bgm = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_EXTERNAL_BGM, 0},
        {"internal bgm", [](S& s) { s.internal_bgm = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_INTERNAL_BGM, 0},
        {"talking", [](S& s) { s.monitoring = 2; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MONITORING_TALKING, 0},
        {"recording", [](S& s) { s.monitoring = 1; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_MONITORING_RECORDING, 0},
        {"monitoring 3 plays but shows idle", [](S& s) { s.monitoring = 3; }, true,
         LIB_NOTIFY_BUS_EVENT_STATUS_INFO_IDLE, 0},
    };
    const EventIdentity_s id{"unit", 7, "10.0.0.1", "00:00:00:00:00:01"};
    for (const Case& c : cases) {
        // A fresh, zeroed state per row keeps the flags of one row out of the next.
        S s{};
        c.set(s);
        EXPECT_EQ(IsPlayingBroadcastState(s), c.playing) << c.what;
        event_system_info_s info = BuildSystemInfo(s, id);
        EXPECT_EQ(info.status, c.status) << c.what;
        EXPECT_EQ(info.statusMulticast, c.channel) << c.what;
    }
}

TEST(PlayState, SystemInfoCopiesBoundedTexts)
{
    event_msg_play_state_s s{};
    // With no terminator in the source, the copy has to stop at the size of the field. 31
    // characters must arrive, followed by a terminator that the copy adds.
    memset(s.sipCallingAccount, 'a', sizeof s.sipCallingAccount); // no terminator
    strcpy(s.sipBroadcastAccount, "%n%s");
    s.volumeAttenuation = -12;
    s.pattern = 9;
    s.schedule = 2;
    s.volumeMax = 80;
    const std::string longName(40, 'n');
    // Both addresses are longer than their fields: the IP text is cut to 15 characters and the MAC
    // text to 17, the full length of a valid address. 65535 is the largest 16-bit id and must not
    // turn negative.
    const EventIdentity_s id{longName.c_str(), 65535, "255.255.255.255xx", "00:11:22:33:44:55:66"};
    event_system_info_s info = BuildSystemInfo(s, id);
    EXPECT_EQ(std::string(info.sipCallingAccount), std::string(31, 'a'));
    EXPECT_STREQ(info.sipBroadcastAccount, "%n%s");
    EXPECT_EQ(std::string(info.terminalName), std::string(31, 'n'));
    EXPECT_STREQ(info.ipAddress, "255.255.255.255");
    EXPECT_STREQ(info.macAddress, "00:11:22:33:44:55");
    EXPECT_EQ(info.terminalID, 65535);
    EXPECT_EQ(info.volumeAttenuation, -12);
    EXPECT_EQ(info.statusPattern, 9);
    EXPECT_EQ(info.statusSchedule, 2);
    EXPECT_EQ(info.volumeMax, 80);
}

TEST(LevelTable, LookupAndChange)
{
    ReadLevelDataAll_s prev{}, now{};
    strcpy(prev.readHwData[0].funcName, "CNT_IN_0");
    strcpy(prev.readHwData[3].funcName, "POE_POWDET");
    prev.readHwData[3].isActive = 1;
    // The two tables differ in CNT_IN_0 alone, so CheckChanged must report a change for it and
    // none for POE_POWDET.
    now = prev;
    now.readHwData[0].isActive = 1;
    bool active = false, changed = false;
    EXPECT_EQ(IsActive(&prev, "POE_POWDET", &active), 0);
    EXPECT_TRUE(active);
    // A name missing from the table returns -1. The flag behind the pointer isn't checked then, so
    // callers should go by the return value.
    EXPECT_EQ(IsActive(&prev, "CNT_IN_1", &active), -1);
    EXPECT_EQ(CheckChanged(&now, &prev, "CNT_IN_0", &changed, &active), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(active);
    EXPECT_EQ(CheckChanged(&now, &prev, "POE_POWDET", &changed, &active), 0);
    // `changed` was true after the previous call, so this also proves that the function writes
    // false and doesn't leave the old value.
    EXPECT_FALSE(changed);
    EXPECT_EQ(CheckChanged(&now, &prev, "CNT_IN_1", &changed, &active), -1);
    // A name filling all 12 bytes, unterminated, matches only itself.
    memcpy(now.readHwData[5].funcName, "ABCDEFGHIJKL", HW_FUNC_NAME_SIZE);
    // The 11-letter name is a prefix of the stored 12 bytes. A comparison limited to the length of
    // the searched name would wrongly match.
    EXPECT_EQ(IsActive(&now, "ABCDEFGHIJK", &active), -1);
}

TEST(HwSetting, InputAndOutputConversion)
{
    // Settings use 1 and 2 where the hardware entry uses other values: signal 1 is level and 2 is
    // edge, trigger 2 becomes 0, and seconds become milliseconds (3 gives 3000). Signal 3 and
    // trigger 0 are out of range and return -1.
    struct InCase {
        int act, sig, tri, dur, rc;
        std::uint32_t enable, mode, trigger, duration;
    } ins[] = {
        {1, 1, 1, 0, 0, 1, HW_SIGNAL_LEVEL, 1, 0},
        {0, 2, 2, 3, 0, 0, HW_SIGNAL_EDGE, 0, 3000},
        {1, 3, 1, 0, -1, 0, 0, 0, 0},
        {1, 1, 0, 0, -1, 0, 0, 0, 0},
    };
    for (const InCase& c : ins) {
        HwInSettingInfo_s e{};
        ASSERT_EQ(ConvertHwInSetting(&e, "CNT_IN_0", 8, c.act, c.sig, c.tri, c.dur), c.rc);
        // After a rejection the entry's contents are not part of the contract, so they aren't
        // checked.
        if (c.rc != 0)
            continue;
        EXPECT_STREQ(e.funcName, "CNT_IN_0");
        EXPECT_EQ(e.isEnable, c.enable);
        EXPECT_EQ(e.signaleMode, c.mode);
        EXPECT_EQ(e.trigger, c.trigger);
        EXPECT_EQ(e.duration, c.duration);
    }
    // The initial value is the opposite of the trigger level, so the output rests in its inactive
    // state: trigger 1 starts at 0, and trigger 2, stored as 0, starts at 1.
    struct OutCase {
        int tri, rc;
        std::uint32_t trigger, initial;
    } outs[] = {{1, 0, 1, 0}, {2, 0, 0, 1}, {0, -1, 0, 0}};
    for (const OutCase& c : outs) {
        HwOutSettingInfo_s e{};
        ASSERT_EQ(ConvertHwOutSetting(&e, "CNT_OUT_0", 9, 1, 1, c.tri), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(e.trigger, c.trigger);
        EXPECT_EQ(e.initialValue, c.initial);
    }
    // An over-long name is cut to 11 characters and terminated.
    HwInSettingInfo_s e{};
    ASSERT_EQ(ConvertHwInSetting(&e, "CNT_IN_0_TOO_LONG", 17, 1, 1, 1, 0), 0);
    EXPECT_STREQ(e.funcName, "CNT_IN_0_TO");
}

TEST(Settings, GpioOverridesAndFanOutRows)
{
    GPIO_DATA g{};
    // The fields are filled with values that the overrides must replace: the three durations go to
    // 0 and Inact2 goes to 1. Outsig1 is the control, a setting that must survive.
    g.Indur = 4;
    g.Indur2 = 5;
    g.Outdur = 5;
    g.Inact2 = 0;
    g.Outsig1 = 2;
    ApplyGpioOverrides(&g);
    EXPECT_EQ(g.Indur, 0);
    EXPECT_EQ(g.Indur2, 0);
    EXPECT_EQ(g.Outdur, 0);
    EXPECT_EQ(g.Inact2, 1);
    EXPECT_EQ(g.Outsig1, 2);

    // Rows in walk order: screens 5 and 12 reload here before the arbiter hears of them.
    struct Case {
        std::uint32_t screen;
        std::vector<UpdateSettingFunc> rows;
    } cases[] = {
        {0, {}},
        {4, {SendUpdateSettingToMe}},
        {5, {SendUpdateSettingToMe, SendUpdateSettingToPrictlRow}},
        {6, {SendUpdateSettingToPrictlRow}},
        {10, {SendUpdateSettingToEqpmngRow}},
        {12, {SendUpdateSettingToMe, SendUpdateSettingToPrictlRow}},
        {13, {SendUpdateSettingToDummy}},
        {16, {SendUpdateSettingToMe}},
        {18, {SendUpdateSettingToEqpmngRow}},
        {22, {SendUpdateSettingToEqpmngRow}},
        {23, {}},
    };
    for (const Case& c : cases) {
        std::vector<UpdateSettingFunc> got;
        // Collects the matching rows in table order and compares whole lists, so a missing, extra
        // or swapped row fails. Screens 0 and 23 have none and must give an empty list.
        for (const auto& row : updateSettingTable)
            if (row.screenId == c.screen)
                got.push_back(row.func);
        EXPECT_EQ(got, c.rows) << "screen " << c.screen;
    }
}

TEST(Debug, PulseParameters)
{
    struct Case {
        int param;
        bool v1, v2, restore;
        int on, cycle;
        unsigned timeout;
    } cases[] = {
        {2, false, true, false, 1000, 2000, 30000},
        {3, true, false, true, 5000, 15000, 60000},
        {4, true, false, true, 5000, 1000, 60000},
        {5, false, true, true, 100, 200, 1000},
    };
    for (const Case& c : cases) {
        const PulseSetting_s* p = DebugPulseSetting(c.param);
        // The pointer is null for an unknown parameter, so the test must stop here before reading
        // through it.
        ASSERT_NE(p, nullptr) << c.param;
        EXPECT_EQ(p->value1, c.v1);
        EXPECT_EQ(p->value2, c.v2);
        EXPECT_EQ(p->valueRestore, c.restore);
        // In these four settings the endless flag has the same value as the restore flag, so one
        // column of the table serves for both.
        EXPECT_EQ(p->isEndLess, c.restore);
        EXPECT_FALSE(p->isEndResponse);
        EXPECT_EQ(p->activeRangeMs, c.on);
        EXPECT_EQ(p->cycleMs, c.cycle);
        EXPECT_EQ(p->timeoutMs, c.timeout);
    }
    // Values on both sides of the valid range 2 to 5, and the largest byte value, must give no
    // setting instead of a default one.
    for (int param : {0, 1, 6, 255})
        EXPECT_EQ(DebugPulseSetting(param), nullptr) << param;
}

} // namespace
