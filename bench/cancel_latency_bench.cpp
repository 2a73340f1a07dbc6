// How long each long call of the session API takes to return after
// qm_cancel(), over simulated devices in real time (clock=real, USB
// full-speed pacing) that behave as real USB nodes do: a write to a busy
// device holds the system's writer (writes=blocking, up to 5 s) and answers
// still on their way reach the next read channel (late-answers=on). Each
// call is caught where it waits longest: the update in its first fixed wait,
// the ready wait of a device busy 7 s after its erase (its query held by the
// node), programming of such a device (its packets held), verify and read on
// a device that stopped answering, qm_wait, and a load from a pipe whose
// writer stays silent. Another thread cancels after a delay that moves
// across the 20 iterations, so that the cancel lands at every point of a
// wait's slice. Counters: the worst and the mean latency from qm_cancel() to
// the return, in milliseconds; the goal is a worst of at most 100 ms.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return std::string("sim:cancel-") + what + "-" + std::to_string(++counter) +
           "?clock=real&pacing=usb-full-speed&writes=blocking&late-answers=on" + (keys.empty() ? "" : "&" + keys);
}

// A FIFO whose writer (this process) holds it open and sends nothing.
const std::string& silentPipe() {
    static const std::string path = [] {
        const std::string p = "/tmp/quillmere-bench-cancel-silent-" + std::to_string(::getpid()) + ".hex";
        ::unlink(p.c_str());
        if (::mkfifo(p.c_str(), 0600) != 0) return std::string();
        if (::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) < 0) return std::string();  // kept open to the end
        return p;
    }();
    return path;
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
    cancelLatency(state, "program", "busy-after-erase=7000", true, erasedAndBusy,
                  [](qm_session* s) { return qm_program(s); });
}
void WaitReady(benchmark::State& state) {
    cancelLatency(state, "ready", "busy-after-erase=7000", true, erasedAndBusy,
                  [](qm_session* s) { return qm_wait_ready(s, 0); });
}
void Verify(benchmark::State& state) {
    cancelLatency(state, "verify", "", true, silent, [](qm_session* s) { return qm_verify(s); });
}
void Read(benchmark::State& state) {
    cancelLatency(state, "read", "", true, silent, [](qm_session* s) { return qm_read(s); });
}
void Wait(benchmark::State& state) {
    cancelLatency(state, "wait", "", false, [](qm_session*, const std::string&) { return true; },
                  [](qm_session* s) { return qm_wait(s, 10000); });
}
void LoadFromASilentPipe(benchmark::State& state) {
    if (silentPipe().empty()) return state.SkipWithError("no FIFO could be made in /tmp");
    cancelLatency(state, "load", "", false, [](qm_session* s, const std::string&) { return queried(s); },
                  [](qm_session* s) { return qm_load_hex(s, silentPipe().c_str(), nullptr, nullptr); });
}

BENCHMARK(Update)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WaitReady)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Program)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Verify)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Read)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Wait)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadFromASilentPipe)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
