// Checks shared by the screen tests: what the real settings module holds under each label,
// and the round trip of a record through Write... and Read....
#pragma once

#include "tests/settings/settings_env.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace settings_test
{

class ScreenTest : public ConfigDirTest
{
  protected:
    void SetUp() override
    {
        ConfigDirTest::SetUp();
        ASSERT_EQ(InitLabels(), 1);
        PyExec("def _stored_mismatch(mod, fn, exp):\n"
               "    ng = []\n"
               "    got = getattr(__import__(mod), fn)(tuple(exp), ng)\n"
               "    bad = {k: (exp[k], got.get(k)) for k in exp if got.get(k) != exp[k]}\n"
               "    return repr((bad, ng)) if bad or ng else ''\n");
    }

    // Asks the module itself for the labels of `expected` (a Python dict expression, the
    // labels spelled out by the test) and compares.
    void ExpectStored(const std::string& module, const std::string& fn, const std::string& expected)
    {
        PyRef r = PyEval("_stored_mismatch('" + module + "', '" + fn + "', " + expected + ")");
        ASSERT_TRUE(r);
        EXPECT_STREQ(PyUnicode_AsUTF8(r.get()), "") << "stored (expected, got), NG: " << module;
    }

    template <typename Rec>
    void CheckRoundTrip(const std::string& screen, const Rec& rec,
                        int (*write)(const Rec*, NGINFO*), int (*read)(Rec*, NGINFO*),
                        const std::string& expectedByLabel, const Rec* expectedBack = nullptr)
    {
        SCOPED_TRACE(screen);
        NgGuard w;
        ASSERT_EQ(write(&rec, &w.ng), 1);
        EXPECT_EQ(w.ng.Length, 0u) << "first rejected: " << NGInfoText(&w.ng, 0);
        ExpectStored("Config" + screen, "ReadJson_" + screen, expectedByLabel);

        Rec back;
        std::memset(&back, 0xA5, sizeof back);
        NgGuard r;
        ASSERT_EQ(read(&back, &r.ng), 1);
        EXPECT_EQ(r.ng.Length, 0u) << "first rejected: " << NGInfoText(&r.ng, 0);
        ExpectSameBytes(expectedBack ? *expectedBack : rec, back);
    }

    template <typename Rec> static void ExpectSameBytes(const Rec& want, const Rec& got)
    {
        const auto* a = reinterpret_cast<const unsigned char*>(&want);
        const auto* b = reinterpret_cast<const unsigned char*>(&got);
        for (std::size_t i = 0; i < sizeof(Rec); ++i)
            if (a[i] != b[i]) {
                ADD_FAILURE() << "records differ first at byte " << i << ": " << int(a[i])
                              << " != " << int(b[i]);
                return;
            }
    }
};

} // namespace settings_test
