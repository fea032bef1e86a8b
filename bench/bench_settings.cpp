// A full arbiter settings load against its floor: the same JSON files loaded with json.load
// in the same embedded interpreter. Warm: the same files again, re-read on every load (the
// modules' identity cache off) and with it on. Cold: every file rewritten with one value
// changed before each load, as a settings change leaves it, for ours and for the floor. Left
// out: the first import of the modules, and files rewritten whole.
//
//   bench_settings [rounds]      each round times every load and its floor one after the
//                                other (which goes first alternates); medians of five blocks
//                                of rounds, and the spread of the blocks' ratios
//   bench_settings --benchmark_...  the same loads as Google Benchmark runs them (for callgrind)
#include "priority_control/prictl_config.h"
#include "settings/py_interpreter.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Screens as a configured unit has them: 100 named patterns, 20 media sets of 100 files each,
// 112 priorities, ONVIF and event settings.
const char* kPopulate = R"(
import json, os
d = os.environ['QEL_CONFIG_DIR']
def save(screen, obj):
    with open(os.path.join(d, 'Config_%s.json' % screen), 'w') as f:
        json.dump(obj, f, indent=4)
save('Pattern', {k: v for n in range(1, 101) for k, v in {
    'pat_patname%d' % n: 'pattern %d' % n, 'pat_patoptype%d' % n: 1 + n % 3,
    'pat_medsor%d' % n: 'set%d' % (1 + n % 20), 'pat_medplaycount%d' % n: 1}.items()})
save('Media', {k: v for s in range(1, 21) for k, v in [('med_setname%d' % s, 'set%d' % s)] +
               [('med_setsel%d_%d' % (s, j), '/home/root/audio/set%d/file%03d.wav' % (s, j))
                for j in range(1, 101)]})
save('Priority', {'pri_type%d' % k: k for k in range(1, 113)})
save('Onvif', {'au_onvifact': 0, 'au_onvifmode': 0, 'au_onvifuser': 'admin', 'au_onvifpass': 'x'})
save('Event', {'eve_ctlin': 1, 'eve_ctlin2': 2, 'eve_pa': 0, 'eve_talk': 0, 'eve_outonvif': 0,
               'eve_realtime': 0})
rewrites = [0]
def rewrite():
    # One other value in every file: what a read before knew must not stand in for it.
    rewrites[0] += 1
    r = rewrites[0]
    for s in ('Pattern', 'Priority', 'Media', 'Onvif', 'Event'):
        p = os.path.join(d, 'Config_%s.json' % s)
        with open(p) as f:
            obj = json.load(f)
        k = sorted(obj)[r % len(obj)]
        v = obj[k]
        obj[k] = (v + 1) % 2 if isinstance(v, int) else v[:-1] + chr(ord('a') + r % 26)
        with open(p, 'w') as f:
            json.dump(obj, f, indent=4)
def reread(on):
    os.environ['QEL_SETTINGS_CACHE'] = '0' if on else '1'
def floor_load():
    for s in ('Pattern', 'Priority', 'Media', 'Onvif', 'Event'):
        with open(os.path.join(d, 'Config_%s.json' % s)) as f:
            json.load(f)
)";

// One interpreter with the settings screens written out for it, plus owned references to the three
// Python functions the loads call. The references are kept for the life of the process, so callers
// use them without taking or dropping counts.
struct Unit {
    std::unique_ptr<settings::PyInterpreter> py;
    PyObject* floor = nullptr;
    PyObject* rewrite = nullptr;
    PyObject* reread = nullptr;
    Unit()
    {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/bench_settings_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        // Has to come before the interpreter starts: Python fills os.environ when os is first
        // imported, and the populate script takes its directory from there.
        setenv("QEL_CONFIG_DIR", dir, 1);
        py = std::make_unique<settings::PyInterpreter>();
        PyRun_SimpleString(kPopulate);
        // PyImport_AddModule gives a borrowed reference, so main is not released;
        // PyRun_SimpleString defined the functions in this same module.
        PyObject* main = PyImport_AddModule("__main__");
        floor = PyObject_GetAttrString(main, "floor_load");
        rewrite = PyObject_GetAttrString(main, "rewrite");
        reread = PyObject_GetAttrString(main, "reread");
        InitSettingPrictlProcess();
    }
};

// Builds the Unit on the first call and hands out the same one afterwards. Benchmarks call it
// ahead of their timing loop, which keeps interpreter start and file creation out of the figures,
// and a usage error never starts Python.
Unit& TheUnit()
{
    static Unit u;
    return u;
}

// Calls fn with one argument, or with none when arg is null. A Python exception is printed and
// thereby cleared, so it is not still pending at the next call, but the caller gets no sign of it.
void Call(PyObject* fn, PyObject* arg = nullptr)
{
    PyObject* r = arg ? PyObject_CallOneArg(fn, arg) : PyObject_CallNoArgs(fn);
    if (!r)
        PyErr_Print();
    Py_XDECREF(r);
}

// True only if both loads return 0; the second is not tried when the first fails.
bool LoadAll()
{
    return LoadMasterSettingPriorityProcess() == 0 && LoadReferencePrioritySetting() == 0;
}

void BM_JsonLoadFloor(benchmark::State& state)
{
    Unit& u = TheUnit();
    for (auto _ : state) {
        // Called directly and not through Call(), so that a null result can mark the benchmark as
        // failed.
        PyObject* r = PyObject_CallNoArgs(u.floor);
        if (!r)
            state.SkipWithError("floor failed");
        Py_XDECREF(r);
    }
}
BENCHMARK(BM_JsonLoadFloor)->Unit(benchmark::kMillisecond);

// The switch is an environment variable shared by the whole process, so it is set back after the
// loop; otherwise the benchmarks that follow would also run with the cache off. SkipWithError does
// not return from the function, so the reset is reached after a failed load too.
void BM_ArbiterSettingsLoadReread(benchmark::State& state)
{
    Unit& u = TheUnit();
    Call(u.reread, Py_True);
    for (auto _ : state)
        if (!LoadAll())
            state.SkipWithError("load failed");
    Call(u.reread, Py_False);
}
BENCHMARK(BM_ArbiterSettingsLoadReread)->Unit(benchmark::kMillisecond);

// Leaves the cache switch as it finds it: '1' once BM_ArbiterSettingsLoadReread has run, or
// whatever the process was started with when a filter picks this benchmark alone.
void BM_ArbiterSettingsLoad(benchmark::State& state)
{
    TheUnit();
    for (auto _ : state)
        if (!LoadAll())
            state.SkipWithError("load failed");
}
BENCHMARK(BM_ArbiterSettingsLoad)->Unit(benchmark::kMillisecond);

void BM_JsonLoadFloorCold(benchmark::State& state)
{
    Unit& u = TheUnit();
    for (auto _ : state) {
        // The rewrite parses and dumps all five files, work that would swamp the load, so the
        // clock is stopped around it. The changed key moves on by one each time: with the six keys
        // of Event, rewrites 1 and 7 both touch index 1.
        state.PauseTiming();
        Call(u.rewrite);
        state.ResumeTiming();
        Call(u.floor);
    }
}
BENCHMARK(BM_JsonLoadFloorCold)->Unit(benchmark::kMillisecond);

void BM_ArbiterSettingsLoadCold(benchmark::State& state)
{
    Unit& u = TheUnit();
    for (auto _ : state) {
        state.PauseTiming();
        Call(u.rewrite);
        state.ResumeTiming();
        if (!LoadAll())
            state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_ArbiterSettingsLoadCold)->Unit(benchmark::kMillisecond);

// The rows as Google Benchmark prints them, then each load against its floor.
class Ratios : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Keeps the usual console rows; the code below only collects figures on the side.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto row = [&](const char* what, const char* load, const char* floor) {
            // A benchmark left out by a filter has no entry, and operator[] then yields 0; the
            // check on b prints its ratio as 0.00x instead of dividing by zero.
            double a = ms_[load], b = ms_[floor];
            printf("%-44s %8.3f ms  floor %8.3f ms  %.2fx\n", what, a, b, b > 0 ? a / b : 0.0);
        };
        row("warm, files re-read", "BM_ArbiterSettingsLoadReread", "BM_JsonLoadFloor");
        row("warm, the modules' identity cache on", "BM_ArbiterSettingsLoad", "BM_JsonLoadFloor");
        row("cold, one value changed in every file", "BM_ArbiterSettingsLoadCold",
            "BM_JsonLoadFloorCold");
    }

  private:
    std::map<std::string, double> ms_;
};

// Sorts its own copy, since the caller still needs the samples in round order to cut blocks. For
// an even count it takes the upper middle: {1, 2, 3, 4} gives index 2, so 3. Empty input gives 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Milliseconds of one call.
template <typename F> double Time(F f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs each kind of load next to its floor in every round, so slow drift of the machine falls on
// both sides alike. The first failed load ends the rounds, and the function returns 1 without
// printing figures.
int Interleaved(int rounds)
{
    Unit& u = TheUnit();
    bool ok = LoadAll(); // the modules' first import, left out
    // kKinds is the count and sizes the arrays; names must keep the order of the enumerators.
    enum { kReread, kCached, kCold, kKinds };
    const char* names[kKinds] = {"warm, files re-read", "warm, the modules' identity cache on",
                                 "cold, one value changed in every file"};
    std::vector<double> load[kKinds], floor[kKinds];
    for (int r = 0; r < rounds && ok; ++r) {
        for (int k = 0; k < kKinds && ok; ++k) {
            double a = 0, b = 0;
            if (k != kCold)
                ok = LoadAll() && ok; // warm: the files as the last cold step left them, seen
            for (int half = 0; half < 2; ++half) {
                const bool floorFirst = r % 2 == 0;
                // In round 0 floorFirst is true, so half 0 is the floor and half 1 the load; in
                // round 1 the comparison turns round and the load goes first.
                const bool isFloor = (half == 0) == floorFirst;
                // Done for each half, outside Time(), so whichever goes second also meets freshly
                // changed files.
                if (k == kCold)
                    Call(u.rewrite);
                if (k == kReread)
                    Call(u.reread, Py_True);
                // The load stands before && ok so that it runs whatever ok holds, while an earlier
                // failure cannot be overwritten by a later success.
                if (isFloor)
                    b = Time([&] { Call(u.floor); });
                else
                    a = Time([&] { ok = LoadAll() && ok; });
                if (k == kReread)
                    Call(u.reread, Py_False);
            }
            load[k].push_back(a);
            floor[k].push_back(b);
        }
    }
    if (!ok) {
        fprintf(stderr, "a settings load failed\n");
        return 1;
    }
    constexpr int kBlocks = 5;
    printf("%d rounds; medians, and the lowest and highest ratio of %d blocks of rounds\n", rounds,
           kBlocks);
    for (int k = 0; k < kKinds; ++k) {
        std::vector<double> ratios;
        // Whole rounds per block: 403 rounds give 80, and the last 3 count only in the overall
        // medians.
        const std::size_t per = load[k].size() / kBlocks;
        for (int b = 0; per > 0 && b < kBlocks; ++b) {
            // Cuts block b out of a series; with 80 per block, b = 1 covers rounds 80 to 159. Load
            // and floor use the same bounds, so a ratio compares the same rounds.
            auto from = [&](const std::vector<double>& v) {
                return std::vector<double>(v.begin() + b * per, v.begin() + (b + 1) * per);
            };
            ratios.push_back(Median(from(load[k])) / Median(from(floor[k])));
        }
        // After sorting, front and back are the lowest and highest ratio, no longer the first and
        // last block.
        std::sort(ratios.begin(), ratios.end());
        const double a = Median(load[k]), b = Median(floor[k]);
        printf("%-40s %8.3f ms  floor %8.3f ms  %.2fx  [%.2f - %.2f]\n", names[k], a, b,
               b > 0 ? a / b : 0.0, ratios.empty() ? 0.0 : ratios.front(),
               ratios.empty() ? 0.0 : ratios.back());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Only the first argument selects the mode, by its 11-character prefix; anything else is read
    // as a round count.
    if (argc > 1 && std::strncmp(argv[1], "--benchmark", 11) == 0) {
        benchmark::Initialize(&argc, argv);
        Ratios reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }
    // atoi turns text that is not a number into 0, which the check below rejects. Five is the
    // least that gives each of the kBlocks blocks one round.
    const int rounds = argc > 1 ? atoi(argv[1]) : 400;
    if (rounds < 5) {
        fprintf(stderr, "usage: bench_settings [rounds (at least 5)] | [--benchmark_...]\n");
        return 2;
    }
    return Interleaved(rounds);
}
