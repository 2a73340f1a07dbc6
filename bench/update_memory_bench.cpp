// Peak memory of a whole update against a simulated device (no pacing, the
// virtual clock), of `quillmere update FILE` and of the contract's
// PerformFirmwareUpdate, each in a process of its own: a 12 KiB device, and
// devices of 16 and 64 MiB of program memory, each from a file that fills it
// (two bytes per address, 56-byte packets, and 24 configuration bytes).
//
// Counters (MiB): peak_MiB, the process's peak resident memory (wait4's
// ru_maxrss); above_12KiB_MiB, that above the same run on the 12 KiB device;
// images_MiB, what the update must hold: the host's region images and, as the
// device is simulated in the same process, the device's own memory, each the
// size of the device; excess_MiB = above_12KiB_MiB - images_MiB, the goal: at
// most 1 (the HEX text is never held: the loader reads the file in blocks).
// GangPeakMemory: the same for `quillmere update --all` of 1, 2, 4 and 8
// simulated devices at once, whose run holds one copy of the images.
//   qm_bench_update_memory [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

extern "C" bool PerformFirmwareUpdate(const char* hexFileToUse);
extern char** environ;

#ifndef QM_BENCH_CLI
#error "QM_BENCH_CLI: the path of the quillmere program"
#endif

namespace {

// The configuration words above the largest program memory.
constexpr std::uint32_t kConfigAddress = 0x3F80000, kConfigUnits = 0xC;
constexpr std::uint32_t kFirstUnit = 0x400;

// Program memory of a device of `bytes`: one address unit less, so that its
// image with its trailing unit is `bytes` (a 64 MiB image is the largest).
std::uint32_t programUnits(std::uint64_t bytes) { return static_cast<std::uint32_t>(bytes / 2 - 1); }

// Writes, record by record (nothing of it held here), a HEX file that fills
// the program memory of a device of `bytes` from unit 0x400 and the configuration words; the
// byte a two-byte device does not store is 0x00, no byte is blank.
std::string firmwareFile(std::uint64_t bytes) {
    // The process's own name: runs of this benchmark at once (other builds on
    // the machine) must not write, read and remove one another's file.
    const std::string path = "/tmp/quillmere-bench-memory-" + std::to_string(getpid()) + "-" +
                             std::to_string(bytes) + ".hex";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    auto record = [&](std::uint32_t address, std::uint8_t type, const std::uint8_t* data, std::uint32_t n) {
        std::uint8_t sum = static_cast<std::uint8_t>(n + (address >> 8) + address + type);
        std::fprintf(f, ":%02X%04X%02X", n, address & 0xFFFF, type);
        for (std::uint32_t k = 0; k < n; ++k) {
            std::fprintf(f, "%02X", data[k]);
            sum = static_cast<std::uint8_t>(sum + data[k]);
        }
        std::fprintf(f, "%02X\n", static_cast<std::uint8_t>(-sum));
    };
    auto upper = [&](std::uint64_t at) {
        const std::uint8_t base[2] = {static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16)};
        record(0, 4, base, 2);
    };
    std::uint8_t data[32];
    const std::uint64_t first = std::uint64_t{kFirstUnit} * 2, end = first + std::uint64_t{programUnits(bytes)} * 2;
    for (std::uint64_t at = first; at < end; at += sizeof data) {
        if (at == first || (at & 0xFFFF) == 0) upper(at);
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof data, end - at));
        for (std::uint32_t k = 0; k < n; ++k)
            data[k] = (at + k) % 4 == 3 ? 0x00 : static_cast<std::uint8_t>((at + k * 7) % 0xFE);
        record(static_cast<std::uint32_t>(at), 0, data, n);
    }
    const std::uint64_t config = std::uint64_t{kConfigAddress} * 2;
    upper(config);
    for (std::uint32_t k = 0; k < kConfigUnits * 2; ++k) data[k] = k % 4 == 3 ? 0x00 : static_cast<std::uint8_t>(0x30 + k);
    record(static_cast<std::uint32_t>(config), 0, data, kConfigUnits * 2);
    std::fprintf(f, ":00000001FF\n");
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    std::fclose(f);
    return ok ? path : "";
}

// Runs `argv` with its output thrown away; its peak resident memory in KiB, -1 on failure.
long peakKiBOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

std::string self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> cliRun(const std::string& file, std::uint64_t bytes) {
    return {QM_BENCH_CLI, "-q", "--simulate", "--virtual-clock", "--region",
            "1:0x400:" + std::to_string(programUnits(bytes)), "--region",
            "3:" + std::to_string(kConfigAddress) + ":" + std::to_string(kConfigUnits), "update", file};
}

// A gang of `devices` simulated devices, each of `bytes`, updated at once.
std::vector<std::string> gangRun(const std::string& file, std::uint64_t bytes, unsigned devices) {
    std::vector<std::string> args = cliRun(file, bytes);
    args.insert(args.end() - 2, {"--sim-count", std::to_string(devices)});
    args.insert(args.end() - 1, "--all");
    return args;
}

std::vector<std::string> contractRun(const std::string& file, std::uint64_t bytes) {
    return {self(), "--contract-update", file, std::to_string(bytes)};
}

// The child of a contract run: the export's update over a simulated device
// installed in this process (virtual clock: the fixed waits pass at once).
int contractChild(const char* file, std::uint64_t bytes) {
    qm::sim::SimPlatform os;
    qm::sim::DeviceConfig config;
    config.familyCode = 2;
    config.packetDataSize = 56;
    config.regions = {{1, kFirstUnit, programUnits(bytes)}, {3, kConfigAddress, kConfigUnits}};
    os.addBootloader(config)->keepWireLog = false;
    qm::sim::ScopedPlatform installed(os);
    return PerformFirmwareUpdate(file) ? 0 : 1;
}

using Run = std::vector<std::string> (*)(const std::string&, std::uint64_t);

void PeakMemory(benchmark::State& state, Run run) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0)) * 1024;
    const std::uint64_t base = 12 * 1024;
    const std::string file = firmwareFile(bytes), small = firmwareFile(base);
    if (file.empty() || small.empty()) {
        state.SkipWithError("cannot write the firmware files");
        return;
    }
    long peak = 0, basePeak = 0;
    for (auto _ : state) {
        basePeak = peakKiBOf(run(small, base));
        peak = peakKiBOf(run(file, bytes));
        if (peak < 0 || basePeak < 0) {
            state.SkipWithError("the update failed");
            break;
        }
    }
    std::remove(file.c_str());
    std::remove(small.c_str());
    constexpr double kMiB = 1024.0 * 1024.0;
    const double above = static_cast<double>(peak - basePeak) / 1024.0;
    const double images = 2.0 * static_cast<double>(bytes - base) / kMiB;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["above_12KiB_MiB"] = above;
    state.counters["images_MiB"] = images;
    state.counters["excess_MiB"] = above - images;  // the goal: 1 or less
}

// A gang of state.range(1) devices of state.range(0) KiB each, against the
// same gang of 12 KiB devices: the run holds one copy of the images for all of
// them (images_MiB: one image and every simulated device's own memory); the
// goal: excess_per_device_MiB at most 1.
void GangPeakMemory(benchmark::State& state) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0)) * 1024;
    const auto devices = static_cast<unsigned>(state.range(1));
    const std::uint64_t base = 12 * 1024;
    const std::string file = firmwareFile(bytes), small = firmwareFile(base);
    if (file.empty() || small.empty()) {
        state.SkipWithError("cannot write the firmware files");
        return;
    }
    long peak = 0, basePeak = 0;
    for (auto _ : state) {
        basePeak = peakKiBOf(gangRun(small, base, devices));
        peak = peakKiBOf(gangRun(file, bytes, devices));
        if (peak < 0 || basePeak < 0) {
            state.SkipWithError("the gang update failed");
            break;
        }
    }
    std::remove(file.c_str());
    std::remove(small.c_str());
    constexpr double kMiB = 1024.0 * 1024.0;
    const double above = static_cast<double>(peak - basePeak) / 1024.0;
    const double images = (1.0 + devices) * static_cast<double>(bytes - base) / kMiB;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["above_12KiB_MiB"] = above;
    state.counters["images_MiB"] = images;
    state.counters["excess_MiB"] = above - images;
    state.counters["excess_per_device_MiB"] = (above - images) / devices;  // the goal: 1 or less
}

// KiB of program memory.
BENCHMARK(GangPeakMemory)->ArgNames({"KiB", "devices"})->ArgsProduct({{16 * 1024}, {1, 2, 4, 8}})->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PeakMemory, Cli, cliRun)->ArgName("KiB")->Arg(16 * 1024)->Arg(64 * 1024)->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PeakMemory, Contract, contractRun)->ArgName("KiB")->Arg(16 * 1024)->Arg(64 * 1024)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--contract-update") == 0)
        return contractChild(argv[2], std::strtoull(argv[3], nullptr, 10));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
