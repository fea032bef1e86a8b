// Accounts, address checks and the small tables of the telephony thread, on a real SIP
// stack core (not registered anywhere) and the real shared record and arbiter inbox.
#include "testkit/harness.h"

#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "sip_control/sip_app_if_sub.h"
#include "sip_control/sip_audio_conf.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_semaphore_ringbuffer.h"
#include "sip_control/sip_telephony.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <linphone/core.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace harness;

namespace
{

// One table drives four checks, where 0 accepts and -1 refuses. An IPv4 host passes the address
// check only, a host name the domain check only, and the server check takes either. A new row
// needs all three expected values.
TEST(SipAddressChecks, HostRules)
{
    // 63 characters is the longest label DNS allows, so this pair sits on both sides of the limit.
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string host254;
    // Ten-character pieces are added up to 260, then cut to 254: 25 full pieces and "abcd". The
    // labels stay short and the name does not end in a dot, so only the total length, one above
    // the DNS limit of 253, can cause the refusal.
    while (host254.size() < 254)
        host254 += "abcdefghi.";
    host254.resize(254);
    struct Case {
        std::string identity;
        int ip, domain, server;
    } cases[] = {
        {"sip:1001@10.1.2.3", 0, -1, 0},
        {"sip:1001@10.1.2.3:5060", 0, -1, 0},
        {"sip:1001@pbx.example", -1, 0, 0},
        {"sip:1001@224.0.0.1", -1, -1, -1},
        {"sip:1001@0.0.0.0", -1, -1, -1},
        {"sip:1001@127.0.0.1", -1, -1, -1},
        {"sip:1001@0.1.2.3", -1, -1, -1},
        {"sip:1001@" + label63 + ".example", -1, 0, 0},
        {"sip:1001@" + label64 + ".example", -1, -1, -1},
        {"sip:1001@-pbx.example", -1, -1, -1},
        {"sip:1001@pbx-.example", -1, -1, -1},
        {"sip:1001@" + host254, -1, -1, -1},
        {"1001", -1, -1, -1},
        {"", -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        EXPECT_EQ(CheckSipIpAddress(c.identity.c_str()), c.ip);
        EXPECT_EQ(CheckSipDomain(c.identity.c_str()), c.domain);
        EXPECT_EQ(CheckSipServerAddress(c.identity.c_str()), c.server);
        // A direct call is expected to take the same hosts as the IPv4 check, hence the shared
        // column: a domain name is refused here although it passes as a server.
        EXPECT_EQ(CheckP2PInviteParam(c.identity.c_str()), c.ip);
    }
    // Null gets the same answer as an empty text, so callers need no check of their own before
    // this call.
    EXPECT_EQ(CheckSipIpAddress(nullptr), -1);
    // A bare number is no address, even though inet_aton would read it as 0.0.3.233.
    EXPECT_FALSE(SipIsUnicastIpv4("1001"));
    EXPECT_TRUE(SipIsUnicastIpv4("192.168.10.1"));
}

// The result tells whether a name was found and the buffer receives it. The user part comes first;
// without one, an IPv4 host serves as the name. Display name, angle brackets and port are left
// out.
TEST(SipAddressChecks, AccountNameOfAnAddress)
{
    char buf[32];
    EXPECT_EQ(GetSipAccount("sip:1001@10.0.0.5", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1001");
    EXPECT_EQ(GetSipAccount("sip:10.0.0.5", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "10.0.0.5");
    EXPECT_EQ(GetSipAccount("\"Desk\" <sip:3001@pbx.example:5060>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "3001");
    // Neither a user part nor an IPv4 host: nothing, and a refusal.
    EXPECT_EQ(GetSipAccount("sip:pbx.example", buf, sizeof buf), -1);
    // The buffer still held "3001" from the call before, so this shows that a refusal empties it
    // instead of leaving the previous caller's name behind.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(GetSipAccount("not an address", buf, sizeof buf), -1);
    // The size alone does not make a destination: a null buffer is refused even with a size of 8.
    EXPECT_EQ(GetSipAccount("sip:1001@10.0.0.5", nullptr, 8), -1);
    // Cut to the buffer, always terminated.
    char small[4];
    // Four bytes hold three characters and the terminator, so "123456" becomes "123". A cut name
    // still counts as success, and the return value does not tell the caller about it.
    EXPECT_EQ(GetSipAccount("sip:123456@10.0.0.5", small, sizeof small), 0);
    EXPECT_STREQ(small, "123");
}

// Control characters are replaced one for one by a question mark, so the text keeps its length.
// Printable characters stay, including the percent sign, so the result must still not be used as a
// format string.
TEST(SipAddressChecks, RemoteTextsLoseControlCharacters)
{
    char out[16];
    SipCleanText("a\nb\x1b[2Jc%s", out, sizeof out);
    EXPECT_STREQ(out, "a?b?[2Jc%s");
    // 19 characters go into 16 bytes: 15 are kept and the last byte is the terminator.
    SipCleanText("0123456789abcdefXYZ", out, sizeof out);
    EXPECT_STREQ(out, "0123456789abcde");
}

TEST(SipTables, CodecByPriority)
{
    // The first four values are the switches of PCMU, PCMA, G722 and L16, the last four their
    // priorities in the same order. PCMU has priority 2 and PCMA 1, so PCMA comes out first. L16
    // is switched off but still found at 4: the lookup goes by priority alone, and the switch is
    // the caller's concern.
    sip_codec_info_shm_s info{1, 1, 1, 0, 2, 1, 3, 4};
    EXPECT_STREQ(get_codec_at(info, 1).name, "PCMA");
    EXPECT_STREQ(get_codec_at(info, 2).name, "PCMU");
    EXPECT_STREQ(get_codec_at(info, 3).name, "G722");
    SipCodec l16 = get_codec_at(info, 4);
    EXPECT_STREQ(l16.name, "L16");
    EXPECT_EQ(l16.rate, 44100);
    // No codec has priority 5. The answer is an entry named "NONE", so the name can be read
    // without a null check.
    EXPECT_STREQ(get_codec_at(info, 5).name, "NONE");
}

TEST(SipTables, DisplayStatusOfAFailedOrEndedCall)
{
    // The first and last rows have the same reason and code. Only the cancelled flag differs, and
    // it alone turns "no text" into the cancel status.
    struct Case {
        int reason, code;
        bool cancelled;
        int status; // SIP_DISPLAY_STATUS_NON: no text
    } cases[] = {
        {LinphoneReasonNone, 0, false, SIP_DISPLAY_STATUS_NON},
        {LinphoneReasonBusy, 486, false, SIP_DISPLAY_STATUS_BUSY},
        {LinphoneReasonDeclined, 603, false, SIP_DISPLAY_STATUS_DECLINED},
        {LinphoneReasonNotAnswered, 408, false, SIP_DISPLAY_STATUS_TIMEOUT},
        {LinphoneReasonTemporarilyUnavailable, 480, false,
         SIP_DISPLAY_STATUS_TEMPORARILY_UNAVEILABLE},
        {LinphoneReasonDoNotDisturb, 600, false, SIP_DISPLAY_STATUS_DO_NOT_DISTURB},
        {LinphoneReasonNotAcceptable, 488, false, SIP_DISPLAY_STATUS_NOT_SUPPORT},
        {LinphoneReasonMovedPermanently, 301, false, SIP_DISPLAY_STATUS_REDIRECT},
        {LinphoneReasonNotFound, 404, false, SIP_DISPLAY_STATUS_CALL_FAILED},
        {LinphoneReasonUnknown, 500, false, SIP_DISPLAY_STATUS_CALL_FAILED},
        {LinphoneReasonNone, 0, true, SIP_DISPLAY_STATUS_CANCEL_DONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.reason << " code " << c.code);
        // Two steps are checked together: reason and code give the displayed text, and the text
        // gives its table row. A null row means nothing is displayed, so a text changed without
        // its row shows up here.
        const SipDisplayRow* row =
            SipDisplayRowFor(SipDisplayTextForReason(c.reason, c.code, c.cancelled));
        EXPECT_EQ(row ? row->status : SIP_DISPLAY_STATUS_NON, c.status);
    }
    // The texts match as prefixes of the displayed text.
    ASSERT_NE(SipDisplayRowFor("User is busy. (486)"), nullptr);
    EXPECT_EQ(SipDisplayRowFor("Something else"), nullptr);
}

TEST(SipAudioConf, OutputChoice)
{
    // The card flag matters only when the text does not settle the output: missing, "auto" or
    // unknown values give Alsa with a card and File without. An explicit "alsa" holds even without
    // a card, and "null" or "file" even with one.
    struct Case {
        const char* text;
        bool card;
        SipAudioOutput out;
        const char* dir;
        const char* mic;
    } cases[] = {
        {"", false, SipAudioOutput::File, "/tmp/qel_audio", "/etc/qel/sip/mic.wav"},
        {"", true, SipAudioOutput::Alsa, "/tmp/qel_audio", "/etc/qel/sip/mic.wav"},
        {"OUTPUT=auto\nFILE_DIR=/tmp/out\n", false, SipAudioOutput::File, "/tmp/out",
         "/etc/qel/sip/mic.wav"},
        {"OUTPUT=alsa\n", false, SipAudioOutput::Alsa, "/tmp/qel_audio", "/etc/qel/sip/mic.wav"},
        {"OUTPUT=null\r\nSIP_MIC_FILE=/tmp/m.wav\r\n", true, SipAudioOutput::Null, "/tmp/qel_audio",
         "/tmp/m.wav"},
        // Unsafe values are ignored, the last line needs no line end.
        {"FILE_DIR=../etc\nSIP_MIC_FILE=/tmp/a;rm -rf\nOUTPUT=file", true, SipAudioOutput::File,
         "/tmp/qel_audio", "/etc/qel/sip/mic.wav"},
        {"OUTPUT=bogus\n", true, SipAudioOutput::Alsa, "/tmp/qel_audio", "/etc/qel/sip/mic.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SipAudioConf a = SipParseAudioConf(c.text, c.card);
        EXPECT_EQ(a.output, c.out);
        EXPECT_EQ(a.fileDir, c.dir);
        EXPECT_EQ(a.micFile, c.mic);
    }
    // Colon and comma belong to ordinary ALSA device names and must pass, while a blank makes the
    // whole value fall back to "default".
    EXPECT_EQ(SipParseAudioConf("ALSA_DEVICE=hw:0,0\n", true).alsaDevice, "hw:0,0");
    EXPECT_EQ(SipParseAudioConf("ALSA_DEVICE=a b\n", true).alsaDevice, "default");
}

// The file text of a shared case, its escapes for line end, carriage return, tab and backslash
// replaced.
static std::string UnescapeCase(std::string_view text)
{
    // Works from left to right, one escape at a time. Backslash, backslash, n gives a backslash
    // and the letter n, not a line feed, because the first pair is used up before the n is looked
    // at.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end has no partner to read; it fails this condition and is
        // copied as it is.
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            char real = n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == '\\' ? '\\' : 0;
            // Zero marks an unknown escape. Its backslash is then copied like any other character,
            // and the next round copies the letter after it.
            if (real) {
                out += real;
                // Skips the second character of the pair; the loop's own step skips the first.
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Each case line has six fields separated by tabs: a name, the card flag, the escaped
// configuration text, then the expected output, ALSA device and file directory.
TEST(SipAudioConf, TheCasesEveryReaderRuns)
{
    std::ifstream in(QEL_OUTPUT_CONF_CASES);
    ASSERT_TRUE(in) << QEL_OUTPUT_CONF_CASES;
    // Indexed by the numeric value of the output, so the order here must follow the enum.
    const char* const names[] = {"alsa", "file", "null"};
    int cases = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            // With no tab left, npos is passed on as the length and takes the rest of the line.
            // Two tabs in a row or a tab at the end give an empty field, so the count of six holds
            // for empty values too.
            f.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        // Must stay fatal: the lines below read f[0] to f[5] without another check.
        ASSERT_EQ(f.size(), 6u) << line;
        SCOPED_TRACE(f[0]);
        ++cases;
        std::string text = f[2] == "(none)" ? std::string() : UnescapeCase(f[2]);
        SipAudioConf a = SipParseAudioConf(text, f[1] == "card");
        EXPECT_EQ(names[static_cast<int>(a.output)], f[3]);
        EXPECT_EQ(a.alsaDevice, f[4]);
        EXPECT_EQ(a.fileDir, f[5]);
    }
    // A file with nothing but comments would otherwise pass without having compared anything.
    EXPECT_GT(cases, 0);
}

// SetUp stores the address of this record in pLogOut, so it needs to outlive each fixture.
log_out_s gLogAll{1, 1, 1, 1, 1, 1, {0, 0}};

// A started core with no network peer: configurations are added and inspected only.
class SipAccounts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure leaves SetUp at once, so outside the sandbox none of the named
        // semaphores, segments or queues below is touched.
        ASSERT_TRUE(InSandbox());
        ResetUnitState();
        std::snprintf(cMyName, sizeof cMyName, "%s", "sip_accounts_test");
        pLogOut = &gLogAll;
        gsem_sip = ComCreateSem(0, SIP_SEM_NAME);
        ASSERT_NE(SipCreateSegment(), nullptr);
        ASSERT_EQ(SipAppAttachShared(), 0);
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        (void)system("mkdir -p -m 0700 /tmp/qel_sip_accounts");
        LinphoneFactory* f = linphone_factory_get();
        // Points the stack at a private directory instead of the user's own, so settings found on
        // the machine do not take part.
        linphone_factory_set_data_dir(f, "/tmp/qel_sip_accounts");
        linphone_factory_set_config_dir(f, "/tmp/qel_sip_accounts");
        lc_ = linphone_factory_create_core_3(f, nullptr, nullptr, nullptr);
        ASSERT_NE(lc_, nullptr);
        ASSERT_EQ(linphone_core_start(lc_), 0);
        // Cleared first, so fields not filled below are empty. 2001 is the broadcast identity and
        // 2002 the talk identity; the state reports tell the accounts apart by these names.
        std::memset(&gSipServerInfo, 0, sizeof gSipServerInfo);
        std::strcpy(gSipServerInfo.cServerIP, "192.0.2.10:5060");
        std::strcpy(gSipServerInfo.cIdentityBroadcast, "2001");
        std::strcpy(gSipServerInfo.cIdentityCall, "2002");
        std::strcpy(gSipServerInfo.cPasswordBroadcast, "pw1");
        gsip_shm_ptr->sip_account_status = 1;
        std::strcpy(gsip_shm_ptr->ip_address, "192.168.10.50");
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed half-way, when there may be no core yet.
        // The core is released first, while the shared record is still attached.
        if (lc_)
            linphone_core_unref(lc_);
        SipAppDetachShared();
        SipDestroySegment();
        (void)ComDestrySem(gsem_sip, SIP_SEM_NAME);
        gsem_sip = nullptr;
    }
    int Configs() const
    {
        return static_cast<int>(bctbx_list_size(linphone_core_get_proxy_config_list(lc_)));
    }
    std::string DefaultIdentity() const
    {
        LinphoneProxyConfig* d = linphone_core_get_default_proxy_config(lc_);
        if (!d)
            return {};
        // The library allocates this string and the caller has to free it, so it is copied into
        // the result first.
        char* s =
            linphone_address_as_string_uri_only(linphone_proxy_config_get_identity_address(d));
        std::string out = s ? s : "";
        ortp_free(s);
        return out;
    }
    const LinphoneAuthInfo* Auth(const char* user)
    {
        // Null realm and domain leave the user name as the only key. The result belongs to the
        // core and is null when no credentials are stored.
        return linphone_core_find_auth_info(lc_, nullptr, user, nullptr);
    }

    LinphoneCore* lc_ = nullptr;
    std::unique_ptr<Inbox> arbiter_;
};

TEST_F(SipAccounts, CredentialsFollowTheAuthenticationIdRules)
{
    // Without a password only the configuration is added.
    EXPECT_EQ(
        SetRegistrInfoData(lc_, false, "sip:4001@192.0.2.10:5060", "", 0, nullptr, nullptr, 60), 0);
    EXPECT_EQ(Auth("4001"), nullptr);
    // The authentication ID flag with no ID given: the user part authenticates.
    EXPECT_EQ(SetRegistrInfoData(lc_, false, "sip:4002@192.0.2.10:5060", "", 1, nullptr, "pw", 60),
              0);
    ASSERT_NE(Auth("4002"), nullptr);
    EXPECT_STREQ(linphone_auth_info_get_userid(Auth("4002")), "4002");
    EXPECT_EQ(SetRegistrInfoData(lc_, false, "sip:4003@192.0.2.10:5060", "", 1, "auth-7", "pw", 60),
              0);
    ASSERT_NE(Auth("4003"), nullptr);
    // The entry is still found under the user name 4003; only the ID sent for authentication is
    // different.
    EXPECT_STREQ(linphone_auth_info_get_userid(Auth("4003")), "auth-7");
    // A refused host adds nothing.
    EXPECT_EQ(SetRegistrInfoData(lc_, false, "sip:4004@224.0.0.1", "", 0, nullptr, "pw", 60), -1);
    // 4001, 4002 and 4003 were accepted, the multicast host was not.
    EXPECT_EQ(Configs(), 3);
}

TEST_F(SipAccounts, DefaultAccountSelectionAndReplacement)
{
    ASSERT_EQ(
        SetRegistrInfoData(lc_, false, "sip:2001@192.0.2.10:5060", "Unit", 0, nullptr, nullptr, 60),
        0);
    ASSERT_EQ(
        SetRegistrInfoData(lc_, false, "sip:2002@192.0.2.10:5060", "Unit", 0, nullptr, nullptr, 60),
        0);
    // The direct-call identity: the unit's own address as both user and host, with an expiry of 0.
    ASSERT_EQ(SetRegistrInfoData(lc_, false, "sip:192.168.10.50@192.168.10.50", "", 0, nullptr,
                                 nullptr, 0),
              0);
    EXPECT_EQ(ChangeDefaultProxy(lc_, "sip:192.168.10.50@192.168.10.50"), 0);
    EXPECT_EQ(DefaultIdentity(), "sip:192.168.10.50@192.168.10.50");
    EXPECT_EQ(ChangeDefaultProxy(lc_, "sip:2002@192.0.2.10:5060"), 0);
    EXPECT_EQ(DefaultIdentity(), "sip:2002@192.0.2.10:5060");
    // An unknown account and a refused host both give -1. The check of the default at the end
    // shows that neither attempt moved it.
    EXPECT_EQ(ChangeDefaultProxy(lc_, "sip:9999@192.0.2.10:5060"), -1);
    EXPECT_EQ(ChangeDefaultProxy(lc_, "sip:2002@0.0.0.0"), -1);

    // Removes one of three configurations by its identity. The default is a different one and must
    // survive.
    RemoveProxyConfigsOf(lc_, "sip:2001@192.0.2.10:5060");
    EXPECT_EQ(Configs(), 2);
    EXPECT_EQ(DefaultIdentity(), "sip:2002@192.0.2.10:5060");
}

// A talk-account failure while the broadcast account is registered makes the broadcast
// configuration the default, without adding another one on every report.
TEST_F(SipAccounts, TalkFailureFallsBackToTheExistingBroadcastAccount)
{
    ASSERT_EQ(
        SetRegistrInfoData(lc_, false, "sip:2001@192.0.2.10:5060", "", 0, nullptr, nullptr, 60), 0);
    ASSERT_EQ(
        SetRegistrInfoData(lc_, false, "sip:2002@192.0.2.10:5060", "", 0, nullptr, nullptr, 60), 0);
    // Starting from the talk account makes the fallback visible: the default has to move from 2002
    // to 2001.
    ASSERT_EQ(ChangeDefaultProxy(lc_, "sip:2002@192.0.2.10:5060"), 0);
    // Finds a configuration by the user part of its identity. The pointer belongs to the core, and
    // null means there is no such account.
    auto cfgOf = [&](const char* user) -> LinphoneProxyConfig* {
        for (const bctbx_list_t* it = linphone_core_get_proxy_config_list(lc_); it; it = it->next) {
            auto* c = static_cast<LinphoneProxyConfig*>(it->data);
            if (std::strcmp(
                    linphone_address_get_username(linphone_proxy_config_get_identity_address(c)),
                    user) == 0)
                return c;
        }
        return nullptr;
    };
    // The callback is called directly in place of the stack. The broadcast account must be
    // registered first, as the fallback depends on it.
    registration_state_changed(lc_, cfgOf("2001"), SIP_REG_OK, "ok");
    for (int i = 0; i < 5; ++i)
        registration_state_changed(lc_, cfgOf("2002"), SIP_REG_FAILED, "failed");
    EXPECT_EQ(Configs(), 2);
    EXPECT_EQ(DefaultIdentity(), "sip:2001@192.0.2.10:5060");
    EXPECT_EQ(reg_state_talk, SIP_REG_FAILED);

    // The arbiter heard each report with the account's flag, name and mapped state.
    auto first = arbiter_->Expect(PRICTL_MSG_KIND_SIP_REG_INFO, 500ms);
    ASSERT_TRUE(first);
    prictl_msg_sip_reg_info_s p{};
    std::memcpy(&p, first->data, sizeof p);
    EXPECT_EQ(p.sipFlag, static_cast<unsigned>(PRICTL_SIP_FLAG_BROADCAST));
    EXPECT_STREQ(p.sipAccount, "2001");
    EXPECT_EQ(p.sipState, static_cast<unsigned>(PRICTL_SIP_REG_STATE_REGISTERED));
    // Reports arrive in the order they were sent, so this is the first of the five talk failures.
    auto second = arbiter_->Expect(PRICTL_MSG_KIND_SIP_REG_INFO, 500ms);
    ASSERT_TRUE(second);
    std::memcpy(&p, second->data, sizeof p);
    EXPECT_EQ(p.sipFlag, static_cast<unsigned>(PRICTL_SIP_FLAG_TALK));
    EXPECT_EQ(p.sipState, static_cast<unsigned>(PRICTL_SIP_REG_STATE_REGISTRATION_FAILED));

    // With the accounts switched off nothing is reported.
    gsip_shm_ptr->sip_account_status = 0;
    // Takes out the failure reports still waiting from the loop above; one left over would make
    // the check for silence below fail.
    while (arbiter_->Expect(PRICTL_MSG_KIND_SIP_REG_INFO, 10ms)) {
    }
    registration_state_changed(lc_, cfgOf("2002"), SIP_REG_OK, "ok");
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_SIP_REG_INFO, 50ms));
}

} // namespace
