// Loading generated Intel HEX files into a matching memory map.
//
// Reports the HEX text read per second (MB = 10^6 bytes), the time per byte of
// text (flat across file sizes when the cost grows linearly), and the most heap
// memory the load held at once beyond the region images (which come from
// malloc and are not counted here): the read buffers and the record of the
// bytes given so far, which the conflict check keeps.
//
// CheckHexVsObjcopy runs `objcopy -I ihex -O binary` (GNU binutils) and
// qm_check_hex on the same file, by turns in each iteration, and reports how
// many times faster qm_check_hex is. DryRunVsCheckHex runs `quillmere update
// --dry-run` and qm_check_hex on the same file and reports the ratio.
// InspectVsCheckHex runs `quillmere inspect` and qm_check_hex on the same file,
// each in a process of its own, and reports the ratio of their wall times and
// both processes' peak resident memory.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <unistd.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>
#include <utility>

#include <chrono>

#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "quillmere/session.h"

extern char** environ;

// --- Heap accounting of operator new -------------------------------------------------------
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!p) return nullptr;
    *reinterpret_cast<std::size_t*>(p) = n;
    const std::size_t now = liveBytes += n;
    std::size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p + kHeader;
}
void uncounted(void* q) {
    if (!q) return;
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    liveBytes -= *reinterpret_cast<std::size_t*>(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string hex2(unsigned v) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

std::string record(unsigned address, unsigned type, const unsigned char* data, std::size_t n) {
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF) + type;
    std::string s = ":" + hex2(static_cast<unsigned>(n)) + hex2(address >> 8) + hex2(address & 0xFF) + hex2(type);
    for (std::size_t k = 0; k < n; ++k) {
        s += hex2(data[k]);
        sum += data[k];
    }
    return s + hex2((0x100 - (sum & 0xFF)) & 0xFF) + "\r\n";
}

// Pseudo-random data from address 0 up to `dataBytes` in records of
// `perRecord` bytes, one every `stride` bytes (`perRecord` when 0: no gaps),
// an extended linear address record at every 64 KiB boundary.
const std::string& hexFile(std::size_t dataBytes, std::size_t perRecord, std::size_t stride = 0) {
    if (stride == 0) stride = perRecord;
    // The files of this run, removed when the program ends.
    static struct Made {
        std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::string> paths;
        ~Made() {
            for (const auto& [key, file] : paths) std::remove(file.c_str());
        }
    } made;
    std::string& path = made.paths[{dataBytes, perRecord, stride}];
    if (!path.empty()) return path;
    path = (std::filesystem::temp_directory_path() /
            ("qm_bench_" + std::to_string(::getpid()) + "_" + std::to_string(dataBytes) + "_" +
             std::to_string(perRecord) + "_" + std::to_string(stride) + ".hex"))
               .string();
    std::ofstream out(path, std::ios::binary);
    std::uint32_t x = 0x12345678;
    unsigned char buf[256];
    for (std::size_t at = 0; at < dataBytes; at += stride) {
        if (at % 0x10000 == 0) {
            const unsigned char upper[2] = {static_cast<unsigned char>(at >> 24), static_cast<unsigned char>(at >> 16)};
            out << record(0, 4, upper, 2);
        }
        for (std::size_t k = 0; k < perRecord; ++k) {
            x = x * 1664525u + 1013904223u;
            buf[k] = static_cast<unsigned char>(x >> 24);
        }
        out << record(at & 0xFFFF, 0, buf, perRecord);
    }
    out << ":00000001FF\r\n";
    return path;
}

qm::MemoryMap map;
qm::HexLoadReport loadReport;

void mapFor(std::size_t dataBytes) {
    map.resetMemoryMap();
    map.bytesPerAddress = 1;
    map.memoryRegionsDetected = 1;
    map.memoryRegions[0].type = 1;
    map.memoryRegions[0].address = 0;
    map.memoryRegions[0].size = static_cast<std::uint32_t>(dataBytes);
    map.rebuildMemoryRegions();
}

void LoadHex(benchmark::State& state) {
    const auto dataBytes = static_cast<std::size_t>(state.range(0)) * kMiB;
    const auto perRecord = static_cast<std::size_t>(state.range(1));
    const auto stride = static_cast<std::size_t>(state.range(2));
    const std::string& path = hexFile(dataBytes, perRecord, stride);
    const std::size_t placed = dataBytes / (stride ? stride : perRecord) * perRecord;
    const auto textBytes = static_cast<std::size_t>(std::filesystem::file_size(path));
    mapFor(dataBytes);
    if (!map.getMemoryRegion(0)) {
        state.SkipWithError("no image");
        return;
    }
    std::size_t extraPeak = 0;
    for (auto _ : state) {
        const std::size_t base = liveBytes.load();
        peakBytes = base;
        const bool ok = qm::openHexFile(map, path.c_str(), loadReport);
        extraPeak = std::max(extraPeak, peakBytes.load() - base);
        if (!ok || loadReport.bytesPlaced != placed || loadReport.conflictingBytes != 0) {
            state.SkipWithError("load failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textBytes));
    state.SetComplexityN(static_cast<std::int64_t>(textBytes));
    state.counters["text_MB"] = static_cast<double>(textBytes) / 1e6;
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(textBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ns_per_text_byte"] = benchmark::Counter(
        static_cast<double>(textBytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
    state.counters["peak_heap_beyond_images_KiB"] = static_cast<double>(extraPeak) / 1024.0;
    map.freeMemoryMap();
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 16 MiB of data in records of state.range(0) bytes, into one region of
// exactly that size, through the session API's check (memory map set up,
// images made, file loaded and hashed, report filled), against objcopy.
void CheckHexVsObjcopy(benchmark::State& state) {
    const std::size_t dataBytes = 16 * kMiB;
    const std::string& path = hexFile(dataBytes, static_cast<std::size_t>(state.range(0)));
    const std::string binary = path + ".bin";
    const std::string objcopy = "objcopy -I ihex -O binary '" + path + "' '" + binary + "'";
    if (std::system("objcopy --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("objcopy (binutils) is not installed");
        return;
    }
    qm_memory_map m = QM_INIT(qm_memory_map);
    m.bytes_per_address = 1;
    m.bytes_per_packet = 56;
    m.region_count = 1;
    m.regions[0] = {1, 0, static_cast<std::uint32_t>(dataBytes)};
    double objcopySeconds = 0, checkSeconds = 0, firstCheckSeconds = -1;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int rc = std::system(objcopy.c_str());
        const auto t1 = Clock::now();
        qm_hex_report report = QM_INIT(qm_hex_report);
        char error[256] = "";
        const qm_status status = qm_check_hex(path.c_str(), &m, nullptr, &report, error, sizeof error);
        const auto t2 = Clock::now();
        if (rc != 0 || status != QM_OK || report.bytes_placed != dataBytes) {
            state.SkipWithError(rc != 0 ? "objcopy failed" : error);
            break;
        }
        objcopySeconds += seconds(t1 - t0);
        checkSeconds += seconds(t2 - t1);
        if (firstCheckSeconds < 0) firstCheckSeconds = seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
    }
    std::remove(binary.c_str());
    const auto n = static_cast<double>(state.iterations());
    if (n == 0 || checkSeconds == 0) return;
    state.counters["objcopy_ms"] = objcopySeconds * 1000 / n;
    state.counters["check_hex_ms"] = checkSeconds * 1000 / n;
    // The first call of the process also takes the image's fresh pages from the system.
    state.counters["first_check_hex_ms"] = firstCheckSeconds * 1000;
    state.counters["objcopy_over_check_hex"] = objcopySeconds / checkSeconds;  // the goal: 3 or more
}

qm_memory_map oneRegion(std::size_t bytes) {
    qm_memory_map m = QM_INIT(qm_memory_map);
    m.bytes_per_address = 1;
    m.bytes_per_packet = 56;
    m.region_count = 1;
    m.regions[0] = {1, 0, static_cast<std::uint32_t>(bytes)};
    return m;
}

// The loader alone in a process of its own (this program, started again):
// qm_check_hex of `path` against one region of `bytes`.
int checkHexChild(const char* path, std::size_t bytes) {
    const qm_memory_map m = oneRegion(bytes);
    qm_hex_report report = QM_INIT(qm_hex_report);
    return qm_check_hex(path, &m, nullptr, &report, nullptr, 0) == QM_OK ? 0 : 1;
}

#ifdef QM_BENCH_CLI
std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// `quillmere update --dry-run` of the same 16 MiB file (records of
// state.range(0) bytes) on a simulated device of exactly that memory: the
// whole process (its start, the device's query, the load from the file's
// path, the judgement), against the loader alone, qm_check_hex on the same
// file in a process of its own (so that both take fresh pages for their
// images), by turns in each iteration. The goal: dry_run_over_check_hex at
// most 1.2.
void DryRunVsCheckHex(benchmark::State& state) {
    const std::size_t dataBytes = 16 * kMiB;
    const std::string& path = hexFile(dataBytes, static_cast<std::size_t>(state.range(0)));
    const std::string dryRun = std::string(QM_BENCH_CLI) + " -q --simulate --virtual-clock --family 1 --region 1:0:" +
                               std::to_string(dataBytes) + " --dry-run update '" + path + "' >/dev/null 2>&1";
    const std::string check = "'" + selfPath() + "' --check-hex '" + path + "' " + std::to_string(dataBytes);
    double dryRunSeconds = 0, checkSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int rc = std::system(dryRun.c_str());
        const auto t1 = Clock::now();
        const int checked = std::system(check.c_str());
        const auto t2 = Clock::now();
        if (rc != 0 || checked != 0) {
            state.SkipWithError(rc != 0 ? "the dry run failed" : "qm_check_hex failed");
            break;
        }
        dryRunSeconds += seconds(t1 - t0);
        checkSeconds += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    const auto n = static_cast<double>(state.iterations());
    if (n == 0 || checkSeconds == 0) return;
    state.counters["dry_run_ms"] = dryRunSeconds * 1000 / n;
    state.counters["check_hex_ms"] = checkSeconds * 1000 / n;
    state.counters["dry_run_over_check_hex"] = dryRunSeconds / checkSeconds;  // the goal: 1.2 or less
}
// Runs `args` with its output thrown away: its wall time in seconds and peak
// resident memory in KiB (wait4's ru_maxrss), or a negative time on failure.
std::pair<double, long> timedChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, -1};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
    return {seconds(Clock::now() - t0), usage.ru_maxrss};
}

// `quillmere inspect` of a 16 MiB file (records of state.range(0) bytes)
// against qm_check_hex of the same file and data in a process of its own, by
// turns. The goals: inspect_over_check_hex at most 1.2, and inspect's peak
// within the loader's (its read buffers and images).
void InspectVsCheckHex(benchmark::State& state) {
    const std::size_t dataBytes = 16 * kMiB;
    const std::string& path = hexFile(dataBytes, static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string> inspect = {QM_BENCH_CLI, "inspect", path};
    const std::vector<std::string> check = {selfPath(), "--check-hex", path, std::to_string(dataBytes)};
    double inspectSeconds = 0, checkSeconds = 0;
    long inspectPeak = 0, checkPeak = 0;
    for (auto _ : state) {
        const auto [ti, pi] = timedChild(inspect);
        const auto [tc, pc] = timedChild(check);
        if (ti < 0 || tc < 0) {
            state.SkipWithError(ti < 0 ? "inspect failed" : "qm_check_hex failed");
            break;
        }
        inspectSeconds += ti;
        checkSeconds += tc;
        inspectPeak = std::max(inspectPeak, pi);
        checkPeak = std::max(checkPeak, pc);
        state.SetIterationTime(ti);
    }
    const auto n = static_cast<double>(state.iterations());
    if (n == 0 || checkSeconds == 0) return;
    state.counters["inspect_ms"] = inspectSeconds * 1000 / n;
    state.counters["check_hex_ms"] = checkSeconds * 1000 / n;
    state.counters["inspect_over_check_hex"] = inspectSeconds / checkSeconds;  // the goal: 1.2 or less
    state.counters["inspect_peak_MiB"] = static_cast<double>(inspectPeak) / 1024;
    state.counters["check_hex_peak_MiB"] = static_cast<double>(checkPeak) / 1024;
}
#endif

}  // namespace

// The same cases as before the conflict check existed (the figures compare
// with that commit's benchmark): contiguous records, 16 and 32 bytes each.
BENCHMARK(LoadHex)->Name("LoadHex/16ByteRecords")->ArgsProduct({{1, 4, 16}, {16}, {0}})->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(LoadHex)->Name("LoadHex/32ByteRecords")->ArgsProduct({{1, 4, 16}, {32}, {0}})->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
// 16-byte records with 16-byte gaps: one range per record, 512 Ki of them in
// 16 MiB, so the conflict check moves to its bitmap (peak: an eighth of the image).
BENCHMARK(LoadHex)->Name("LoadHex/ScatteredRecords")->Args({16, 16, 32})->Unit(benchmark::kMillisecond);
BENCHMARK(CheckHexVsObjcopy)->Name("CheckHexVsObjcopy/16MiB/32ByteRecords")->Arg(32)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(CheckHexVsObjcopy)->Name("CheckHexVsObjcopy/16MiB/16ByteRecords")->Arg(16)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);

#ifdef QM_BENCH_CLI
BENCHMARK(DryRunVsCheckHex)->Name("DryRunVsCheckHex/16MiB/32ByteRecords")->Arg(32)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(InspectVsCheckHex)->Name("InspectVsCheckHex/16MiB/32ByteRecords")->Arg(32)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(InspectVsCheckHex)->Name("InspectVsCheckHex/16MiB/16ByteRecords")->Arg(16)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
#endif

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--check-hex") return checkHexChild(argv[2], std::strtoull(argv[3], nullptr, 10));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
