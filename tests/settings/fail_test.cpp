// Answers the real settings modules never give, from the stand-ins in pymods_fail: labels
// that are too long, missing or of the wrong shape, results that are not dictionaries, and
// values that do not fit their fields.
#include "settings/ConfigAudioData.h"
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
#include "settings/labelname.h"
#include "settings/screen_read.h"
#include "tests/settings/settings_env.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace settings_test;

class FailTest : public ConfigDirTest
{
  protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        // GetLabel is put back as well as _failctl, because an earlier test may have left RAISE
        // set or a table published, and InitLabels would then return 0 or load other texts than
        // the defaults.
        PyExec("import _failctl, GetLabel\n"
               "_failctl.reset()\n"
               "GetLabel.PUBLISHED = {}\n"
               "GetLabel.RAISE = False\n");
        // An empty dictionary still counts as an answer, so the result is 1; None would give 0 and
        // leave the buffers alone.
        ASSERT_EQ(InitLabels(), 1); // nothing published: every default
    }
};

// Turns a list entry into the name of its buffer: scr MUL and key PORT1 give LBL_MUL_PORT1. The
// default text is dropped, and the trailing comma separates the array elements.
#define QEL_ROW(scr, key, dflt) LBL_##scr##_##key,
#define QEL_SCREEN(name, list) list(QEL_ROW)
// Points at the live label buffers, not at copies, so writing through this table changes what
// InitLabels and the readers work with. A label added to QEL_LABEL_SCREENS appears here by itself.
char* const kAllBuffers[] = {QEL_LABEL_SCREENS(QEL_SCREEN)};
#undef QEL_SCREEN
#undef QEL_ROW

// The text must fit a label buffer, 24 characters and the terminator, since strcpy does not check
// the length.
void FillAll(const char* text)
{
    for (char* b : kAllBuffers)
        std::strcpy(b, text);
}

// InitLabels returns 1 for any of these dictionaries, however poor its content. A screen that is
// not a dictionary loses only its own labels to the defaults, and a text that is not a string
// loses only itself.
TEST_F(FailTest, InitLabelsTakesPublishedTextsAndDefaultsTheRest)
{
    struct LabelCase {
        const char* published; // Python expression for GetAllLabels' answer
        // Pairs a live buffer with the text it must hold after InitLabels. Only labels worth
        // checking for the case are listed.
        std::vector<std::pair<const char*, std::string>> expect;
    };
    const LabelCase cases[] = {
        {"{'Multicast': {'PORT1': 'x' * 30, 'IP1': 'mcast_ip_one'}}",
         {{LBL_MUL_PORT1, std::string(24, 'x')},
          {LBL_MUL_IP1, "mcast_ip_one"},
          {LBL_MUL_PORT2, "mul_port2"}}},
        {"{'Schedule': {k: 'pub_' + k.lower() for k in ('EVEACT', 'EVENAME', 'EDATE', 'PATTERN')}}",
         {{LBL_SCH_SDATE, "sch_sdate"},
          {LBL_SCH_EVEACT, "pub_eveact"},
          {LBL_SCH_PATTERN, "pub_pattern"}}},
        {"{'Network': ['pub_name'], 'Others': {'LANG': 'pub_lang'}}",
         {{LBL_NET_NAME, "net_name"},
          {LBL_NET_DEFGATE, "net_defgate"},
          {LBL_OTH_LANG, "pub_lang"}}},
        {"{'Event': {'PA': 5, 'TALK': 'pub_talk', 'ONVIF': None}, 'Audio': 'not a dictionary'}",
         {{LBL_EVE_PA, "eve_pa"},
          {LBL_EVE_TALK, "pub_talk"},
          {LBL_EVE_ONVIF, "eve_outonvif"},
          {LBL_AUD_SP_MUTE, "sp_mute"}}},
        // Cut at 24 bytes, never inside a character.
        {"{'User': {'USE_NAMEIN': 'a' * 23 + '\\u00e9', 'ADM_NAMEIN': 'b' * 22 + '\\u00e9'}}",
         {{LBL_USE_USE_NAMEIN, std::string(23, 'a')},
          {LBL_USE_ADM_NAMEIN, std::string(22, 'b') + "\xc3\xa9"}}},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.published);
        // SetUp already loaded the defaults, so without this a default that InitLabels failed to
        // write would still look right.
        FillAll("garbage");
        PyExec(std::string("GetLabel.PUBLISHED = ") + c.published);
        ASSERT_EQ(InitLabels(), 1);
        // The wanted text is a std::string, which makes the comparison one of contents and not of
        // pointers.
        for (const auto& [buf, want] : c.expect)
            EXPECT_EQ(buf, want);
        // Screens that were not published at all have every default.
        EXPECT_STREQ(LBL_FAU_MEMADDR, "fau_memaddr");
        EXPECT_STREQ(LBL_SIP_REGISTEREXPIRY, "register_expiry");
    }
}

// Here the whole answer is unusable, so not even the defaults are written: the labels loaded
// before stay in force. A list that contains a dictionary is refused like None.
TEST_F(FailTest, InitLabelsWithoutADictionaryLeavesTheLabelsAsTheyWere)
{
    for (const char* setup : {"GetLabel.PUBLISHED = None", "GetLabel.PUBLISHED = [{'Audio': {}}]",
                              "GetLabel.RAISE = True"}) {
        SCOPED_TRACE(setup);
        FillAll("sentinel");
        PyExec(setup);
        EXPECT_EQ(InitLabels(), 0);
        for (const char* b : kAllBuffers)
            EXPECT_STREQ(b, "sentinel");
        // A Python exception left pending would surface in some later, unrelated call, so
        // InitLabels has to clear the one raised by the third setup.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

// A flat read or write whose answer is not a dictionary: 0, the record and the NG record
// untouched (although the stand-in did put a label into the NG list).
template <typename Rec>
void ExpectFlatFails(const char* screen, int (*read)(Rec*, NGINFO*),
                     int (*write)(const Rec*, NGINFO*))
{
    SCOPED_TRACE(screen);
    Rec rec;
    // A non-zero pattern shows a record that was cleared as well as one that was filled; zeros
    // would hide the clearing.
    std::memset(&rec, 0xA5, sizeof rec);
    Rec before;
    // Copied byte for byte, because the memcmp below also compares any padding, which a plain
    // assignment need not carry over.
    std::memcpy(&before, &rec, sizeof rec);
    NGINFO ng{0, nullptr, nullptr};
    EXPECT_EQ(read(&rec, &ng), 0);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    EXPECT_EQ(write(&rec, &ng), 0);
    EXPECT_EQ(ng.Length, 0u);
    EXPECT_EQ(ng.Items, nullptr);
    // With neither a record nor an NG list the call must still come back with 0.
    EXPECT_EQ(read(nullptr, nullptr), 0);
    EXPECT_FALSE(PyErr_Occurred());
}

// A numbered read whose answer is not a dictionary: 0, every value still null.
template <typename Map>
void ExpectNumberedFails(const char* screen, Map* map, int (*read)(Map*, NGINFO*),
                         int (*write)(const Map*, NGINFO*))
{
    SCOPED_TRACE(screen);
    // The keys exist but carry null values, so a read that created records before checking the
    // answer would leave a non-null value behind.
    for (int k = 1; k <= 3; ++k)
        ASSERT_EQ(AddMap(&map->Map, k, nullptr), 0);
    NGINFO ng{0, nullptr, nullptr};
    EXPECT_EQ(read(map, &ng), 0);
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(FindMapValue(&map->Map, k), nullptr) << k;
    EXPECT_EQ(write(map, &ng), 0);
    EXPECT_EQ(ng.Length, 0u);
    EXPECT_EQ(read(nullptr, nullptr), 0);
    // The generic ClearMap is enough here: the values were just checked to be null, so there are
    // no records to release.
    ClearMap(&map->Map);
}

TEST_F(FailTest, ReadsAndWritesFailOnAnythingButADictionary)
{
    const char* kScreens =
        "('Audio', 'Event', 'GPIO', 'Media', 'Multicast', 'Network', 'Onvif', 'Others',"
        " 'Pattern', 'Priority', 'SIP', 'User')";
    // The first three are Python expressions stored in RESULT. "raise" is only a marker, which
    // makes the script below add the screen to RAISE instead.
    for (const char* answer : {"None", "[]", "'text'", "raise"}) {
        SCOPED_TRACE(answer);
        // For "[]" the script becomes a loop over the screens that sets NG[s] = ['rejected'] and
        // RESULT[s] = []. The reset comes first so that RAISE and RESULT entries from the previous
        // answer do not linger.
        PyExec(std::string("_failctl.reset()\n"
                           "for s in ") +
               kScreens +
               ":\n"
               "    _failctl.NG[s] = ['rejected']\n" +
               (std::string(answer) == "raise"
                    ? "    _failctl.RAISE.add(s)\n"
                    : std::string("    _failctl.RESULT[s] = ") + answer + "\n"));
        ExpectFlatFails("Audio", ReadConfigAudio, WriteConfigAudio);
        ExpectFlatFails("Multicast", ReadConfigMulticast, WriteConfigMulticast);
        ExpectFlatFails("Onvif", ReadConfigOnvif, WriteConfigOnvif);
        ExpectFlatFails("Network", ReadConfigNetwork, WriteConfigNetwork);
        ExpectFlatFails("SIP", ReadConfigSIP, WriteConfigSIP);
        ExpectFlatFails("GPIO", ReadConfigGPIO, WriteConfigGPIO);
        ExpectFlatFails("Others", ReadConfigOthers, WriteConfigOthers);
        ExpectFlatFails("User", ReadConfigUser, WriteConfigUser);
        ExpectFlatFails("Event", ReadOperationEvent, WriteOperationEvent);
        // Each answer gets fresh maps, because ExpectNumberedFails adds the keys 1 to 3 itself and
        // clears the map when done.
        PRIORITY_MAP pri;
        InitPriorityMap(&pri, 0);
        ExpectNumberedFails("Priority", &pri, ReadConfigPriority, WriteConfigPriority);
        PATTERN_MAP pat;
        InitPatternMap(&pat, 0);
        ExpectNumberedFails("Pattern", &pat, ReadOperationPattern, WriteOperationPattern);
        MEDIA_MAP med;
        InitMediaMap(&med, 0);
        ExpectNumberedFails("Media", &med, ReadOperationMedia, WriteOperationMedia);
    }
}

TEST_F(FailTest, ReadClearsTheRecordThenTakesWhatFits)
{
    // Ip3 holds 15 characters; a missing or wrongly typed entry leaves its field 0.
    PyExec("_failctl.RESULT['Multicast'] = {'mul_ip3': '239.100.100.100:500', 'mul_port3': 5004,"
           " 'mul_en3': 'on'}");
    MULTICAST_DATA m;
    // Filled with a pattern first, so that a field reading 0 afterwards proves the read cleared
    // it.
    std::memset(&m, 0xA5, sizeof m);
    // The 19 characters of the address with its port are cut to the first 15, which happen to be
    // the bare address. 'on' is not a number, so En3 is 0; Act and Ip1 have no entry and end up 0
    // and empty. The null NG list is accepted.
    ASSERT_EQ(ReadConfigMulticast(&m, nullptr), 1);
    EXPECT_STREQ(m.Ip3, "239.100.100.100");
    EXPECT_EQ(m.Port3, 5004);
    EXPECT_EQ(m.En3, 0);
    EXPECT_EQ(m.Act, 0);
    EXPECT_STREQ(m.Ip1, "");

    PyExec("_failctl.RESULT['SIP'] = {'act': 1, 'serport': 'abc', 'serip': 5, 'dtmfpay': 101}");
    SIP_DATA s;
    std::memset(&s, 0xA5, sizeof s);
    // A bad entry does not stop the read: serport and serip have the wrong type and stay empty,
    // yet dtmfpay is still taken.
    ASSERT_EQ(ReadConfigSIP(&s, nullptr), 1);
    EXPECT_EQ(s.Act, 1);
    EXPECT_EQ(s.Serport, 0);
    EXPECT_STREQ(s.Serip, "");
    EXPECT_EQ(s.Talktime, 0u);
    EXPECT_EQ(s.Dtmfpay, 101);

    // A 16-bit wrap of the offset arrives as its negative value; a signed field refuses
    // what it cannot hold.
    PyExec("_failctl.RESULT['Audio'] = {'sp_maoffset': 65530, 'input_vol_onvif': 40000,"
           " 'input_vol_sip': -32768}");
    AUDIO_DATA a;
    std::memset(&a, 0xA5, sizeof a);
    // 65530 - 65536 = -6 gives the offset. 40000 is above 32767 and is refused, leaving 0, while
    // -32768 is the lowest 16-bit value and still fits.
    ASSERT_EQ(ReadConfigAudio(&a, nullptr), 1);
    EXPECT_EQ(a.Sp_Maoffset, -6);
    EXPECT_EQ(a.Input_vol_onvif, 0);
    EXPECT_EQ(a.Input_vol_sip, -32768);

    // Numbered records start zeroed as well.
    PyExec("_failctl.RESULT['Pattern'] = {'pat_patname2': 'p' * 40, 'pat_medcout2': 1}");
    PATTERN_MAP pat;
    InitPatternMap(&pat, 0);
    // The number at the end of a label picks the record: pat_patname2 and pat_medcout2 go to the
    // one under key 2, the latter into cout1Enable. The name of 40 letters is cut to 15.
    ASSERT_EQ(AddPatternMap(&pat, 2, nullptr), 0);
    ASSERT_EQ(ReadOperationPattern(&pat, nullptr), 1);
    auto* p = static_cast<PATTERN_DATA*>(FindMapValue(&pat.Map, 2));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->Patname), std::string(15, 'p'));
    EXPECT_EQ(p->cout1Enable, 1);
    EXPECT_EQ(p->playCount, 0);
    ClearPatternMap(&pat);
}

TEST_F(FailTest, NgListsWithNonTextsReachTheCaller)
{
    // RESULT is an empty dictionary, so the write returns 1 although labels were refused. The
    // return value tells whether an answer came; the NG list tells what was rejected.
    PyExec("_failctl.RESULT['User'] = {}\n"
           "_failctl.NG['User'] = ['use_namein', 3, 'adm_oldpass']\n");
    USER_DATA u;
    std::memset(&u, 0, sizeof u);
    NgGuard w;
    ASSERT_EQ(WriteConfigUser(&u, &w.ng), 1);
    // The entry that is not text keeps its place as a null item, so the labels after it do not
    // shift. NGInfoText turns that null into an empty string.
    ASSERT_EQ(w.ng.Length, 3u);
    EXPECT_STREQ(w.ng.Items[0], "use_namein");
    EXPECT_EQ(w.ng.Items[1], nullptr);
    EXPECT_STREQ(NGInfoText(&w.ng, 1), "");
    EXPECT_STREQ(w.ng.Items[2], "adm_oldpass");

    // The read gets a list of its own instead of the one the write has already filled.
    NgGuard r;
    ASSERT_EQ(ReadConfigUser(&u, &r.ng), 1);
    EXPECT_EQ(r.ng.Length, 3u);
}

TEST_F(FailTest, ScreenReaderHandsOverOnlyWhatWasRead)
{
    const std::string prefix = "NgList : [   0] = ";
    // A log line holds LOG_MSG_MAX - 1 characters beside its terminator. The prefix takes 18 of
    // them, with the index padded to four places, and the rest is left for the label.
    const std::string cut = prefix + std::string(LOG_MSG_MAX - 1 - prefix.size(), 'n');
    struct Case {
        std::string setup; // Python for the User stand-in
        bool read;
        std::vector<std::string> lines; // what the daemon's log is handed
        const char* why;
    };
    const Case cases[] = {
        {"_failctl.RESULT['User'] = 'text'\n_failctl.NG['User'] = ['use_namein']\n",
         false,
         {},
         "a failed read reports nothing and keeps the record"},
        {"_failctl.RESULT['User'] = {}\n", true, {}, "nothing refused: no report at all"},
        {"_failctl.RESULT['User'] = {}\n_failctl.NG['User'] = ['use_namein', 3, 'adm_oldpass']\n",
         true,
         {"NgList : [   0] = use_namein", "NgList : [   1] = ", "NgList : [   2] = adm_oldpass"},
         "every entry in its place, one that is not text as empty"},
        {"_failctl.RESULT['User'] = {}\n_failctl.NG['User'] = ['n' * 5000]\n",
         true,
         {cut},
         "a label longer than a log line is cut to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The case texts set only what they need, so the previous case's RESULT and NG must go
        // first.
        PyExec("_failctl.reset()\n" + c.setup);
        USER_DATA u;
        std::memset(&u, 0x5A, sizeof u);
        const USER_DATA before = u;
        std::vector<std::string> lines;
        int reports = 0;
        // Reports are counted apart from the lines, so a callback made with an empty list would be
        // noticed even though it logs nothing.
        bool read = settings::ReadScreen(&u, ReadConfigUser, [&](const NGINFO& ng) {
            ++reports;
            settings::LogRejected(ng, [&](const char* line) { lines.emplace_back(line); });
        });
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reports, c.lines.empty() ? 0 : 1);
        // An empty answer reads as a cleared record; a failed read leaves the old one.
        USER_DATA expect{};
        if (!c.read)
            expect = before;
        EXPECT_EQ(std::memcmp(&u, &expect, sizeof u), 0);
    }

    int calls = 0;
    // This reader would return 1, which means success, so the false result can only come from the
    // null record, and the count shows that the reader was never run.
    auto reader = [&](USER_DATA*, NGINFO*) { return ++calls; };
    EXPECT_FALSE(
        settings::ReadScreen(static_cast<USER_DATA*>(nullptr), reader, [](const NGINFO&) {}));
    EXPECT_EQ(calls, 0);
}

TEST_F(FailTest, FailedCallsReleaseWhatTheyTook)
{
    // Every screen answers the same list; a reference kept on any failure path shows in its
    // count, a lost NG list or label tuple in the interpreter's blocks.
    PyExec("import sys\n"
           "bad = ['not a dictionary']\n"
           "for s in ('Audio', 'Event', 'GPIO', 'Media', 'Multicast', 'Network', 'Onvif', 'Others',"
           " 'Pattern', 'Priority', 'SIP', 'User'):\n"
           "    _failctl.RESULT[s] = bad\n"
           "    _failctl.NG[s] = ['rejected']\n");
    // Runs ten failing calls and joins their results with |, so a single success makes the return
    // value non-zero and stops the test. One NG list serves all of them, since a failed call
    // leaves it untouched.
    auto failAll = [] {
        AUDIO_DATA a{};
        SIP_DATA s{};
        NgGuard g;
        int ok = ReadConfigAudio(&a, &g.ng) | WriteConfigAudio(&a, &g.ng);
        ok |= ReadConfigSIP(&s, &g.ng) | WriteConfigSIP(&s, &g.ng);
        PATTERN_MAP pat;
        InitPatternMap(&pat, 0);
        MEDIA_MAP med;
        InitMediaMap(&med, 0);
        PRIORITY_MAP pri;
        InitPriorityMap(&pri, 0);
        for (int k = 1; k <= 20; ++k) {
            AddPatternMap(&pat, k, nullptr);
            AddMediaMap(&med, k, nullptr);
            AddPriorityMap(&pri, k, nullptr);
        }
        ok |= ReadOperationPattern(&pat, &g.ng) | WriteOperationPattern(&pat, &g.ng);
        ok |= ReadOperationMedia(&med, &g.ng) | WriteOperationMedia(&med, &g.ng);
        ok |= ReadConfigPriority(&pri, &g.ng) | WriteConfigPriority(&pri, &g.ng);
        ClearPatternMap(&pat);
        ClearMediaMap(&med, 1);
        ClearPriorityMap(&pri);
        return ok;
    };
    // Hands its results back through pointers because ASSERT_TRUE needs a function that returns
    // void.
    auto measure = [](long* refs, long* blocks) {
        PyRef r = PyEval("(sys.getrefcount(bad), sys.getallocatedblocks())");
        ASSERT_TRUE(r);
        *refs = PyLong_AsLong(PyTuple_GET_ITEM(r.get(), 0));
        *blocks = PyLong_AsLong(PyTuple_GET_ITEM(r.get(), 1));
    };
    long refs0, blocks0, refs1, blocks1;
    // These rounds let the interpreter's caches fill before the baseline is taken.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(failAll(), 0);
    measure(&refs0, &blocks0); // the first measurement costs a few blocks of its own
    measure(&refs0, &blocks0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(failAll(), 0);
    measure(&refs1, &blocks1);
    // Exact, unlike the block count: caches may hold on to blocks, but they take no references to
    // this list.
    EXPECT_EQ(refs1, refs0);
    // One object kept per failed call would be 10,000.
    EXPECT_LE(blocks1 - blocks0, 500);
}

} // namespace
