// What the arbiter writes to the journal: the plan from two table states, as a table of
// cases, and the records the running arbiter leaves for a page that is preempted and resumes.
#include "tests/priority_control/arbiter_peers_fixture.h"

#include "clients/Process_if/Process_if.h"
#include "clients/pri_if/pri_if.h"
#include "common/cmn_journal.h"
#include "priority_control/prictl_journal.h"
#include "tests/priority_control/journal_records.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using journal_records::Brief;
using journal_records::kJournal;

// One row of the priority table before and after a step. The call flag goes into the after view
// only, even for a row that has just ended.
struct Change {
    int kind, num;
    std::uint8_t before, after;
    bool call;
};

// The expected strings follow Brief: record kind, source kind and number, r for the reason, by for
// the source that took or holds the unit, v for the value, then the far number if there is one.
struct PlanCase {
    const char* why;
    std::vector<Change> rows;
    std::vector<std::string> expected;
};

constexpr std::uint8_t I = PRITBL_STS_INACTIVE, A = PRITBL_STS_ACTIVE, W = PRITBL_STS_WAIT,
                       D = PRITBL_STS_DISABLED;
constexpr int MC = PRITBL_KIND_MULTICAST, PAT = PRITBL_KIND_PATTERN, SIP = PRITBL_KIND_SIP;

// Feeds the planner two table states directly, with no arbiter running.
TEST(JournalPlan, TurnsEachTableChangeIntoItsRecord)
{
    // Rows count from 0. A channel is written as its row plus one, a pattern as its row: {MC, 0}
    // becomes 3/1 and {PAT, 7} becomes 4/7. Rows that do not change still matter: the pattern that
    // stays active is what gives the waiting channel its by4/7. A preempted page has v1 if it
    // waits and v0 if it ended.
    const std::vector<PlanCase> cases = {
        {"a channel starts on an idle unit", {{MC, 0, I, A, false}}, {"1:3/1 r0 by0/0 v0"}},
        {"a higher channel preempts: the lower one waits",
         {{MC, 0, A, W, false}, {MC, 1, I, A, false}},
         {"3:3/1 r6 by3/2 v1", "1:3/2 r0 by0/0 v0"}},
        {"the playing channel ends and the waiting one resumes: nobody preempted anybody",
         {{MC, 1, A, I, false}, {MC, 0, W, A, false}},
         {"2:3/2 r3 by0/0 v0", "1:3/1 r1 by0/0 v0"}},
        {"a lower channel waits behind the playing pattern",
         {{PAT, 7, A, A, false}, {MC, 2, I, W, false}},
         {"4:3/3 r2 by4/7 v0"}},
        {"a waiting channel's stream ends", {{MC, 2, W, I, false}}, {"2:3/3 r4 by0/0 v0"}},
        {"an incoming call takes the unit; the page it ended was preempted, not resumed",
         {{MC, 0, A, I, false}, {SIP, 0, I, A, true}},
         {"3:3/1 r6 by1/0 v0", "10:1/0 r0 by0/0 v0 2001"}},
        {"a calling pattern's call ends", {{PAT, 5, A, I, true}}, {"12:4/5 r3 by0/0 v0"}},
        {"a calling pattern starts", {{PAT, 5, I, A, true}}, {"11:4/5 r0 by0/0 v0 2001"}},
        {"a channel disabled by the settings while it played",
         {{MC, 0, A, D, false}},
         {"2:3/1 r3 by0/0 v0"}},
        {"settings enabling a channel write nothing", {{MC, 0, D, I, false}}, {}},
    };
    for (const PlanCase& c : cases) {
        // Both views start zeroed, so a row that the case does not name is equal in both and
        // yields no record.
        prictl_journal_view_s before{}, after{};
        for (const Change& ch : c.rows) {
            before.status[ch.kind][ch.num] = ch.before;
            after.status[ch.kind][ch.num] = ch.after;
            // Separates a call from a plain play: pattern 5 going from active to inactive gives
            // record 12 with the flag, where a channel's end gives 2.
            after.call[ch.kind][ch.num] = ch.call ? 1 : 0;
        }
        prictl_journal_plan_s plan{};
        // The number is offered in every case, but only the two records of a call that starts, 10
        // and 11, carry it.
        prictlJournalPlan(before, after, "2001", &plan);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < plan.count; ++i)
            got.push_back(Brief(plan.rec[i]));
        // Compares order as well as content; a preempted source is written before the one that
        // takes its place.
        EXPECT_EQ(got, c.expected) << c.why;
    }
}

TEST(JournalPlan, RegistrationChangesCarryTheAccountAndState)
{
    prictl_journal_view_s before{}, after{};
    // Makes account 1 equal in both views, so the change of account 0 from blank to 3 is the only
    // one.
    before.regState[0] = before.regState[1] = after.regState[1] = PRICTL_SIP_REG_STATE_BLANK;
    after.regState[0] = 3;
    // Copies no terminator; the zeroed view supplies it.
    std::memcpy(after.regAccount[0], "2001", 4);
    prictl_journal_plan_s plan{};
    // The number argument is empty here, so the 2001 in the record can only come from the account
    // field.
    prictlJournalPlan(before, after, "", &plan);
    ASSERT_EQ(plan.count, 1u);
    EXPECT_EQ(Brief(plan.rec[0]), "20:1/0 r0 by0/0 v3 2001");

    // A step of more changes than a plan holds keeps the first ones and stops there.
    prictl_journal_view_s busy{};
    // Every pattern row goes from 0 to waiting, which is more changes than one plan can hold.
    for (int n = 0; n < PRITBL_PATTERN_ROWS; ++n)
        busy.status[PAT][n] = W;
    prictlJournalPlan(prictl_journal_view_s{}, busy, "", &plan);
    EXPECT_EQ(plan.count, PRICTL_JOURNAL_PLAN_MAX);
}

std::vector<cmn_journal_rec_s> ReadJournal()
{
    return journal_records::Read();
}

// Runs the real arbiter on three channels and reads the journal afterwards. The player is the only
// peer that should hear anything, so its inbox is left out of SilentPeers.
class JournalArbiter : public ArbiterPeers
{
  protected:
    void SetUpScreens() override
    {
        (void)std::remove(kJournal);
        // The smaller number wins: channel 2 (20) outranks channel 1 (30), which outranks channel
        // 3 (40).
        WriteScreen("Priority", R"({"pri_type3": 30, "pri_type4": 20, "pri_type5": 40})");
        WriteScreen("Multicast", R"({
    "mul_ip1": "239.1.1.1", "mul_port1": 6001,
    "mul_ip2": "239.1.1.2", "mul_port2": 6002,
    "mul_ip3": "239.1.1.3", "mul_port3": 6003
})");
    }
    std::vector<Inbox*> SilentPeers() override
    {
        return {monitor_.get(), sip_.get(), rtsp_.get(), onvif_.get()};
    }
};

TEST_F(JournalArbiter, APreemptedPageAndItsResumptionAreWrittenAsDecided)
{
    Report(PRICTL_STATUS_START, 1, 30);
    ASSERT_EQ(NextPlay(), Reported(1));
    Report(PRICTL_STATUS_START, 2, 20);
    // The player is told to stop before it is given the new stream.
    ASSERT_EQ(NextPlay(), kStop);
    ASSERT_EQ(NextPlay(), Reported(2));
    Report(PRICTL_STATUS_START, 3, 40);
    ASSERT_TRUE(NoPlay());
    Report(PRICTL_STATUS_END, 2, 20);
    ASSERT_EQ(NextPlay(), kStop);
    // Channel 1 (30) comes back ahead of channel 3 (40). The codec is 0 because the screen above
    // sets none.
    ASSERT_EQ(NextPlay(), Resumed(1, 0));
    // The playing state follows the journal's write, so the records are there by now.
    Outcome last = Report(PRICTL_STATUS_END, 1, 30);
    EXPECT_EQ(Channels(last.state), "0010000000");
    ASSERT_EQ(NextPlay(), kStop);
    ASSERT_EQ(NextPlay(), Resumed(3, 0));

    std::vector<std::string> got;
    for (const cmn_journal_rec_s& r : ReadJournal()) {
        EXPECT_EQ(r.magic, CMN_JOURNAL_MAGIC);
        EXPECT_EQ(r.version, CMN_JOURNAL_VERSION);
        EXPECT_EQ(r.origin, CMN_JOURNAL_ORIGIN_ARBITER);
        // The time is in microseconds; a value in milliseconds would be a thousand times too small
        // to pass.
        EXPECT_GT(r.time_us, 1600000000LL * 1000000);
        got.push_back(Brief(r));
    }
    // Channel 3 never played before its turn came, yet it is written with r1 like channel 1:
    // leaving the waiting state is what counts as resuming.
    const std::vector<std::string> expected = {
        "1:3/1 r0 by0/0 v0", // channel 1 starts
        "3:3/1 r6 by3/2 v1", // preempted by channel 2, waits
        "1:3/2 r0 by0/0 v0", // channel 2 starts
        "4:3/3 r2 by3/2 v0", // channel 3 waits behind channel 2
        "2:3/2 r3 by0/0 v0", // channel 2 ends
        "1:3/1 r1 by0/0 v0", // channel 1 resumes
        "2:3/1 r3 by0/0 v0", // channel 1 ends
        "1:3/3 r1 by0/0 v0", // channel 3 resumes
    };
    EXPECT_EQ(got, expected);
}

// ONVIF ranks below every channel here, so that a playing channel refuses it.
class JournalOnvif : public JournalArbiter
{
  protected:
    void SetUpScreens() override
    {
        // The base call has to come first: it removes the old journal and writes priorities that
        // the next line replaces.
        JournalArbiter::SetUpScreens();
        WriteScreen("Priority", R"({"pri_type2": 50, "pri_type3": 30, "pri_type4": 20})");
    }
    std::vector<Inbox*> SilentPeers() override
    {
        // The RTSP inbox is missing from this list because the refusal is sent there.
        return {monitor_.get(), sip_.get(), onvif_.get()};
    }
};

TEST_F(JournalOnvif, ARefusedSourceIsWrittenWithTheSourceThatPlays)
{
    Report(PRICTL_STATUS_START, 2, 20);
    ASSERT_EQ(NextPlay(), Reported(2));
    ASSERT_EQ(PriCtlONVIFReception(PRICTL_STATUS_START, PRICTL_ONVIF_FLAG_OBSRV), 0);
    // Waits for the arbiter's answer, which shows channel 2 still playing.
    Outcome o = Handled();
    EXPECT_EQ(Channels(o.state), "0100000000");
    auto refused = rtsp_->Expect(RTSP_MSG_KIND_NOTICE, 1000ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->msg_type, RTSP_MSG_TYPE_CANCEL);
    Report(PRICTL_STATUS_END, 2, 20);
    ASSERT_EQ(NextPlay(), kStop);

    std::vector<std::string> got;
    for (const cmn_journal_rec_s& r : ReadJournal())
        got.push_back(Brief(r));
    // The refused source is not kept waiting, so the end of channel 2 brings no fourth record.
    EXPECT_EQ(got, (std::vector<std::string>{"1:3/2 r0 by0/0 v0", "5:2/0 r2 by3/2 v0",
                                             "2:3/2 r3 by0/0 v0"}));
}

} // namespace
