// Record layouts and screen identifiers, pinned here as well as where they are defined.
#include "settings/BinaryMap.h"
#include "settings/ConfigAudioData.h"
#include "settings/ConfigFleetData.h"
#include "settings/ConfigGPIOData.h"
#include "settings/ConfigMulticastData.h"
#include "settings/ConfigNetworkData.h"
#include "settings/ConfigOnvifData.h"
#include "settings/ConfigOthersData.h"
#include "settings/ConfigPriorityData.h"
#include "settings/ConfigSIPData.h"
#include "settings/ConfigUserData.h"
#include "settings/OperationEventData.h"
#include "settings/OperationMediaData.h"
#include "settings/OperationPatternData.h"
#include "settings/common.h"
#include "settings/config_json.h"
#include "settings/labelname.h"

#include <gtest/gtest.h>

namespace
{

// Pins the sizes and field offsets of the settings records and the numbers behind the screen and
// pattern identifiers. The expected values are written out as literals, so a header edit that
// moves a field or renumbers an identifier fails here, and an intended change has to be made in
// both places. The tests share no state and need no interpreter.
TEST(Layout, RecordSizesAndOffsets)
{
    struct Size {
        const char* name;
        // Holds a size or an offset, both in bytes, depending on the row.
        std::size_t got, want;
    };
    // Records that contain pointers depend on the platform: MEDIA_DATA is 44 bytes with 4-byte
    // pointers and 64 otherwise, and VECTOR is 16 or 32. Offsets near the end guard everything
    // before them: Beep10 at 242 in a record of 244 moves if any earlier multicast field changes
    // size.
    const Size sizes[] = {
        {"AUDIO_DATA", sizeof(AUDIO_DATA), 44},
        {"MULTICAST_DATA", sizeof(MULTICAST_DATA), 244},
        {"MULTICAST_DATA_BLOCK", sizeof(MULTICAST_DATA_BLOCK), 24},
        {"ONVIF_DATA", sizeof(ONVIF_DATA), 36},
        {"PRIORITY_DATA", sizeof(PRIORITY_DATA), 2},
        {"NETWORK_DATA", sizeof(NETWORK_DATA), 82},
        {"SIP_DATA", sizeof(SIP_DATA), 532},
        {"GPIO_DATA", sizeof(GPIO_DATA), 24},
        {"OTHERS_DATA", sizeof(OTHERS_DATA), 272},
        {"USER_DATA", sizeof(USER_DATA), 64},
        {"FLEET_DATA", sizeof(FLEET_DATA), 984},
        {"Prefix", offsetof(FLEET_DATA, Prefix), 654},
        {"Zones", offsetof(FLEET_DATA, Zones), 719},
        {"EVENT_DATA", sizeof(EVENT_DATA), 12},
        {"PATTERN_DATA", sizeof(PATTERN_DATA), 192},
        {"MEDIA_DATA", sizeof(MEDIA_DATA), sizeof(void*) == 4 ? 44u : 64u},
        {"json_multicast", sizeof(json_multicast), 2064},
        {"json_priority", sizeof(json_priority), 260},
        {"VECTOR", sizeof(VECTOR), 4 * sizeof(void*)},
        {"label buffer", sizeof(LBL_MUL_PORT1), 25},
        {"Sp_Maoffset", offsetof(AUDIO_DATA, Sp_Maoffset), 4},
        {"En1", offsetof(MULTICAST_DATA, En1), 4},
        {"Beep10", offsetof(MULTICAST_DATA, Beep10), 242},
        {"Talktime", offsetof(SIP_DATA, Talktime), 516},
        {"Inact2", offsetof(GPIO_DATA, Inact2), 8},
        {"Ntpurl", offsetof(OTHERS_DATA, Ntpurl), 13},
        {"Medtarget", offsetof(PATTERN_DATA, Medtarget), 66},
        {"port", offsetof(json_multicast, port), 2060},
    };
    // EXPECT_EQ carries on after a mismatch, so one run names every row that moved.
    for (const Size& s : sizes)
        EXPECT_EQ(s.got, s.want) << s.name;
}

TEST(Layout, ScreenIdentifiers)
{
    // The position in this array is the expected value: NONE is 0, LOGIN is 1, and MAX comes last
    // as 23, the number of identifiers before it. An identifier inserted in the middle shifts all
    // that follow.
    const LIB_NOTIFY_BUS_SCREEN_ID ids[] = {
        LIB_NOTIFY_BUS_SCREEN_ID_NONE,     LIB_NOTIFY_BUS_SCREEN_ID_LOGIN,
        LIB_NOTIFY_BUS_SCREEN_ID_INIT,     LIB_NOTIFY_BUS_SCREEN_ID_STATUS,
        LIB_NOTIFY_BUS_SCREEN_ID_SCHEDULE, LIB_NOTIFY_BUS_SCREEN_ID_EVENT,
        LIB_NOTIFY_BUS_SCREEN_ID_MEDIA,    LIB_NOTIFY_BUS_SCREEN_ID_EQ,
        LIB_NOTIFY_BUS_SCREEN_ID_PATTERN,  LIB_NOTIFY_BUS_SCREEN_ID_SETTING,
        LIB_NOTIFY_BUS_SCREEN_ID_NETWORK,  LIB_NOTIFY_BUS_SCREEN_ID_PRIORITY,
        LIB_NOTIFY_BUS_SCREEN_ID_AUDIO,    LIB_NOTIFY_BUS_SCREEN_ID_SIP,
        LIB_NOTIFY_BUS_SCREEN_ID_ONVIF,    LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST,
        LIB_NOTIFY_BUS_SCREEN_ID_GPIO,     LIB_NOTIFY_BUS_SCREEN_ID_APPLICATION,
        LIB_NOTIFY_BUS_SCREEN_ID_USER,     LIB_NOTIFY_BUS_SCREEN_ID_MAINTENANCE,
        LIB_NOTIFY_BUS_SCREEN_ID_LOG,      LIB_NOTIFY_BUS_SCREEN_ID_FAULTDETECTION,
        LIB_NOTIFY_BUS_SCREEN_ID_OTHERS,   LIB_NOTIFY_BUS_SCREEN_ID_MAX,
    };
    // The bound repeats the length of the array, so a new entry needs both changed or the last one
    // goes unchecked.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(static_cast<int>(ids[i]), i);
}

// The values the web UI stores for a pattern's operation and media kind.
TEST(Layout, PatternKinds)
{
    // Both groups start at 1, so 0 matches none of them. Renumbering would change the meaning of
    // patterns already stored.
    EXPECT_EQ(PATTERN_OPTYPE_PLAY, 1);
    EXPECT_EQ(PATTERN_OPTYPE_CALL, 2);
    EXPECT_EQ(PATTERN_OPTYPE_CTLOUT, 3);
    EXPECT_EQ(PATTERN_MEDTER_INTERNAL, 1);
    EXPECT_EQ(PATTERN_MEDTER_EXTERNAL, 2);
}

} // namespace
