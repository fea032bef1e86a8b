// The shared receive loop over a real inbox: what it drops, logs, hands on and ends on.
#include "common/cmn_receive.h"
#include "common/cmn_raii.h"
#include "common/inbox.h"
#include "testkit/harness.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <string>
#include <vector>

using namespace harness;
using cmn::Next;
using cmn::Received;
using cmn::Wake;

namespace
{

constexpr cmn_inbox_attr_s kAttr{"/qel_receive_test", 10, 2048};
constexpr std::uint32_t kExit = 0x00010004;
constexpr std::uint32_t kPlay = 0x02000001;
constexpr std::uint32_t kStopKind = 0x02000002;
constexpr std::uint32_t kUnknownKind = 0x7F000000;

std::vector<std::string> g_lines;

struct Row {
    std::uint32_t kind;
    int tag;
};
constexpr std::array<Row, 2> kRows{{{kPlay, 1}, {kStopKind, 2}}};

// The plainest daemon: every default, an exit kind ahead of the table.
struct Plain {
    static void Line(int level, const char* text)
    {
        g_lines.push_back(std::to_string(level) + " " + text);
    }
    static constexpr auto& kTable = kRows;
    static constexpr auto kKind = &Row::kind;
    static constexpr std::uint32_t kExitKind = kExit;

    Next Handle(const Row& row, const Received& r)
    {
        handled.push_back(row.tag);
        types.push_back(r.msg.msg_type);
        return row.tag == 2 ? Next::kStop : Next::kGoOn;
    }
    void Unknown(const Received& r) { unknown.push_back(r.msg.msg_kind); }
    Next Exit(const Received&)
    {
        exited = true;
        return Next::kStop;
    }
    void PassEnded(bool took, bool stop) { passes.push_back({took, stop}); }
    int Result() { return 7; }

    std::vector<int> handled;
    std::vector<int> types;
    std::vector<std::uint32_t> unknown;
    std::vector<std::pair<bool, bool>> passes;
    bool exited = false;
};

class Receive : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        g_lines.clear();
        inbox_ = cmn::MqDesc(CmnCreateInbox(kAttr), kAttr.name);
        ASSERT_TRUE(inbox_) << strerror(errno);
        buf_.assign(kAttr.msgsize, 0);
        end_ = {inbox_.get(), kAttr.name, buf_.data(), buf_.size()};
        cmn::MqDesc out(mq_open(kAttr.name, O_WRONLY | O_NONBLOCK), {});
        ASSERT_TRUE(out);
        out_ = std::move(out);
    }

    void Post(std::uint32_t kind, std::uint16_t type, std::size_t len = sizeof(common_msg_s))
    {
        std::vector<char> bytes(len, 0);
        common_msg_s m = MakeMsg(kind, type);
        std::memcpy(bytes.data(), &m, len < sizeof m ? len : sizeof m);
        ASSERT_EQ(mq_send(out_.get(), bytes.data(), bytes.size(), 0), 0) << strerror(errno);
    }
    long Waiting()
    {
        mq_attr a{};
        (void)mq_getattr(inbox_.get(), &a);
        return a.mq_curmsgs;
    }
    bool Logged(const std::string& line)
    {
        for (const std::string& l : g_lines)
            if (l == line)
                return true;
        return false;
    }

    cmn::MqDesc inbox_;
    cmn::MqDesc out_;
    std::vector<char> buf_;
    cmn::InboxEnd end_{};
};

TEST_F(Receive, DropsShortAndUnknownAndGoesOnToTheKindThatStops)
{
    Post(kPlay, 3, 40);    // short: dropped before its kind is read
    Post(kUnknownKind, 0); // no row: reported, the loop goes on
    Post(kPlay, 4);        // handled
    Post(kPlay, 5, 1000);  // longer than the envelope: handled as one
    Post(kStopKind, 6);    // its handler stops the loop
    Post(kPlay, 7);        // stays queued
    Plain d;
    EXPECT_EQ(cmn::ReceiveLoop(d, end_), 7);
    EXPECT_EQ(d.handled, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(d.types, (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(d.unknown, (std::vector<std::uint32_t>{kUnknownKind}));
    EXPECT_FALSE(d.exited);
    EXPECT_EQ(Waiting(), 1);
    EXPECT_TRUE(Logged("3 message too short(40 bytes), dropped"));
    // Every message that got past the length check has its head logged, the unknown one too.
    int heads = 0;
    for (const std::string& l : g_lines)
        heads += l.rfind("5 Receive QueHead[", 0) == 0 &&
                 l.find("proc[00] type[0] kind[") != std::string::npos;
    EXPECT_EQ(heads, 4);
    const std::vector<std::pair<bool, bool>> passes{
        {true, false}, {true, false}, {true, false}, {true, false}, {true, true}};
    EXPECT_EQ(d.passes, passes);
}

TEST_F(Receive, TheExitKindEndsTheLoopAheadOfTheTable)
{
    Post(kExit, 0);
    Post(kPlay, 1);
    Plain d;
    EXPECT_EQ(cmn::ReceiveLoop(d, end_), 7);
    EXPECT_TRUE(d.exited);
    EXPECT_TRUE(d.handled.empty());
    EXPECT_EQ(Waiting(), 1);
}

// A daemon whose receive is scripted: each entry an errno to fail with, 0 for a real receive.
struct Scripted : Plain {
    ssize_t Receive(const cmn::InboxEnd& in)
    {
        if (step < script.size() && script[step] != 0) {
            errno = script[step++];
            return -1;
        }
        ++step;
        return mq_receive(in.queue, in.buf, in.size, nullptr);
    }
    std::vector<int> script;
    std::size_t step = 0;
};

TEST_F(Receive, AnInterruptedReceiveIsTriedAgainAndAnyOtherFailureEndsTheLoop)
{
    struct Case {
        const char* what;
        std::vector<int> script;
        int result;
        std::size_t handled;
    } cases[] = {
        {"interrupted twice, then the message", {EINTR, EINTR, 0}, 7, 1},
        {"a failing descriptor", {EBADF}, -1, 0},
        {"interrupted, then failing", {EINTR, EIO}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_lines.clear();
        while (Waiting() > 0)
            (void)mq_receive(inbox_.get(), buf_.data(), buf_.size(), nullptr);
        Post(kStopKind, 1);
        Scripted d;
        d.script = c.script;
        EXPECT_EQ(cmn::ReceiveLoop(d, end_), c.result);
        EXPECT_EQ(d.handled.size(), c.handled);
        // Each retry still ends its pass, with nothing taken.
        std::size_t retries = 0;
        for (int e : c.script)
            retries += e == EINTR;
        std::size_t idle = 0;
        for (auto [took, stop] : d.passes)
            idle += !took && !stop;
        EXPECT_EQ(idle, retries);
        const int last = c.script.back();
        if (c.result == -1) {
            const std::string line = std::string("3 failed in the merit of the message[") +
                                     kAttr.name + "]:" + std::to_string(last) + ": " +
                                     strerror(last);
            EXPECT_TRUE(Logged(line)) << line;
        }
    }
}

// A daemon that waits on its own terms first, the way a daemon with a time-out or a second
// source does.
struct WaitsFirst : Plain {
    Wake Wait(const cmn::InboxEnd&)
    {
        ++waits;
        if (waits <= nothingFirst)
            return Wake::kNothing;
        if (failWith != 0) {
            errno = failWith;
            return Wake::kFailed;
        }
        return waits > nothingFirst + messages ? Wake::kStop : Wake::kMessage;
    }
    bool Retry(int err) { return err == EINTR || err == EAGAIN; }
    void ReceiveFailed(const cmn::InboxEnd& in, int err)
    {
        Line(4, (std::string("own words ") + in.name + " " + std::to_string(err)).c_str());
    }
    int waits = 0;
    int nothingFirst = 0;
    int messages = 0;
    int failWith = 0;
};

TEST_F(Receive, TheDaemonsWaitDecidesWhetherToReceive)
{
    Post(kPlay, 1);
    Post(kPlay, 2);
    {
        // Two idle passes, two messages, then the wait says stop: nothing else is read.
        WaitsFirst d;
        d.nothingFirst = 2;
        d.messages = 1;
        EXPECT_EQ(cmn::ReceiveLoop(d, end_), 7);
        EXPECT_EQ(d.types, (std::vector<int>{1}));
        const std::vector<std::pair<bool, bool>> passes{
            {false, false}, {false, false}, {true, false}};
        EXPECT_EQ(d.passes, passes);
        EXPECT_EQ(Waiting(), 1);
    }
    {
        // A wait that fails with a kind the daemon goes on after is one more idle pass.
        struct FailsOnce : WaitsFirst {
            Wake Wait(const cmn::InboxEnd&)
            {
                if (++waits == 1) {
                    errno = EAGAIN;
                    return Wake::kFailed;
                }
                return waits == 2 ? Wake::kMessage : Wake::kStop;
            }
        } d;
        EXPECT_EQ(cmn::ReceiveLoop(d, end_), 7);
        EXPECT_EQ(d.types, (std::vector<int>{2}));
        EXPECT_EQ(d.passes.front(), std::make_pair(false, false));
        EXPECT_EQ(d.passes.size(), 2u);
    }
    {
        WaitsFirst d;
        d.failWith = ENOMEM;
        EXPECT_EQ(cmn::ReceiveLoop(d, end_), -1);
        EXPECT_TRUE(
            Logged(std::string("4 own words ") + kAttr.name + " " + std::to_string(ENOMEM)));
    }
}

// The event daemon's shape: only the header is needed, the handler reads the bytes as they
// came, nothing is logged per message, and no exit kind precedes the table.
struct HeaderOnly {
    static void Line(int level, const char* text) { Plain::Line(level, text); }
    static constexpr auto& kTable = kRows;
    static constexpr auto kKind = &Row::kind;
    static constexpr std::size_t kLeast = CMN_MSG_HEAD_SIZE;
    static constexpr bool kLogHead = false;
    void TooShort(std::size_t len) { Line(3, ("short " + std::to_string(len)).c_str()); }

    Next Handle(const Row& row, const Received& r)
    {
        lens.push_back(r.len);
        // Past what arrived the envelope is zero, whatever the buffer held before.
        std::uint8_t tail = 0;
        for (std::size_t i = r.len < sizeof r.msg ? r.len : sizeof r.msg; i < sizeof r.msg; ++i)
            tail |= reinterpret_cast<const std::uint8_t*>(&r.msg)[i];
        tails.push_back(tail);
        lastByte.push_back(static_cast<std::uint8_t>(r.bytes[r.len - 1]));
        return row.tag == 2 ? Next::kStop : Next::kGoOn;
    }
    void Unknown(const Received&) {}

    std::vector<std::size_t> lens;
    std::vector<int> tails;
    std::vector<std::uint8_t> lastByte;
};

TEST_F(Receive, AHeaderOnlyDaemonGetsTheBytesAsTheyCame)
{
    std::vector<char> big(1216, 0);
    common_msg_s m = MakeMsg(kPlay, 1);
    std::memcpy(big.data(), &m, sizeof m);
    big.back() = 0x5A;
    // A full envelope of 0xEE first, so that the buffer holds stale bytes under the short ones.
    std::vector<char> stale(sizeof m, static_cast<char>(0xEE));
    std::memcpy(stale.data(), &m, CMN_MSG_HEAD_SIZE);
    ASSERT_EQ(mq_send(out_.get(), stale.data(), stale.size(), 0), 0);
    Post(kPlay, 2, 10);
    Post(kPlay, 3, CMN_MSG_HEAD_SIZE);
    ASSERT_EQ(mq_send(out_.get(), big.data(), big.size(), 0), 0);
    Post(kStopKind, 4, 20);
    HeaderOnly d;
    EXPECT_EQ(cmn::ReceiveLoop(d, end_), 0);
    EXPECT_EQ(d.lens, (std::vector<std::size_t>{sizeof m, CMN_MSG_HEAD_SIZE, 1216, 20}));
    EXPECT_EQ(d.tails, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(d.lastByte[2], 0x5A);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"3 short 10"}));
}

} // namespace
