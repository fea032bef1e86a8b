// The common process library against real queues, semaphores, segments and files.
#include "common/ComProcessMsgFunc.h"
#include "common/ComSemFunc.h"
#include "common/ComShmFunc.h"
#include "common/ComTimeoutFunc.h"
#include "common/cmn_access.h"
#include "common/cmn_daemon.h"
#include "common/cmn_ipv4.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "testkit/harness.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

// Fixture for the tests that work on queues, semaphores and segments with fixed, system-wide
// names. State left by one test would be seen by the next, so it is reset on both sides of each
// test. Suites below that use plain TEST get no such reset and clear by hand whatever they depend
// on.
class Common : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing in the body
        // touches the host's own queues and semaphores outside the sandbox.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
    }
    void TearDown() override { ResetUnitState(); }
};

// Fills the arbiter's queue to its depth of 20 and checks that one more send comes back with 1
// instead of blocking. The other negative result, -1, is kept for a queue that cannot be opened.
TEST_F(Common, FullArbiterInboxRefusesThe21stMessage)
{
    // The inbox must exist before the first send, because the senders only open a queue and fail
    // when there is none.
    Inbox inbox(PRICTL_QUE_ATTR);
    common_msg_s m = MakeMsg(0x02000005, 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(prictlMsgSend(&m, sizeof m, 0), 0) << i;
    CaptureStdout();
    EXPECT_EQ(prictlMsgSend(&m, sizeof m, 0), 1);
    std::string out = GetCapturedStdout();
    // 11 is EAGAIN on Linux, which is what a non-blocking send to a full queue gives.
    EXPECT_NE(out.find("prictlMsgSend：メッセージの送信に失敗しました:11: "), std::string::npos)
        << out;
    // The first twenty are still there, in order and intact.
    for (int i = 0; i < 20; ++i) {
        auto got = inbox.Expect(100ms);
        ASSERT_TRUE(got);
        // Compares the whole envelope, so a send that changed or shortened a message would show
        // here.
        EXPECT_EQ(memcmp(&*got, &m, sizeof m), 0);
    }
}

// Runs every sender in the table with no inbox present. Each must return -1 and print a line that
// starts with its own function name and holds the queue name, so that the log alone tells which
// peer is not running.
TEST_F(Common, SendersReportAMissingInboxWithItsName)
{
    struct Case {
        // The senders share one signature, so a single table can drive them all. Since C++17
        // noexcept is part of the function type, and this pointer type accepts only senders that
        // are declared so.
        int (*send)(const void*, std::size_t, unsigned) noexcept;
        const char* func;
        const char* queue;
    } cases[] = {
        {prictlMsgSend, "prictlMsgSend", PRICTL_QUE_NAME},
        {rtprcvMsgSend, "rtprcvMsgSend", RTPRCV_QUE_NAME},
        {rtpmonMsgSend, "rtpmonMsgSend", RTPMON_QUE_NAME},
        {sipMsgSend, "sipMsgSend", SIP_QUE_NAME},
        {Rtsp_MsgSend, "Rtsp_MsgSend", RTSP_QUE_NAME},
        {onvifMsgSend, "onvifMsgSend", ONVIF_QUE_NAME},
        {eqpmngMsgSend, "eqpmngMsgSend", EQPMNG_QUE_NAME},
        {eventMsgSend, "eventMsgSend", EVENT_QUE_NAME},
    };
    common_msg_s m = MakeMsg(1);
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(c.send(&m, sizeof m, 0), -1) << c.func;
        std::string out = GetCapturedStdout();
        std::string want =
            std::string(c.func) + "：メッセージキューのオープンに失敗しました[" + c.queue + "]:2: ";
        // rfind with position 0 can match only at the very start, so this is a prefix test. The 2
        // in the wanted text is ENOENT.
        EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    }
}

// The event sender differs from its siblings: a full queue gives -1 here, where prictlMsgSend
// gives 1. Callers cannot tell a full event inbox from a missing one by the result.
TEST_F(Common, EventSenderReportsEveryFailureAsMinusOne)
{
    Inbox inbox(EVENT_QUE_ATTR);
    common_msg_s m = MakeMsg(1);
    // 30 messages fill the event queue to its depth, so the next send is the first to be refused.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(eventMsgSend(&m, sizeof m, 0), 0);
    CaptureStdout();
    EXPECT_EQ(eventMsgSend(&m, sizeof m, 0), -1);
    GetCapturedStdout();
    // A 1216-byte hardware envelope fits the event inbox only.
    std::vector<char> big(1216);
    // The queue is still full, and Linux checks the message size before it looks for room. EAGAIN
    // instead of EMSGSIZE therefore proves that 1216 bytes is an accepted size.
    EXPECT_EQ(Post(EVENT_QUE_NAME, big.data(), big.size()), EAGAIN);
    Inbox player(RTPRCV_QUE_ATTR);
    CaptureStdout();
    // The same 1216 bytes are too long for the player's queue. The sender reports 1, as for a full
    // queue, and the 90 printed is EMSGSIZE.
    EXPECT_EQ(rtprcvMsgSend(big.data(), big.size(), 0), 1);
    EXPECT_NE(GetCapturedStdout().find(":90: "), std::string::npos);
}

// Checks the one-line summary of a message header. The time at the front varies, so only its
// opening is compared, and the rest is searched for as a fixed text.
TEST(Text, PrnQueHeadSummarisesTheHeader)
{
    common_msg_s m = MakeMsg(0x2000005, 1, nullptr, 0, 3, 0);
    char out[256];
    PrnQueHead(&m, out);
    std::string s(out);
    EXPECT_EQ(s.rfind("time[", 0), 0u);
    EXPECT_NE(s.find("] proc[03] type[0] kind[0x2000005(1)] size[0]"), std::string::npos) << s;

    // With a null message the output must stay as it was. The call after it passes a null output
    // and has no expectation: it passes by not crashing.
    char untouched[256] = "keep";
    PrnQueHead(nullptr, untouched);
    EXPECT_STREQ(untouched, "keep");
    PrnQueHead(&m, nullptr);
}

// Covers three small text helpers: the name after the last slash, the removal of spaces and the
// printed time.
TEST(Text, NameAndSpaceHelpers)
{
    struct {
        const char* path;
        const char* name;
    } names[] = {{"/usr/bin/x/prog", "prog"}, {"prog", "prog"}, {"./prio_arbiter", "prio_arbiter"}};
    for (auto& c : names) {
        char path[64];
        strcpy(path, c.path);
        char out[256] = "";
        GetMyName(path, out);
        EXPECT_STREQ(out, c.name) << c.path;
    }
    // 299 characters with no slash, so the whole path is the name. An 8-byte output must then hold
    // 7 characters and the terminator.
    char longPath[300];
    memset(longPath, 'a', sizeof longPath - 1);
    longPath[sizeof longPath - 1] = '\0';
    char small[8];
    GetMyName(longPath, small, sizeof small);
    EXPECT_STREQ(small, "aaaaaaa");

    // Only spaces are removed, at the ends as well as inside. The tab between b and c must
    // survive.
    char t[] = " a b\tc  ";
    SpcCut(t);
    EXPECT_STREQ(t, "ab\tc");

    char now[128];
    GetNowTime(now);
    int y, mo, d, h, mi, s;
    char wd[4];
    // sscanf returns the number of fields it filled, so 7 means date, weekday and time were all
    // readable. The weekday is limited to 3 letters because wd has room for 3 and a terminator.
    EXPECT_EQ(sscanf(now, "%d/%d/%d(%3[A-Za-z]) %d:%d:%d", &y, &mo, &d, wd, &h, &mi, &s), 7) << now;
}

struct LogCase {
    const char* content; // null: no file
    log_out_s want;
};

// Writes each content to a file, reads it back and compares the whole record. A key that is
// absent, commented out or in lower case leaves its switch at 1, and a later line for the same key
// replaces an earlier one.
TEST(LogConfig, ReaderCases)
{
    // The wanted values stand in the order LOG_OUT, TYPE_USER, TYPE_DEVELOP, LOG_LEVEL1 to
    // LOG_LEVEL3, then two spare bytes. A value is kept in 8 bits, so 257 becomes 1. Text without
    // digits, or an empty value, reads as 0.
    const LogCase cases[] = {
        {nullptr, {1, 1, 1, 1, 1, 1, {0, 0}}},
        {"LOG_OUT=0\n", {0, 1, 1, 1, 1, 1, {0, 0}}},
        {"LOG_OUT=1\nTYPE_USER=0\nTYPE_DEVELOP=1\nLOG_LEVEL1=0\nLOG_LEVEL2=1\nLOG_LEVEL3=0\n",
         {1, 0, 1, 0, 1, 0, {0, 0}}},
        {"LOG_LEVEL3 = 0\n", {1, 1, 1, 1, 1, 0, {0, 0}}},
        {"#LOG_OUT=0\n\n", {1, 1, 1, 1, 1, 1, {0, 0}}},
        {"LOG_OUT=0\nLOG_OUT=2\n", {2, 1, 1, 1, 1, 1, {0, 0}}},
        {"LOG_OUT=x\n", {0, 1, 1, 1, 1, 1, {0, 0}}},
        {"LOG_OUT=257\n", {1, 1, 1, 1, 1, 1, {0, 0}}},
        {"log_out=0\n", {1, 1, 1, 1, 1, 1, {0, 0}}},
        // Value cut to 7 characters: 12345678 -> 1234567, which wraps to 135.
        {"LOG_OUT=12345678\n", {135, 1, 1, 1, 1, 1, {0, 0}}},
        // Once all six are seen the rest of the file is not read.
        {"LOG_OUT=1\nTYPE_USER=1\nTYPE_DEVELOP=1\nLOG_LEVEL1=1\nLOG_LEVEL2=1\nLOG_LEVEL3=1\nLOG_"
         "OUT=0\n",
         {1, 1, 1, 1, 1, 1, {0, 0}}},
        // No final newline: the last character is dropped all the same.
        {"LOG_LEVEL2=10", {1, 1, 1, 1, 1, 1, {0, 0}}},
        {"LOG_OUT=0\nLOG_LEVEL1=\n", {0, 1, 1, 0, 1, 1, {0, 0}}},
    };
    const char* path = "/tmp/log_case.conf";
    for (const auto& c : cases) {
        // Removing the file first is what makes the null case a missing file, and keeps the
        // content of the previous case from being read again.
        unlink(path);
        if (c.content)
            WriteFile(path, c.content);
        // Starting from zeros shows that the default of 1 is set by the reader and not left over
        // from the caller.
        log_out_s got{};
        CaptureStdout();
        // The result is 0 for the missing file too: it is reported on stdout, but the defaults are
        // still a valid record.
        EXPECT_EQ(ReadLogConfigFile(path, &got), 0);
        std::string out = GetCapturedStdout();
        // Compares all 8 bytes, so the two spare bytes must be zero as well.
        EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0)
            << (c.content ? c.content : "(missing)") << " -> " << int(got.log_out)
            << int(got.type_user) << int(got.type_develop) << int(got.level1) << int(got.level2)
            << int(got.level3);
        if (!c.content) {
            EXPECT_NE(out.find("<Cmn>Config File[/tmp/log_case.conf] failed openly:2: "),
                      std::string::npos);
        }
    }
    unlink(path);
    log_out_s rec{};
    CaptureStdout();
    // Only a null path or a null record makes the reader return -1.
    EXPECT_EQ(ReadLogConfigFile(nullptr, &rec), -1);
    EXPECT_EQ(ReadLogConfigFile(path, nullptr), -1);
    EXPECT_NE(GetCapturedStdout().find("<Cmn>Parm Err"), std::string::npos);
}

// Checks lines longer than the read buffer. The 5000 characters of junk must not spill into the
// LOG_OUT line that follows, which still has to be recognised.
TEST(LogConfig, LongLinesAreReadInPiecesWithoutOverrun)
{
    std::string junk(5000, 'x');
    WriteFile("/tmp/log_long.conf",
              junk + "\nLOG_OUT=0\n" + std::string(300, 'x') + "LOG_LEVEL1=0\n");
    log_out_s got{};
    EXPECT_EQ(ReadLogConfigFile("/tmp/log_long.conf", &got), 0);
    EXPECT_EQ(got.log_out, 0);
    // The 300 filler characters are read as one piece of 254 and a second that begins with the
    // other 46. LOG_LEVEL1 is then not at the start of a piece, so it is not taken as a key and
    // the switch keeps its default of 1.
    EXPECT_EQ(got.level1, 1) << "a key past the first 254 characters starts a new piece";
    unlink("/tmp/log_long.conf");
}

// A line is written only if the main switch, the switch of its type and the switch of its level
// are all on. Type 128 follows the user switch and 136 the develop switch; levels 3, 4 and 5
// follow level switches 1, 2 and 3. Any other type or level in the table is dropped even with all
// switches on.
TEST(Logger, SwitchesDecideWhatIsWritten)
{
    const log_out_s on{1, 1, 1, 1, 1, 1, {0, 0}};
    struct Case {
        log_out_s sw;
        int type, level;
        bool written;
    } cases[] = {
        {on, 136, 3, true},
        {on, 128, 5, true},
        {on, 137, 3, false},
        {on, 136, 6, false},
        {on, 136, 2, false},
        {{0, 1, 1, 1, 1, 1, {0, 0}}, 136, 3, false},
        {{1, 0, 1, 1, 1, 1, {0, 0}}, 128, 3, false},
        {{1, 0, 1, 1, 1, 1, {0, 0}}, 136, 3, true},
        {{1, 1, 0, 1, 1, 1, {0, 0}}, 136, 3, false},
        {{1, 1, 1, 0, 1, 1, {0, 0}}, 136, 3, false},
        {{1, 1, 1, 1, 0, 1, {0, 0}}, 136, 4, false},
        {{1, 1, 1, 1, 1, 0, {0, 0}}, 136, 5, false},
        {{1, 1, 1, 1, 1, 0, {0, 0}}, 136, 4, true},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        LOG_OUT(&c.sw, "prog", c.type, c.level, "hello %d", 42);
        std::string out = GetCapturedStdout();
        // The message ends in a newline, and the leading space separates the program name from
        // what is printed before it. A line that should be dropped must not show up at all.
        EXPECT_EQ(out.find(" <prog>hello 42\n") != std::string::npos, c.written)
            << "type " << c.type << " level " << c.level << ": " << out;
    }
    CaptureStdout();
    // Without switches or without a name nothing is written. ERR_OUT follows the same rule for an
    // empty name and for a level outside 3 to 5.
    LOG_OUT(nullptr, "prog", 136, 3, "x");
    LOG_OUT(&on, "", 136, 3, "x");
    LOG_OUT(&on, nullptr, 136, 3, "x");
    ERR_OUT("", 136, 3, "x");
    ERR_OUT("prog", 136, 6, "x");
    EXPECT_EQ(GetCapturedStdout(), "");

    // ERR_OUT has no switches; a long message is cut to 1023 characters.
    CaptureStdout();
    ERR_OUT("prog", 136, 4, "%s", std::string(2000, 'y').c_str());
    std::string out = GetCapturedStdout();
    auto start = out.find("<prog>");
    ASSERT_NE(start, std::string::npos);
    // Counts the characters after the tag: 6 is the length of "<prog>" and 1 is the final newline.
    // What remains is the message, cut from 2000 to 1023.
    EXPECT_EQ(out.size() - (start + 6) - 1, 1023u);
}

// The argument holds conversion characters. If the finished text were used as a format a second
// time, %s and %n would reach for arguments that do not exist.
TEST(Logger, TextFromOutsideIsPrintedAsText)
{
    const log_out_s on{1, 1, 1, 1, 1, 1, {0, 0}};
    CaptureStdout();
    LOG_OUT(&on, "prog", 136, 5, "account %s", "%n%s%s");
    EXPECT_NE(GetCapturedStdout().find("<prog>account %n%s%s"), std::string::npos);
}

// Checks the three parts of a syslog datagram that depend on the line itself. The name changes
// from alpha to beta between lines, so an ident remembered from the first line would be found out.
TEST(Logger, SyslogGetsIdentFacilityAndLevelOfEachLine)
{
    ASSERT_TRUE(InSandbox());
    // The sandbox has no syslog daemon: listen on its socket ourselves.
    unlink("/dev/log");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    // bind creates the socket file and fails if the path already exists, which is why the path is
    // removed first.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Two seconds at most for each datagram, so a line that never arrives fails the test instead
    // of hanging it.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const log_out_s on{1, 1, 1, 1, 1, 1, {0, 0}};
    struct {
        const char* name;
        int type, level;
        // The number in brackets is type | level: 136 | 5 is 141, 128 | 3 is 131 and 136 | 4 is
        // 140.
        const char* pri;
    } lines[] = {{"alpha", 136, 5, "<141>"}, {"alpha", 128, 3, "<131>"}, {"beta", 136, 4, "<140>"}};
    CaptureStdout();
    for (const auto& l : lines) {
        // The argument "%d%n" must arrive letter for letter, so the syslog path is held to the
        // same rule as stdout.
        LOG_OUT(&on, l.name, l.type, l.level, "line %s", "%d%n");
        char buf[512] = {};
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        ASSERT_GT(n, 0) << l.name;
        std::string got(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(got.rfind(l.pri, 0), 0u) << got;
        EXPECT_NE(got.find(std::string(l.name) + "[" + std::to_string(getpid()) + "]: line %d%n"),
                  std::string::npos)
            << got;
    }
    GetCapturedStdout();
    close(fd);
    unlink("/dev/log");
}

// A datagram socket bound on the sandbox's syslog path for the time of a test.
class SyslogListener
{
  public:
    SyslogListener()
    {
        // A path left by an earlier listener would make bind fail.
        unlink("/dev/log");
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        // A constructor cannot use ASSERT, so the outcome is kept here and each test asserts
        // Bound() before it relies on the listener.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~SyslogListener()
    {
        close(fd_);
        // Closing a Unix socket leaves its file behind, so the path has to be removed separately.
        unlink("/dev/log");
    }
    bool Bound() const { return bound_; }
    // The next datagram, or "" when none comes; `wait` false only takes one already there.
    std::string Next(bool wait = true)
    {
        char buf[2048];
        // Without MSG_DONTWAIT the receive timeout set in the constructor applies. A timeout and
        // an empty datagram both come back as "", so a caller cannot tell them apart.
        ssize_t n = recv(fd_, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// Sends the same line once through LOG_OUT and once through the C library's syslog() and compares
// the raw datagrams byte for byte. This pins the priority, the time format, the name and the
// process id in one go.
TEST(Logger, OurSyslogFramingIsTheLibrarysOwn)
{
    ASSERT_TRUE(InSandbox());
    SyslogListener log;
    ASSERT_TRUE(log.Bound());
    const log_out_s on{1, 1, 1, 1, 1, 1, {0, 0}};
    struct Case {
        int type, level;
        // The text is passed as an argument of "%s", so both percent signs of "%%" must arrive.
        // The bytes after it are one UTF-8 character, and the last case has no text at all.
        const char* text;
    } cases[] = {{136, 5, "plain"}, {128, 3, "with %% and \xe5\x84\xaa"}, {136, 4, ""}};
    CaptureStdout();
    for (const auto& c : cases) {
        // The two framings are compared within one second of each other; a second boundary
        // between them gets another try.
        std::string ours, theirs;
        for (int attempt = 0; attempt < 3; ++attempt) {
            LOG_OUT(&on, "framing", c.type, c.level, "%s", c.text);
            ours = log.Next();
            openlog("framing", LOG_PID, c.type);
            syslog(c.type | c.level, "%s", c.text);
            // Ends the library's session, so every comparison starts from its own openlog with the
            // facility of that case.
            closelog();
            theirs = log.Next();
            if (ours == theirs)
                break;
        }
        EXPECT_EQ(ours, theirs) << c.text;
        // Two timeouts would also compare equal, so the comparison counts only if a datagram
        // really came.
        EXPECT_FALSE(ours.empty());
    }
    GetCapturedStdout();
}

// Each line names the process that wrote it: a child forked after the parent logged (as a
// daemon forks its helpers) names itself, and the parent goes on naming itself.
TEST(Logger, EveryLineNamesTheProcessThatWroteIt)
{
    ASSERT_TRUE(InSandbox());
    SyslogListener log;
    ASSERT_TRUE(log.Bound());
    const log_out_s on{1, 1, 1, 1, 1, 1, {0, 0}};
    CaptureStdout();
    // The parent logs before the fork, so a process id remembered by the logger would be copied
    // into the child and show up in the child's line.
    LOG_OUT(&on, "forked", 136, 5, "parent before");
    const std::string before = log.Next();
    const pid_t child = fork();
    if (child == 0) {
        LOG_OUT(&on, "forked", 136, 5, "child");
        // _exit skips the exit handlers and buffered output inherited from the test program, which
        // belong to the parent.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    const std::string fromChild = log.Next();
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    LOG_OUT(&on, "forked", 136, 5, "parent after");
    const std::string after = log.Next();
    GetCapturedStdout();
    const std::string self = "forked[" + std::to_string(getpid()) + "]: ";
    EXPECT_NE(before.find(self + "parent before"), std::string::npos) << before;
    // The child's line must carry the id that fork returned here, not the parent's.
    EXPECT_NE(fromChild.find("forked[" + std::to_string(child) + "]: child"), std::string::npos)
        << fromChild;
    EXPECT_NE(after.find(self + "parent after"), std::string::npos) << after;
}

// While the hold is on, lines are collected instead of written, and a flush writes them to stdout
// and syslog. The test checks order and completeness for few, many and very long lines, then a
// flush that may not wait, and last a library message between held lines.
TEST(Logger, HeldLinesAreWrittenInOrderNoneLost)
{
    ASSERT_TRUE(InSandbox());
    SyslogListener log;
    ASSERT_TRUE(log.Bound());
    const log_out_s on{1, 1, 1, 1, 1, 1, {0, 0}};
    struct Case {
        int lines;
        std::size_t length; // of each line's text
    } cases[] = {{3, 10}, {200, 20}, {60, 1500}};
    for (const auto& c : cases) {
        CaptureStdout();
        CmnLogHold(true);
        // The socket holds only a few datagrams: a reader takes them while lines are held
        // and written.
        std::vector<std::string> seen;
        // Reads until every expected line has come or a wait of two seconds brings nothing. A lost
        // line therefore ends the loop and shows as a wrong count afterwards.
        auto collect = [&] {
            for (std::string d;
                 seen.size() < static_cast<std::size_t>(c.lines) && !(d = log.Next()).empty();)
                seen.push_back(d);
        };
        // Only the small case can show that nothing is sent before the flush. The larger ones need
        // a reader running from the start, as their datagrams do not all fit the socket at once.
        const bool few = c.lines < 10;
        std::thread reader;
        if (!few)
            reader = std::thread(collect);
        for (int i = 0; i < c.lines; ++i)
            LOG_OUT(&on, "held", 136, 5, "%d %s", i, std::string(c.length, 'x').c_str());
        if (few) {
            // The reader starts only after this check. Both take from the same socket, so a reader
            // already running could swallow the datagram that this line looks for.
            EXPECT_EQ(log.Next(false), "") << "held lines were sent before the flush";
            reader = std::thread(collect);
        }
        CmnLogFlush();
        CmnLogHold(false);
        // The reader fills `seen` without a lock, so it has to finish before the vector is looked
        // at.
        reader.join();
        const std::string out = GetCapturedStdout();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.lines)) << c.lines << " lines";
        std::size_t at = 0;
        for (int i = 0; i < c.lines; ++i) {
            const std::string text =
                std::to_string(i) + " " + std::string(std::min<std::size_t>(c.length, 1020), 'x');
            EXPECT_NE(seen[i].find("held[" + std::to_string(getpid()) + "]: " + text),
                      std::string::npos)
                << "datagram " << i;
            // Each search starts where the previous line was found, so a line written out of order
            // is not found.
            at = out.find("<held>" + text, at);
            EXPECT_NE(at, std::string::npos) << "stdout line " << i;
            if (at == std::string::npos)
                break;
        }
    }
    // The text alone first, then the syslog lines; a receiver that takes nothing yet makes a
    // flush that does not wait keep the rest held, in order, until one that waits.
    CaptureStdout();
    CmnLogHold(true);
    constexpr int kLines = 30; // more than the socket's backlog
    for (int i = 0; i < kLines; ++i)
        LOG_OUT(&on, "held", 136, 5, "queued %d", i);
    CmnLogFlushText();
    EXPECT_EQ(log.Next(false), "") << "syslog lines sent with the text";
    // With false the flush gives up once the socket takes no more. Nobody is reading yet and 30
    // lines do not fit, so some must still be pending.
    CmnLogFlush(false);
    EXPECT_TRUE(CmnLogPending()) << "every line taken by a receiver that read none";
    std::vector<std::string> queued;
    // The reader has to run before the waiting flush below, which would otherwise wait for room
    // that nobody makes.
    std::thread reader([&] {
        for (std::string d;
             queued.size() < static_cast<std::size_t>(kLines) && !(d = log.Next()).empty();)
            queued.push_back(d);
    });
    CmnLogFlush(true);
    reader.join();
    EXPECT_FALSE(CmnLogPending());
    CmnLogHold(false);
    const std::string text = GetCapturedStdout();
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        // The index is the order: datagram i must be line i, although the lines were sent by two
        // separate flushes.
        EXPECT_NE(queued[i].find("queued " + std::to_string(i)), std::string::npos) << i;
        EXPECT_NE(text.find("<held>queued " + std::to_string(i) + "\n"), std::string::npos) << i;
    }

    // A library failure text stays in its place among held lines.
    CaptureStdout();
    CmnLogHold(true);
    LOG_OUT(&on, "held", 136, 5, "before");
    common_msg_s m{};
    // This test has no fixture to reset the queues, so it removes the player's queue itself. The
    // send then has to fail and print its message.
    mq_unlink(RTPRCV_QUE_NAME);
    EXPECT_EQ(rtprcvMsgSend(&m, sizeof m, 0), -1);
    LOG_OUT(&on, "held", 136, 5, "after");
    // No flush comes before this, so ending the hold must itself write out what is held.
    CmnLogHold(false);
    std::string out = GetCapturedStdout();
    auto before = out.find("<held>before"), failure = out.find("rtprcvMsgSend"),
         after = out.find("<held>after");
    // A text that was not found gives npos, the largest value. The two comparisons and the final
    // test together therefore also prove that all three were found.
    EXPECT_TRUE(before < failure && failure < after && after != std::string::npos) << out;
    EXPECT_NE(log.Next().find("before"), std::string::npos);
    // The second datagram is already "after": the library's message goes to stdout in its place
    // but is not sent to syslog.
    EXPECT_NE(log.Next().find("after"), std::string::npos);
}

class Handshake : public Common
{
};

// With no semaphores at all the call must return -1 without waiting out its timeout. The line
// names /EQPMNG_InitEnd, and the 2 is ENOENT.
TEST_F(Handshake, MissingSemaphoresFailAtOnceNamingTheFirst)
{
    CaptureStdout();
    EXPECT_EQ(EqpmngInitNotification(), -1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(
        out.find("EqpmngInitNotification：セマフォのオープンに失敗しました[/EQPMNG_InitEnd]:2: "),
        std::string::npos)
        << out;
}

TEST_F(Handshake, MissingWakeUpStillPostsSyncEnd)
{
    DeviceManagerSide manager;
    // Takes away only the semaphore the process waits on and leaves the one it posts.
    sem_unlink(EQPMNG_SEM_SYSTEM_WAKEUP);
    CaptureStdout();
    EXPECT_EQ(EqpmngDataNotification(), -1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("[/EQPMNG_SystemWakeUp]"), std::string::npos) << out;
    // The manager must still hear that the data sync ended, although the call itself returned -1.
    // Otherwise it would go on waiting for a process that has already given up.
    EXPECT_TRUE(manager.WaitDataSyncEnd(1, 100ms));
}

// Shortens the wait to one second and lets both phases run out, since nobody wakes them. A timeout
// returns 1, apart from -1 for a semaphore that cannot be opened, and 110 in the message is
// ETIMEDOUT.
TEST_F(Handshake, TimeoutThroughTheSeam)
{
    DeviceManagerSide manager;
    EqpmngSetHandshakeTimeoutSec(1);
    CaptureStdout();
    EXPECT_EQ(EqpmngInitNotification(), 1);
    EXPECT_EQ(EqpmngDataNotification(), 1);
    std::string out = GetCapturedStdout();
    // 0 brings back the built-in limit, which the last check of this test finds to be 120 seconds.
    // The setting belongs to the whole process, so leaving it at 1 would reach later tests.
    EqpmngSetHandshakeTimeoutSec(0);
    EXPECT_NE(
        out.find("EqpmngInitNotification：データ同期開始通知の待受けでタイムアウトしました:110: "),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "EqpmngDataNotification：システム動作開始通知の待受けでタイムアウトしました:110: "),
        std::string::npos)
        << out;
    // Each phase posts its own semaphore before it waits, so both posts are there even though both
    // waits failed. With 0ms they must be there already.
    EXPECT_TRUE(manager.WaitInitEnd(1, 0ms));
    EXPECT_TRUE(manager.WaitDataSyncEnd(1, 0ms));
    EXPECT_EQ(EqpmngHandshakeTimeoutSec(), 120);
}

TEST_F(Handshake, BothPhasesSucceedWhenReleased)
{
    DeviceManagerSide manager;
    // Both notifications block until the manager's side answers, so that side has to run in a
    // thread of its own.
    std::thread dm([&] { EXPECT_TRUE(manager.WakeUp(1, 5000ms)); });
    EXPECT_EQ(EqpmngInitNotification(), 0);
    EXPECT_EQ(EqpmngDataNotification(), 0);
    dm.join();
}

class FailureFlag : public Common
{
};

TEST_F(FailureFlag, RaisedOnceSeenByAll)
{
    // true makes this process the master, which creates the semaphore. A slave passes false and
    // only opens it.
    ASSERT_EQ(EqpmngInitFailureInfo(true), 0);
    EXPECT_EQ(EqpmngGetFailureInfo(), 0);
    pid_t child = fork();
    if (child == 0) {
        // Another process, as slave.
        _exit(EqpmngInitFailureInfo(false) == 0 && EqpmngSetFailureInfo() == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The child raised the flag and has ended, and the parent sees it all the same: the flag lives
    // outside both processes.
    EXPECT_EQ(EqpmngGetFailureInfo(), 1);
    EXPECT_EQ(ReadFile(EQPMNG_FAILURE_FILE), "");
    EqpmngDeInitFailureInfo(true);
    // sem_open without O_CREAT only opens an existing name, so a failure proves that the master
    // removed it.
    EXPECT_EQ(sem_open(EQPMNG_SEM_FAILURE, 0), SEM_FAILED);
}

TEST_F(FailureFlag, UsableWithoutItsSemaphore)
{
    // A process that never opened the semaphore, and no semaphore exists: no crash, no block.
    pid_t child = fork();
    if (child == 0) {
        // If the flag functions block, SIGALRM ends the child after five seconds. WIFEXITED is
        // then false and the parent reports a failure instead of waiting for ever.
        alarm(5);
        int set = EqpmngSetFailureInfo();
        _exit(set == 0 && EqpmngGetFailureInfo() == 1 ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(FailureFlag, SlaveWithoutMasterFails)
{
    CaptureStdout();
    // A slave never creates the semaphore. mode[1] in the message stands for the slave's way of
    // opening it.
    EXPECT_EQ(EqpmngInitFailureInfo(false), -1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("eqpmng_if : EqpmngInitFailureInfo : "), std::string::npos);
    EXPECT_NE(out.find(" : failed to create sem mode[1]"), std::string::npos) << out;
}

// The flag file's path is a symbolic link to another file. Raising the flag must fail with -1 and
// leave the target's content alone, where opening through the link could empty it.
TEST_F(FailureFlag, PlantedLinkIsNotFollowed)
{
    WriteFile("/tmp/victim", "precious");
    ASSERT_EQ(symlink("/tmp/victim", EQPMNG_FAILURE_FILE), 0);
    CaptureStdout();
    EXPECT_EQ(EqpmngSetFailureInfo(), -1);
    GetCapturedStdout();
    EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
    unlink("/tmp/victim");
}

// Runs a shell command and turns the first line of its output into an int. The exit status of the
// command plays no part: the last case prints 1 and counts as a success.
TEST(CommandResult, ConversionCasesAndNoChildLeft)
{
    struct {
        const char* cmd;
        // On every failure the value is set to -1 as well. 99999999999 does not fit a 32-bit int
        // and is refused instead of being cut, and only the first of two printed lines is used.
        int rc, value;
        const char* text;
    } cases[] = {
        {"echo 42", 0, 42, ""},
        {"echo -7; echo 9", 0, -7, ""},
        {"echo abc", -1, -1, "failed to strtol[errno = "},
        {"echo N/A", -1, -1, "failed to strtol"},
        {"true", -1, -1, "none result"},
        {"echo 99999999999", -1, -1, "failed to strtol"},
        {"test -e /nonexistent; echo $?", 0, 1, ""},
    };
    for (const auto& c : cases) {
        // A start value that no case expects shows that the function writes the output on failure
        // too.
        int v = 1234;
        CaptureStdout();
        EXPECT_EQ(EqpmngGetExecCommandResultInt(c.cmd, &v), c.rc) << c.cmd;
        std::string out = GetCapturedStdout();
        EXPECT_EQ(v, c.value) << c.cmd;
        // An empty text is found in any string, so the successful cases check nothing about the
        // output.
        EXPECT_NE(out.find(c.text), std::string::npos) << c.cmd << ": " << out;
        int st;
        // With no children left waitpid gives -1. A child not yet collected would give its process
        // id, and one still running would give 0.
        EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1) << c.cmd << " left a child behind";
    }
}

TEST_F(Common, DeviceManagerClients)
{
    EXPECT_EQ(SendUpdateSettingToEqpmng(0), -2);
    Inbox inbox(EQPMNG_QUE_ATTR);
    ASSERT_EQ(SendUpdateSettingToEqpmng(10), 0);
    auto m = inbox.Expect(100ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_kind, EQPMNG_KIND_UPDATE_SETTING);
    // The client fills in the sender number itself; the caller passes only the screen.
    EXPECT_EQ(m->snd_proc, 13);
    eqpmng_update_setting_s p;
    // The payload is copied out because the data bytes of an envelope need not be aligned for the
    // structure.
    memcpy(&p, m->data, sizeof p);
    EXPECT_EQ(p.screenId, 10u);
    ASSERT_EQ(EqpmngProcExit(), 0);
    EXPECT_EQ(inbox.Expect(100ms)->msg_kind, EQPMNG_KIND_EXIT);
    ASSERT_EQ(EqpmntDebug(), 0);
    EXPECT_EQ(inbox.Expect(100ms)->msg_kind, EQPMNG_KIND_DEBUG);
}

// In these wrappers mode 0 creates the object and mode 1 only opens one that exists. The test
// walks through creation, replacement, locked access and removal for both kinds.
TEST_F(Common, SemaphoreAndSegmentWrappers)
{
    sem_t* s = ComCreateSem(0, "/cmn_test_sem");
    ASSERT_NE(s, SEM_FAILED);
    ASSERT_EQ(sem_trywait(s), 0);
    // The creator replaces the taken semaphore with a fresh one of value 1.
    sem_t* s2 = ComCreateSem(0, "/cmn_test_sem");
    int v = -1;
    sem_getvalue(s2, &v);
    EXPECT_EQ(v, 1);
    // The name now belongs to s2, so the old handle is given up without one. The next call passes
    // the name and removes it, which is why opening with mode 1 fails afterwards.
    EXPECT_EQ(ComDestrySem(s, nullptr), 0);
    EXPECT_EQ(ComDestrySem(s2, "/cmn_test_sem"), 0);
    EXPECT_EQ(ComCreateSem(1, "/cmn_test_sem"), SEM_FAILED);

    int fd = 0;
    EXPECT_EQ(ComOpenShm(1, "/cmn_test_shm", 64, &fd), nullptr);
    // fd started at 0, so the -1 was written by the failed call. A caller cannot mistake 0, a
    // valid descriptor, for the result.
    EXPECT_EQ(fd, -1);
    auto* p = static_cast<char*>(ComOpenShm(0, "/cmn_test_shm", 64, &fd));
    ASSERT_NE(p, nullptr);
    sem_t* lock = ComCreateSem(0, "/cmn_test_lock");
    char in[64] = "payload", out[64] = "";
    EXPECT_EQ(WriteShmData(in, p, sizeof in, lock), 0);
    // Without a lock the read is refused with -2 and the output stays empty, so unguarded data is
    // never handed out.
    EXPECT_EQ(ReadShmData(out, p, sizeof out, nullptr), -2);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ReadShmData(out, p, sizeof out, lock), 0);
    EXPECT_STREQ(out, "payload");
    ComCloseShm(fd, "/cmn_test_shm");
    ComDestrySem(lock, "/cmn_test_lock");
    // ComCloseShm is given the descriptor and the name but not the address, so the mapping is
    // released here.
    munmap(p, 64);
}

// The whole text must be four decimal numbers from 0 to 255 with single dots between them. Signs,
// spaces, hexadecimal and anything after the last number are refused, so an accepted text can hold
// no extra words. 010 reads as 10, where inet_aton would take it as octal 8.
TEST(Text, StrictDottedAddress)
{
    struct {
        const char* text;
        bool ok;
        std::array<std::uint8_t, 4> want;
    } cases[] = {
        {"239.0.1.1", true, {239, 0, 1, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"010.001.1.1", true, {10, 1, 1, 1}}, // up to three digits, leading zeros read as decimal
        {"", false, {}},
        {"239.0.1", false, {}},
        {"239.0.1.1.", false, {}},
        {"239.0.1.1.5", false, {}},
        {".239.0.1.1", false, {}},
        {"239..1.1", false, {}},
        {"239.0.1.256", false, {}},
        {"239.0.1.0001", false, {}},
        {"239.0.1.1 ", false, {}},
        {" 239.0.1.1", false, {}},
        {"239.0.1.1\n", false, {}},
        {"+1.0.0.0", false, {}},
        {"-1.0.0.0", false, {}},
        {"239.0.1.1;id", false, {}},
        {"239.0.1.1 -j ACCEPT", false, {}},
        {"0x7f.0.0.1", false, {}},
    };
    for (const auto& c : cases) {
        // Exactly the text's length: the sanitizer sees any read past the terminator.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        // A failed parse must leave these nines alone, also when the first three numbers were
        // fine, as in 239.0.1.256.
        std::uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(CmnParseDottedIPv4(text.data(), out), c.ok) << '"' << c.text << '"';
        const std::array<std::uint8_t, 4> untouched{9, 9, 9, 9};
        const auto& want = c.ok ? c.want : untouched;
        EXPECT_EQ(memcmp(out, want.data(), 4), 0) << '"' << c.text << "\" must leave out as is";
        EXPECT_EQ(CmnParseDottedIPv4(text.data()), c.ok) << "without an output";
    }
    EXPECT_FALSE(CmnParseDottedIPv4(nullptr));
}

// A list is comma-separated addresses, each with an optional /prefix, and spaces around an entry
// are ignored. Empty text is a valid list of none, but an empty entry between commas or at either
// end is an error. 16 entries are the limit and a 17th refuses the whole list.
TEST(Text, AddressListsOfHostsAndNetworks)
{
    struct {
        const char* text;
        bool ok;
        unsigned count;
    } cases[] = {
        {"", true, 0},
        {"   ", true, 0},
        {"192.168.10.1", true, 1},
        {"192.168.10.1, 10.0.0.0/8", true, 2},
        {" 192.168.10.1 ,10.0.0.0/8 ", true, 2},
        {"0.0.0.0/0", true, 1},
        {"192.168.10.1/32", true, 1},
        {"192.168.10.5/24", false, 0}, // host bits set
        {"192.168.10.0/33", false, 0},
        {"192.168.10.0/024", false, 0},
        {"192.168.10.0/", false, 0},
        {"192.168.10.1,", false, 0},
        {",192.168.10.1", false, 0},
        {"192.168.10.1,,10.0.0.1", false, 0},
        {"192.168.10.1 10.0.0.1", false, 0},
        {"192.168.10.1;reboot", false, 0},
        {"host.example", false, 0},
        {"1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,"
         "1.1.1.9,1.1.1.10,1.1.1.11,1.1.1.12,1.1.1.13,1.1.1.14,1.1.1.15,1.1.1.16",
         true, 16},
        {"1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,"
         "1.1.1.9,1.1.1.10,1.1.1.11,1.1.1.12,1.1.1.13,1.1.1.14,1.1.1.15,1.1.1.16,1.1.1.17",
         false, 0},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        CmnNetList list{};
        // 99 is more than a list can hold, so finding it afterwards proves that a refused text
        // left the count unchanged.
        list.count = 99;
        EXPECT_EQ(CmnParseNetList(text.data(), &list), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(list.count, c.ok ? c.count : 99u) << '"' << c.text << "\" and the count";
    }

    struct {
        const char* list;
        std::array<std::uint8_t, 4> addr;
        bool in;
    } members[] = {
        {"192.168.10.1", {192, 168, 10, 1}, true},
        {"192.168.10.1", {192, 168, 10, 2}, false},
        {"10.0.0.0/8, 192.168.10.1", {10, 200, 3, 4}, true},
        {"10.0.0.0/8", {11, 0, 0, 0}, false},
        {"192.168.10.128/25", {192, 168, 10, 127}, false},
        {"192.168.10.128/25", {192, 168, 10, 255}, true},
        {"0.0.0.0/0", {203, 0, 113, 9}, true},
        {"", {192, 168, 10, 1}, false},
    };
    for (const auto& m : members) {
        CmnNetList list{};
        ASSERT_TRUE(CmnParseNetList(m.list, &list)) << m.list;
        EXPECT_EQ(CmnNetListHas(list, m.addr.data()), m.in)
            << m.list << " holding " << int(m.addr[0]) << "." << int(m.addr[1]) << "."
            << int(m.addr[2]) << "." << int(m.addr[3]);
    }
    EXPECT_FALSE(CmnParseNetList(nullptr, nullptr));
}

// What a writer may use: only a folder of our own, and in it nothing planted where a file goes.
TEST(StartupKit, PrivateFoldersAndPlantedLinks)
{
    char base[] = "/tmp/cmn_private.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string b = base;
    ASSERT_EQ(mkdir((b + "/open").c_str(), 0777), 0);
    // The umask may have taken bits from the mode given to mkdir, for example 0777 to 0755, so the
    // mode is set again.
    ASSERT_EQ(chmod((b + "/open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((b + "/theirs").c_str(), 0700), 0);
    // Giving a folder to another account needs root. The refusal of this folder then rests on its
    // owner, as its mode of 0700 is already private.
    ASSERT_EQ(chown((b + "/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((b + "/open").c_str(), (b + "/linked").c_str()), 0);
    WriteFile(b + "/file", "x");
    ASSERT_EQ(symlink((b + "/file").c_str(), (b + "/open/link").c_str()), 0);
    // The target does not exist, so a check that follows links would report this path as absent
    // and free to use.
    ASSERT_EQ(symlink((b + "/none").c_str(), (b + "/open/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((b + "/open/fifo").c_str(), 0600), 0);

    // A missing folder is created and one of our own is narrowed to 0700. Another account's
    // folder, a link to a folder, a plain file and an empty path are refused.
    struct {
        std::string path;
        bool ok;
    } dirs[] = {
        {b + "/new", true},     {b + "/open", true},  {b + "/theirs", false},
        {b + "/linked", false}, {b + "/file", false}, {"", false},
    };
    for (const auto& c : dirs) {
        EXPECT_EQ(CmnPrivateDir(c.path.c_str()), c.ok) << c.path;
        struct stat st {
        };
        if (c.ok) {
            // lstat looks at the path itself, so a link put in the folder's place would not pass
            // for it.
            ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.path;
        }
    }
    EXPECT_EQ(ReadFile(b + "/file"), "x");

    // Only a regular file or no file at all is accepted. A link is refused whether or not its
    // target exists, and so are a FIFO and a folder.
    struct {
        std::string path;
        bool ok;
    } files[] = {
        {b + "/open/absent", true},    {b + "/file", true},       {b + "/open/link", false},
        {b + "/open/dangling", false}, {b + "/open/fifo", false}, {b + "/open", false},
    };
    for (const auto& c : files)
        EXPECT_EQ(CmnPlainFileOrNone(c.path.c_str()), c.ok) << c.path;
    EXPECT_FALSE(CmnPlainFileOrNone(nullptr));
    (void)system(("rm -rf " + b).c_str());
}

// The name is the part after the last slash of argv[0]. The fallback is used when argc is 0, even
// if the slot holds a text, and when the slot is null.
TEST(StartupKit, ProgramNameFromTheInvocationPath)
{
    std::string longPath = "/opt/" + std::string(400, 'p');
    struct {
        int argc;
        const char* argv0;
        const char* want;
    } cases[] = {
        {1, "/usr/bin/x/prog", "prog"}, {1, "prog", "prog"}, {1, "./prio_arbiter", "prio_arbiter"},
        {0, "ignored", "fallback"},     // no arguments at all
        {1, nullptr, "fallback"},       // an empty vector slot
        {1, longPath.c_str(), nullptr}, // cut to the buffer, still terminated
    };
    for (const auto& c : cases) {
        char* argv[] = {const_cast<char*>(c.argv0), nullptr};
        char out[CMN_NAME_SIZE];
        // Filled with a letter, so a missing terminator would give a wrong text or length instead
        // of passing by luck.
        memset(out, 'z', sizeof out);
        CmnProgramName(c.argc, argv, "fallback", out, sizeof out);
        if (c.want)
            EXPECT_STREQ(out, c.want) << (c.argv0 ? c.argv0 : "(null)");
        else
            EXPECT_EQ(strlen(out), CMN_NAME_SIZE - 6) << "the work copy keeps 255 characters";
    }
    // The caller's vector is left as it was.
    char keep[] = "/usr/bin/keep";
    char* argv[] = {keep, nullptr};
    char out[CMN_NAME_SIZE];
    CmnProgramName(1, argv, "fallback", out);
    EXPECT_STREQ(out, "keep");
    // The name is cut out of a copy, so the text behind argv, which others may still read, keeps
    // its slash and folder.
    EXPECT_STREQ(keep, "/usr/bin/keep");
}

TEST_F(Common, OwnedSegmentReplacesALeftoverAndRemovesItsName)
{
    const char* name = "/cmn_test_owned";
    // A leftover of an earlier run, with stale content and the wrong size.
    {
        // Closing the descriptor at the end of this block does not remove the name, so the segment
        // stays as a leftover for the next step.
        cmn::UniqueFd fd(shm_open(name, O_RDWR | O_CREAT, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), 4), 0);
        ASSERT_EQ(write(fd.get(), "old!", 4), 4);
    }
    {
        cmn::Segment seg = CmnCreateSegment(name, sizeof(log_out_s), "kit");
        ASSERT_TRUE(seg);
        const auto* b = seg.as<unsigned char>();
        // Any byte of "old!" still there would mean that the leftover was opened again instead of
        // being replaced.
        for (std::size_t i = 0; i < sizeof(log_out_s); ++i)
            EXPECT_EQ(b[i], 0) << i;
        struct stat st {
        };
        // Opened a second time by name, so mode and size are those another process would find.
        cmn::UniqueFd other(shm_open(name, O_RDONLY, 0));
        ASSERT_TRUE(other);
        ASSERT_EQ(fstat(other.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a segment open to other accounts";
        EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(log_out_s)));

        // Ownership moves: the moved-from owner removes nothing.
        cmn::Segment moved = std::move(seg);
        EXPECT_FALSE(seg);
        // Resetting the moved-from owner must not remove the name, which is now in the care of
        // `moved`. On Linux the segment shows as a file under /dev/shm, so access can tell.
        seg.reset();
        EXPECT_EQ(access(("/dev/shm" + std::string(name)).c_str(), F_OK), 0);
        moved.as<log_out_s>()->level2 = 7;
    }
    EXPECT_NE(access(("/dev/shm" + std::string(name)).c_str(), F_OK), 0) << "owner removed it";

    // An explicit removal reports its result once; the mapping stays usable.
    cmn::Segment seg = CmnCreateSegment(name, 8, "kit");
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg.Unlink(), 0);
    // The second call does nothing and still gives 0, where a second shm_unlink would fail with
    // ENOENT.
    EXPECT_EQ(seg.Unlink(), 0);
    // Removing the name does not end the mapping. The 8 bytes asked for are exactly one log_out_s.
    seg.as<log_out_s>()->level1 = 1;

    CaptureStdout();
    // shm_open takes no slash inside a name, so this is a dependable way to make creation fail.
    // The result is an empty owner and one line under the caller's tag.
    cmn::Segment bad = CmnCreateSegment("/no/slashes/inside", 8, "kit");
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(bad);
    EXPECT_NE(out.find("<kit>shm_open failed. err="), std::string::npos) << out;
}

TEST(StartupKit, LogSwitchesFollowTheReaderAndReportOnce)
{
    const char* path = "/tmp/kit_log.conf";
    struct {
        const char* content; // null: no file
        log_out_s want;
        const char* line;
    } cases[] = {
        // A missing file is not a failure: every switch on.
        {nullptr,
         {1, 1, 1, 1, 1, 1, {0, 0}},
         "<kit>Init Log[log_out:1 user:1 develop:1 level1:1 level2:1 level3:1]"},
        {"LOG_OUT=0\n",
         {0, 1, 1, 1, 1, 1, {0, 0}},
         "<kit>Init Log[log_out:0 user:1 develop:1 level1:1 level2:1 level3:1]"},
    };
    for (const auto& c : cases) {
        unlink(path);
        if (c.content)
            WriteFile(path, c.content);
        log_out_s rec{};
        const log_out_s* bound = nullptr;
        CaptureStdout();
        {
            // The binding points `bound` at the loaded record for as long as it lives and sets it
            // back to null afterwards, so no pointer to a record that is gone stays behind.
            cmn::LogBinding binding(bound, CmnLoadLogSwitches(path, &rec, "kit"));
            EXPECT_EQ(bound, &rec);
        }
        std::string out = GetCapturedStdout();
        EXPECT_EQ(bound, nullptr) << "cleared when the binding goes";
        EXPECT_EQ(memcmp(&rec, &c.want, sizeof rec), 0) << (c.content ? c.content : "(missing)");
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("ReadLogConfigFile failed"), std::string::npos) << out;
    }
    unlink(path);
    CaptureStdout();
    // A null path gives a null record pointer and a failure line, unlike a missing file, which
    // gives the defaults.
    EXPECT_EQ(CmnLoadLogSwitches(nullptr, nullptr, "kit"), nullptr);
    EXPECT_NE(GetCapturedStdout().find("<kit>ReadLogConfigFile failed"), std::string::npos);
}

// Covers the inbox that is asked for messages instead of waiting for them, then the timer record
// and the short sleep that go with such a loop.
TEST_F(Common, PolledInbox)
{
    long size = 0;
    ASSERT_EQ(OpenProcessRecvMsg("/cmn_test_poll", &size), 0);
    // The queue's message size is handed back through the pointer. A read buffer must be at least
    // this long, or mq_receive refuses to read.
    EXPECT_EQ(size, 256);
    char buf[256];
    // An empty inbox answers at once: a read that waited would wait for ever.
    auto t0 = Clock::now();
    EXPECT_EQ(ReadRecvMsg(buf, sizeof buf), -1);
    EXPECT_LT(Clock::now() - t0, 30s);
    common_msg_s m = MakeMsg(0x42);
    ASSERT_EQ(Post("/cmn_test_poll", m), 0);
    EXPECT_EQ(ReadRecvMsg(buf, sizeof buf), 0);
    EXPECT_EQ(CloseProcessRecvMsg("/cmn_test_poll"), 0);

    SetTimeout(30);
    // The timer functions keep their state in a global record, so the test looks there. Clearing
    // it has to switch the status back.
    EXPECT_EQ(g_com_timeout.status, CMN_TIMER_SET_ENABLE);
    EXPECT_EQ(g_com_timeout.timeout, 30);
    ClearTimeout();
    EXPECT_EQ(g_com_timeout.status, CMN_TIMER_SET_DISABLE);
    EXPECT_EQ(msWait(1), 0);
}

// Pins sizes and offsets of structures that pass between processes through queues and shared
// memory. A change here would make programs built at different times read each other's fields at
// the wrong place. With data at offset 16 of 248, a message carries at most 232 bytes.
TEST(Layout, EnvelopeAndSwitches)
{
    EXPECT_EQ(sizeof(common_msg_s), 248u);
    EXPECT_EQ(offsetof(common_msg_s, msg_kind), 8u);
    EXPECT_EQ(offsetof(common_msg_s, data), 16u);
    EXPECT_EQ(sizeof(msg_time_t), 4u);
    EXPECT_EQ(sizeof(log_out_s), 8u);
    EXPECT_EQ(sizeof(EqpMng_shm_s), 160u);
    // The logger tests above write these two types as plain numbers, so a changed constant has to
    // fail here.
    EXPECT_EQ(LOG_TYPE_USER, 128);
    EXPECT_EQ(LOG_TYPE_DEVELOP, 136);
}

} // namespace
