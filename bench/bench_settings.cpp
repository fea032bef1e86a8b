// A full arbiter settings load against its floor: the same JSON files loaded with json.load
// in the same embedded interpreter.
#include "priority_control/prictl_config.h"
#include "settings/py_interpreter.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <string>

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
def floor_load():
    for s in ('Pattern', 'Priority', 'Media', 'Onvif', 'Event'):
        with open(os.path.join(d, 'Config_%s.json' % s)) as f:
            json.load(f)
)";

// The setup both benchmarks share: a fresh directory filled by kPopulate, the interpreter and the
// arbiter's settings state. The order of the steps matters, as each builds on the one before.
struct Unit {
    std::unique_ptr<settings::PyInterpreter> py;
    PyObject* floor = nullptr;
    Unit()
    {
        // A writable array, because mkdtemp replaces the X characters in place; dir points into
        // it.
        char tmpl[] = "/tmp/bench_settings_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        // Must come before the interpreter starts: Python copies the environment into os.environ
        // when os is first imported, and kPopulate reads the directory from there.
        setenv("QEL_CONFIG_DIR", dir, 1);
        py = std::make_unique<settings::PyInterpreter>();
        PyRun_SimpleString(kPopulate);
        PyObject* main = PyImport_AddModule("__main__");
        // PyRun_SimpleString ran the script in __main__, so the function is found there. This
        // reference is owned and kept for the whole run.
        floor = PyObject_GetAttrString(main, "floor_load");
        InitSettingPrictlProcess();
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so the setup is not
// in the figures.
Unit& TheUnit()
{
    static Unit u;
    return u;
}

void BM_JsonLoadFloor(benchmark::State& state)
{
    Unit& u = TheUnit();
    for (auto _ : state) {
        PyObject* r = PyObject_CallNoArgs(u.floor);
        if (!r)
            state.SkipWithError("floor failed");
        // Accepts the null left by a Python exception; otherwise it frees the result in each
        // iteration.
        Py_XDECREF(r);
    }
}
BENCHMARK(BM_JsonLoadFloor)->Unit(benchmark::kMillisecond);

void BM_ArbiterSettingsLoad(benchmark::State& state)
{
    // Called only for its setup, in case this benchmark runs alone through a filter.
    TheUnit();
    for (auto _ : state) {
        // One iteration covers both loads; the second is not tried if the first fails.
        if (LoadMasterSettingPriorityProcess() != 0 || LoadReferencePrioritySetting() != 0)
            state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_ArbiterSettingsLoad)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
