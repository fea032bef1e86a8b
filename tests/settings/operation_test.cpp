// Numbered operation data through the real settings modules: patterns and media sets.
#include "settings/OperationMediaData.h"
#include "settings/OperationPatternData.h"
#include "settings/labelname.h"
#include "tests/settings/screen_checks.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using namespace settings_test;

// Writes numbered patterns and media sets through the C++ calls, asks the Python settings modules
// what they now hold, then reads the records back and compares. A map carries the keys: with
// records for a write, with null records for a read, which then fills them in. A map is
// initialised, filled, written or read, and cleared before it is used again. SamplePattern and
// AddSet build the input, and Selections turns a stored set into a value that can be compared. The
// base fixture gives each test a fresh settings directory, so nothing stored by one test reaches
// the next.
class Operation : public ScreenTest
{
};

// Derives the fields from k, so a value that lands under another pattern's number shows up in the
// comparison. The same k gives the same bytes each time, which lets a test rebuild the expected
// record instead of keeping it.
PATTERN_DATA SamplePattern(int k)
{
    PATTERN_DATA p;
    // ExpectSameBytes later compares whole records, so padding, the tails of the text fields and
    // the third call entry, which is not set below, must be zero and not stack leftovers.
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.Patname, sizeof p.Patname, "Pattern %d", k);
    p.Patoptype = static_cast<std::uint16_t>(k % 4);
    // The minus binds before the remainder, so this runs from 0 down to -99: k = 50 gives -50, k =
    // 100 gives 0.
    p.Aud_att = static_cast<std::int16_t>(-k % 100);
    p.Medter = 2;
    p.Medrep = static_cast<std::uint16_t>(k + 1);
    std::snprintf(p.Medsor, sizeof p.Medsor, "Media set for %d", k);
    std::snprintf(p.Medipaddr, sizeof p.Medipaddr, "10.0.%d.1", k);
    p.Medtarget = static_cast<std::uint16_t>(k + 2);
    p.Meddelay = static_cast<std::uint16_t>(k + 3);
    std::snprintf(p.Medtarip, sizeof p.Medtarip, "10.1.%d.1", k);
    p.Medsipmode = static_cast<std::uint16_t>(k + 4);
    std::snprintf(p.c1st_callpri, sizeof p.c1st_callpri, "10.2.%d.1", k);
    std::snprintf(p.c2nd_callpri, sizeof p.c2nd_callpri, "user-%d", k);
    p.playCount = static_cast<std::uint16_t>(k + 5);
    p.interval = static_cast<std::uint16_t>(k + 6);
    // Stays within -50 to -1 and is never zero: k = 49 gives -50, while 50 and 100 both give -1.
    p.offsetVolume = static_cast<std::int16_t>(-(k % 50) - 1);
    p.cout1Enable = 1;
    return p;
}

TEST_F(Operation, PatternsTravelInOneCallUnderNumberedLabels)
{
    PATTERN_MAP map;
    InitPatternMap(&map, 0);
    // The keys go in out of order on purpose; records are looked up by key afterwards, not by
    // position.
    for (int k : {100, 1, 50}) {
        const PATTERN_DATA p = SamplePattern(k);
        ASSERT_EQ(AddPatternMap(&map, k, &p), 0);
    }
    NgGuard w;
    ASSERT_EQ(WriteOperationPattern(&map, &w.ng), 1);
    EXPECT_EQ(w.ng.Length, 0u) << NGInfoText(&w.ng, 0);
    ClearPatternMap(&map);
    // Pattern 50 stands for all three here. Its values follow from SamplePattern: 50 % 4 is 2, the
    // repeat count is 50 + 1, and the unset third call entry is stored as an empty text.
    ExpectStored(
        "ConfigPattern", "ReadJson_Pattern",
        "dict(pat_patname50='Pattern 50', pat_patoptype50=2, pat_aud_att50=-50, pat_medter50=2,"
        " pat_medrep50=51, pat_medsor50='Media set for 50', pat_medipaddr50='10.0.50.1',"
        " pat_medtarget50=52, pat_meddelay50=53, pat_medtarip50='10.1.50.1',"
        " pat_medsipmode50=54, pat_1st_callpri50='10.2.50.1', pat_2nd_callpri50='user-50',"
        " pat_3rd_callpri50='', pat_medplaycount50=55, pat_medinterval50=56,"
        " pat_medoffst50=-1, pat_medcout50=1)");

    InitPatternMap(&map, 0);
    // A null record adds just the key, which tells the read which patterns to ask for.
    for (int k : {1, 2, 50, 100})
        ASSERT_EQ(AddPatternMap(&map, k, nullptr), 0);
    NgGuard r;
    ASSERT_EQ(ReadOperationPattern(&map, &r.ng), 1);
    EXPECT_EQ(r.ng.Length, 0u) << NGInfoText(&r.ng, 0);
    for (int k : {1, 50, 100}) {
        SCOPED_TRACE(k);
        auto* got = static_cast<PATTERN_DATA*>(FindMapValue(&map.Map, k));
        ASSERT_NE(got, nullptr);
        ExpectSameBytes(SamplePattern(k), *got);
    }
    // Pattern 2 was never stored: the factory pattern, a zeroed record otherwise.
    auto* unused = static_cast<PATTERN_DATA*>(FindMapValue(&map.Map, 2));
    // A missing record must stop the test here, before the checks below go through the pointer.
    ASSERT_NE(unused, nullptr);
    EXPECT_EQ(unused->Patoptype, 0);
    EXPECT_EQ(unused->Medter, 1);
    EXPECT_EQ(unused->playCount, 1);
    EXPECT_STREQ(unused->Patname, "");
    ClearPatternMap(&map);

    // The comparison gives 1 only for equal objects, 0 for different ones and -1 on a Python
    // error, so both failures are caught. A list never equals a tuple in Python, so the kind of
    // container is checked along with the order.
    PyRef labels = PyRef::Steal(MakeLabels_Pattern(7));
    PyRef want =
        PyEval("tuple(l + '7' for l in 'pat_patname pat_patoptype pat_aud_att pat_medter"
               " pat_medrep pat_medsor pat_medipaddr pat_medtarget pat_meddelay pat_medtarip"
               " pat_medsipmode pat_1st_callpri pat_2nd_callpri pat_3rd_callpri"
               " pat_medplaycount pat_medinterval pat_medoffst pat_medcout'.split())");
    EXPECT_EQ(PyObject_RichCompareBool(labels.get(), want.get(), Py_EQ), 1);
}

// Reads keep the label list of each set of keys they were asked for: a read again, a read of
// other keys and one of a single other key each get their own patterns.
TEST_F(Operation, EachSetOfKeysReadsItsOwnPatterns)
{
    PATTERN_MAP map;
    InitPatternMap(&map, 0);
    // All hundred patterns are stored first, so whatever keys a read asks for, a wrong label
    // brings another pattern's values and not a factory record.
    for (int k = 1; k <= 100; ++k) {
        const PATTERN_DATA p = SamplePattern(k);
        ASSERT_EQ(AddPatternMap(&map, k, &p), 0);
    }
    ASSERT_EQ(WriteOperationPattern(&map, nullptr), 1);
    ClearPatternMap(&map);
    // The order matters: {1, 50} is repeated at once, then {1, 51} has the same size and first key
    // but another last one, then the size changes to one and to four, and {1, 50} returns at the
    // end. Labels kept from an earlier read would give wrong records at one of these steps.
    const std::vector<std::vector<int>> reads = {{1, 50}, {1, 50},          {1, 51},
                                                 {50},    {2, 50, 99, 100}, {1, 50}};
    for (const auto& keys : reads) {
        SCOPED_TRACE(::testing::PrintToString(keys));
        InitPatternMap(&map, 0);
        for (int k : keys)
            ASSERT_EQ(AddPatternMap(&map, k, nullptr), 0);
        ASSERT_EQ(ReadOperationPattern(&map, nullptr), 1);
        for (int k : keys) {
            SCOPED_TRACE(k);
            auto* got = static_cast<PATTERN_DATA*>(FindMapValue(&map.Map, k));
            ASSERT_NE(got, nullptr);
            ExpectSameBytes(SamplePattern(k), *got);
        }
        ClearPatternMap(&map);
    }
}

// A media set built by the test; the texts are the test's own.
struct SetContents {
    const char* name;
    // Selection number to text; a number left out means that the set has no such selection.
    std::map<int, std::string> selections;
};

// Builds a temporary set whose selections point into the strings of contents, adds it to the map
// and clears the temporary. The name must fit Setname with its terminator, since strcpy does not
// check. A failed assertion here leaves only this helper, not the calling test.
void AddSet(MEDIA_MAP* map, int key, const SetContents& contents)
{
    MEDIA_DATA set;
    std::memset(&set, 0, sizeof set);
    std::strcpy(set.Setname, contents.name);
    InitMap(&set.Setsel, 0);
    for (const auto& [j, text] : contents.selections)
        ASSERT_EQ(AddMap(&set.Setsel, j, const_cast<char*>(text.c_str())), 0);
    ASSERT_EQ(AddMediaMap(map, key, &set), 0);
    ClearMap(&set.Setsel);
}

// Copies the texts, so the result stays valid after the media map is cleared. The std::map sorts
// by selection number, which makes comparisons independent of the order in the array. Each value
// must be a non-null text.
std::map<int, std::string> Selections(const MEDIA_DATA* set)
{
    std::map<int, std::string> out;
    const KEYVALUE* kv = RefReadonlyMap(&set->Setsel);
    for (std::size_t i = 0; i < set->Setsel.v.Length; ++i)
        out[kv[i].Key] = static_cast<const char*>(kv[i].Value);
    return out;
}

TEST_F(Operation, MediaSetsHoldOnlyTheSelectionsThatHaveText)
{
    // 255 characters is the most a selection keeps; the damaged module test below shows 300 being
    // cut to this length.
    const std::string longest(255, 'f');
    MEDIA_MAP map;
    InitMediaMap(&map, 0);
    AddSet(&map, 3, {"Morning", {{2, "chime.wav"}, {7, "news.mp3"}}});
    AddSet(&map, 20, {"Evening, twenty-four ch", {{100, longest}}});
    NgGuard w;
    ASSERT_EQ(WriteOperationMedia(&map, &w.ng), 1);
    EXPECT_EQ(w.ng.Length, 0u) << NGInfoText(&w.ng, 0);
    ClearMediaMap(&map, 1);
    ExpectStored(
        "ConfigMedia", "ReadJson_Media",
        "{'med_setname3': 'Morning', 'med_setsel3_2': 'chime.wav', 'med_setsel3_7': 'news.mp3',"
        " 'med_setname20': 'Evening, twenty-four ch', 'med_setsel20_100': 'f' * 255}");

    InitMediaMap(&map, 0);
    // Set 5 was never written, so it must come back with an empty name and no selections rather
    // than fail the read.
    for (int k : {20, 5, 3})
        ASSERT_EQ(AddMediaMap(&map, k, nullptr), 0);
    NgGuard r;
    ASSERT_EQ(ReadOperationMedia(&map, &r.ng), 1);
    EXPECT_EQ(r.ng.Length, 0u) << NGInfoText(&r.ng, 0);
    auto* s3 = static_cast<MEDIA_DATA*>(FindMapValue(&map.Map, 3));
    auto* s5 = static_cast<MEDIA_DATA*>(FindMapValue(&map.Map, 5));
    auto* s20 = static_cast<MEDIA_DATA*>(FindMapValue(&map.Map, 20));
    ASSERT_TRUE(s3 && s5 && s20);
    EXPECT_STREQ(s3->Setname, "Morning");
    EXPECT_EQ(Selections(s3), (std::map<int, std::string>{{2, "chime.wav"}, {7, "news.mp3"}}));
    EXPECT_STREQ(s5->Setname, "");
    // Selections without a stored text get no entry at all, so the length is 0 and not 100.
    EXPECT_EQ(s5->Setsel.v.Length, 0u);
    EXPECT_EQ(Selections(s20), (std::map<int, std::string>{{100, longest}}));
    ClearMediaMap(&map, 1);

    // Writing a set stores it as a whole: a selection it no longer has is removed.
    InitMediaMap(&map, 0);
    AddSet(&map, 3, {"Morning", {{7, "news.mp3"}}});
    ASSERT_EQ(WriteOperationMedia(&map, nullptr), 1);
    ClearMediaMap(&map, 1);
    InitMediaMap(&map, 0);
    ASSERT_EQ(AddMediaMap(&map, 3, nullptr), 0);
    ASSERT_EQ(ReadOperationMedia(&map, nullptr), 1);
    EXPECT_EQ(Selections(static_cast<MEDIA_DATA*>(FindMapValue(&map.Map, 3))),
              (std::map<int, std::string>{{7, "news.mp3"}}));
    ClearMediaMap(&map, 1);

    // One name followed by selections 1 to 100 makes 101 labels for each set.
    PyRef labels = PyRef::Steal(MakeLabels_Media(3));
    PyRef want = PyEval("('med_setname3',) + tuple('med_setsel3_%d' % j for j in range(1, 101))");
    EXPECT_EQ(PyObject_RichCompareBool(labels.get(), want.get(), Py_EQ), 1);
}

using Handed = std::vector<std::tuple<std::size_t, int, std::string>>;

// Callback for the texts reader; ctx is the Handed vector given along with it. The copy goes by
// size and not up to a terminator, so a NUL inside a text would show in the comparison.
bool Collect(void* ctx, std::size_t set, int selection, const char* text, std::size_t size) noexcept
{
    static_cast<Handed*>(ctx)->emplace_back(set, selection, std::string(text ? text : "", size));
    return true;
}

// What the texts reader hands on is what ReadOperationMedia stores, for answers a damaged or
// foreign module could give: values that are not text, text with a NUL inside, texts longer
// than the record holds.
TEST_F(Operation, MediaTextsAreTheTextsTheReaderStores)
{
    ASSERT_EQ(
        PyRun_SimpleString("import sys, types\n"
                           "m = types.ModuleType('ConfigMedia')\n"
                           "m.ReadJson_Media = lambda labels, ng: {\n"
                           "    'med_setname1': 5, 'med_setsel1_1': 'a\\0b', 'med_setsel1_2': 7,\n"
                           "    'med_setsel1_3': 'ok.wav', 'med_setsel1_100': 'z' * 300,\n"
                           "    'med_setname2': 'n' * 30, 'med_setsel2_9': '',\n"
                           "    'med_setname4': 'no such set asked'}\n"
                           "sys.modules['ConfigMedia'] = m\n"),
        0);
    MEDIA_MAP map;
    InitMediaMap(&map, 0);
    for (int k : {1, 2, 3})
        ASSERT_EQ(AddMediaMap(&map, k, nullptr), 0);
    Handed handed;
    const int texts = ReadOperationMediaTexts(&map, nullptr, Collect, &handed);
    const int read = ReadOperationMedia(&map, nullptr);
    // The results are held in variables and checked only after the module is removed, so a failed
    // assertion cannot leave it behind for later tests.
    ASSERT_EQ(PyRun_SimpleString("import sys\nsys.modules.pop('ConfigMedia', None)\n"), 0);
    ASSERT_EQ(texts, 1);
    ASSERT_EQ(read, 1);
    // Each entry is position in the map, selection number (0 for the set name) and text. Non-text
    // and NUL-bearing selections are dropped, but a bad or absent name still arrives as empty. The
    // 300 z are cut to 255 and the 30 n to 24, and the empty selection 9 is kept.
    const Handed want = {
        {0, 0, ""}, {0, 3, "ok.wav"}, {0, 100, std::string(255, 'z')}, {1, 0, std::string(24, 'n')},
        {1, 9, ""}, {2, 0, ""}};
    EXPECT_EQ(handed, want);
    Handed stored;
    const KEYVALUE* kv = RefReadonlyMap(&map.Map);
    // Flattens the stored records in the same order as the callback saw them, name first and then
    // rising selection numbers, so one expected list serves both readers.
    for (std::size_t k = 0; k < map.Map.v.Length; ++k) {
        const auto* set = static_cast<const MEDIA_DATA*>(kv[k].Value);
        ASSERT_NE(set, nullptr);
        stored.emplace_back(k, 0, set->Setname);
        for (const auto& [j, text] : Selections(set))
            stored.emplace_back(k, j, text);
    }
    EXPECT_EQ(stored, want);
    ClearMediaMap(&map, 1);
}

TEST_F(Operation, ClearMediaMapWithoutFlagLeavesTheTextsToTheirTaker)
{
    MEDIA_MAP map;
    InitMediaMap(&map, 0);
    AddSet(&map, 1, {"One", {{1, "a.wav"}, {50, "b.wav"}, {100, "c.wav"}}});
    ASSERT_EQ(WriteOperationMedia(&map, nullptr), 1);
    ClearMediaMap(&map, 1);

    InitMediaMap(&map, 0);
    ASSERT_EQ(AddMediaMap(&map, 1, nullptr), 0);
    ASSERT_EQ(ReadOperationMedia(&map, nullptr), 1);
    // The pointers must be collected before the clear, because afterwards the map no longer leads
    // to them.
    std::vector<char*> taken;
    const auto* set = static_cast<const MEDIA_DATA*>(FindMapValue(&map.Map, 1));
    ASSERT_NE(set, nullptr);
    for (std::size_t i = 0; i < set->Setsel.v.Length; ++i)
        taken.push_back(static_cast<char*>(RefReadonlyMap(&set->Setsel)[i].Value));
    ASSERT_EQ(taken.size(), 3u);
    // With flag 0 the map lets go of its records but not of the selection texts, so whoever took
    // the pointers has to free them.
    ClearMediaMap(&map, 0);
    EXPECT_EQ(map.Map.v.Length, 0u);
    // Still ours: intact, and freeing them is not a second free.
    EXPECT_STREQ(taken[0], "a.wav");
    EXPECT_STREQ(taken[1], "b.wav");
    EXPECT_STREQ(taken[2], "c.wav");
    for (char* t : taken)
        std::free(t);
}

TEST_F(Operation, AddMediaMapKeepsACopyOfItsOwn)
{
    MEDIA_MAP map;
    InitMediaMap(&map, 0);
    std::string text = "own.wav";
    MEDIA_DATA set;
    std::memset(&set, 0, sizeof set);
    std::strcpy(set.Setname, "Mine");
    InitMap(&set.Setsel, 0);
    ASSERT_EQ(AddMap(&set.Setsel, 4, text.data()), 0);
    ASSERT_EQ(AddMediaMap(&map, 9, &set), 0);
    // A key already present is refused with -1, and the record added first stays.
    EXPECT_EQ(AddMediaMap(&map, 9, &set), -1);
    // Changing the source after the add shows whether the map kept its own name and text or just
    // pointers to these.
    text[0] = 'X';
    set.Setname[0] = 'X';
    ClearMap(&set.Setsel);

    const auto* copy = static_cast<const MEDIA_DATA*>(FindMapValue(&map.Map, 9));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->Setname, "Mine");
    EXPECT_EQ(Selections(copy), (std::map<int, std::string>{{4, "own.wav"}}));
    ClearMediaMap(&map, 1);
}

} // namespace
