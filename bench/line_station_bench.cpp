// A station of 16 simulated devices at USB full-speed pacing on the real
// clock, each on a port of its own, with serial numbers and records in
// PostgreSQL (a server of the benchmark's own), against the same gang run
// with neither. Each iteration runs both, one after the other, on devices of
// their own.
//
// Counters:
//   plain_s      wall time of the gang run without serial numbers or records
//   station_s    wall time of the station run (numbers taken, records written and sent)
//   ratio        station_s over plain_s (the goal: at most 1.05)
// And the cost of one record in PostgreSQL (put_ms: one record's transaction)
// and of one number (allocate_ms), measured on their own.

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines.h"
#include "gang.h"
#include "line_fixture.h"
#include "station.h"
#include "store.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

std::vector<std::string> devices(const std::string& tag, int n) {
    static int generation = 0;
    const std::string run = tag + std::to_string(++generation);
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i)
        paths.push_back("sim:" + run + "-" + std::to_string(i) + "?pacing=usb-full-speed&clock=real&port=1-1." +
                        std::to_string(i + 1));
    return paths;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct Setup {
    test::TempFolder folder;
    std::string job;
    std::string conninfo;
    Setup() {
        test::durableServer = true;  // commits synced, as on a line's server
        std::string skip;
        const line::StoreAddress a = test::freshStore(test::Engine::Postgres, folder, skip);
        if (!skip.empty()) throw std::runtime_error(skip);
        conninfo = a.postgresql;
        nlohmann::json j = test::exampleJob(folder);
        j["serial"]["last"] = 100000000;
        j["store"] = {{"postgresql", conninfo}};
        job = test::writeJob(folder, j);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_Station16(benchmark::State& state) {
    Setup& s = setup();
    const int n = static_cast<int>(state.range(0));
    double plain = 0, station = 0;
    for (auto _ : state) {
        gang::Options g;
        g.command = gang::Command::Update;
        g.hexPath = s.folder.file("app.hex");
        g.paths = devices("plain", n);
        auto t = Clock::now();
        const gang::RunResult r = gang::Runner(g).run();
        plain += seconds(t);
        if (r.exitCode() != 0) state.SkipWithError("the plain gang run failed");

        line::StationOptions o;
        o.jobPath = s.job;
        o.station = "bench";
        o.devices = devices("station", n);
        o.quiet = true;
        std::ostringstream out, err;
        t = Clock::now();
        const line::StationResult sr = line::runStation(o, out, err);
        station += seconds(t);
        if (sr.exit != 0 || sr.recordsSent != static_cast<std::size_t>(n)) state.SkipWithError(err.str().c_str());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["plain_s"] = plain / runs;
    state.counters["station_s"] = station / runs;
    state.counters["ratio"] = station / plain;
}
BENCHMARK(BM_Station16)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RecordAndNumber(benchmark::State& state) {
    Setup& s = setup();
    line::Store store(line::StoreAddress{"", s.conninfo});
    store.connect();
    double put = 0, allocate = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        const std::string id = "bench-record-" + std::to_string(++i);
        auto t = Clock::now();
        const auto n = store.allocate("bench-series", 1, 1000000000, "bench", id, std::string(64, 'a'));
        allocate += seconds(t);
        line::Record r;
        r.id = id;
        r.at = line::utcNow();
        r.station = "bench";
        r.number = n;
        r.series = "bench-series";
        r.result = "ok";
        t = Clock::now();
        store.put(r);
        put += seconds(t);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["allocate_ms"] = allocate / runs * 1000;
    state.counters["put_ms"] = put / runs * 1000;
}
BENCHMARK(BM_RecordAndNumber)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a station's start costs on the store: connecting (with the schema's
// check), the void of orphaned numbers, the station's row.
void BM_StationStart(benchmark::State& state) {
    Setup& s = setup();
    double connect = 0, orphans = 0, row = 0;
    for (auto _ : state) {
        line::Store store(line::StoreAddress{"", s.conninfo});
        auto t = Clock::now();
        store.connect();
        connect += seconds(t);
        t = Clock::now();
        store.voidOrphans("bench-start");
        orphans += seconds(t);
        t = Clock::now();
        store.stationState("bench-start", "job", "job.json", std::string(64, 'a'), std::string(64, 'b'), true);
        row += seconds(t);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["connect_ms"] = connect / runs * 1000;
    state.counters["orphans_ms"] = orphans / runs * 1000;
    state.counters["station_row_ms"] = row / runs * 1000;
}
BENCHMARK(BM_StationStart)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
