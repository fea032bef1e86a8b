// The reporter's texts, its outbox and back-off, and its reading of the journal as the
// journal's writer leaves it: rotated, cut short, with bytes that are no record.
#include "common/cmn_journal.h"
#include "fleet_report/fleet_command.h"
#include "fleet_report/fleet_journal.h"
#include "fleet_report/fleet_message.h"
#include "fleet_report/fleet_outbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Compares the reporter's texts, parsers and queue with literal expected values, and runs its
// journal tail against real files in a temporary folder. Who, Rec and Heard build fixed inputs
// with one fixed clock time, so the expected JSON can be written out whole, key order included.
// The table tests build what they need inside the test and can run in any order. The journal test
// is one long sequence: its tail remembers how far it has read, so every step depends on the
// writes and polls before it.
FleetIdentity Who()
{
    return FleetIdentity{"Hall \"2\"\n", "17", "192.168.10.50", "02:00:00:00:00:32", "1", "1.0"};
}

// Builds a journal record from zeroed memory with a valid magic and version, so a case names just
// the fields it is about. The meaning of value depends on the kind: the cases below use it for
// whether a preempted page waits, for a registration state and for a signal number.
cmn_journal_rec_s Rec(cmn_journal_kind_e kind, std::uint8_t source, std::int32_t id,
                      std::uint8_t reason = CMN_JOURNAL_REASON_NONE, std::uint8_t by = 0,
                      std::int32_t byId = 0, std::int32_t value = 0, const char* text = nullptr)
{
    cmn_journal_rec_s r{};
    r.magic = CMN_JOURNAL_MAGIC;
    r.version = CMN_JOURNAL_VERSION;
    r.kind = kind;
    // The last three digits are microseconds that the texts drop: 123456 us past the second is
    // printed as .123, cut and not rounded.
    r.time_us = 1798804800123456; // 2027-01-01T12:00:00.123Z
    r.source = source;
    r.id = id;
    r.reason = reason;
    r.by = by;
    r.by_id = byId;
    r.value = value;
    CmnJournalSetText(&r, text);
    return r;
}

// Whole strings are compared, so a key that is added, missing or moved fails the case. The id is
// written by source: 3 becomes "channel" for multicast, 7 becomes "pattern" for a pattern, and the
// ONVIF case has neither. Group, port and codec come from the channel passed beside the record,
// not from the record itself.
TEST(FleetMessages, EventsSayWhatTheJournalRecordHolds)
{
    FleetChannel ch3{"239.0.1.3", 5008, 0};
    struct Case {
        const char* what;
        cmn_journal_rec_s rec;
        const FleetChannel* channel;
        std::string want;
    } cases[] = {
        {"a multicast page starts, with its channel's settings",
         Rec(CMN_JOURNAL_PAGE_START, CMN_JOURNAL_SOURCE_MULTICAST, 3), &ch3,
         R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z","kind":"page_started",)"
         R"("source":"multicast","channel":3,"group":"239.0.1.3","port":5008,"codec":0,)"
         R"("reason":"none"})"},
        {"a pattern preempted by a call and waiting",
         Rec(CMN_JOURNAL_PAGE_PREEMPTED, CMN_JOURNAL_SOURCE_PATTERN, 7, CMN_JOURNAL_REASON_HIGHER,
             CMN_JOURNAL_SOURCE_SIP, 0, 1),
         nullptr,
         R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z",)"
         R"("kind":"page_preempted","source":"pattern","pattern":7,"reason":"higher",)"
         R"("by":{"source":"sip","id":0},"waits":true})"},
        {"a refused ONVIF request names what plays",
         Rec(CMN_JOURNAL_PAGE_REFUSED, CMN_JOURNAL_SOURCE_ONVIF, 0, CMN_JOURNAL_REASON_HIGHER,
             CMN_JOURNAL_SOURCE_MULTICAST, 2),
         nullptr,
         R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z","kind":"page_refused",)"
         R"("source":"onvif","reason":"higher","by":{"source":"multicast","id":2}})"},
        {"a registration with an account that needs escaping",
         Rec(CMN_JOURNAL_REGISTRATION, 0, 1, 0, 0, 0, 3, "20\"01\\\x01"), nullptr,
         R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z","kind":"registration",)"
         R"("account_kind":"talk","account":"20\"01\\\u0001","state":3})"},
        {"a program killed by a signal",
         Rec(CMN_JOURNAL_DAEMON_ENDED, 0, 0, CMN_JOURNAL_REASON_SIGNALLED, 0, 0, 9, "io_event"),
         nullptr,
         R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z","kind":"program_ended",)"
         R"("program":"io_event","reason":"signalled","signal":9})"},
        {"a kind this reporter does not know yet", Rec(static_cast<cmn_journal_kind_e>(99), 0, 0),
         nullptr,
         R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z","kind":"unknown",)"
         R"("kind_no":99})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FleetEventJson(Who(), 5, c.rec, c.channel), c.want) << c.what;
}

// One stream as the receiver would record it, with figures chosen to show how the texts derive
// theirs. The duration runs from the first packet to the last: 1579999 - 200000 = 1379999 us, cut
// to 1379 ms. Counting from the first sample would give 1277 ms instead.
rcv_stream_s Heard()
{
    rcv_stream_s s{};
    s.magic = RCV_STREAM_MAGIC;
    s.version = RCV_STREAM_VERSION;
    s.channel = 3;
    s.stream = 77;
    // Printed in decimal in the texts, as 305441741.
    s.ssrc = 0x1234ABCD;
    const std::uint8_t sender[4] = {192, 168, 10, 1};
    std::memcpy(s.sender, sender, sizeof sender);
    s.sender_port = 40400;
    s.packets = 63;
    s.lost = 7;
    s.late = 2;
    s.jitter_us = 181;
    s.first_packet_us = 1798804800200000;
    s.first_sample_us = 1798804800302500;
    s.last_packet_us = 1798804801579999;
    return s;
}

// The cases differ in the stream passed: a full one, none, and one whose sender is unknown. A
// multicast page that ends or is preempted says "heard" either way, so a missing stream is told as
// false and not left out.
TEST(FleetMessages, APagesReceiptAndEndCarryTheStreamTheUnitHeard)
{
    FleetChannel ch3{"239.0.1.3", 5008, 0};
    const char* head = R"({"v":1,"unit":"17","seq":5,"time":"2027-01-01T12:00:00.123Z",)";
    const char* page = R"("source":"multicast","channel":3,"group":"239.0.1.3","port":5008,)"
                       R"("codec":0,)";
    const rcv_stream_s full = Heard();
    rcv_stream_s anon = Heard();
    // An all-zero address means the sender is not known. The whole "sender" key must then go,
    // although the port is still set to 40400.
    std::memset(anon.sender, 0, sizeof anon.sender);
    struct Case {
        const char* what;
        cmn_journal_rec_s rec;
        const rcv_stream_s* heard;
        std::string tail;
    } cases[] = {
        {"an end heard gives the stream's figures",
         Rec(CMN_JOURNAL_PAGE_END, CMN_JOURNAL_SOURCE_MULTICAST, 3, CMN_JOURNAL_REASON_ENDED),
         &full,
         R"("reason":"ended","heard":true,"stream":{"duration_ms":1379,)"
         R"("sender":"192.168.10.1:40400","ssrc":305441741,"packets":63,"lost":7,"late":2,)"
         R"("jitter_us":181}})"},
        {"an end never rendered says so",
         Rec(CMN_JOURNAL_PAGE_END, CMN_JOURNAL_SOURCE_MULTICAST, 3, CMN_JOURNAL_REASON_ENDED),
         nullptr, R"("reason":"ended","heard":false})"},
        {"a preempted page heard from a sender not known",
         Rec(CMN_JOURNAL_PAGE_PREEMPTED, CMN_JOURNAL_SOURCE_MULTICAST, 3, CMN_JOURNAL_REASON_HIGHER,
             CMN_JOURNAL_SOURCE_SIP, 0, 0),
         &anon,
         R"("reason":"higher","by":{"source":"sip","id":0},"waits":false,"heard":true,)"
         R"("stream":{"duration_ms":1379,"ssrc":305441741,"packets":63,"lost":7,"late":2,)"
         R"("jitter_us":181}})"},
    };
    for (const Case& c : cases) {
        // The kind's name is taken from FleetEventName, so this table pins what follows the name
        // and not its spelling.
        std::string want = std::string(head) + R"("kind":")" + FleetEventName(c.rec.kind) +
                           R"(",)" + page + c.tail;
        EXPECT_EQ(FleetEventJson(Who(), 5, c.rec, &ch3, c.heard), want) << c.what;
    }
    // The receipt is timed by the first sample rendered and names the page it belongs to.
    EXPECT_EQ(FleetReceiptJson(Who(), 6,
                               Rec(CMN_JOURNAL_PAGE_START, CMN_JOURNAL_SOURCE_MULTICAST, 3), &ch3,
                               Heard()),
              std::string(R"({"v":1,"unit":"17","seq":6,"time":"2027-01-01T12:00:00.302Z",)"
                          R"("kind":"receipt",)") +
                  page +
                  R"("page_time":"2027-01-01T12:00:00.123Z","first_sample_us":1798804800302500,)"
                  R"("first_packet_us":1798804800200000,"sender":"192.168.10.1:40400",)"
                  R"("ssrc":305441741,"packets":63,"lost":7,"late":2,"jitter_us":181})");
}

// Each case starts from a good record for channel 3 and changes one thing, so a refusal can be
// traced to that one check. The version must match exactly, since a later one may lay the fields
// out differently.
TEST(FleetMessages, AStreamRecordIsTakenOnlyWhenItIsOneOfItsChannel)
{
    struct Case {
        const char* what;
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer.
        void (*spoil)(rcv_stream_s*);
        int channel;
        bool valid;
    } cases[] = {
        {"as written", [](rcv_stream_s*) {}, 3, true},
        {"another channel's", [](rcv_stream_s*) {}, 4, false},
        {"no magic", [](rcv_stream_s* s) { s->magic = CMN_JOURNAL_MAGIC; }, 3, false},
        {"a later version", [](rcv_stream_s* s) { s->version = RCV_STREAM_VERSION + 1; }, 3, false},
        {"no stream yet", [](rcv_stream_s* s) { s->stream = 0; }, 3, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, or one case's damage would carry over into the next.
        rcv_stream_s s = Heard();
        c.spoil(&s);
        EXPECT_EQ(FleetStreamValid(s, c.channel), c.valid) << c.what;
    }
}

TEST(FleetMessages, StatusAndWillAreOneObjectWithEveryTextEscaped)
{
    FleetState st;
    st.infoRead = true;
    st.playing = 4;
    st.channel = 3;
    st.talkState = 3;
    st.talkAccount = "1001";
    st.failure = true;
    st.restarts = 2;
    st.boardRead = true;
    st.led = 3;
    st.output = true;
    st.outputPulse = true;
    std::string s = FleetStatusJson(Who(), st, 1798804800123456, 42);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(s.rfind(R"({"v":1,"unit":"17","online":true,"time":"2027-01-01T12:00:00.123Z",)"
                      R"("name":"Hall \"2\"\u000a",)",
                      0),
              0u)
        << s;
    // These parts are looked for anywhere in the text, so a new field between them does not break
    // the test. The led value 3 must come out as the word "blink", not as a number.
    for (const char* part :
         {R"("uptime_s":42)", R"("playing":{"known":true,"kind":4,"channel":3,"pattern":0,)",
          R"("talk":{"account":"1001","state":3})",
          R"("board":{"known":true,"led":"blink","output":true,"pulse":true})",
          R"("faults":{"failure":true,"restarts":2,"application_down":false})"})
        EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
    // The offline text carries no time and no sequence number, unlike the events.
    EXPECT_EQ(FleetOfflineJson(Who(), "connection lost"),
              R"({"v":1,"unit":"17","online":false,"reason":"connection lost"})");
    EXPECT_EQ(FleetDroppedJson(Who(), 9, 120, 1798804800123456),
              R"({"v":1,"unit":"17","seq":9,"time":"2027-01-01T12:00:00.123Z",)"
              R"("kind":"dropped","count":120})");
    EXPECT_EQ(FleetTopic("campus/hall-2", "17", "event"), "campus/hall-2/17/event");
}

TEST(FleetMessages, SystemInfoIsTakenOnlyAsAWholeLine)
{
    // Fifteen fields, split at commas, which is why the comma in the name is written %2C. The
    // numbers 3, 2 and 4 are the talk state, the broadcast state and what plays; the channel is
    // the last field. A field holding a single bare space stands for an empty text, here the
    // connected account, so a real leading space has to be written %20.
    const std::string good = "Hall%2C 2,17,1001,%202001,192.168.10.50,02:00:00:00:00:32,3,2,4,0,0,"
                             "100,0, ,10";
    FleetState st;
    ASSERT_TRUE(FleetParseSystemInfo(good, &st));
    EXPECT_TRUE(st.infoRead);
    EXPECT_EQ(st.talkState, 3);
    EXPECT_EQ(st.broadcastState, 2);
    EXPECT_EQ(st.playing, 4);
    EXPECT_EQ(st.channel, 10);
    EXPECT_EQ(st.talkAccount, "1001");
    EXPECT_EQ(st.broadcastAccount, " 2001") << "a leading space is escaped, not the empty mark";
    EXPECT_EQ(st.connectedAccount, "");
    // What a read can catch while io_event rewrites the file: nothing, or part of the line.
    for (const std::string& bad :
         {std::string(), good.substr(0, good.size() - 4), good + ",1", good.substr(0, 30),
          std::string("a,1,,,,,x,2,4,0,0,100,0, ,1"), std::string("a,1,,,,,3,2,4,0,0,100,0, ,")}) {
        FleetState keep;
        // A value no good line here would give, to show that a refused line leaves the caller's
        // state as it was and does not half fill it.
        keep.playing = 9;
        EXPECT_FALSE(FleetParseSystemInfo(bad, &keep)) << bad;
        EXPECT_EQ(keep.playing, 9) << bad;
        EXPECT_FALSE(keep.infoRead) << bad;
    }
}

// The match is by exact bytes: case, single spaces and the end of the text all count. The pattern
// number runs from 1 to 100 in plain decimal, without sign or leading zero, and a number too large
// for an int is refused rather than wrapped. A refused command reports pattern 0.
TEST(FleetCommands, OnlyTheThreeExactFormsAreTaken)
{
    using K = FleetCommandKind;
    struct Case {
        std::string text;
        K kind;
        int pattern;
    } cases[] = {
        {"start pattern 1", K::StartPattern, 1},
        {"start pattern 100", K::StartPattern, 100},
        {"end pattern 42", K::EndPattern, 42},
        {"blink LED", K::BlinkLed, 0},
        {"start pattern 0", K::Refused, 0},
        {"start pattern 101", K::Refused, 0},
        {"start pattern 007", K::Refused, 0},
        {"start pattern -1", K::Refused, 0},
        {"start pattern +1", K::Refused, 0},
        {"start pattern 1 ", K::Refused, 0},
        {"start pattern 1\n", K::Refused, 0},
        {"start pattern ", K::Refused, 0},
        {"Start pattern 1", K::Refused, 0},
        {"start  pattern 1", K::Refused, 0},
        {"blink led", K::Refused, 0},
        {"blink LED now", K::Refused, 0},
        {std::string("blink LED\0", 10), K::Refused, 0},
        {"end pattern 99999999999", K::Refused, 0},
        {"", K::Refused, 0},
        {"reboot", K::Refused, 0},
    };
    for (const Case& c : cases) {
        FleetCommand got = FleetParseCommand(c.text);
        EXPECT_EQ(got.kind, c.kind) << FleetShownCommand(c.text);
        EXPECT_EQ(got.pattern, c.pattern) << FleetShownCommand(c.text);
    }
    // The text shown is limited to 64 characters: four bytes and 80 x's go in, and the first four
    // and 60 x's come out. Control bytes and bytes beyond ASCII become '?', while the quote stays,
    // since escaping it is left to the JSON.
    EXPECT_EQ(FleetShownCommand(std::string("a\x01\"\xff", 4) + std::string(80, 'x')),
              "a?\"?" + std::string(60, 'x'));
    EXPECT_EQ(FleetCommandResultJson(Who(), 3, 1798804800123456, "blink\nLED", "refused", 0,
                                     "campus/zone/east/command"),
              R"({"v":1,"unit":"17","seq":3,"time":"2027-01-01T12:00:00.123Z",)"
              R"("kind":"command_result","command":"blink?LED","result":"refused","code":0,)"
              R"("topic":"campus/zone/east/command"})");
}

// A list holds up to eight distinct names of 1 to 32 characters, with spaces around a name
// trimmed. An empty text is a valid list of no zones, but a lone space is an empty name and is
// refused, as is a comma with nothing on one side. One bad name refuses the whole list.
TEST(FleetCommands, ZonesAreTakenOnlyAsTheScreenAllowsThem)
{
    using V = std::vector<std::string>;
    const std::string z32(32, 'z');
    struct Case {
        std::string text;
        bool ok;
        V zones;
    } cases[] = {
        {"", true, {}},
        {"east", true, {"east"}},
        {" east , floor-2,Hall_B ", true, {"east", "floor-2", "Hall_B"}},
        {z32, true, {z32}},
        {"a,b,c,d,e,f,g,h", true, {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"a,b,c,d,e,f,g,h,i", false, {}}, // nine: one too many
        {z32 + "z", false, {}},
        {" ", false, {}},
        {"east,", false, {}},
        {",east", false, {}},
        {"east,,west", false, {}},
        {"east,east", false, {}},
        {"floor 2", false, {}},
        // Each would address another topic than the zone's own.
        {"+", false, {}},
        {"#", false, {}},
        {"east/+", false, {}},
        {"floor/2", false, {}},
        {std::string("east\0west", 9), false, {}},
        {"east\nwest", false, {}},
        {"h\xc3\xa4lle", false, {}},
    };
    for (const Case& c : cases) {
        // Filled beforehand so both outcomes show: a refusal must leave the old list alone, and a
        // success must replace it, even with an empty one.
        V got = {"untouched"};
        EXPECT_EQ(FleetParseZones(c.text, &got), c.ok) << FleetShownCommand(c.text);
        EXPECT_EQ(got, c.ok ? c.zones : V{"untouched"}) << FleetShownCommand(c.text);
    }
    EXPECT_EQ(FleetZoneTopic("campus/hall-2", "east"), "campus/hall-2/zone/east/command");
}

// A full outbox gives up its oldest record to make room. With capacity 4 and 7 pushes, ids 1 to 3
// go and are counted as 3 dropped, and 4 to 7 stay.
TEST(FleetOutbox, KeepsTheNewestInOrderAndCountsWhatWent)
{
    struct Case {
        std::size_t capacity;
        int pushed;
        std::vector<int> kept; // ids, oldest first
        std::uint64_t dropped;
    } cases[] = {
        {4, 3, {1, 2, 3}, 0},
        {4, 4, {1, 2, 3, 4}, 0},
        {4, 7, {4, 5, 6, 7}, 3},
        {1, 3, {3}, 2},
    };
    for (const Case& c : cases) {
        FleetOutbox box(c.capacity);
        for (int i = 1; i <= c.pushed; ++i)
            box.Push(Rec(CMN_JOURNAL_PAGE_START, CMN_JOURNAL_SOURCE_MULTICAST, i));
        std::vector<int> got;
        // Drained before the count is read, so popping a record must not count as dropping it.
        while (!box.Empty())
            got.push_back(box.Pop().id);
        EXPECT_EQ(got, c.kept) << c.capacity << "/" << c.pushed;
        EXPECT_EQ(box.TakeDropped(), c.dropped);
        // Reading the count also clears it, so the same loss is not reported twice.
        EXPECT_EQ(box.TakeDropped(), 0u) << "the count starts again";
    }
}

// The wait is 1 s for the first failure and doubles with each further one: 3 failures give 4 s,
// and 7 would give 64 s but are held to the cap of 60. Forty failures would overflow an int if
// doubled without a limit. The wait is never below 1 s, even with a cap of 0, so retries cannot
// become a busy loop.
TEST(FleetOutbox, BackOffDoublesUpToItsCap)
{
    struct Case {
        int failures, cap, want;
    } cases[] = {{0, 60, 1},  {1, 60, 1},   {2, 60, 2}, {3, 60, 4},
                 {7, 60, 60}, {40, 60, 60}, {3, 3, 3},  {2, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(FleetBackoffS(c.failures, c.cap), c.want) << c.failures << "/" << c.cap;
}

// Gives the test an empty folder of its own, so the journal's files start from nothing and no
// other run can touch them.
class JournalFolder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/fleet-journal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Adds raw bytes to the journal's current file without going through the writer, which allows
    // half records and junk. It also never rotates, however full the file is. The file is opened
    // anew on each call, so after a rotation the bytes land in the new file.
    void Append(const void* bytes, std::size_t n)
    {
        int fd = open((dir_ + "/events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes, n), static_cast<ssize_t>(n));
        close(fd);
    }
    // Polls once and returns just the ids, in the order read. The tail is taken by reference
    // because its place in the journal must carry over to the next call.
    std::vector<int> Ids(FleetJournalTail& tail, std::size_t max = 1000)
    {
        std::vector<cmn_journal_rec_s> recs;
        tail.Poll(&recs, max);
        std::vector<int> ids;
        for (const auto& r : recs)
            ids.push_back(r.id);
        return ids;
    }
    std::string dir_;
};

TEST_F(JournalFolder, TailReadsWholeRecordsAcrossCutsGarbageAndRotation)
{
    // Made before the folder holds a journal: a missing file is an empty read, not an error, and
    // the tail must find the file once it appears.
    FleetJournalTail tail(dir_);
    EXPECT_TRUE(Ids(tail).empty()) << "no journal yet";

    // Three records to a file, so a rotation comes after a few writes.
    cmn::JournalWriter writer(dir_.c_str(), 3);
    ASSERT_EQ(writer.Write(Rec(CMN_JOURNAL_PAGE_START, 3, 1)), 0);
    EXPECT_EQ(Ids(tail), std::vector<int>{1}) << "a journal that appears is read from its start";

    // A record cut short is left until it is whole.
    cmn_journal_rec_s r2 = Rec(CMN_JOURNAL_PAGE_END, 3, 2);
    // Just the first 20 bytes. The tail must neither return them nor count them as junk, or the
    // rest, appended next, could not complete the record.
    Append(&r2, 20);
    EXPECT_TRUE(Ids(tail).empty());
    Append(reinterpret_cast<const char*>(&r2) + 20, sizeof r2 - 20);
    EXPECT_EQ(Ids(tail), std::vector<int>{2});

    // The writer finds the file full (3 records) and rotates; what the old file still held
    // comes before the new file's records.
    ASSERT_EQ(writer.Write(Rec(CMN_JOURNAL_PAGE_START, 3, 3)), 0);
    ASSERT_EQ(writer.Write(Rec(CMN_JOURNAL_PAGE_START, 3, 4)), 0);
    ASSERT_EQ(writer.Write(Rec(CMN_JOURNAL_PAGE_START, 3, 5)), 0);
    EXPECT_EQ(Ids(tail), (std::vector<int>{3, 4, 5}));

    // Bytes that are no record (a write cut short in the middle of the file) are skipped.
    const char junk[] = "xyz";
    // Three bytes, without the string's closing zero. They push the next record off its expected
    // offset, so the tail has to search for where a record begins instead of stepping by the
    // record size. Skipped counts the bytes passed over, hence 3.
    Append(junk, 3);
    cmn_journal_rec_s r6 = Rec(CMN_JOURNAL_PAGE_END, 3, 6);
    Append(&r6, sizeof r6);
    EXPECT_EQ(Ids(tail), std::vector<int>{6});
    EXPECT_EQ(tail.Skipped(), 3u);

    // At most `max` per call, the rest on the next.
    for (int i = 7; i <= 9; ++i) {
        cmn_journal_rec_s r = Rec(CMN_JOURNAL_PAGE_START, 3, i);
        // Appended directly, because the writer would find the file full and rotate, and the later
        // check of which file holds what depends on 4 to 9 staying in the current one.
        Append(&r, sizeof r);
    }
    // The limit must stop the tail's place right after record 8; if it moved on past what it
    // returned, 9 would be lost to the next poll.
    EXPECT_EQ(Ids(tail, 2), (std::vector<int>{7, 8}));
    EXPECT_EQ(Ids(tail), std::vector<int>{9});

    // A second tail on the same folder has a place of its own, and without the skip it would start
    // from the oldest records.
    FleetJournalTail late(dir_);
    late.SkipToEnd();
    EXPECT_TRUE(Ids(late).empty()) << "what was there before the reporter is not sent";
    FleetJournalTail seeded(dir_);
    std::vector<cmn_journal_rec_s> past;
    // With a vector given, the skip also hands over the records it passes: 1 to 3 from the rotated
    // file, then 4 to 9 from the current one, stepping over the junk between 5 and 6.
    seeded.SkipToEnd(&past);
    std::vector<int> pastIds;
    for (const auto& r : past)
        pastIds.push_back(r.id);
    EXPECT_EQ(pastIds, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}))
        << "what was skipped is told, the rotated file first";
    // Records handed over by the skip count as read, so a poll does not return them again.
    EXPECT_TRUE(Ids(seeded).empty());
}

} // namespace
