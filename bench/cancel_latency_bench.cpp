// How long each long call of the session API takes to return after
// qm_cancel(), over simulated devices in real time (clock=real, USB
// full-speed pacing), each call caught where it waits longest: the update in
// its first fixed wait, programming and the ready wait on a device still busy
// with its erase (a write waits for it), verify and read on a device that
// stopped answering. Another thread cancels after a delay that moves across
// the iterations, so that the cancel lands at every point of a wait's slice.
// Counters: the worst and the mean latency from qm_cancel() to the return,
// in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "example_device.h"
#include "host/simulated.h"
#include "quillmere/session.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& exampleFile() {
    static const std::string path = [] {
        const std::string p = "/tmp/quillmere-bench-cancel-example.hex";
        std::ofstream(p, std::ios::binary) << qm::example::exampleHexText();
        return p;
    }();
    return path;
}

std::string freshPath(const char* what, const std::string& keys) {
    static int counter = 0;
    return std::string("sim:cancel-") + what + "-" + std::to_string(++counter) + "?clock=real&pacing=usb-full-speed" +
           (keys.empty() ? "" : "&" + keys);
}

// Puts a session where the call will wait; false with a reason on failure.
using Arrange = std::function<bool(qm_session*, const std::string& path)>;
using Call = std::function<qm_status(qm_session*)>;

bool queried(qm_session* s) { return qm_query(s, nullptr) == QM_OK; }
bool loaded(qm_session* s) {
    return queried(s) && qm_load_hex(s, exampleFile().c_str(), nullptr, nullptr) == QM_OK;
}
bool erasedAndBusy(qm_session* s, const std::string&) { return loaded(s) && qm_erase(s) == QM_OK; }
bool silent(qm_session* s, const std::string& path) {
    if (!loaded(s)) return false;
    qm::host::SimulatedDevice device;
    qm::Error e;
    if (!qm::host::simulatedDevice(path, device, e)) return false;
    device.device->behaviour.answerLimit = 0;  // from now on no read request is answered
    return true;
}

void cancelLatency(benchmark::State& state, const char* what, const std::string& keys, bool freshDevice,
                   const Arrange& arrange, const Call& call) {
    double worstMs = 0, totalMs = 0;
    std::string path = freshPath(what, keys);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (freshDevice && round > 0) path = freshPath(what, keys);
        qm_session* session = nullptr;
        char error[256];
        if (qm_open(path.c_str(), &session, error, sizeof error) != QM_OK) {
            state.SkipWithError(error);
            break;
        }
        if (!arrange(session, path)) {
            state.SkipWithError(qm_last_error(session));
            qm_close(session);
            break;
        }
        // 20 to 250 ms into the call, in steps that do not divide the 50 ms slice.
        const auto delay = std::chrono::milliseconds(20 + (round * 37) % 230);
        ++round;
        state.ResumeTiming();

        Clock::time_point cancelledAt;
        std::thread canceller([&] {
            std::this_thread::sleep_for(delay);
            cancelledAt = Clock::now();
            qm_cancel(session);
        });
        const qm_status status = call(session);
        const Clock::time_point returned = Clock::now();
        canceller.join();
        state.PauseTiming();
        if (status != QM_ERR_CANCELLED) {
            state.SkipWithError((std::string("not cancelled: ") + qm_status_name(status) + ": " +
                                 qm_last_error(session)).c_str());
            qm_close(session);
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(returned - cancelledAt).count();
        worstMs = std::max(worstMs, ms);
        totalMs += ms;
        qm_close(session);
        state.ResumeTiming();
    }
    state.counters["worst_cancel_ms"] = worstMs;
    state.counters["mean_cancel_ms"] = round > 0 ? totalMs / round : 0;
}

void Update(benchmark::State& state) {
    cancelLatency(state, "update", "", false, [](qm_session*, const std::string&) { return true; },
                  [](qm_session* s) {
                      qm_update_options fixed = QM_INIT(qm_update_options);
                      fixed.waits = QM_WAITS_FIXED;  // 5 s before the device is looked at
                      return qm_update(s, exampleFile().c_str(), &fixed, nullptr);
                  });
}
void Program(benchmark::State& state) {
    cancelLatency(state, "program", "busy-after-erase=60000", true, erasedAndBusy,
                  [](qm_session* s) { return qm_program(s); });
}
void WaitReady(benchmark::State& state) {
    cancelLatency(state, "wait", "busy-after-erase=60000", true, erasedAndBusy,
                  [](qm_session* s) { return qm_wait_ready(s, 0); });
}
void Verify(benchmark::State& state) {
    cancelLatency(state, "verify", "", true, silent, [](qm_session* s) { return qm_verify(s); });
}
void Read(benchmark::State& state) {
    cancelLatency(state, "read", "", true, silent, [](qm_session* s) { return qm_read(s); });
}

BENCHMARK(Update)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Program)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WaitReady)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Verify)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Read)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
