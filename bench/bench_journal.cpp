// What the journal costs the arbiter: the step after every handled message when nothing
// changed (the common case), a step that writes one record, and the write alone (the floor of
// both). Left out: the message handling around the step, and the page cache written out to
// the disk.
// Host or sandbox: build/bench/bench_journal (writes under a fresh folder in /tmp).
#include "bench/bench_ratios.h"
#include "common/cmn_journal.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_journal.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>

namespace
{

void BM_StepNothingChanged(benchmark::State& state)
{
    prictlJournalReset();
    for (auto _ : state)
        prictlJournalStep();
}
BENCHMARK(BM_StepNothingChanged);

void BM_StepOneStartOrEnd(benchmark::State& state)
{
    st_prictl_tbl& row = Tbl_priority[PRITBL_KIND_MULTICAST][0];
    prictlJournalReset();
    for (auto _ : state) {
        row.status = row.status == PRITBL_STS_ACTIVE ? PRITBL_STS_INACTIVE : PRITBL_STS_ACTIVE;
        prictlJournalStep();
    }
    row.status = PRITBL_STS_INACTIVE;
}
BENCHMARK(BM_StepOneStartOrEnd);

void BM_WriteOneRecord(benchmark::State& state)
{
    cmn_journal_rec_s r = CmnJournalRecord(CMN_JOURNAL_PAGE_START);
    for (auto _ : state)
        benchmark::DoNotOptimize(CmnJournalWrite(r));
}
BENCHMARK(BM_WriteOneRecord);

} // namespace

int main(int argc, char** argv)
{
    char dir[] = "/tmp/bench-journal-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    (void)setenv(CMN_JOURNAL_DIR_ENV, dir, 1);
    (void)priTblInit();
    (void)bench::RunWithRatios(
        argc, argv,
        {{"step, nothing changed", "BM_StepNothingChanged", "BM_WriteOneRecord"},
         {"step that writes one record", "BM_StepOneStartOrEnd", "BM_WriteOneRecord"}});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
