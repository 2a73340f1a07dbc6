// Gang updates of 1, 4, 8 and 16 simulated devices with the example firmware at
// USB full-speed pacing on the real clock: each device on a port of its own
// (one private 1 ms frame each), or all behind one shared full-speed hub (15
// interrupt transactions per frame for all of them together).
//
// Counters, per update of the whole gang:
//   alone_ratio  wall time over that of one device updated alone
//   limit_ms     the bus's own limit for the same reports: the larger of the
//                busiest device's reports one way (one per frame each way) and,
//                behind a hub, all transactions of the gang over the hub's budget
//   limit_ratio  wall time over limit_ms (the goal: at most 1.1)
//   cpu_ratio    the process's CPU time over the wall time
// The CPU column is the process's CPU time (all threads).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "example_device.h"
#include "gang.h"
#include "host/simulated.h"
#include "support/temp_file.h"

namespace {

using namespace qm;

const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

// Devices made once per gang (a simulated device lives until the process ends).
std::vector<std::string> gangOf(std::size_t n, bool sharedHub) {
    static int generation = 0;
    const std::string run = std::to_string(++generation);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i) {
        std::string path = "sim:bench" + run + "-" + std::to_string(i) + "?pacing=usb-full-speed&clock=real&port=1-1." +
                           std::to_string(i + 1);
        if (sharedHub) path += "&hub=bench" + run;
        char error[256] = "";
        if (qm_declare_simulated_device(path.c_str(), error, sizeof error) != QM_OK) throw std::runtime_error(error);
        host::SimulatedDevice d;
        Error e;
        host::simulatedDevice(path, d, e);
        d.device->wireLogLimit = 0;  // every report of an update counted
        paths.push_back(path);
    }
    return paths;
}

struct Traffic {
    std::uint64_t busiestOneWay = 0;  // reports of the busiest device in its busier direction
    std::uint64_t transactions = 0;   // reports both ways, all devices
};

Traffic trafficOf(const std::vector<std::string>& paths) {
    Traffic t;
    for (const std::string& path : paths) {
        host::SimulatedDevice d;
        Error e;
        host::simulatedDevice(path, d, e);
        std::uint64_t out = 0, in = 0;
        for (const auto& entry : d.device->wireLog()) (entry.direction == sim::Direction::ToDevice ? out : in)++;
        t.busiestOneWay = std::max({t.busiestOneWay, out, in});
        t.transactions += out + in;
        d.device->clearWireLog();
    }
    return t;
}

double updateSeconds(const std::vector<std::string>& paths) {
    gang::Options o;
    o.command = gang::Command::Update;
    o.hexPath = exampleFile().path();
    o.paths = paths;
    gang::Runner runner(o);
    const auto start = std::chrono::steady_clock::now();
    const gang::RunResult result = runner.run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.exitCode() != gang::kExitSuccess) throw std::runtime_error("the gang update failed");
    return s;
}

void BM_GangUpdate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool sharedHub = state.range(1) != 0;
    const std::vector<std::string> alone = gangOf(1, sharedHub);
    const double aloneSeconds = updateSeconds(alone);
    trafficOf(alone);

    const std::vector<std::string> paths = gangOf(n, sharedHub);
    double wall = 0;
    Traffic traffic;
    std::size_t runs = 0;
    const std::clock_t cpuStart = std::clock();
    for (auto _ : state) {
        const double s = updateSeconds(paths);
        state.SetIterationTime(s);
        wall += s;
        const Traffic t = trafficOf(paths);
        traffic.busiestOneWay = std::max(traffic.busiestOneWay, t.busiestOneWay);
        traffic.transactions = std::max(traffic.transactions, t.transactions);
        ++runs;
    }
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double mean = wall / static_cast<double>(runs);
    state.counters["cpu_ratio"] = cpu / wall;
    double limitMs = static_cast<double>(traffic.busiestOneWay);
    if (sharedHub)
        limitMs = std::max(limitMs, static_cast<double>(traffic.transactions) / sim::Hub::kDefaultBudget);
    state.counters["alone_ratio"] = mean / aloneSeconds;
    state.counters["limit_ms"] = limitMs;
    state.counters["limit_ratio"] = mean * 1000.0 / limitMs;
    state.counters["transactions"] = static_cast<double>(traffic.transactions);
    state.SetLabel(sharedHub ? "one shared hub" : "a port each");
}

}  // namespace

BENCHMARK(BM_GangUpdate)
    ->ArgNames({"devices", "hub"})
    ->ArgsProduct({{1, 4, 8, 16}, {0, 1}})
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
