// The whole default `quillmere update`, as a user runs it, against the
// simulated device at USB full-speed pacing (one report per 1 ms frame each
// way, 1 ms answer latency) in real time: wall time over the wire's limit.
//
// The device: two bytes per address, 56-byte packets, program memory of 12,
// 64 or 256 KiB and the 24 configuration bytes at 0xF80000; the file fills all
// of it (no blank packet). The limit is the reports the update cannot do
// without, 1 ms each, plus the time the device stays busy after its erase:
//   the query for the memory map and its answer,
//   one read request (and its answer) per configuration packet, for the
//   current configuration values,
//   the erase, the query that finds the device ready and its answer,
//   every program packet and each region's end marker,
//   one read request per verified packet and the last answer,
//   the reset.
// Answers of the pipelined verify overlap its requests and are not counted.
//   qm_bench_cli_update [--benchmark_filter=...]   (the CLI's path is built in)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex_writer.h"

#ifndef QM_BENCH_CLI
#error "QM_BENCH_CLI: the path of the quillmere program"
#endif

namespace {

constexpr std::uint32_t kPacket = 56;
constexpr std::uint32_t kConfigAddress = 0xF80000, kConfigUnits = 0xC;

std::uint64_t packets(std::uint64_t bytes) { return (bytes + kPacket - 1) / kPacket; }

// Firmware that fills program memory of `bytes` bytes from unit 0x400 and the
// configuration words; the byte a two-byte device does not store is 0x00.
std::string firmwareFile(std::uint32_t bytes) {
    // This process's own name: other builds on the machine run the same benchmark.
    const std::string path = "/tmp/quillmere-bench-cli-" + std::to_string(::getpid()) + "-" + std::to_string(bytes) + ".hex";
    qm::hex::Content content;
    auto block = [](std::uint32_t first, std::uint32_t n, std::uint32_t seed) {
        std::vector<std::uint8_t> v(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t value = static_cast<std::uint8_t>((seed + k * 7) % 0xFE);  // never blank 0xFF
            v[k] = (first + k) % 4 == 3 ? 0x00 : value;
        }
        return v;
    };
    content[0x400 * 2] = block(0x400 * 2, bytes, 3);
    content[kConfigAddress * 2] = block(kConfigAddress * 2, kConfigUnits * 2, 11);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    const std::string text = qm::hex::write(content, 32);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    return ok ? path : "";
}

void DefaultUpdate(benchmark::State& state) {
    const auto bytes = static_cast<std::uint32_t>(state.range(0) * 1024);
    const auto busyMs = static_cast<std::uint32_t>(state.range(1));
    const std::string file = firmwareFile(bytes);
    if (file.empty()) {
        state.SkipWithError("cannot write the firmware file");
        return;
    }
    const std::string command = std::string(QM_BENCH_CLI) + " -q --simulate --region 1:0x400:" +
                                std::to_string(bytes / 2) + " --region 3:" + std::to_string(kConfigAddress) + ":" +
                                std::to_string(kConfigUnits) + " --busy-after-erase " + std::to_string(busyMs) +
                                " update '" + file + "' >/dev/null";
    const std::uint64_t configBytes = kConfigUnits * 2;
    const std::uint64_t reports = 2                                  // query, answer
                                  + 2 * packets(configBytes)         // configuration read, answers
                                  + 1 + 2                            // erase; ready query, answer
                                  + packets(bytes) + 1               // program memory, end marker
                                  + packets(configBytes) + 1         // configuration, end marker
                                  + packets(bytes) + 1               // verify requests, last answer
                                  + 1;                               // reset
    const double limit = static_cast<double>(reports) / 1000.0 + busyMs / 1000.0;
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            state.SkipWithError(("the update failed: " + command).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        wall += seconds;
    }
    const double mean = state.iterations() ? wall / static_cast<double>(state.iterations()) : 0;
    state.counters["wall_s"] = mean;
    state.counters["limit_s"] = limit;
    state.counters["over_limit"] = limit > 0 ? mean / limit : 0;
    std::remove(file.c_str());
}

// KiB of program memory, ms busy after the erase.
BENCHMARK(DefaultUpdate)
    ->ArgNames({"KiB", "busy_ms"})
    ->Args({12, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({256, 3000})
    ->Args({256, 7000})
    ->Args({256, 12000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
