// The web command bridges as the web server runs them: each command line against the real
// inbox of its target (owned here), the log file it leaves, and its closing result line.
#include "web_bridges/bridge_common.h"

#include "clients/sip_if/sip_if.h"
#include "common/eqpmng_cmn.h"
#include "testkit/harness.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace
{

// Payload bytes in host order, built independently of the record definitions.
class Wire
{
  public:
    // Copies the int's own bytes, so the byte order is the host's, the same as a bridge on this
    // machine would write. Returning the object lets a payload be chained field by field.
    Wire& I32(std::int32_t v) { return Raw(&v, sizeof v); }
    Wire& Oct(std::initializer_list<int> a)
    {
        // Octets are given as ints so that an address can be written as plain numbers; the cast
        // keeps the low eight bits, so callers pass 0 to 255.
        for (int o : a)
            bytes.push_back(static_cast<std::uint8_t>(o));
        return *this;
    }
    // Writes the characters and then zeros up to the field width: Text("554", 5) gives three
    // digits and two zeros. The string must not be longer than the field, because the unsigned
    // subtraction would otherwise wrap to a huge count.
    Wire& Text(const std::string& s, std::size_t field)
    {
        Raw(s.data(), s.size());
        bytes.insert(bytes.end(), field - s.size(), 0);
        return *this;
    }
    // Read at the end of a chain on a temporary; the vector is copied out before the temporary
    // dies with its full expression.
    std::vector<std::uint8_t> bytes;

  private:
    Wire& Raw(const void* p, std::size_t n)
    {
        auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
};

// What one run of a bridge left behind: its output lines, its exit status and the text of one file
// in the test directory.
struct Outcome {
    std::vector<std::string> out;
    // Stays -1 when no exit was seen in time, so a bridge that hangs fails any check for status 0.
    int status = -1;
    std::string log;
    // Compares whole lines, so "RESULT 0" is not found inside a longer line. Callers that need
    // part of a line search the strings themselves.
    bool Has(const std::string& line) const
    {
        for (const auto& l : out)
            if (l == line)
                return true;
        return false;
    }
};

// Gives each test a new directory, in which the bridges run and leave their logs. Runs within one
// test therefore share log files, which the append and rewrite checks rely on. Exec is public
// because the free function RunSentCases calls it from outside the class.
class BridgeTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp before the unit state is reset, and GoogleTest then
        // skips the test body.
        ASSERT_TRUE(InSandbox());
        ResetUnitState();
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/bridge.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    // Runs a bridge to its end and only then reads the log, so the text is complete. The args
    // leave out the program itself, while the bridges count it: an empty list is logged as "ARG
    // NUM ERR :1". logName may name any file in the directory; the link test reads back the link's
    // target this way.
    Outcome Exec(const char* bin, const std::vector<std::string>& args, const char* logName)
    {
        Outcome r;
        Daemon d({bin, args, dir_, {}});
        // The closing line is the last one; waiting for it means the output has all arrived.
        (void)d.WaitLine("RESULT ", 10000ms);
        // A second wait, since the closing line can arrive before the process is gone. An empty
        // result means the time ran out and becomes -1.
        auto st = d.WaitExit(10000ms);
        r.status = st ? *st : -1;
        r.out = d.Lines();
        std::string path = dir_ + "/" + logName;
        // A log that was not written leaves an empty string, so the check of its text fails with a
        // message instead of the read failing.
        if (FileExists(path))
            r.log = ReadFile(path);
        return r;
    }

  protected:
    std::string dir_;
};

// The expected message, filled by position in the case tables: kind, type, sending process,
// sending type, then payload and size. Both trailing members may be left out. The size is separate
// from the payload's length, because several commands fill the data and still leave dat_size at 0.
struct Want {
    std::uint32_t kind;
    std::uint16_t msgType;
    std::uint16_t proc;
    std::uint16_t sndType;
    std::vector<std::uint8_t> payload{};
    std::uint16_t datSize = 0;
};

// Uses non-fatal checks throughout, so one run shows every field that differs.
void ExpectEnvelope(const common_msg_s& m, const Want& w, const std::string& name)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(m.msg_kind, w.kind);
    EXPECT_EQ(m.msg_type, w.msgType);
    EXPECT_EQ(m.snd_proc, w.proc);
    EXPECT_EQ(m.snd_type, w.sndType);
    EXPECT_EQ(m.dat_size, w.datSize);
    // Takes the whole data area and not just dat_size bytes, as dat_size is 0 for many messages
    // that do carry data.
    std::vector<std::uint8_t> got(m.data, m.data + sizeof m.data);
    std::vector<std::uint8_t> want = w.payload;
    // Zeros fill the expected payload up to the full area, so stray bytes behind the payload count
    // as a failure. For MSGTEST that means eight given bytes and zeros in all the rest.
    want.resize(sizeof m.data, 0);
    EXPECT_EQ(got, want);
}

// Every needle must appear in the log, in this order.
void ExpectLogInOrder(const std::string& log, const std::vector<std::string>& needles,
                      const std::string& name)
{
    SCOPED_TRACE(name);
    std::size_t at = 0;
    for (const auto& n : needles) {
        std::size_t p = log.find(n, at);
        EXPECT_NE(p, std::string::npos)
            << "missing after offset " << at << ": [" << n << "]\nlog:\n"
            << log;
        // Moves past the hit, so text listed twice must also stand in the log twice. After a miss
        // the offset stays where it was, and the later needles are still checked from the last
        // hit.
        if (p != std::string::npos)
            at = p + n.size();
    }
}

// One command line that must lead to exactly one message. The log needles are a selection in
// order; other text may stand between them.
struct SentCase {
    std::string name;
    std::vector<std::string> args;
    Want want;
    std::vector<std::string> log;
};

// Ties a bridge to the log it writes and to the inbox where its message is expected.
struct Target {
    const char* bin;
    const char* logName;
    cmn_inbox_attr_s inbox;
};

const Target kSip{WEB_SIP_CMD, "WebToSIPIF.log", SIP_QUE_ATTR};
// The same program and log as kSip, but listening at the arbiter: START, STOP, BUSY, AUTO and CALL
// arrive there, while the other commands that send go to the agent's own inbox.
const Target kSipToArbiter{WEB_SIP_CMD, "WebToSIPIF.log", PRICTL_QUE_ATTR};
const Target kPrio{WEB_PRIO_CMD, "WebToPriIF.log", PRICTL_QUE_ATTR};
const Target kMon{WEB_MON_CMD, "WebToMonIF.log", RTPMON_QUE_ATTR};
const Target kRtsp{WEB_RTSP_CMD, "WebToRtspIF.log", RTSP_QUE_ATTR};

void RunSentCases(BridgeTest& t, const Target& target, const std::vector<SentCase>& cases)
{
    for (const auto& c : cases) {
        // The inbox must exist before the bridge runs, or the send fails and the result is -1. A
        // new one for each case keeps a leftover message from reaching the next case.
        Inbox inbox(target.inbox);
        Outcome r = t.Exec(target.bin, c.args, target.logName);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(r.Has("RESULT 0")) << c.name;
        // The result has to be the last line, not merely present. The test for empty output comes
        // first because back() on an empty vector is undefined.
        EXPECT_EQ(r.out.empty() ? "" : r.out.back(), "RESULT 0") << c.name;
        auto m = inbox.Expect(2000ms);
        // Needed before the dereference below. It returns from this function only, so the
        // remaining cases of this table are skipped but the calling test goes on.
        ASSERT_TRUE(m) << c.name;
        ExpectEnvelope(*m, c.want, c.name);
        EXPECT_TRUE(inbox.ExpectNone(0, 50ms)) << c.name << ": more than one message";
        ExpectLogInOrder(r.log, c.log, c.name);
    }
}

} // namespace

using Bridges = BridgeTest;

TEST_F(Bridges, SipCommandsToTheArbiter)
{
    // Builds the twelve bytes shared by START, STOP, BUSY and AUTO: four address octets, then the
    // payload type and the auto-accept value as 32-bit ints. The commands differ only in the
    // message type: 1, 2, 4 and 5.
    auto ctrl = [](int a, int b, int c, int d, int pt, int aa) {
        return Wire().Oct({a, b, c, d}).I32(pt).I32(aa).bytes;
    };
    // For CALL the size counts the characters without the closing zero, so the 26-character target
    // gives 26. The field holds 150 bytes, which makes 149 characters the longest target that
    // fits; the refused cases cover 150.
    std::vector<SentCase> cases = {
        {"start with auto-accept",
         {"START", "192.168.10.20", "0", "1"},
         {0x1500001A, 1, 0, 0, ctrl(192, 168, 10, 20, 0, 1)},
         {"WebToSIPIF START \n", "COMMAND [ STR_IF_SIP_START ] START\n", "PARAM SIP_FLAG:START \n",
          "      ADDRESS :[192][168][10][20] \n\n", "Call SipCtlStart ret:0 \n",
          "WebToSIPIF END \n"}},
        {"stop without auto-accept value sends 0",
         {"STOP", "10.0.0.1", "8"},
         {0x1500001A, 2, 0, 0, ctrl(10, 0, 0, 1, 8, 0)},
         {"COMMAND [ STR_IF_SIP_STOP ] START\n", "Call SipCtlStart ret:0 \n"}},
        {"busy",
         {"BUSY", "0.0.0.0", "9", "0"},
         {0x1500001A, 4, 0, 0, ctrl(0, 0, 0, 0, 9, 0)},
         {"COMMAND [ STR_IF_SIP_BUSY ] START\n"}},
        {"auto",
         {"AUTO", "255.255.255.255", "0", "1"},
         {0x1500001A, 5, 0, 0, ctrl(255, 255, 255, 255, 0, 1)},
         {"COMMAND [ STR_IF_SIP_AUTO ] START\n"}},
        // The console's call goes to the arbiter, which judges it before the agent sees it.
        {"call",
         {"CALL", "sip:3001@192.168.10.1:5082"},
         {0x1500001C, 0, 0, 0, Wire().Text("sip:3001@192.168.10.1:5082", 150).bytes, 26},
         {"COMMAND [ STR_IF_SIP_CALL ] START\n", "Call PriCtlSipCall ret:0 \n"}},
        {"call of 149 characters",
         {"CALL", std::string(149, 'c')},
         {0x1500001C, 0, 0, 0, Wire().Text(std::string(149, 'c'), 150).bytes, 149},
         {"Call PriCtlSipCall ret:0 \n"}},
    };
    RunSentCases(*this, kSipToArbiter, cases);
}

TEST_F(Bridges, SipCommandsToTheAgent)
{
    // 21 characters long, so INVITE must report a size of 21. The one extra byte given to Text
    // does not matter, since the comparison pads with zeros anyway.
    const std::string target = "sip:1001@192.168.10.1";
    // Kind and type have to be read together: ENABLE and DISABLE both use type 10 and differ only
    // in kind, and MSGTEST uses type 10 under a third kind. SERVERINFO fills fields of 24, 32 and
    // 32 bytes. MSGTEST with one value takes it as the event and sends -1 as the state; with two
    // values the state comes first.
    std::vector<SentCase> cases = {
        {"ok", {"OK"}, {0x0100000B, 3, 1, 0}, {"COMMAND [ STR_IF_SIP_OK ] START\n"}},
        {"invite",
         {"INVITE", target},
         {0x0100000B, 1, 1, 0, Wire().Text(target, target.size() + 1).bytes,
          static_cast<std::uint16_t>(target.size())},
         {"COMMAND [ STR_IF_SIP_INVITE ] START\n"}},
        {"cancel", {"CANCEL"}, {0x0100000B, 4, 1, 0}, {"COMMAND [ STR_IF_SIP_CANCEL ] START\n"}},
        {"config change", {"CONFIG_CHANGE"}, {0x0100000B, 8, 1, 0}, {"WebToSIPIF START \n"}},
        {"enable", {"ENABLE"}, {0x00000002, 10, 1, 0}, {"COMMAND [ STR_IF_SIP_ENABLE ] START\n"}},
        {"disable",
         {"DISABLE"},
         {0x00000001, 10, 1, 0},
         {"COMMAND [ STR_IF_SIP_DISABLE ] START\n"}},
        {"server info",
         {"SERVERINFO", "192.168.10.1", "1001", "pw-1001"},
         {0x0100000B, 6, 1, 0,
          Wire().Text("192.168.10.1", 24).Text("1001", 32).Text("pw-1001", 32).bytes},
         {"COMMAND [ SERVERINFO ] START\n", "COMMAND [ SERVERINFO ] SEND\n"}},
        {"codecs: only PCMU is ON",
         {"CONFCHG", "PCMU=ON", "G722=OFF", "FOO=ON", "PCMA=ONE"},
         {0x0100000B, 7, 1, 0, Wire().I32(1).I32(1).I32(0).I32(0).bytes},
         {"COMMAND [ CONFCHG ] START\n", "argv=[PCMU=ON] ->[ON]   ->[ON]\n",
          "argv=[G722=OFF] ->[OFF]\n", "argv=[FOO=ON]\n", "argv=[PCMA=ONE] ->[ONE]   ->[ON]\n",
          "COMMAND [ CONFCHG ] SEND\n"}},
        {"test message, event only",
         {"MSGTEST", "7"},
         {0x0100000B, 10, 1, 0, Wire().I32(-1).I32(7).bytes},
         {"COMMAND [ MSGTEST ] SEND\n"}},
        {"test message, state and event",
         {"MSGTEST", "2", "7"},
         {0x0100000B, 10, 1, 0, Wire().I32(2).I32(7).bytes},
         {"COMMAND [ MSGTEST ] SEND\n"}},
    };
    RunSentCases(*this, kSip, cases);
}

TEST_F(Bridges, SipArgumentLinesAndThePasswordNeverShown)
{
    Inbox inbox(SIP_QUE_ATTR);
    Outcome r =
        Exec(WEB_SIP_CMD, {"SERVERINFO", "192.168.10.1", "1001", "Xq7-secret"}, "WebToSIPIF.log");
    // Proves that the password went all the way to the send, so its absence from the output below
    // is not just the result of an early refusal.
    ASSERT_TRUE(inbox.Expect(2000ms));
    EXPECT_TRUE(r.Has("argument 1 is SERVERINFO"));
    // The program is argument 0, so the identity is argument 3 and the password would be argument
    // 4.
    EXPECT_TRUE(r.Has("argument 3 is 1001"));
    EXPECT_TRUE(r.Has("argument 0 is " + std::string(WEB_SIP_CMD)));
    EXPECT_NE(r.log.find("argument 2 is 192.168.10.1\n"), std::string::npos);
    // Searches inside each line, because the password could also turn up as part of a longer text.
    for (const auto& l : r.out)
        EXPECT_EQ(l.find("Xq7-secret"), std::string::npos) << l;
    EXPECT_EQ(r.log.find("Xq7-secret"), std::string::npos) << r.log;
    // In the log not even the label of the password argument may appear, so a masked value would
    // fail here too.
    EXPECT_EQ(r.log.find("argument 4"), std::string::npos);

    // The log is appended to, run after run.
    Outcome again = Exec(WEB_SIP_CMD, {"CANCEL"}, "WebToSIPIF.log");
    // Both runs used the same directory, so the first run's text must still be there next to the
    // second's.
    EXPECT_NE(again.log.find("COMMAND [ SERVERINFO ] SEND"), std::string::npos);
    EXPECT_NE(again.log.find("COMMAND [ STR_IF_SIP_CANCEL ] START"), std::string::npos);
}

// "-" in the password's place: the password comes on standard input, one line, and never
// stands on a command line that any local process can read.
TEST_F(Bridges, SipPasswordFromStandardInput)
{
    struct Case {
        std::string name;
        std::string input; // printf format of what the bridge reads
        bool sent;
        // Compared only when a message is expected; the refused cases leave it empty.
        std::string password;
    };
    // The backslashes are doubled so that the shell's printf turns them into line ends, not the
    // C++ compiler. The inputs stand inside single quotes as a printf format, so they must hold
    // neither a quote nor a percent sign. An empty line still counts as a password and is sent,
    // while 40 characters do not fit the 32-byte field and give -2.
    const std::vector<Case> cases = {
        {"one line", "Xq7-secret\\n", true, "Xq7-secret"},
        {"a line ended by CR LF", "Xq7-secret\\r\\n", true, "Xq7-secret"},
        {"no line end", "Xq7-secret", true, "Xq7-secret"},
        {"only the first line", "Xq7-secret\\nmore\\n", true, "Xq7-secret"},
        {"an empty line", "\\n", true, ""},
        {"too long for the field", std::string(40, 'p') + "\\n", false, ""},
        {"far too long for the reader", std::string(500, 'p') + "\\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox(SIP_QUE_ATTR);
        // A shell is needed to pipe the text into the bridge. The bridge is the last command of
        // the pipeline, so its lines still reach the output that Exec collects.
        Outcome r = Exec(
            "/bin/sh",
            {"-c", "printf '" + c.input + "' | " + WEB_SIP_CMD + " SERVERINFO 192.168.10.1 1001 -"},
            "WebToSIPIF.log");
        // That nothing arrives can only be shown by waiting. The bridge has normally ended by now,
        // so a short wait is enough for the refused cases.
        auto m = inbox.Expect(c.sent ? 2000ms : 300ms);
        ASSERT_EQ(m.has_value(), c.sent);
        EXPECT_TRUE(r.Has(c.sent ? "RESULT 0" : "RESULT -2"));
        if (m) {
            // Decodes through the real record here, so each field can be checked as a string that
            // ends within its bounds. Copying the bytes avoids reading the buffer through a
            // pointer of another type.
            sip_msg_server_info_s p{};
            std::memcpy(&p, m->data, sizeof p);
            EXPECT_STREQ(p.cServerIP, "192.168.10.1");
            EXPECT_STREQ(p.cIdentity, "1001");
            EXPECT_STREQ(p.cPassword, c.password.c_str());
        }
        EXPECT_EQ(r.log.find("Xq7-secret"), std::string::npos) << r.log;
    }
}

struct RefusedCase {
    std::string name;
    // Points at one of the constants above, which outlive the table.
    const Target* target;
    std::vector<std::string> args;
    int result;
    std::vector<std::string> log;
};

TEST_F(Bridges, RefusedCommandLinesSendNothing)
{
    // In this table -3 stands for a missing or unknown command or a wrong number of arguments, and
    // -2 for a value that cannot be used; a missing RTSP payload also gives -2. The lengths 24,
    // 108 and 150 equal the field widths, leaving no room for the closing zero. "%s%n" must reach
    // the log unchanged, so user text may not be used as a format. LoadSetting belongs here
    // although it succeeds, because it sends nothing.
    const std::vector<RefusedCase> cases = {
        {"sip: no command", &kSip, {}, -3, {"WebToSIPIF START \n", "ARG NUM ERR :1 \n"}},
        {"sip: unknown command", &kSip, {"%s%n"}, -3, {"ARG FLG ERR :%s%n \n"}},
        {"sip: start without payload",
         &kSipToArbiter,
         {"START", "1.2.3.4"},
         -3,
         {"COMMAND [ STR_IF_SIP_START ] START\n", "COMMAND ARGUMENT IS INSUFFICIENT\n"}},
        {"sip: start to a wrong address",
         &kSipToArbiter,
         {"START", "300.1.1.1", "0", "1"},
         -2,
         {"ADDRESS ERR :300.1.1.1 \n", "WebToSIPIF END \n"}},
        {"sip: server info without identity",
         &kSip,
         {"SERVERINFO", "192.168.10.1"},
         -3,
         {"COMMAND [ SERVERINFO ] ARGUMENT IS INSUFFICIENT\n"}},
        {"sip: server name too long for its field",
         &kSip,
         {"SERVERINFO", std::string(24, 'h'), "1001", "pw"},
         -2,
         {"COMMAND [ SERVERINFO ] SEND\n"}},
        {"sip: codecs without a second item",
         &kSip,
         {"CONFCHG", "PCMU=ON"},
         -3,
         {"COMMAND [ CONFCHG ] ARGUMENT IS INSUFFICIENT\n"}},
        {"sip: test message without event",
         &kSip,
         {"MSGTEST"},
         -3,
         {"COMMAND [ MSGTEST ] ARGUMENT IS INSUFFICIENT\n"}},
        {"sip: call without a target",
         &kSipToArbiter,
         {"CALL"},
         -3,
         {"COMMAND [ STR_IF_SIP_CALL ] START\n", "COMMAND ARGUMENT IS INSUFFICIENT\n"}},
        {"sip: call target of 150 characters",
         &kSipToArbiter,
         {"CALL", std::string(150, 'c')},
         -2,
         {"Call PriCtlSipCall ret:-2 \n"}},
        {"sip: empty call target",
         &kSipToArbiter,
         {"CALL", ""},
         -2,
         {"Call PriCtlSipCall ret:-2 \n"}},
        {"sip: invite target of 150 characters",
         &kSip,
         {"INVITE", std::string(150, 'a')},
         -2,
         {"COMMAND [ STR_IF_SIP_INVITE ] START\n"}},
        {"prio: too few arguments",
         &kPrio,
         {"IF_RTP_SEND", "START", "1.2.3.4"},
         -3,
         {"WebToPriIF START \n", "ARG NUM ERR :4 \n", "WebToPriIF END \n"}},
        {"prio: send with eight arguments",
         &kPrio,
         {"IF_RTP_SEND", "START", "239.0.0.1", "5004", "0", "/a.wav", "x"},
         -3,
         {"ARG IF_MODE_PARAM ERR :IF_RTP_SEND \n"}},
        {"prio: reception with seven arguments",
         &kPrio,
         {"IF_RTP_RECIEVE", "1", "239.0.0.1", "5004", "0.003", "11"},
         -3,
         {"ARG IF_MODE_PARAM ERR :IF_RTP_RECIEVE \n"}},
        {"prio: address of three parts",
         &kPrio,
         {"IF_RTP_RECIEVE", "1", "239.0.1", "5004", "0.003", "11", "0"},
         -2,
         {"ADDRESS ERR :239.0.1 \n"}},
        {"prio: infinite volume",
         &kPrio,
         {"IF_RTP_RECIEVE", "1", "239.0.0.1", "5004", "inf", "11", "0"},
         -2,
         {"VOLUME ERR :inf \n"}},
        {"prio: volume beyond int",
         &kPrio,
         {"IF_RTP_RECIEVE", "1", "239.0.0.1", "5004", "1e300", "11", "0"},
         -2,
         {"VOLUME ERR :1e300 \n"}},
        {"prio: volume not a number",
         &kPrio,
         {"IF_RTP_RECIEVE", "1", "239.0.0.1", "5004", "nan", "11", "0"},
         -2,
         {"VOLUME ERR :nan \n"}},
        {"prio: path of 108 characters",
         &kPrio,
         {"IF_RTP_SEND", "START", "239.0.0.1", "5004", "0", std::string(108, 'p')},
         -2,
         {"Call ConfigSettingChg ret:-2 \n"}},
        {"mon: too few arguments",
         &kMon,
         {"1", "239.0.1.2", "5006"},
         -3,
         {"WebToMonIF START \n", "ARG NUM ERR :4 \n", "WebToMonIF END \n"}},
        {"mon: address with a letter",
         &kMon,
         {"1", "239.x.1.2", "5006", "0", "0", "0"},
         -2,
         {"ADDRESS ERR :239.x.1.2 \n"}},
        {"mon: volume beyond int",
         &kMon,
         {"1", "239.0.1.2", "5006", "-3e6", "0", "0"},
         -2,
         {"VOLUME ERR :-3e6 \n"}},
        {"mon: fixed test channel", &kMon, {"LoadSetting"}, 0, {"LOAD SETTING:LoadSetting \n"}},
        {"rtsp: no command", &kRtsp, {}, -3, {"WebToRtspIF START \n", "WebToRtspIF END \n"}},
        {"rtsp: unknown command", &kRtsp, {"START"}, -3, {"WebToRtspIF START \n"}},
        {"rtsp: port of five digits",
         &kRtsp,
         {"SETTINGDATA", "55443", "96"},
         -2,
         {"PORT ERR :55443 \n"}},
        {"rtsp: port with a letter",
         &kRtsp,
         {"SETTINGDATA", "5a4", "96"},
         -2,
         {"PORT ERR :5a4 \n"}},
        {"rtsp: payload with a separator",
         &kRtsp,
         {"SETTINGDATA", "554", "96;x"},
         -2,
         {"PAYLOAD ERR :96;x \n"}},
        {"rtsp: payload of eight digits",
         &kRtsp,
         {"SETTINGDATA", "554", "12345678"},
         -2,
         {"PAYLOAD ERR :12345678 \n"}},
        {"rtsp: payload missing", &kRtsp, {"SETTINGDATA", "554"}, -2, {"PAYLOAD ERR : \n"}},
    };
    for (const auto& c : cases) {
        // A listening inbox makes the check meaningful: a message sent by mistake would arrive and
        // be seen.
        Inbox inbox(c.target->inbox);
        Outcome r = Exec(c.target->bin, c.args, c.target->logName);
        // The exit status is 0 even for a refusal; only the closing line carries the reason.
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out.empty() ? "" : r.out.back(), "RESULT " + std::to_string(c.result))
            << c.name;
        EXPECT_TRUE(inbox.ExpectNone(0, 30ms)) << c.name << ": something was sent";
        ExpectLogInOrder(r.log, c.log, c.name);
    }
}

TEST_F(Bridges, PrioModes)
{
    // The two leading ints and the address are the same in both reception cases, so only the four
    // varying values are parameters.
    auto reception = [](int port, int vol, int pt, int delay) {
        return Wire().I32(0).I32(1).Oct({239, 0, 0, 1}).I32(port).I32(vol).I32(pt).I32(delay).bytes;
    };
    // Shared by the send and RTSP modes, whose data has the same layout: address, port, payload
    // and a 108-byte path field, which leaves 107 characters for the path.
    auto send = [](std::initializer_list<int> a, int port, int pt, const std::string& path) {
        return Wire().Oct(a).I32(port).I32(pt).Text(path, 108).bytes;
    };
    // The volume is sent in thousandths: 0.003 becomes 3 and -0.5 becomes -500. The second case
    // also shows that a longer mode name and an extra argument still give a reception, and that
    // flag 0 sends type 2. For the other modes START is type 1 and STOP type 2.
    std::vector<SentCase> cases = {
        {"reception start, volume 0.003 -> 3",
         {"IF_RTP_RECIEVE", "1", "239.0.0.1", "5004", "0.003", "11", "0"},
         {0x02000005, 1, 3, 0, reception(5004, 3, 11, 0)},
         {"WebToPriIF START \n", "PARAM RTP_RECIEVE:\n", "      RTP_FLAG:1 \n",
          "      ADDRESS :[239][0][0][1] \n", "      PORT:5004 \n", "      VOLUME:3 \n",
          "      PAYLOAD:11 \n", "      DELAY:0 \n\n", "Call ConfigSettingChg ret:0 \n",
          "WebToPriIF END \n"}},
        {"reception end for any flag but 1",
         {"IF_RTP_RECIEVE_X", "0", "239.0.0.1", "5006", "-0.5", "0", "40", "extra"},
         {0x02000005, 2, 3, 0, reception(5006, -500, 0, 40)},
         {"      VOLUME:-500 \n", "      DELAY:40 \n"}},
        {"transmission stop",
         {"IF_RTP_SEND", "STOP", "239.0.1.2", "5004", "0", "/mnt/a.wav"},
         {0x0F000011, 2, 0, 0, send({239, 0, 1, 2}, 5004, 0, "/mnt/a.wav")},
         {"PARAM RTP_SEND:\n", "      PAYLOAD:0 \n", "      PASS:/mnt/a.wav \n\n"}},
        {"transmission start",
         {"IF_RTP_SEND", "START", "239.0.1.2", "5004", "8", "/mnt/b.wav"},
         {0x0F000011, 1, 0, 0, send({239, 0, 1, 2}, 5004, 8, "/mnt/b.wav")},
         {"PARAM RTP_SEND:\n"}},
        {"rtsp start",
         {"IF_RTSP", "START", "192.168.10.1", "554", "96", "live"},
         {0x0F000017, 1, 5, 0, send({192, 168, 10, 1}, 554, 96, "live")},
         {"PARAM RTSP:\n", "      PASS:live \n"}},
    };
    RunSentCases(*this, kPrio, cases);

    // Rewritten each run: the last run's lines only.
    Outcome r = Exec(WEB_PRIO_CMD, {"X"}, "WebToPriIF.log");
    // Compares the complete text, so a single line left from the five runs above in this directory
    // would fail. The count of 2 is the program plus "X".
    EXPECT_EQ(r.log, "WebToPriIF START \nARG NUM ERR :2 \nWebToPriIF END \n");
}

TEST_F(Bridges, MonitorAndRtsp)
{
    // The size is the full length of the data: six fields of four bytes, the address taking one of
    // them, make 24. The volume 0.5 is sent as 500.
    std::vector<SentCase> mon = {
        {"configuration change",
         {"1", "239.0.1.2", "5006", "0.5", "0", "0"},
         {0x00210001, 0, 0, 0,
          Wire().I32(1).Oct({239, 0, 1, 2}).I32(5006).I32(500).I32(0).I32(0).bytes, 24},
         {"WebToMonIF START \n", "PARAM RTP_FLAG:1 \n", "      ADDRESS :[239][0][1][2] \n",
          "      PORT:5006 \n", "      VOLUME:500 \n", "      PAYLOAD:0 \n", "      DELAY:0 \n\n",
          "Call ConfigSettingChg ret:0 \n", "WebToMonIF END \n"}},
    };
    RunSentCases(*this, kMon, mon);

    Outcome fixed = Exec(WEB_MON_CMD, {"LoadSetting"}, "WebToMonIF.log");
    const std::vector<std::string> want = {"1",  "239.0.0.1", "5004",    "0.003",
                                           "11", "0",         "RESULT 0"};
    // Comparing the whole output also rules out extra lines. The volume is printed here as 0.003,
    // not in thousandths.
    EXPECT_EQ(fixed.out, want);

    // Port and payload travel as text in fields of 5 and 8 bytes, so four and seven characters
    // fit; this is why 55443 and 12345678 are refused above. RTSPSTOP differs from CANCEL in kind
    // as well as in type.
    std::vector<SentCase> rtsp = {
        {"settings",
         {"SETTINGDATA", "554", "96"},
         {0x01010001, 3, 1, 0, Wire().Text("554", 5).Text("96", 8).bytes},
         {"Call SendStreamdInfo ret:0 \n"}},
        {"start", {"OK"}, {0x01010001, 1, 1, 0}, {"Call SendRtspStartMsgReception ret:0 \n"}},
        {"stop", {"CANCEL"}, {0x01010001, 2, 1, 0}, {"Call SendRtspStopMsgReception ret:0 \n"}},
        {"agent end", {"RTSPSTOP"}, {0x01010000, 0, 1, 0}, {"WebToRtspIF END \n"}},
    };
    RunSentCases(*this, kRtsp, rtsp);
}

TEST_F(Bridges, EachBridgeFramesItsOwnLog)
{
    // Each command line here is refused, so no inbox is needed and the log holds just the frame
    // and one error line.
    struct {
        const char* bin;
        std::vector<std::string> args;
        const char* logName;
        std::string framed; // the log of one refused run, after the echoed command line
        // True for the SIP and RTSP bridges, which add to their log; the other two start it anew
        // on each run.
        bool appends;
    } cases[] = {
        {WEB_SIP_CMD,
         {"NOPE"},
         "WebToSIPIF.log",
         "WebToSIPIF START \nARG FLG ERR :NOPE \nWebToSIPIF END \n",
         true},
        {WEB_PRIO_CMD,
         {"IF_RTP_SEND"},
         "WebToPriIF.log",
         "WebToPriIF START \nARG NUM ERR :2 \nWebToPriIF END \n",
         false},
        {WEB_MON_CMD,
         {"Load"},
         "WebToMonIF.log",
         "WebToMonIF START \nARG NUM ERR :2 \nWebToMonIF END \n",
         false},
        {WEB_RTSP_CMD,
         {"START"},
         "WebToRtspIF.log",
         "WebToRtspIF START \nARG ERR :2 \nWebToRtspIF END \n",
         true},
    };
    for (const auto& c : cases) {
        std::string once = c.framed;
        // The SIP bridge also echoes its arguments, and does so before its START line, so the
        // expected text is extended at the front.
        if (std::string(c.bin) == WEB_SIP_CMD)
            once = "argument 0 is " + std::string(c.bin) + "\nargument 1 is NOPE\n" + once;
        Outcome first = Exec(c.bin, c.args, c.logName);
        EXPECT_EQ(first.out.back(), "RESULT -3") << c.logName;
        EXPECT_EQ(first.log, once) << c.logName;
        Outcome second = Exec(c.bin, c.args, c.logName);
        // The second run shares the directory with the first: an appending bridge leaves the text
        // twice, a rewriting one leaves it once.
        EXPECT_EQ(second.log, c.appends ? once + once : once) << c.logName;
    }

    // A command that answers on the output alone.
    Inbox inbox(SIP_QUE_ATTR);
    Outcome status = Exec(WEB_SIP_CMD, {"GET_STATUS"}, "WebToSIPIF.log");
    // The answer is a line of its own before the closing result, and the inbox opened above must
    // stay empty.
    EXPECT_TRUE(status.Has("GET_STATUS_TESTRET"));
    EXPECT_EQ(status.out.back(), "RESULT 0");
    EXPECT_TRUE(inbox.ExpectNone(0, 30ms));
}

TEST_F(Bridges, FailedSendIsReported)
{
    // No inbox: the web server must learn that nothing arrived.
    Outcome sip = Exec(WEB_SIP_CMD, {"OK"}, "WebToSIPIF.log");
    // A failed send does not change the exit status, so a caller must read the result line to
    // notice it.
    EXPECT_EQ(sip.status, 0);
    EXPECT_EQ(sip.out.back(), "RESULT -1");
    EXPECT_NE(sip.log.find("Call SipPriCtlReception ret:-1 \n"), std::string::npos);
    // These arguments are well formed, so the failure can only come from the send and not from
    // parsing.
    Outcome mon = Exec(WEB_MON_CMD, {"0", "239.0.1.2", "5006", "0", "0", "0"}, "WebToMonIF.log");
    EXPECT_EQ(mon.out.back(), "RESULT -1");
}

TEST_F(Bridges, LogFileIsOwnerOnlyAndNeverFollowsALink)
{
    // The bridge inherits this mask. With nothing masked, the mode found below is the one the
    // bridge itself asked for.
    umask(0);
    Outcome r = Exec(WEB_RTSP_CMD, {"OK"}, "WebToRtspIF.log");
    // The word struct is needed because the function stat has the same name and hides the type.
    struct stat st {
    };
    ASSERT_EQ(stat((dir_ + "/WebToRtspIF.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The mask belongs to the whole process, so it is set again before further files are made.
    umask(022);

    // A link planted under a log name: the target stays as it was and nothing is sent.
    const std::string target = dir_ + "/target";
    WriteFile(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/WebToPriIF.log").c_str()), 0);
    // With an inbox waiting and arguments that PrioModes sends successfully, the log is the only
    // thing left that can stop the message.
    Inbox inbox(PRICTL_QUE_ATTR);
    Outcome linked =
        Exec(WEB_PRIO_CMD, {"IF_RTSP", "START", "192.168.10.1", "554", "96", "live"}, "target");
    EXPECT_EQ(linked.out.back(), "RESULT -4");
    // This bridge rewrites its log on each run, so following the link would have emptied the
    // target.
    EXPECT_EQ(ReadFile(target), "keep\n");
    EXPECT_TRUE(inbox.ExpectNone(0, 30ms));

    // A second name for another file is refused too.
    ASSERT_EQ(link(target.c_str(), (dir_ + "/WebToMonIF.log").c_str()), 0);
    // A hard link is an ordinary directory entry that a check for symbolic links does not notice,
    // so this covers a separate rule. LoadSetting otherwise ends with 0, so -4 can only come from
    // the log.
    Outcome hard = Exec(WEB_MON_CMD, {"LoadSetting"}, "target");
    EXPECT_EQ(hard.out.back(), "RESULT -4");
    EXPECT_EQ(ReadFile(target), "keep\n");
}

TEST(BridgeParsing, ConvertAddrress)
{
    // Four parts of one to three digits, each at most 255, with nothing before or after them. A
    // leading zero does not mean octal: "010" is 10. "0001" is refused for its four digits,
    // although its value would fit.
    struct {
        const char* text;
        bool ok;
        std::array<unsigned char, 4> want;
    } cases[] = {
        {"239.0.0.1", true, {239, 0, 0, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"010.1.1.1", true, {10, 1, 1, 1}},
        {"300.1.1.1", false, {}},
        {"256.0.0.1", false, {}},
        {"x", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1..2.3", false, {}},
        {"1.2.3.", false, {}},
        {".1.2.3", false, {}},
        {"1.2.3.4 ", false, {}},
        {" 1.2.3.4", false, {}},
        {"-1.2.3.4", false, {}},
        {"+1.2.3.4", false, {}},
        {"0001.2.3.4", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        // No accepted address contains a 9, so these values show whether a refused text has
        // touched the output.
        unsigned char out[4] = {9, 9, 9, 9};
        EXPECT_EQ(bridge::ConvertAddrress(c.text, out), c.ok) << c.text;
        std::array<unsigned char, 4> got{out[0], out[1], out[2], out[3]};
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.text;
        } else {
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(got, (std::array<unsigned char, 4>{9, 9, 9, 9})) << c.text << " clobbered";
        }
    }
    unsigned char out[4] = {};
    EXPECT_FALSE(bridge::ConvertAddrress(nullptr, out));
}

TEST(BridgeParsing, ScaledVolume)
{
    // The text is multiplied by 1000 and cut toward zero: "-0.0019" gives -1.9 and so -1.
    // "2147483.647" lands exactly on the largest int, while "2147484" would give 2147484000 and is
    // refused. Text without a number counts as 0 and is accepted, unlike inf and nan.
    struct {
        const char* text;
        bool ok;
        int want;
    } cases[] = {
        {"0.003", true, 3},    {"1", true, 1000},      {"-0.0019", true, -1},
        {"x", true, 0},        {"", true, 0},          {"2147483.647", true, 2147483647},
        {"2147484", false, 0}, {"-2147484", false, 0}, {"inf", false, 0},
        {"-inf", false, 0},    {"nan", false, 0},      {"1e308", false, 0},
    };
    for (const auto& c : cases) {
        // A start value that no case expects, so a result of 0 proves that the function wrote it.
        // After a refusal the value is not checked.
        int v = 12345;
        EXPECT_EQ(bridge::ScaledVolume(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.want) << c.text;
        }
    }
    // Values outside the int range stop at its ends instead of wrapping.
    EXPECT_EQ(bridge::ToInt("99999999999"), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest int has no
    // direct literal of that type.
    EXPECT_EQ(bridge::ToInt("-99999999999"), -2147483647 - 1);
    // Reading stops at the first character that is not a digit and keeps what came before it.
    EXPECT_EQ(bridge::ToInt("12abc"), 12);
}
