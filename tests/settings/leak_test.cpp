// Reading every screen many times in one process must not grow the interpreter's objects or
// the process: every reference and every allocation taken by a read is given back.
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
#include "tests/settings/settings_env.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

using namespace settings_test;

constexpr int kWarmUp = 200;
constexpr int kRounds = 4000;

long PyNumber(const char* expr)
{
    PyRef r = PyEval(expr);
    return r ? PyLong_AsLong(r.get()) : -1;
}

long RssBytes()
{
    long size = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

template <typename Rec> int ReadFlat(int (*read)(Rec*, NGINFO*))
{
    Rec rec;
    NgGuard g;
    return read(&rec, &g.ng);
}

// One settings load of every screen, as the daemons do it together.
int ReadEverything()
{
    int ok = InitLabels();
    ok &= ReadFlat(ReadConfigAudio);
    ok &= ReadFlat(ReadConfigMulticast);
    ok &= ReadFlat(ReadConfigOnvif);
    ok &= ReadFlat(ReadConfigNetwork);
    ok &= ReadFlat(ReadConfigSIP);
    ok &= ReadFlat(ReadConfigGPIO);
    ok &= ReadFlat(ReadConfigOthers);
    ok &= ReadFlat(ReadConfigUser);
    ok &= ReadFlat(ReadOperationEvent);

    PRIORITY_MAP pri;
    InitPriorityMap(&pri, 112);
    for (int k = 1; k <= 112; ++k)
        AddPriorityMap(&pri, k, nullptr);
    NgGuard priNg;
    ok &= ReadConfigPriority(&pri, &priNg.ng);
    ClearPriorityMap(&pri);

    PATTERN_MAP pat;
    InitPatternMap(&pat, 0);
    for (int k = 1; k <= 100; ++k)
        AddPatternMap(&pat, k, nullptr);
    NgGuard patNg;
    ok &= ReadOperationPattern(&pat, &patNg.ng);
    ok &= patNg.ng.Length == 1800;
    ClearPatternMap(&pat);

    MEDIA_MAP med;
    InitMediaMap(&med, 0);
    for (int k = 1; k <= 20; ++k)
        AddMediaMap(&med, k, nullptr);
    NgGuard medNg;
    ok &= ReadOperationMedia(&med, &medNg.ng);
    ok &= static_cast<const MEDIA_DATA*>(FindMapValue(&med.Map, 20))->Setsel.v.Length == 10;
    ClearMediaMap(&med, 1);
    return ok;
}

class Leak : public ConfigDirTest
{
};

TEST_F(Leak, RepeatedReadsOfEveryScreenKeepTheProcessFlat)
{
    ASSERT_EQ(InitLabels(), 1);
    // Media sets with selection texts, so that every read allocates and frees them.
    MEDIA_MAP med;
    InitMediaMap(&med, 0);
    for (int k = 1; k <= 20; ++k) {
        MEDIA_DATA set;
        std::memset(&set, 0, sizeof set);
        std::snprintf(set.Setname, sizeof set.Setname, "Set %d", k);
        InitMap(&set.Setsel, 0);
        char texts[10][32]; // copied by AddMediaMap
        for (int j = 0; j < 10; ++j) {
            std::snprintf(texts[j], sizeof texts[j], "track-%02d.wav", j);
            AddMap(&set.Setsel, j * 10 + 1, texts[j]);
        }
        ASSERT_EQ(AddMediaMap(&med, k, &set), 0);
        ClearMap(&set.Setsel);
    }
    ASSERT_EQ(WriteOperationMedia(&med, nullptr), 1);
    ClearMediaMap(&med, 1);
    // One unreadable screen: its reads hand back a full NG list (1,800 labels) every time.
    WriteFile(dir_ / "Config_Pattern.json", "[broken");

    for (int i = 0; i < kWarmUp; ++i)
        ASSERT_EQ(ReadEverything(), 1);
    // Measuring disturbs the interpreter's caches, which the next few reads fill again: take
    // the baseline only after a first measurement and a few more rounds.
    PyExec("import gc, sys; gc.collect()");
    (void)PyNumber("len(gc.get_objects())");
    (void)PyNumber("sys.getallocatedblocks()");
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(ReadEverything(), 1);
    PyExec("gc.collect()");
    // References kept on the modules' own objects would not show as memory.
    PyExec("_called = [getattr(__import__(m), f) for m, f in ("
           " ('GetLabel', 'GetAllLabels'), ('ConfigAudio', 'ReadJson_Audio'),"
           " ('ConfigMulticast', 'ReadJson_Multicast'), ('ConfigOnvif', 'ReadJson_Onvif'),"
           " ('ConfigNetwork', 'ReadJson_Network'), ('ConfigSIP', 'ReadJson_SIP'),"
           " ('ConfigGPIO', 'ReadJson_GPIO'), ('ConfigOthers', 'ReadJson_Others'),"
           " ('ConfigUser', 'ReadJson_User'), ('ConfigEvent', 'ReadJson_Event'),"
           " ('ConfigPriority', 'ReadJson_Priority'), ('ConfigPattern', 'ReadJson_Pattern'),"
           " ('ConfigMedia', 'ReadJson_Media'))]\n"
           "_called += [__import__(f.__module__) for f in list(_called)]\n"
           "def _refs(): return [sys.getrefcount(o) for o in _called]\n");
    PyRef refs0 = PyEval("_refs()");
    const long objects0 = PyNumber("len(gc.get_objects())");
    const long blocks0 = PyNumber("sys.getallocatedblocks()");
    const long rss0 = RssBytes();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i)
        ASSERT_EQ(ReadEverything(), 1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    PyExec("gc.collect()");
    const long objects1 = PyNumber("len(gc.get_objects())");
    const long blocks1 = PyNumber("sys.getallocatedblocks()");
    const long rss1 = RssBytes();
    PyRef refs1 = PyEval("_refs()");
    ASSERT_TRUE(refs0 && refs1);
    EXPECT_EQ(PyObject_RichCompareBool(refs0.get(), refs1.get(), Py_EQ), 1)
        << PyUnicode_AsUTF8(PyRef::Steal(PyObject_Repr(refs0.get())).get()) << " -> "
        << PyUnicode_AsUTF8(PyRef::Steal(PyObject_Repr(refs1.get())).get());
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("%d rounds in %.1f s; objects %ld -> %ld, blocks %ld -> %ld, RSS %ld -> %ld KiB\n",
                kRounds, seconds, objects0, objects1, blocks0, blocks1, rss0 / 1024, rss1 / 1024);

    // One object kept per round would be 4000; the interpreter's own caches move by a
    // hundred or two from run to run without growing with the rounds.
    EXPECT_LE(objects1 - objects0, 10);
    EXPECT_LE(blocks1 - blocks0, 500);
#ifndef QEL_TEST_ASAN
    EXPECT_LE(rss1 - rss0, 512 * 1024);
#else
    // The sanitizer keeps freed memory in quarantine on purpose; its leak check at exit
    // stands in for this one.
    (void)rss0;
    (void)rss1;
#endif
}

} // namespace
