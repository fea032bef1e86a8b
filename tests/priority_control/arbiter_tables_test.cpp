// The priority and status tables and their judgements, over priorities and patterns read
// through the real settings modules.
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_priority.h"
#include "settings/py_interpreter.h"
#include "testkit/harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace harness;

namespace
{

// The trailing slash matters: ScreenPath appends the file name directly to this string.
constexpr const char* kConfigDir = "/mnt/data/config/";

constexpr int SIP = PRITBL_KIND_SIP;
constexpr int ONVIF = PRITBL_KIND_ONVIF;
constexpr int MUL = PRITBL_KIND_MULTICAST;
constexpr int PAT = PRITBL_KIND_PATTERN;

// Addresses one row of Tbl_priority, which is indexed by kind first and by number within the kind
// second.
struct Src {
    int kind;
    int num;
};
// EXPECT_EQ finds this operator and the stream operator below through Src's own namespace. Without
// the stream operator a failed comparison would print raw bytes instead of the row.
bool operator==(Src a, Src b)
{
    return a.kind == b.kind && a.num == b.num;
}
std::ostream& operator<<(std::ostream& os, Src s)
{
    return os << "(" << s.kind << ", " << s.num << ")";
}
// The pair that the lookups write when they have no row to report.
constexpr Src kNone{-1, -1};
// Rows of the screens below: channel n is row n - 1.
constexpr Src kSip{SIP, 0}, kOnvif{ONVIF, 0};
constexpr Src kMul1{MUL, 0}, kMul2{MUL, 1}, kMul10{MUL, 9};
constexpr Src kCallPat3{PAT, 3}, kBgmPat4{PAT, 4}, kUnsetPat5{PAT, 5}, kBgmPat12{PAT, 12};

class Interpreter : public ::testing::Environment
{
  public:
    void SetUp() override { py_ = std::make_unique<settings::PyInterpreter>(); }
    void TearDown() override { py_.reset(); }

  private:
    // Held by pointer so that TearDown ends the interpreter at a defined moment, not during static
    // destruction.
    std::unique_ptr<settings::PyInterpreter> py_;
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// object and calls its SetUp ahead of every suite's SetUpTestSuite, so the interpreter exists when
// Tables loads its settings.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

std::string ScreenPath(const std::string& screen)
{
    return std::string(kConfigDir) + "Config_" + screen + ".json";
}

class Tables : public ::testing::Test
{
  protected:
    // The settings are loaded once for the whole suite, while SetUp rebuilds the rows from them
    // for each test. A test that edits the loaded settings in memory must therefore put them back
    // itself. In the priority file pattern n has slot 12 + n: pattern 3 is pri_type15 and pattern
    // 12 is pri_type24.
    static void SetUpTestSuite()
    {
        for (const char* s : {"Priority", "Pattern"})
            files_.Keep(ScreenPath(s));
        // SIP 10, ONVIF 20, channel 1 30, channel 2 25, channel 10 30; pattern 3 calls (so it
        // ranks as SIP whatever its own slot), pattern 4 plays at SIP's number, pattern 5 is
        // at the fallback 113, pattern 12 plays at channel 1's number.
        WriteFile(ScreenPath("Priority"), R"({
    "pri_type1": 10, "pri_type2": 20, "pri_type3": 30, "pri_type4": 25, "pri_type12": 30,
    "pri_type15": 40, "pri_type16": 10, "pri_type17": 113, "pri_type24": 30
})");
        WriteFile(ScreenPath("Pattern"), R"({
    "pat_patoptype3": 2, "pat_patoptype4": 1, "pat_patoptype12": 1
})");
        ASSERT_EQ(InitSettingPrictlProcess(), 0);
        ASSERT_EQ(LoadMasterSettingPriorityProcess(), 0);
    }
    static void TearDownTestSuite() { files_.Restore(); }
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        // A refusal left over from another test would turn judgements into losses, so the flag is
        // cleared both before and after each test.
        g_RejectNewBroadcasting = 0;
        ASSERT_EQ(priTblInit(), 0);
        // An all-zero row counts as free, so this empties the status table.
        memset(Tbl_Status, 0, sizeof Tbl_Status);
        // The result is ignored because the file normally does not exist at this point.
        unlink(PRICTL_REJECT_ACK_FILE);
    }
    void TearDown() override
    {
        g_RejectNewBroadcasting = 0;
        unlink(PRICTL_REJECT_ACK_FILE);
    }

    // Changes the status alone. The row keeps the priority it got from the last priTblInit, which
    // the tests on stale numbers rely on.
    static void Set(Src s, en_prictl_tbl_status st) { Tbl_priority[s.kind][s.num].status = st; }
    static const st_prictl_tbl& Row(Src s) { return Tbl_priority[s.kind][s.num]; }

    static inline SavedFiles files_;
};

TEST_F(Tables, BuiltFromTheSettings)
{
    // A row carries just the number that belongs to its kind and has -1 in the others. Channels
    // count from 1, so row 9 has multicastNo 10, while patterns count from 0 and match their row.
    // Pattern 3 has 40 in its own slot but is built with SIP's 10 because it calls. SIP and ONVIF
    // start inactive, channels and patterns disabled.
    struct {
        Src row;
        const char* name;
        en_prictl_tbl_status status;
        int priority, patternNo, sipNo, multicastNo;
    } cases[] = {
        {kSip, "pri_sip", PRITBL_STS_INACTIVE, 10, -1, 0, -1},
        {kOnvif, "pri_onvif_obsrv", PRITBL_STS_INACTIVE, 20, -1, -1, -1},
        {kMul1, "pri_mul1", PRITBL_STS_DISABLED, 30, -1, -1, 1},
        {kMul10, "pri_mul10", PRITBL_STS_DISABLED, 30, -1, -1, 10},
        {{PAT, 0}, "pri_pat0", PRITBL_STS_DISABLED, 999, 0, -1, -1},
        {kCallPat3, "pri_pat3", PRITBL_STS_DISABLED, 10, 3, -1, -1},
        {kUnsetPat5, "pri_pat5", PRITBL_STS_DISABLED, 113, 5, -1, -1},
        // Untouched slots keep the factory ranking: slot k ranks k.
        {{PAT, 100}, "pri_pat100", PRITBL_STS_DISABLED, 112, 100, -1, -1},
    };
    for (auto& c : cases) {
        const st_prictl_tbl& r = Row(c.row);
        EXPECT_STREQ(r.kind, c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.priority, c.priority) << c.name;
        EXPECT_EQ(r.patternNo, c.patternNo) << c.name;
        EXPECT_EQ(r.sipNo, c.sipNo) << c.name;
        EXPECT_EQ(r.multicastNo, c.multicastNo) << c.name;
    }
    // Rows beyond each kind's own stay zero and are never reported.
    EXPECT_STREQ(Tbl_priority[SIP][1].kind, "");
    EXPECT_STREQ(Tbl_priority[MUL][10].kind, "");

    // The last three entries lie just outside the table: channel row 10, kind 4 and pattern 101.
    // They get the fallback 113 instead of an error, so a caller cannot tell a bad index from a
    // source that ranks last.
    struct {
        Src src;
        unsigned short want;
    } numbers[] = {{kSip, 10},       {kMul2, 25},   {kCallPat3, 10},  {kBgmPat4, 10},
                   {{MUL, 10}, 113}, {{4, 0}, 113}, {{PAT, 101}, 113}};
    for (auto& n : numbers)
        EXPECT_EQ(getPriority(n.src.kind, n.src.num), n.want) << n.src;

    // The answer depends on the pattern's operation type: 2 for pattern 3, 1 for pattern 4. The
    // SIP row itself gives false, since the question is about patterns that place a call.
    struct {
        Src src;
        bool call;
    } calls[] = {{kCallPat3, true}, {kBgmPat4, false}, {kSip, false}, {{PAT, 0}, false}};
    for (auto& c : calls)
        EXPECT_EQ(priTblIsSipCall(c.src.kind, c.src.num), c.call) << c.src;
}

TEST_F(Tables, JudgementOfANewcomer)
{
    // A smaller number ranks higher, and the result describes what is playing as seen from the
    // newcomer: LOWER_PLAYING means the newcomer wins. On a tie the playing source stays, except
    // against a calling pattern. In the final case SIP (10) and channel 2 (25) both play. ONVIF
    // (20) would lose to SIP, but the channel's row comes later in the table and is the one
    // compared, so ONVIF wins. The order in the playing list has no influence.
    struct {
        const char* what;
        std::vector<Src> playing;
        Src newcomer;
        int want;
        Src active;
    } cases[] = {
        {"nothing plays", {}, kMul1, PRITBL_JDG_IDLE, kNone},
        {"higher channel wins", {kMul1}, kMul2, PRITBL_JDG_LOWER_PLAYING, kMul1},
        {"lower channel loses", {kMul2}, kMul1, PRITBL_JDG_HIGHER_PLAYING, kMul2},
        {"equal channel loses", {kMul1}, kMul10, PRITBL_JDG_HIGHER_PLAYING, kMul1},
        {"calling pattern wins a tie", {kSip}, kCallPat3, PRITBL_JDG_LOWER_PLAYING, kSip},
        {"other pattern loses a tie", {kSip}, kBgmPat4, PRITBL_JDG_HIGHER_PLAYING, kSip},
        {"a call never wins a tie", {kCallPat3}, kSip, PRITBL_JDG_HIGHER_PLAYING, kCallPat3},
        {"113 loses to anything", {kMul1}, kUnsetPat5, PRITBL_JDG_HIGHER_PLAYING, kMul1},
        {"anything beats 113", {kUnsetPat5}, kMul1, PRITBL_JDG_LOWER_PLAYING, kUnsetPat5},
        {"SIP over ONVIF", {kOnvif}, kSip, PRITBL_JDG_LOWER_PLAYING, kOnvif},
        {"last ACTIVE row is the playing one",
         {kMul2, kSip},
         kOnvif,
         PRITBL_JDG_LOWER_PLAYING,
         kMul2},
    };
    for (auto& c : cases) {
        // Resets the rows that the previous case set to ACTIVE, which would otherwise count as
        // playing here too.
        ASSERT_EQ(priTblInit(), 0);
        for (Src p : c.playing)
            Set(p, PRITBL_STS_ACTIVE);
        // Starts from a pair that no case expects, so an output left unwritten shows up as a
        // failure. The idle case thereby proves that -1, -1 is really stored.
        Src active{7, 7};
        EXPECT_EQ(priTblJdgPriority(c.newcomer.kind, c.newcomer.num, &active.kind, &active.num),
                  c.want)
            << c.what;
        EXPECT_EQ(active, c.active) << c.what;
    }
    // Against a row that does not play.
    EXPECT_EQ(priTblCompPriority(MUL, 1, MUL, 0), PRITBL_JDG_LOWER_PLAYING);
    // The tie rules hold here as well: pattern 12 and channel 1 both have 30 and the plain pattern
    // loses, while calling pattern 3 wins at 10 against SIP's 10.
    EXPECT_EQ(priTblCompPriority(PAT, 12, MUL, 0), PRITBL_JDG_HIGHER_PLAYING);
    EXPECT_EQ(priTblCompPriority(PAT, 3, SIP, 0), PRITBL_JDG_LOWER_PLAYING);
}

TEST_F(Tables, RefusedBroadcastsLoseEveryJudgementButStillResume)
{
    priTblSetBroadcastProhibidded(true);
    EXPECT_TRUE(FileExists(PRICTL_REJECT_ACK_FILE));
    Src active{7, 7};
    // Nothing plays, so this would be IDLE without the refusal. The result is a loss that names no
    // winner, so callers must expect HIGHER_PLAYING together with -1, -1.
    EXPECT_EQ(priTblJdgPriority(SIP, 0, &active.kind, &active.num), PRITBL_JDG_HIGHER_PLAYING);
    EXPECT_EQ(active, kNone);
    // SIP (10) would normally beat channel 1 (30) and have it reported as the active row. The
    // refusal takes precedence over both.
    Set(kMul1, PRITBL_STS_ACTIVE);
    EXPECT_EQ(priTblJdgPriority(SIP, 0, &active.kind, &active.num), PRITBL_JDG_HIGHER_PLAYING);
    EXPECT_EQ(active, kNone);

    Set(kMul1, PRITBL_STS_WAIT);
    Src resume{};
    // Refusal concerns newcomers. A broadcast that was already waiting is still offered for
    // resumption.
    EXPECT_EQ(priTblWaitIndex(&resume.kind, &resume.num), 0);
    EXPECT_EQ(resume, kMul1);
}

TEST_F(Tables, RowToResume)
{
    // The smallest number resumes first, and among equals the row later in the table does:
    // channels 1 and 10 both have 30 and channel 10 is taken, and pattern 12, also at 30, goes
    // before channel 1. In the last case the waiting row has 999, beyond the limit of 113. The
    // call then returns 0 but reports no row, so a return of 0 alone does not prove that there is
    // something to resume.
    struct {
        const char* what;
        std::vector<Src> waiting;
        int rc;
        Src want;
    } cases[] = {
        {"nothing waits", {}, -1, kNone},
        {"channel 10 before channel 1", {kMul1, kMul10}, 0, kMul10},
        {"pattern before an equal channel", {kBgmPat12, kMul1}, 0, kBgmPat12},
        {"lower number first", {kMul10, kMul2, kBgmPat12}, 0, kMul2},
        {"113 still resumes", {kUnsetPat5}, 0, kUnsetPat5},
        {"above 113 never", {{PAT, 0}}, 0, kNone},
    };
    for (auto& c : cases) {
        // Clears the WAIT marks of the previous case.
        ASSERT_EQ(priTblInit(), 0);
        for (Src w : c.waiting)
            Set(w, PRITBL_STS_WAIT);
        Src got{7, 7};
        EXPECT_EQ(priTblWaitIndex(&got.kind, &got.num), c.rc) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }

    Src active{};
    // The pattern 0 row is still waiting from the last case, which shows that a waiting row does
    // not count as active.
    EXPECT_EQ(priTblGetActive(&active.kind, &active.num), -1);
    EXPECT_EQ(active, kNone);
}

TEST_F(Tables, JudgementReadsTheCurrentNumberResumptionTheBuiltOne)
{
    // A reference into the live settings, so the edit below is seen at once by whatever reads
    // them.
    PriorityList_s& prio = GetPriorityProcessSetting()->priorityScreen;
    PriorityList_s saved = prio;
    // The rows must not be rebuilt after this edit. priTblInit would copy 35 into channel 2's row
    // and the two numbers under test would become equal.
    prio.priority[PRICTL_PRIORITY_KIND_MULTICAST_1].Type = 35; // channel 2: 25 -> 35

    Set(kMul1, PRITBL_STS_ACTIVE);
    // Channel 2 is judged at its current 35 against channel 1's 30 and loses. With the 25 in its
    // row it would win. Both output pointers may be null when the caller does not need the active
    // row.
    EXPECT_EQ(priTblJdgPriority(MUL, 1, nullptr, nullptr), PRITBL_JDG_HIGHER_PLAYING);
    Set(kMul1, PRITBL_STS_WAIT);
    Set(kMul2, PRITBL_STS_WAIT);
    Src got{};
    EXPECT_EQ(priTblWaitIndex(&got.kind, &got.num), 0);
    // Resumption goes by the rows: channel 2 still has 25 there and comes before channel 1 with
    // 30. By the current 35 it would come second.
    EXPECT_EQ(got, kMul2);
    // Later tests build their rows from the same settings and need channel 2 at 25 again.
    prio = saved;
}

TEST_F(Tables, WithoutLoadedPrioritiesEverySourceRanksLast)
{
    PriorityList_s& prio = GetPriorityProcessSetting()->priorityScreen;
    PriorityList_s saved = prio;
    // A zero in the settings means that no priority is loaded. It must not be taken as a number,
    // because 0 would rank above every source.
    memset(&prio, 0, sizeof prio);
    // The rows hold copies, so they have to be rebuilt for the wiped settings to reach them. The
    // build still succeeds and uses 113 throughout.
    ASSERT_EQ(priTblInit(), 0);
    EXPECT_EQ(Row(kSip).priority, 113);
    EXPECT_EQ(Row(kMul10).priority, 113);
    EXPECT_EQ(getPriority(PAT, 4), 113);
    // All equal: whatever plays keeps playing.
    Set(kMul1, PRITBL_STS_ACTIVE);
    EXPECT_EQ(priTblJdgPriority(SIP, 0, nullptr, nullptr), PRITBL_JDG_HIGHER_PLAYING);
    // Restores the settings alone. The rows stay at 113 until the next SetUp rebuilds them.
    prio = saved;
}

// Status table: rows are given as (kind, status, priority, port).
struct StsRow {
    // The priority is dropped for RTSP rows, whose record is filled with a port alone.
    int kind, status, priority, port;
};

// Clears the table and writes the rows from index first onwards. Rows before it stay free, which
// lets a test place an entry behind a gap. There is no bounds check: first plus the number of rows
// must not exceed STSTBL_ROWS.
void FillStatus(const std::vector<StsRow>& rows, int first = 0)
{
    memset(Tbl_Status, 0, sizeof Tbl_Status);
    int i = first;
    for (const StsRow& r : rows) {
        prictl_status_tbl_s& row = Tbl_Status[i++];
        row.kind = r.kind;
        row.status = r.status;
        // The RTP and RTSP records keep the port at different places, so it has to be written
        // through the member that fits the row's kind.
        if (r.kind == STSTBL_KIND_RTSP) {
            row.rec.rtsp.port = r.port;
        } else {
            row.rec.rtp.priority = r.priority;
            row.rec.rtp.port = r.port;
        }
    }
}

// Builds the record that a requester or a lookup passes in, with the remaining fields zero.
un_rec RtpAsking(int priority, int port = 0)
{
    un_rec u{};
    u.rtp.priority = priority;
    u.rtp.port = port;
    return u;
}

TEST_F(Tables, StatusTableJudgement)
{
    constexpr int ON = STSTBL_KIND_ONVIF, SI = STSTBL_KIND_SIP, RT = STSTBL_KIND_RTP,
                  RS = STSTBL_KIND_RTSP;
    constexpr int W = STSTBL_STS_WAIT, P = STSTBL_STS_PLAY;
    // The outcome depends on who asks. For RTP, a waiting ONVIF row or a playing SIP row blocks, a
    // waiting RTP or RTSP row is passed over, and a playing RTP row is compared by number: 30
    // beats 40 but loses to 30. RTSP gives way even to a waiting RTP or SIP row. ONVIF and SIP see
    // each other as equal and ignore the stream rows. The displaced row's record is copied out
    // just where the RTP newcomer wins, so copiedPort is 0 elsewhere.
    struct {
        const char* what;
        std::vector<StsRow> rows;
        int asking, priority;
        int want, copiedPort;
    } cases[] = {
        {"empty", {}, RT, 30, PRITBL_JDG_IDLE, 0},
        {"RTP vs waiting ONVIF", {{ON, W, 0, 0}}, RT, 30, PRITBL_JDG_HIGHER_PLAYING, 0},
        {"RTP vs SIP", {{SI, P, 0, 0}}, RT, 30, PRITBL_JDG_HIGHER_PLAYING, 0},
        {"RTP beats playing RTP", {{RT, P, 40, 5004}}, RT, 30, PRITBL_JDG_SAME_KIND_LOWER, 5004},
        {"RTP ties playing RTP", {{RT, P, 30, 5004}}, RT, 30, PRITBL_JDG_SAME_KIND_HIGHER, 0},
        {"waiting RTP decides nothing", {{RT, W, 40, 5004}}, RT, 30, PRITBL_JDG_IDLE, 0},
        {"RTP vs playing RTSP", {{RS, P, 0, 8554}}, RT, 30, PRITBL_JDG_LOWER_PLAYING, 8554},
        {"RTP vs waiting RTSP", {{RS, W, 0, 8554}}, RT, 30, PRITBL_JDG_IDLE, 0},
        {"first deciding row wins",
         {{RS, P, 0, 8554}, {SI, P, 0, 0}},
         RT,
         30,
         PRITBL_JDG_LOWER_PLAYING,
         8554},
        {"ONVIF vs SIP", {{RS, P, 0, 1}, {SI, W, 0, 0}}, ON, 0, PRITBL_JDG_EQUAL_PLAYING, 0},
        {"ONVIF vs RTP", {{RT, P, 30, 1}}, ON, 0, PRITBL_JDG_IDLE, 0},
        {"SIP vs ONVIF", {{ON, W, 0, 0}}, SI, 0, PRITBL_JDG_EQUAL_PLAYING, 0},
        {"SIP vs RTSP", {{RS, P, 0, 1}}, SI, 0, PRITBL_JDG_IDLE, 0},
        {"RTSP vs waiting RTP", {{RT, W, 30, 1}}, RS, 0, PRITBL_JDG_HIGHER_PLAYING, 0},
        {"RTSP vs SIP", {{SI, W, 0, 0}}, RS, 0, PRITBL_JDG_HIGHER_PLAYING, 0},
        {"RTSP vs RTSP", {{RS, P, 0, 1}}, RS, 0, PRITBL_JDG_IDLE, 0},
    };
    for (auto& c : cases) {
        FillStatus(c.rows);
        un_rec asked = RtpAsking(c.priority);
        // Zeroed for each case, so a port of 0 afterwards means that no record was copied.
        un_rec out{};
        EXPECT_EQ(StsTblJdgPriority(c.asking, &asked, &out), c.want) << c.what;
        // Both records start with the port at the same place only for RTSP; compare by kind.
        int copied =
            c.want == PRITBL_JDG_LOWER_PLAYING && c.asking == RT ? out.rtsp.port : out.rtp.port;
        EXPECT_EQ(copied, c.copiedPort) << c.what;
    }

    // The used part ends at the first free row.
    FillStatus({{SI, P, 0, 0}}, 1);
    // The SIP entry is in row 1 behind a free row 0. The judgement stops at row 0 and finds
    // nothing, although RTSP loses to SIP when SIP is in row 0.
    EXPECT_EQ(StsTblJdgPriority(RS, nullptr, nullptr), PRITBL_JDG_IDLE);
    EXPECT_EQ(StsTblPlayIndex(SI, nullptr), -1);
    // Unlike the judgement and the play lookup, this search goes on past free rows and finds the
    // entry.
    EXPECT_EQ(StsTblGetIndex(SI, nullptr), 1);
}

TEST_F(Tables, StatusTableLookups)
{
    FillStatus({{STSTBL_KIND_RTSP, STSTBL_STS_WAIT, 0, 8554},
                {STSTBL_KIND_RTP, STSTBL_STS_WAIT, 30, 5004},
                {STSTBL_KIND_RTP, STSTBL_STS_PLAY, 20, 5006}});
    un_rec match = RtpAsking(20, 5006);
    EXPECT_EQ(StsTblGetIndex(STSTBL_KIND_RTP, &match), 2);
    // Port 5004 exists in row 1, but with priority 30. An RTP lookup has to match both values in
    // the same row.
    un_rec otherPort = RtpAsking(20, 5004);
    EXPECT_EQ(StsTblGetIndex(STSTBL_KIND_RTP, &otherPort), -1);
    // With a null record the kind alone decides, and a waiting row is found too.
    EXPECT_EQ(StsTblGetIndex(STSTBL_KIND_RTSP, nullptr), 0);
    EXPECT_EQ(StsTblGetIndex(STSTBL_KIND_SIP, nullptr), -1);

    un_rec out{};
    // Row 1 is also RTP but waits, so the search passes it and copies the record of row 2.
    EXPECT_EQ(StsTblPlayIndex(STSTBL_KIND_RTP, &out), 2);
    EXPECT_EQ(out.rtp.port, 5006);
    EXPECT_EQ(out.rtp.priority, 20);
    EXPECT_EQ(StsTblPlayIndex(STSTBL_KIND_RTSP, nullptr), -1);
    EXPECT_EQ(StsTblFreeIndex(), 3);
}

TEST_F(Tables, StatusTableRebuildKeepsOrderAndFreesTheTail)
{
    std::vector<StsRow> rows;
    // Fills the table completely. Each port encodes the original index, so a moved row can be
    // recognised: 1051 came from row 51.
    for (int i = 0; i < STSTBL_ROWS; ++i)
        rows.push_back({STSTBL_KIND_RTSP, STSTBL_STS_PLAY, 0, 1000 + i});
    FillStatus(rows);
    EXPECT_EQ(StsTblFreeIndex(), -1);

    // The status alone is cleared and the kind stays RTSP, so the rebuild has to drop rows by
    // status. One gap is in the middle and the other in the last row, the two places where
    // compaction can go wrong.
    Tbl_Status[50].status = STSTBL_STS_NONE;
    Tbl_Status[112].status = STSTBL_STS_NONE;
    StsTblRebuild();
    // Of 113 rows 111 remain, in rows 0 to 110. Row 49 lies before the gap and stays, while later
    // ones move up by one, so old row 111 with port 1111 ends in row 110.
    EXPECT_EQ(StsTblFreeIndex(), 111);
    EXPECT_EQ(Tbl_Status[49].rec.rtsp.port, 1049);
    EXPECT_EQ(Tbl_Status[50].rec.rtsp.port, 1051);
    EXPECT_EQ(Tbl_Status[110].rec.rtsp.port, 1111);
    EXPECT_EQ(Tbl_Status[111].kind, STSTBL_KIND_FREE);
    // The freed tail is wiped, not just marked free, so no old port stays behind.
    EXPECT_EQ(Tbl_Status[112].rec.rtsp.port, 0);

    // Rows behind a free row are not part of the table and go too.
    FillStatus({{STSTBL_KIND_SIP, STSTBL_STS_WAIT, 0, 0}}, 1);
    StsTblRebuild();
    EXPECT_EQ(Tbl_Status[1].kind, STSTBL_KIND_FREE);
}

} // namespace

// Found by lookup from the record's own (global) namespace.
bool operator==(const prictl_restart_step_s& a, const prictl_restart_step_s& b)
{
    // levelType takes part too, so a resume step must carry -1 to equal the expected one.
    return a.why == b.why && a.kind == b.kind && a.num == b.num && a.levelType == b.levelType;
}
std::ostream& operator<<(std::ostream& os, const prictl_restart_step_s& s)
{
    return os << "{why " << s.why << ", " << s.kind << ", " << s.num << ", level " << s.levelType
              << "}";
}

namespace
{

TEST(Outcome, EveryJudgementHasOneOutcome)
{
    // The two values next to the valid range, -1 and the count itself, are covered as well.
    // EQUAL_PLAYING does come from the status table's judgement, for ONVIF against SIP, so results
    // of that function cannot all be turned into an outcome here.
    struct {
        int jdg;
        prictl_outcome_e want;
        const char* why;
    } cases[] = {
        {PRITBL_JDG_IDLE, PRICTL_OUTCOME_FREE, "nothing plays"},
        {PRITBL_JDG_SAME_KIND_LOWER, PRICTL_OUTCOME_PREEMPT, "a lower row of the same kind plays"},
        {PRITBL_JDG_LOWER_PLAYING, PRICTL_OUTCOME_PREEMPT, "a lower source plays"},
        {PRITBL_JDG_SAME_KIND_HIGHER, PRICTL_OUTCOME_LOSE, "a higher row of the same kind plays"},
        {PRITBL_JDG_HIGHER_PLAYING, PRICTL_OUTCOME_LOSE, "a higher or equal source plays"},
        {PRITBL_JDG_EQUAL_PLAYING, PRICTL_OUTCOME_INVALID, "never reported by the judgement"},
        {PRITBL_JDG_COUNT_NUM, PRICTL_OUTCOME_INVALID, "out of range"},
        {-1, PRICTL_OUTCOME_INVALID, "out of range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(priTblOutcome(c.jdg), c.want) << c.jdg << ": " << c.why;
}

TEST(RestartPlan, ChoosesWhatPlaysNext)
{
    // Level pattern 7 (level type 1); channel 2 waits.
    constexpr int kLevelNo = 7;
    // Resuming a row involves no level pattern, hence the level type -1.
    constexpr prictl_restart_step_s kResumeMul2{PRICTL_RESTART_RESUME, MUL, 1, -1};
    constexpr prictl_restart_step_s kLevelOverWait{PRICTL_RESTART_LEVEL_OVER_WAIT, PAT, kLevelNo,
                                                   1};
    constexpr prictl_restart_step_s kLevel{PRICTL_RESTART_LEVEL, PAT, kLevelNo, 1};
    constexpr prictl_restart_step_s kRelay{PRICTL_RESTART_RELAY, PAT, kLevelNo, 1};
    // The comparison is made from the level pattern's side: LOWER_PLAYING means that the waiting
    // row ranks lower. Idle and the two lower results start the level pattern, and other results
    // resume the row. If the level pattern is itself the waiting row, it starts whatever the
    // comparison says. A relay pattern does not compete: its step comes first and the waiting row
    // resumes after it. While a row plays, the waiting one is left alone and the level pattern,
    // relay or not, gets the plain level step.
    struct {
        const char* why;
        bool active, waiting, level, relay;
        int comp;
        Src wait;
        std::vector<prictl_restart_step_s> want;
        // Tells whether the level pattern was weighed against the waiting row. The comparison
        // value is checked only then. When both are the same row it reads -1, even though the
        // input held HIGHER_PLAYING.
        bool compared;
        int loggedComp;
    } cases[] = {
        {"nothing waits, no level pattern", false, false, false, false, -1, kNone, {}, false, -1},
        {"a row still plays: nothing resumes", true, true, false, false, -1, kMul2, {}, false, -1},
        {"idle: the waiting row resumes",
         false,
         true,
         false,
         false,
         -1,
         kMul2,
         {kResumeMul2},
         false,
         -1},
        {"level pattern outranks the waiting row",
         false,
         true,
         true,
         false,
         PRITBL_JDG_LOWER_PLAYING,
         kMul2,
         {kLevelOverWait},
         true,
         PRITBL_JDG_LOWER_PLAYING},
        {"level pattern against an idle comparison",
         false,
         true,
         true,
         false,
         PRITBL_JDG_IDLE,
         kMul2,
         {kLevelOverWait},
         true,
         PRITBL_JDG_IDLE},
        {"level pattern of the same kind, lower",
         false,
         true,
         true,
         false,
         PRITBL_JDG_SAME_KIND_LOWER,
         kMul2,
         {kLevelOverWait},
         true,
         PRITBL_JDG_SAME_KIND_LOWER},
        {"waiting row outranks the level pattern",
         false,
         true,
         true,
         false,
         PRITBL_JDG_HIGHER_PLAYING,
         kMul2,
         {kResumeMul2},
         true,
         PRITBL_JDG_HIGHER_PLAYING},
        {"any other comparison resumes the row",
         false,
         true,
         true,
         false,
         PRITBL_JDG_EQUAL_PLAYING,
         kMul2,
         {kResumeMul2},
         true,
         PRITBL_JDG_EQUAL_PLAYING},
        {"the level pattern is the waiting row",
         false,
         true,
         true,
         false,
         PRITBL_JDG_HIGHER_PLAYING,
         Src{PAT, kLevelNo},
         {kLevelOverWait},
         true,
         -1},
        {"a relay pattern switches and the row still resumes",
         false,
         true,
         true,
         true,
         PRITBL_JDG_LOWER_PLAYING,
         kMul2,
         {kRelay, kResumeMul2},
         false,
         -1},
        {"a row plays: the level pattern is judged later",
         true,
         true,
         true,
         false,
         PRITBL_JDG_LOWER_PLAYING,
         kMul2,
         {kLevel},
         false,
         -1},
        {"nothing waits: the level pattern starts",
         false,
         false,
         true,
         false,
         -1,
         kNone,
         {kLevel},
         false,
         -1},
        {"a row plays: a relay pattern starts alone",
         true,
         false,
         true,
         true,
         -1,
         kNone,
         {kLevel},
         false,
         -1},
    };
    for (const auto& c : cases) {
        prictl_restart_view_s v{};
        v.anyActive = c.active;
        v.waiting = c.waiting;
        v.waitKind = c.wait.kind;
        v.waitNum = c.wait.num;
        v.level = c.level;
        // Without a level pattern the number is 0 and the type -1. Since 0 is also a valid pattern
        // number, the level flag has to decide whether the number counts.
        v.levelNo = c.level ? kLevelNo : 0;
        v.levelType = c.level ? 1 : -1;
        v.levelIsRelay = c.relay;
        v.levelVsWait = c.comp;
        const prictl_restart_plan_s plan = prictlPlanReStart(v);
        // Only the first count entries of steps belong to the plan. Cutting the list there makes
        // the comparison check the number and order of steps as well as their contents.
        std::vector<prictl_restart_step_s> got(plan.steps.begin(), plan.steps.begin() + plan.count);
        EXPECT_EQ(got, c.want) << c.why;
        EXPECT_EQ(plan.compared, c.compared) << c.why;
        if (c.compared) {
            EXPECT_EQ(plan.comp, c.loggedComp) << c.why;
        }
    }
}

} // namespace
