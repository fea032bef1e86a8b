// The arbiter's SIP texts and information, in process: call targets, invitation addresses and
// the registration and connected-account store of the playing state.
#include "priority_control/prictl_SIP_Priority.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// An accepted text must return the length of its target and fill the buffer with it; a refused one
// must return -1 and leave an empty string.
struct TargetCase {
    const char* call1st;
    const char* target; // nullptr: refused
};

TEST(SipPatternTarget, AddressesAreDialledDirectlyUserIdsThroughTheAccount)
{
    // Digits joined by dots count as an address and need exactly four parts of at most 255. A text
    // that fails this does not fall back to being a user id: with three parts or five it is
    // refused, not dialled through the account. The longest id in the list has 31 characters.
    const TargetCase cases[] = {
        {"192.168.0.10", "sip:192.168.0.10"},
        {"0.0.0.0", "sip:0.0.0.0"},
        {"255.255.255.255", "sip:255.255.255.255"},
        {"1001", "1001"},
        {"paging-server_2", "paging-server_2"},
        {"1234567890123456789012345678901", "1234567890123456789012345678901"},
        {"", nullptr},
        {"10 01", nullptr},
        {"192.168.0.10 ", nullptr},
        {" 192.168.0.10", nullptr},
        {"192.168.0", nullptr},
        {"192.168.0.10.5", nullptr},
        {"192.168.0.256", nullptr},
        {"192.168..10", nullptr},
        {"-1.2.3.4", nullptr},
        {"1.2.3.4x", nullptr},
        {"0001.2.3.4", nullptr},
        {"user@host", nullptr},
        {"%n%s", nullptr},
        {"caf\xc3\xa9", nullptr},
    };
    for (const auto& c : cases) {
        char out[PRICTL_SIP_TARGET_SIZE];
        // The buffer starts without a terminator, so the empty string expected after a refusal can
        // come only from the function itself.
        std::memset(out, 'x', sizeof out);
        int n = prictlSipPatternTarget(c.call1st, out, sizeof out);
        if (c.target) {
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.target))) << c.call1st;
            EXPECT_STREQ(out, c.target) << c.call1st;
        } else {
            EXPECT_EQ(n, -1) << c.call1st;
            EXPECT_STREQ(out, "") << c.call1st;
        }
    }
}

TEST(SipPatternTarget, UnterminatedFieldIsReadOnlyToItsEnd)
{
    // A full 32-byte field followed by more letters: only 31 characters are taken.
    char field[48];
    std::memset(field, 'a', sizeof field);
    // The letters run to index 46, well past the 32-byte field, and end here. A reader that
    // ignored the field's size would still stay inside the array, but would not answer 31.
    field[sizeof field - 1] = '\0';
    char out[PRICTL_SIP_TARGET_SIZE];
    EXPECT_EQ(prictlSipPatternTarget(field, out, sizeof out), 31);
    EXPECT_EQ(std::string(out), std::string(31, 'a'));

    // An address target that does not fit the caller's buffer is refused, not cut.
    char small[8];
    // The target takes 16 characters, the "sip:" prefix included, and a terminator: 17 bytes
    // against the 8 given.
    EXPECT_EQ(prictlSipPatternTarget("192.168.0.10", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(prictlSipPatternTarget(nullptr, out, sizeof out), -1);
}

TEST(SipDottedAddress, FourBytesBecomeDottedText)
{
    char out[PRICTL_SIP_DOTTED_SIZE];
    const unsigned char a[] = {192, 168, 10, 20};
    EXPECT_EQ(prictlSipDottedAddress(a, out, sizeof out), 13);
    EXPECT_STREQ(out, "192.168.10.20");
    const unsigned char widest[] = {255, 255, 255, 255};
    EXPECT_EQ(prictlSipDottedAddress(widest, out, sizeof out), 15);
    EXPECT_STREQ(out, "255.255.255.255");
    // Fifteen characters need 16 bytes; with 15 there is no room for the terminator and the text
    // is refused instead of shortened.
    EXPECT_EQ(prictlSipDottedAddress(widest, out, 15), -1);
    EXPECT_EQ(prictlSipDottedAddress(nullptr, out, sizeof out), -1);
}

class SipInfoStore : public ::testing::Test
{
  protected:
    // The store is reached through free functions and outlives a test, so what one test stored
    // would otherwise show in the next.
    void SetUp() override { InitSipInfo(); }
    SipRegInfo_s Reg()
    {
        SipRegInfo_s r;
        // A field that GetSipRegInfo left unwritten would keep this pattern and fail the
        // comparison.
        std::memset(&r, 0x55, sizeof r);
        EXPECT_EQ(GetSipRegInfo(&r), 0);
        return r;
    }
    std::string Connected()
    {
        char out[PRICTL_SIP_TEXT_SIZE];
        EXPECT_EQ(GetSipConnectInfo(out, sizeof out), 0);
        // strnlen stops at the end of the buffer, so a missing terminator gives a wrong string
        // rather than a read past it.
        return std::string(out, strnlen(out, sizeof out));
    }
};

TEST_F(SipInfoStore, StartsBlankAndKeepsEachAccountApart)
{
    // SetUp has already blanked the store. Both accounts and the connected one are filled again so
    // that the next InitSipInfo has something to clear.
    SetSipRegInfo(PRICTL_SIP_FLAG_TALK, "2001", PRICTL_SIP_REG_STATE_REGISTERING);
    SetSipRegInfo(PRICTL_SIP_FLAG_BROADCAST, "3001", PRICTL_SIP_REG_STATE_REGISTERED);
    SetSipConnectInfo("4001");
    InitSipInfo();
    SipRegInfo_s r = Reg();
    EXPECT_STREQ(r.sipCallingAccount, "");
    EXPECT_STREQ(r.sipBroadcastAccount, "");
    EXPECT_EQ(r.sipCallingState, PRICTL_SIP_REG_STATE_BLANK);
    EXPECT_EQ(r.sipBroadcastState, PRICTL_SIP_REG_STATE_BLANK);
    EXPECT_EQ(Connected(), "");

    SetSipRegInfo(PRICTL_SIP_FLAG_TALK, "2001", PRICTL_SIP_REG_STATE_REGISTERED);
    SetSipRegInfo(PRICTL_SIP_FLAG_BROADCAST, "3001", PRICTL_SIP_REG_STATE_REGISTRATION_FAILED);
    // An unknown flag changes nothing.
    SetSipRegInfo(2, "9999", PRICTL_SIP_REG_STATE_REGISTERING);
    r = Reg();
    EXPECT_STREQ(r.sipCallingAccount, "2001");
    EXPECT_EQ(r.sipCallingState, PRICTL_SIP_REG_STATE_REGISTERED);
    EXPECT_STREQ(r.sipBroadcastAccount, "3001");
    EXPECT_EQ(r.sipBroadcastState, PRICTL_SIP_REG_STATE_REGISTRATION_FAILED);
}

TEST_F(SipInfoStore, TextsAreCutTerminatedAndKeptAsText)
{
    const std::string longText(40, 'k');
    SetSipRegInfo(PRICTL_SIP_FLAG_BROADCAST, longText.c_str(), PRICTL_SIP_REG_STATE_REGISTERED);
    SetSipConnectInfo(longText.c_str());
    EXPECT_EQ(std::string(Reg().sipBroadcastAccount), std::string(31, 'k'));
    EXPECT_EQ(Connected(), std::string(31, 'k'));

    // Used as a format string, this text would be expanded or would read arguments that are not
    // there; it has to come back unchanged.
    SetSipRegInfo(PRICTL_SIP_FLAG_TALK, "%n%s%x", PRICTL_SIP_REG_STATE_REGISTERED);
    SetSipConnectInfo("%n%s%x");
    EXPECT_STREQ(Reg().sipCallingAccount, "%n%s%x");
    EXPECT_EQ(Connected(), "%n%s%x");

    // A missing account leaves the stored one.
    SetSipConnectInfo(nullptr);
    EXPECT_EQ(Connected(), "%n%s%x");
}

TEST_F(SipInfoStore, OutputsAreCheckedBeforeTheyAreWritten)
{
    SetSipConnectInfo("4001");
    // A known text in the buffer shows that a refused size writes nothing. Sizes of 16 and 33 both
    // fail, so a larger size is no better than a smaller one.
    char out[PRICTL_SIP_TEXT_SIZE] = "untouched";
    EXPECT_EQ(GetSipConnectInfo(out, 16), -1);
    EXPECT_EQ(GetSipConnectInfo(out, 33), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(GetSipConnectInfo(nullptr, sizeof out), -1);
    EXPECT_EQ(GetSipRegInfo(nullptr), -1);
}

} // namespace
