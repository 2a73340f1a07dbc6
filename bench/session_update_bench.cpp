// The example update through the session API, over a simulated device at USB
// full-speed pacing (one report per 1 ms frame each way, 1 ms answer latency)
// in real time, as scripts/demo.sh runs it through the contract's export:
// with ready waits and with the contract's fixed waits. Wall time, and the
// process's CPU time over its wall time (how much the waits cost).

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <string>

#include "example_device.h"
#include "quillmere/session.h"

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const std::string& exampleFile() {
    static const std::string path = [] {
        const std::string p = "/tmp/quillmere-bench-example.hex";
        std::ofstream(p, std::ios::binary) << qm::example::exampleHexText();
        return p;
    }();
    return path;
}

void update(benchmark::State& state, qm_waits waits, const char* path) {
    qm_session* session = nullptr;
    char error[256];
    if (qm_open(path, &session, error, sizeof error) != QM_OK) {
        state.SkipWithError(error);
        return;
    }
    qm_update_options options = QM_INIT(qm_update_options);
    options.waits = waits;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds(), wall0 = wallSeconds();
        const qm_status status = qm_update(session, exampleFile().c_str(), &options, nullptr);
        cpu += processCpuSeconds() - cpu0;
        wall += wallSeconds() - wall0;
        if (status != QM_OK) {
            state.SkipWithError(qm_last_error(session));
            break;
        }
    }
    qm_close(session);
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
    state.counters["cpu_over_wall_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

void ReadyWaits(benchmark::State& state) {
    update(state, QM_WAITS_READY, "sim:bench-ready?pacing=usb-full-speed&clock=real");
}
void FixedWaits(benchmark::State& state) {
    update(state, QM_WAITS_FIXED, "sim:bench-fixed?pacing=usb-full-speed&clock=real");
}

BENCHMARK(ReadyWaits)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FixedWaits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
