/*
 * Turns changes in the priority table and the SIP registrations into journal records. A step takes
 * a fresh view of the state, compares it with the view kept from the step before, lets the planner
 * list the records, then stamps and writes them and keeps the new view. The reset sets that kept
 * view without writing and has to come before the first step, or the state at start-up would be
 * journaled as changes. Refusals leave no trace in the table, so they are written directly by
 * their own functions.
 */
#include "priority_control/prictl_journal.h"

#include "priority_control/prictl_SIP_Priority.h"

#include <cstring>

namespace
{

prictl_journal_view_s g_last{};

std::uint8_t SourceOf(int kind) noexcept
{
    switch (kind) {
    case PRITBL_KIND_SIP:
        return CMN_JOURNAL_SOURCE_SIP;
    case PRITBL_KIND_ONVIF:
        return CMN_JOURNAL_SOURCE_ONVIF;
    case PRITBL_KIND_MULTICAST:
        return CMN_JOURNAL_SOURCE_MULTICAST;
    case PRITBL_KIND_PATTERN:
        return CMN_JOURNAL_SOURCE_PATTERN;
    default:
        return CMN_JOURNAL_SOURCE_NONE;
    }
}

// Channel 1-10 for a multicast row, the pattern number for a pattern row, else 0.
std::int32_t IdOf(int kind, int num) noexcept
{
    if (kind == PRITBL_KIND_MULTICAST)
        return num + 1;
    if (kind == PRITBL_KIND_PATTERN)
        return num;
    return 0;
}

cmn_journal_rec_s Blank(cmn_journal_kind_e kind, int k, int n) noexcept
{
    // Zeroed first, so a record whose reason, value or opponent is not set later carries 0 there.
    cmn_journal_rec_s r{};
    r.kind = kind;
    r.source = SourceOf(k);
    r.id = IdOf(k, n);
    return r;
}

void SetBy(cmn_journal_rec_s* r, int k, int n) noexcept
{
    // A negative kind means that no other source is involved; the two fields then stay 0.
    if (k < 0)
        return;
    r->by = SourceOf(k);
    r->by_id = IdOf(k, n);
}

void Push(prictl_journal_plan_s* out, const cmn_journal_rec_s& r) noexcept
{
    // When the plan is full, further records are dropped without notice. As ends are pushed first
    // and registrations last, the later groups are the ones that go.
    if (out->count < out->rec.size())
        out->rec[out->count++] = r;
}

bool Playing(std::uint8_t s) noexcept
{
    return s == PRITBL_STS_ACTIVE;
}

bool Queued(std::uint8_t s) noexcept
{
    return s == PRITBL_STS_WAIT;
}

} // namespace

// Works on its arguments alone: it first finds the winner, then walks the table once per group of
// records, so the pass sets the order and not the row. Example: multicast row 2 goes from ACTIVE
// to WAIT while SIP goes from INACTIVE to ACTIVE with call 1. The winner is SIP row 0; the preempt
// pass writes channel 3 as preempted by SIP with value 1, and the start pass writes an incoming
// call.
void prictlJournalPlan(const prictl_journal_view_s& before, const prictl_journal_view_s& after,
                       const char* callAccount, prictl_journal_plan_s* out) noexcept
{
    if (!out)
        return;
    out->count = 0;
    // The row that plays after the step and did not before: the winner of this step.
    int winK = -1, winN = -1, nowK = -1, nowN = -1;
    for (int k = 0; k < PRITBL_KIND_COUNT_NUM; ++k)
        for (int n = 0; n < PRITBL_ROWS; ++n) {
            if (!Playing(after.status[k][n]))
                continue;
            // This row plays after the step, whether it is new or not. Wait records name it, since
            // a page may queue behind a source that has played for some time.
            nowK = k;
            nowN = n;
            // A waiting source that resumes won nothing: the one before it ended.
            if (!Playing(before.status[k][n]) && !Queued(before.status[k][n])) {
                // When a call ends and a waiting page resumes, no winner is set, so the call is
                // written as ended and not as preempted.
                winK = k;
                winN = n;
            }
        }
    enum { kEnds, kPreempts, kWaits, kStarts, kPasses };
    for (int pass = kEnds; pass < kPasses; ++pass)
        for (int k = 0; k < PRITBL_KIND_COUNT_NUM; ++k)
            for (int n = 0; n < PRITBL_ROWS; ++n) {
                std::uint8_t b = before.status[k][n], a = after.status[k][n];
                if (a == b)
                    continue;
                // Taken from the later view only, whose flags the step fills for changed rows;
                // unchanged rows have been skipped just above.
                bool call = after.call[k][n] != 0;
                bool lost = Playing(b) && !Playing(a);
                // Losing the channel counts as a preemption only if this step has a winner.
                bool preempted = lost && winK >= 0;
                if (pass == kEnds && lost && !preempted) {
                    cmn_journal_rec_s r =
                        Blank(call ? CMN_JOURNAL_CALL_END : CMN_JOURNAL_PAGE_END, k, n);
                    r.reason = CMN_JOURNAL_REASON_ENDED;
                    Push(out, r);
                } else if (pass == kEnds && Queued(b) && !Playing(a) && !Queued(a)) {
                    cmn_journal_rec_s r = Blank(CMN_JOURNAL_PAGE_END, k, n);
                    r.reason = CMN_JOURNAL_REASON_WITHDRAWN;
                    Push(out, r);
                } else if (pass == kPreempts && preempted) {
                    cmn_journal_rec_s r =
                        Blank(call ? CMN_JOURNAL_CALL_END : CMN_JOURNAL_PAGE_PREEMPTED, k, n);
                    r.reason = CMN_JOURNAL_REASON_PREEMPTED;
                    // 1 tells that the loser is queued and may resume, 0 that it is over.
                    r.value = Queued(a) ? 1 : 0;
                    SetBy(&r, winK, winN);
                    Push(out, r);
                } else if (pass == kWaits && Queued(a) && !Playing(b) && !lost) {
                    // A preempted row that goes to WAIT does not get here: its preemption record
                    // already tells that it is queued.
                    cmn_journal_rec_s r = Blank(CMN_JOURNAL_PAGE_WAIT, k, n);
                    r.reason = CMN_JOURNAL_REASON_HIGHER;
                    SetBy(&r, nowK, nowN);
                    Push(out, r);
                } else if (pass == kStarts && Playing(a)) {
                    cmn_journal_kind_e kind = CMN_JOURNAL_PAGE_START;
                    // Only a SIP row whose flag is not 2 is an incoming call; a call on a row of
                    // another kind counts as placed.
                    if (call)
                        kind = k == PRITBL_KIND_SIP && after.call[k][n] != 2 ? CMN_JOURNAL_CALL_IN
                                                                             : CMN_JOURNAL_CALL_OUT;
                    cmn_journal_rec_s r = Blank(kind, k, n);
                    if (Queued(b))
                        r.reason = CMN_JOURNAL_REASON_RESUMED;
                    if (call)
                        CmnJournalSetText(&r, callAccount);
                    Push(out, r);
                }
            }
    for (int i = 0; i < 2; ++i) {
        bool same =
            before.regState[i] == after.regState[i] &&
            std::strncmp(before.regAccount[i], after.regAccount[i], CMN_JOURNAL_TEXT_SIZE) == 0;
        if (same)
            continue;
        cmn_journal_rec_s r{};
        r.kind = CMN_JOURNAL_REGISTRATION;
        r.source = CMN_JOURNAL_SOURCE_SIP;
        // 0 is the broadcast registration and 1 the talk one, as in the view.
        r.id = i;
        r.value = static_cast<std::int32_t>(after.regState[i]);
        CmnJournalSetText(&r, after.regAccount[i]);
        Push(out, r);
    }
}

void prictlJournalView(prictl_journal_view_s* out) noexcept
{
    if (!out)
        return;
    // The accounts are compared byte by byte later, so the bytes past each text must be zero, or
    // equal accounts could look different. The zeros also terminate the copies, which take at most
    // CMN_JOURNAL_TEXT_SIZE - 1 bytes.
    std::memset(out, 0, sizeof *out);
    for (int k = 0; k < PRITBL_KIND_COUNT_NUM; ++k)
        for (int n = 0; n < PRITBL_ROWS; ++n)
            out->status[k][n] = static_cast<std::uint8_t>(Tbl_priority[k][n].status);
    SipRegInfo_s reg{};
    if (GetSipRegInfo(&reg) == 0) {
        out->regState[0] = reg.sipBroadcastState;
        out->regState[1] = reg.sipCallingState;
        std::memcpy(out->regAccount[0], reg.sipBroadcastAccount,
                    strnlen(reg.sipBroadcastAccount, CMN_JOURNAL_TEXT_SIZE - 1));
        std::memcpy(out->regAccount[1], reg.sipCallingAccount,
                    strnlen(reg.sipCallingAccount, CMN_JOURNAL_TEXT_SIZE - 1));
    }
}

void prictlJournalReset() noexcept
{
    prictlJournalView(&g_last);
}

void prictlJournalStep() noexcept
{
    // Static storage is reused by each step, so this function must not run twice at the same time.
    static prictl_journal_view_s now;
    prictlJournalView(&now);
    // The call flags are left out because a fresh view has them all at 0 while the kept one may
    // not; comparing them would show a change where none happened.
    if (std::memcmp(now.status, g_last.status, sizeof now.status) == 0 &&
        std::memcmp(now.regState, g_last.regState, sizeof now.regState) == 0 &&
        std::memcmp(now.regAccount, g_last.regAccount, sizeof now.regAccount) == 0)
        return;
    // Whether a row is a call is asked only of the rows that changed: it reads the pattern.
    for (int k = 0; k < PRITBL_KIND_COUNT_NUM; ++k)
        for (int n = 0; n < PRITBL_ROWS; ++n)
            if (now.status[k][n] != g_last.status[k][n])
                now.call[k][n] = k == PRITBL_KIND_SIP && prictlSipRowCallsOut()  ? 2
                                 : k == PRITBL_KIND_SIP || priTblIsSipCall(k, n) ? 1
                                                                                 : 0;
    char account[PRICTL_SIP_TEXT_SIZE] = {};
    (void)GetSipConnectInfo(account, sizeof account);
    account[sizeof account - 1] = '\0';
    static prictl_journal_plan_s plan;
    prictlJournalPlan(g_last, now, account, &plan);
    for (std::size_t i = 0; i < plan.count; ++i) {
        CmnJournalStamp(&plan.rec[i]);
        (void)CmnJournalWrite(plan.rec[i]);
    }
    // Kept even if a write failed, so a lost record is not written again at the next step.
    g_last = now;
}

void prictlJournalRefused(int kind, int num, int activeKind, int activeNum) noexcept
{
    bool call = kind == PRITBL_KIND_SIP || priTblIsSipCall(kind, num);
    // Written at once and not through a plan: a refused source neither plays nor waits, so the
    // next step would see no change.
    cmn_journal_rec_s r =
        CmnJournalRecord(call ? CMN_JOURNAL_CALL_REFUSED : CMN_JOURNAL_PAGE_REFUSED);
    r.source = SourceOf(kind);
    r.id = IdOf(kind, num);
    r.reason = g_RejectNewBroadcasting ? CMN_JOURNAL_REASON_REJECTING : CMN_JOURNAL_REASON_HIGHER;
    SetBy(&r, activeKind, activeNum);
    (void)CmnJournalWrite(r);
}

void prictlJournalCallRefused(std::uint8_t reason, int activeKind, int activeNum,
                              const char* target) noexcept
{
    cmn_journal_rec_s r = CmnJournalRecord(CMN_JOURNAL_CALL_REFUSED);
    r.source = CMN_JOURNAL_SOURCE_SIP;
    r.reason = reason;
    // With activeKind -1 the record names no opponent.
    SetBy(&r, activeKind, activeNum);
    CmnJournalSetText(&r, target);
    (void)CmnJournalWrite(r);
}
