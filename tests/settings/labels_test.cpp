// Labels: the built-in defaults and what InitLabels takes from the real label module.
#include "settings/labelname.h"
#include "tests/settings/settings_env.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace
{

using namespace settings_test;

// Checks the label buffers in two states: after the SetDefault_ functions alone, and after
// InitLabels has taken the table of the GetLabel module. kAllLabels ties each buffer to its screen
// and key names, and ExpectedDefault works out the text from those names, so the expectation does
// not come from the default column of the list macro. Both tests overwrite the buffers first,
// because these are globals and a label nobody wrote would otherwise pass on old content.
struct LabelRow {
    const char* screen;
    const char* key;
    // The live buffer itself; the tests cast the const away to fill it.
    const char* buf;
};

// MUL and PORT1 become {"MUL", "PORT1", LBL_MUL_PORT1}; the default text is left out.
#define QEL_TEST_ROW(scr, key, dflt) LabelRow{#scr, #key, LBL_##scr##_##key},
#define QEL_TEST_SCREEN(name, list) list(QEL_TEST_ROW)
const LabelRow kAllLabels[] = {QEL_LABEL_SCREENS(QEL_TEST_SCREEN)};
#undef QEL_TEST_SCREEN
#undef QEL_TEST_ROW

// The default rule: screen prefix + key in lower case, with a few named exceptions.
std::string ExpectedDefault(const LabelRow& r)
{
    // AUD, SIP and USE labels have no prefix, so SP_MUTE becomes sp_mute, while PORT1 of MUL
    // becomes mul_port1.
    static const std::map<std::string, std::string> kPrefix = {
        {"SCH", "sch_"}, {"EVE", "eve_"}, {"MED", "med_"}, {"PAT", "pat_"},     {"NET", "net_"},
        {"PRI", "pri_"}, {"AUD", ""},     {"SIP", ""},     {"ONV", "au_onvif"}, {"MUL", "mul_"},
        {"GPI", "gpi_"}, {"USE", ""},     {"FAU", "fau_"}, {"OTH", "oth_"},     {"FLT", "flt_"}};
    static const std::map<std::string, std::string> kExceptions = {
        {"EVE_ONVIF", "eve_outonvif"},       {"PAT_PLAYCOUNT", "pat_medplaycount"},
        {"PAT_INTERVAL", "pat_medinterval"}, {"PAT_OFFSETVOLUME", "pat_medoffst"},
        {"PAT_COUT1_ENABLE", "pat_medcout"}, {"SIP_REGISTEREXPIRY", "register_expiry"}};
    // Exceptions are looked up before the rule is applied: EVE_ONVIF gives eve_outonvif, where the
    // rule would give eve_onvif.
    auto e = kExceptions.find(std::string(r.screen) + "_" + r.key);
    if (e != kExceptions.end())
        return e->second;
    // at() throws for a screen without a prefix entry, so a new screen cannot slip through
    // unnoticed.
    std::string s = kPrefix.at(r.screen);
    for (const char* k = r.key; *k; ++k)
        s += static_cast<char>(std::tolower(static_cast<unsigned char>(*k)));
    return s;
}

// Needs one call for each screen in the table; the buffers of a screen left out would keep the
// filler.
void SetAllDefaults()
{
    SetDefault_Schedule();
    SetDefault_Event();
    SetDefault_Media();
    SetDefault_Pattern();
    SetDefault_Network();
    SetDefault_Priority();
    SetDefault_Audio();
    SetDefault_SIP();
    SetDefault_Onvif();
    SetDefault_Multicast();
    SetDefault_GPIO();
    SetDefault_User();
    SetDefault_FaultDetection();
    SetDefault_Others();
    SetDefault_Fleet();
}

TEST(Labels, TableHoldsEveryLabelOnceAndDefaultsFollowTheRule)
{
    std::map<std::string, int> perScreen;
    std::set<std::string> labels;
    for (const LabelRow& r : kAllLabels)
        ++perScreen[r.screen];
    // The counts add up to 219 labels. Adding or removing a label means changing its screen's
    // number here.
    const std::map<std::string, int> kCounts = {{"SCH", 16}, {"EVE", 6},  {"MED", 2},  {"PAT", 18},
                                                {"NET", 5},  {"PRI", 1},  {"AUD", 22}, {"SIP", 43},
                                                {"ONV", 4},  {"MUL", 62}, {"GPI", 11}, {"USE", 4},
                                                {"FAU", 9},  {"OTH", 5},  {"FLT", 11}};
    EXPECT_EQ(perScreen, kCounts);

    for (const LabelRow& r : kAllLabels)
        std::memset(const_cast<char*>(r.buf), 'Z', LBL_SIZE); // unterminated garbage
    // The filler covers the last byte too, so each default has to bring its own terminator.
    SetAllDefaults();
    for (const LabelRow& r : kAllLabels) {
        SCOPED_TRACE(std::string(r.screen) + "_" + r.key);
        EXPECT_EQ(r.buf, ExpectedDefault(r));
        // The screen is part of the set's key, so two screens may share a text but one screen may
        // not repeat it.
        EXPECT_TRUE(labels.insert(std::string(r.screen) + ":" + r.buf).second)
            << "label used twice in its screen: " << r.buf;
    }
}

class LabelsFromModule : public ConfigDirTest
{
};

// The real label module publishes every label; InitLabels takes all of them.
TEST_F(LabelsFromModule, InitLabelsTakesThePublishedTable)
{
    for (const LabelRow& r : kAllLabels)
        std::strcpy(const_cast<char*>(r.buf), "stale");
    ASSERT_EQ(InitLabels(), 1);
    PyRef published = PyEval("__import__('GetLabel').GetAllLabels()");
    ASSERT_TRUE(published);
    // The module names its screens in full, the list macro by three letters.
    const std::map<std::string, std::string> kScreenName = {
        {"SCH", "Schedule"},       {"EVE", "Event"},     {"MED", "Media"}, {"PAT", "Pattern"},
        {"NET", "Network"},        {"PRI", "Priority"},  {"AUD", "Audio"}, {"SIP", "SIP"},
        {"ONV", "Onvif"},          {"MUL", "Multicast"}, {"GPI", "GPIO"},  {"USE", "User"},
        {"FAU", "FaultDetection"}, {"OTH", "Others"},    {"FLT", "Fleet"}};
    for (const LabelRow& r : kAllLabels) {
        SCOPED_TRACE(std::string(r.screen) + "_" + r.key);
        // PyDict_GetItemString returns a borrowed reference: it must not be released here and is
        // good only while published lives.
        PyObject* screen = PyDict_GetItemString(published.get(), kScreenName.at(r.screen).c_str());
        ASSERT_NE(screen, nullptr);
        PyObject* text = PyDict_GetItemString(screen, r.key);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(r.buf, PyUnicode_AsUTF8(text));
        // The line above shows that the text came from the module; this one keeps the module's
        // table in agreement with the built-in defaults.
        EXPECT_EQ(r.buf, ExpectedDefault(r));
    }
}

} // namespace
