// A console reporter that prints, after Google Benchmark's own rows, each figure against its
// floor from the same run: "<what>  <figure>  floor <floor>  <ratio>x".
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench
{

struct RatioRow {
    const char* what;
    const char* figure; // benchmark names as Google Benchmark prints them
    const char* floor;
};

class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    explicit RatioReporter(std::vector<RatioRow> rows) : rows_(std::move(rows)) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                          benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const RatioRow& row : rows_) {
            auto a = ns_.find(row.figure), b = ns_.find(row.floor);
            if (a == ns_.end() || b == ns_.end() || b->second <= 0) {
                printf("%-48s (not measured)\n", row.what);
                continue;
            }
            printf("%-48s %10.1f ns  floor %10.1f ns  %.2fx\n", row.what, a->second, b->second,
                   a->second / b->second);
        }
    }

  private:
    std::vector<RatioRow> rows_;
    std::map<std::string, double> ns_;
};

// Runs the registered benchmarks with the rows printed at the end.
inline int RunWithRatios(int argc, char** argv, std::vector<RatioRow> rows)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(std::move(rows));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
