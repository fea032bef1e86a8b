// What the arbiter decided, as journal records: the rows whose state changed while one
// message was handled, the registrations that changed, and the sources it refused.
#pragma once

#include "common/cmn_journal.h"
#include "priority_control/prictl_PriorityTableControl.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The part of the arbiter's state the journal follows.
struct prictl_journal_view_s {
    std::uint8_t status[PRITBL_KIND_COUNT_NUM][PRITBL_ROWS];
    std::uint8_t call[PRITBL_KIND_COUNT_NUM][PRITBL_ROWS]; // 1: the row is a call, 2: one placed
    unsigned int regState[2];                              // broadcast, talk
    char regAccount[2][CMN_JOURNAL_TEXT_SIZE];
};

constexpr std::size_t PRICTL_JOURNAL_PLAN_MAX = 16;
struct prictl_journal_plan_s {
    std::array<cmn_journal_rec_s, PRICTL_JOURNAL_PLAN_MAX> rec;
    std::size_t count;
};

// The records that turn `before` into `after`, ends first, then preemptions, waits, starts
// and registrations; records have kind, source, ids, reason and value set, no stamp. A step
// with more changes than fit keeps the first PRICTL_JOURNAL_PLAN_MAX.
void prictlJournalPlan(const prictl_journal_view_s& before, const prictl_journal_view_s& after,
                       const char* callAccount, prictl_journal_plan_s* out) noexcept;

// The arbiter's tables now.
void prictlJournalView(prictl_journal_view_s* out) noexcept;
// Takes the current state as the one nothing is written for (start-up, after settings).
void prictlJournalReset() noexcept;
// After a handled message: writes what changed since the last step.
void prictlJournalStep() noexcept;
// A source judged and neither played nor queued.
void prictlJournalRefused(int kind, int num, int activeKind, int activeNum) noexcept;
// The console's call to `target` not placed: `reason` a cmn_journal_reason_e, the playing row
// (kind -1 for none) the source that outranked it.
void prictlJournalCallRefused(std::uint8_t reason, int activeKind, int activeNum,
                              const char* target) noexcept;
