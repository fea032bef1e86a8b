// The agent's settings reader over the real settings modules in the embedded interpreter,
// the image's SIP extra settings and version files and the model file.
#include "testkit/harness.h"

#include "settings/py_interpreter.h"
#include "sip_control/sip_config.h"
#include "sip_control/sip_ctrl.h"

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Checks that stored settings reach the shared SIP record and that malformed input gets a defined
// result. The fixture edits the real JSON screens and the model file in the sandbox, the readers
// fill a zeroed record from them, and the tests compare its fields. Because those files outlive a
// single test, each edit relies on the fixture putting the old text back afterwards. The
// validators and the server text helper work on plain strings and need no files.
constexpr const char* kModelFile = "/home/root/tmpconf/model_info.csv";

class SipConfig : public ::testing::Test
{
  protected:
    // One interpreter serves the whole suite: it exists before the first test's readers run and
    // goes only after the last test.
    static void SetUpTestSuite() { interpreter_ = std::make_unique<settings::PyInterpreter>(); }
    static void TearDownTestSuite() { interpreter_.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(InSandbox());
        savedModel_ = ReadFile(kModelFile);
    }
    void TearDown() override
    {
        // Only screens a test touched are in the map, so the others are not rewritten.
        for (auto& [path, content] : saved_)
            WriteFile(path, content);
        // The model test overwrites this file and finally unlinks it, so its text has to come back
        // from memory.
        WriteFile(kModelFile, savedModel_);
    }

    // Replaces values of existing keys in one screen's file. Values are raw JSON, so a string must
    // bring its own quotes, as in "\"talk1\"", while a number is passed bare.
    void Screen(const std::string& screen, const std::map<std::string, std::string>& values)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        // Only the text before the first edit is kept. A test that edits the same screen twice
        // would otherwise save its own change as the original.
        if (!saved_.count(path))
            saved_[path] = ReadFile(path);
        std::string json = ReadFile(path);
        for (auto& [k, v] : values) {
            // The match ends before the next comma or line end, so the separator survives in the
            // suffix. It expects exactly one space after the colon, and a stored value containing
            // a comma would be replaced only up to that comma.
            std::regex line("\"" + k + "\": [^,\\n]*");
            std::smatch m;
            // A missing key returns from here before the write, so the file keeps its earlier
            // content and the failure names the key.
            ASSERT_TRUE(std::regex_search(json, m, line)) << k;
            json = m.prefix().str() + "\"" + k + "\": " + v + m.suffix().str();
        }
        WriteFile(path, json);
    }

    static std::unique_ptr<settings::PyInterpreter> interpreter_;
    std::map<std::string, std::string> saved_;
    std::string savedModel_;
};
std::unique_ptr<settings::PyInterpreter> SipConfig::interpreter_;

TEST_F(SipConfig, TheRecordIsFilledFromTheScreensAndTheImageFiles)
{
    Screen("SIP", {{"act", "0"},
                   {"serip", "\"pbx.example\""},
                   {"serport", "5070"},
                   {"userid", "\"talk1\""},
                   {"callpass", "\"pa ss!\""},
                   {"authid", "\"auth-1\""},
                   {"authid_en", "1"},
                   {"displayname", "\"Hall_2\""},
                   {"register_expiry", "600"},
                   {"talktime", "70000"},
                   {"ringtime", "12"},
                   {"rtptimeout", "7"},
                   {"g711uon", "0"},
                   {"prig711u", "4"},
                   {"1644kon", "1"},
                   {"pri1644", "1"}});
    Screen("Network", {{"net_name", "\"Gate-3\""}, {"net_ipaddr", "\"192.168.10.50\""}});
    Screen("Audio", {{"input_vol_sip", "-6"}});

    sip_shm_s rec{};
    // What a server-information command left in the record.
    std::strcpy(rec.sServerInfo.cIdentityBroadcast, "bcast1");
    std::strcpy(rec.sServerInfo.cPasswordBroadcast, "pw-b");
    read_config(&rec);

    const sip_server_info_shm_s& s = rec.sServerInfo;
    EXPECT_STREQ(s.cServerIP, "pbx.example:5070");
    // No alternative server is set above; with an empty host the field still holds the colon and
    // port rather than an empty string.
    EXPECT_STREQ(s.cServerIPAlternative, ":5060");
    EXPECT_STREQ(s.cIdentityBroadcast, "bcast1") << "the broadcast account was dropped";
    EXPECT_STREQ(s.cPasswordBroadcast, "pw-b");
    EXPECT_STREQ(s.cIdentityCall, "talk1");
    EXPECT_STREQ(s.cPasswordCall, "pa ss!");
    EXPECT_STREQ(s.cAuthenticationID, "auth-1");
    EXPECT_EQ(s.iAuthenticationIDFlag, 1);
    EXPECT_STREQ(s.cDisplayName, "Hall_2");
    EXPECT_EQ(s.nExpires, 600);
    // 70000 - 65536 = 4464.
    EXPECT_EQ(rec.max_talk_time, 4464) << "the low 16 bits of 70000";
    EXPECT_EQ(rec.max_ring_time, 12);
    EXPECT_EQ(rec.nortp_time, 7);
    // Act 0: the function runs, only the server accounts stay unregistered.
    EXPECT_EQ(rec.sip_status, 1);
    EXPECT_EQ(rec.sip_account_status, 0);
    EXPECT_EQ(rec.sCodecInfo.iCodecPcmuFlag, 0);
    EXPECT_EQ(rec.sCodecInfo.codecPcmuPriority, 4);
    EXPECT_EQ(rec.sCodecInfo.iCodecPcmaFlag, 1);
    EXPECT_EQ(rec.sCodecInfo.codecPcmaPriority, 2);
    EXPECT_EQ(rec.sCodecInfo.iCodecL16Flag, 1);
    EXPECT_EQ(rec.sCodecInfo.codecL16Priority, 1);
    EXPECT_STREQ(rec.ip_address, "192.168.10.50");
    EXPECT_STREQ(rec.p2p_display_name, "Gate-3");
    EXPECT_FLOAT_EQ(rec.sip_volume, -6.0f);
    // The image's files.
    EXPECT_EQ(rec.echo_cancellation, 1);
    EXPECT_EQ(rec.echo_limiter, 0);
    EXPECT_STREQ(rec.version, "1.0.0");

    // Changes one key on top of the earlier edits and reads into the same record, so the account
    // status has to move from 0 to 1 in place.
    Screen("SIP", {{"act", "1"}});
    read_config_sip(&rec);
    EXPECT_EQ(rec.sip_account_status, 1);
}

TEST_F(SipConfig, TheModelFileChoosesTheUserAgent)
{
    // The Q rows give the same agent whether the second field is 1 or 2. "Q/x" still counts as Q
    // but "QQ" does not, blanks and a carriage return around fields are ignored, and an empty line
    // or one without a name is passed over for the next.
    const std::pair<const char*, const char*> cases[] = {
        {"Horn,2,Q/x\n", SIP_UA_MODEL_MIC},
        {"Horn,1,M\n", SIP_UA_MODEL_HORN_M},
        {"Beacon,1,Q\n", SIP_UA_MODEL_DEFAULT},
        {"\nHorn,1,Q\n", SIP_UA_MODEL_MIC},
        {" Horn , 1 , M \r\n", SIP_UA_MODEL_HORN_M},
        // The last line without a line end keeps its variant.
        {"Horn,1,Q", SIP_UA_MODEL_MIC},
        {"Horn,1,QQ\n", SIP_UA_MODEL_DEFAULT},
        {",1,Q\nHorn,1,M\n", SIP_UA_MODEL_HORN_M},
        {"Horn\n", SIP_UA_MODEL_DEFAULT},
        {"", SIP_UA_MODEL_DEFAULT},
    };
    for (auto [content, ua] : cases) {
        WriteFile(kModelFile, content);
        // A new record for each case keeps the previous agent text from satisfying the comparison.
        sip_shm_s rec{};
        read_config_model(&rec);
        EXPECT_STREQ(rec.user_agent, ua) << "model file \"" << content << "\"";
    }
    unlink(kModelFile);
    sip_shm_s rec{};
    // Old text is planted so that the check passes only if the reader writes the default when the
    // file is missing.
    std::strcpy(rec.user_agent, "stale");
    read_config_model(&rec);
    EXPECT_STREQ(rec.user_agent, SIP_UA_MODEL_DEFAULT);
}

TEST_F(SipConfig, ValidatorsKeepToTheirCharacterSets)
{
    struct Case {
        const char* text;
        bool id;       // Userid, Authid, DisplayName
        bool password; // Password
    };
    // A password may hold spaces and punctuation that the other three refuse, but not the
    // semicolon. Control characters, DEL and bytes above 0x7f, here the UTF-8 form of an accented
    // letter, are refused by all four.
    const Case cases[] = {
        {"", true, true},
        {"talk-1_A", true, true},
        {"has space", false, true},
        {"semi;colon", false, false},
        {"p@ss:w0rd!", false, true},
        {"tab\there", false, false},
        {"\x7f", false, false},
        {"\xc3\xa9t\xc3\xa9", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckSIP_Userid(c.text), c.id) << c.text;
        EXPECT_EQ(CheckSIP_Authid(c.text), c.id) << c.text;
        EXPECT_EQ(CheckSIP_DisplayName(c.text), c.id) << c.text;
        EXPECT_EQ(CheckSIP_Password(c.text), c.password) << c.text;
    }
    // Null is refused although the empty string is accepted.
    EXPECT_FALSE(CheckSIP_Userid(nullptr));
    EXPECT_FALSE(CheckSIP_Password(nullptr));
}

} // namespace

// The server text of a server-information command: a port given stays, a bare host keeps the
// stored server's port, 5060 when there is none; a text that does not fit is refused.
TEST(SipServerText, ABareHostKeepsTheStoredPort)
{
    // Colons inside the brackets of an IPv6 address are not taken for a port, so "[fe80::1]" gets
    // 5071 from the stored text. A trailing colon without digits counts as a bare host, and an
    // empty server stays empty instead of becoming ":5070".
    struct Case {
        const char* server;
        const char* stored;
        int rc;
        const char* out;
    } cases[] = {
        {"10.0.0.1", "10.0.0.9:5070", 0, "10.0.0.1:5070"},
        {"10.0.0.1:5080", "10.0.0.9:5070", 0, "10.0.0.1:5080"},
        {"sip.example.net", "", 0, "sip.example.net:5060"},
        {"sip.example.net", "10.0.0.9", 0, "sip.example.net:5060"},
        {"[fe80::1]", "[fe80::2]:5071", 0, "[fe80::1]:5071"},
        {"[fe80::1]:5072", "10.0.0.9:5070", 0, "[fe80::1]:5072"},
        {"10.0.0.1:", "10.0.0.9:5070", 0, "10.0.0.1:5070"},
        {"", "10.0.0.9:5070", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        // The preset text makes the empty case prove that the output was really written.
        char out[SIP_SERVER_ADDRESS_SIZE] = "unchanged";
        EXPECT_EQ(SipServerWithPort(c.server, c.stored, out, sizeof out), c.rc);
        EXPECT_STREQ(out, c.out);
    }
    // The host alone would fit, taking SIZE - 2 bytes with its terminator. The five characters of
    // ":5070" bring that to SIZE + 3, so it is the added port that causes the refusal.
    std::string host(SIP_SERVER_ADDRESS_SIZE - 3, 'h');
    char out[SIP_SERVER_ADDRESS_SIZE] = "unchanged";
    EXPECT_EQ(SipServerWithPort(host.c_str(), "x:5070", out, sizeof out), -1);
    // A refusal leaves the caller's buffer as it was, with no shortened address in it.
    EXPECT_STREQ(out, "unchanged");
}
