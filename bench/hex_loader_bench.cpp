// Loading generated Intel HEX files into a matching memory map.
//
// Reports the HEX text read per second (MB = 10^6 bytes), the time per byte of
// text (flat across file sizes when the cost grows linearly), and the most heap
// memory the load held at once beyond the region images (which come from
// malloc and are not counted here).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"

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

// `dataBytes` of pseudo-random data from address 0 in records of `perRecord`
// bytes, an extended linear address record at every 64 KiB boundary.
const std::string& hexFile(std::size_t dataBytes, std::size_t perRecord) {
    static std::map<std::pair<std::size_t, std::size_t>, std::string> made;
    std::string& path = made[{dataBytes, perRecord}];
    if (!path.empty()) return path;
    path = (std::filesystem::temp_directory_path() /
            ("qm_bench_" + std::to_string(dataBytes) + "_" + std::to_string(perRecord) + ".hex"))
               .string();
    std::ofstream out(path, std::ios::binary);
    std::uint32_t x = 0x12345678;
    unsigned char buf[256];
    for (std::size_t at = 0; at < dataBytes; at += perRecord) {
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
    const std::string& path = hexFile(dataBytes, perRecord);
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
        const bool ok = qm::OpenHexFile(map, path.c_str(), loadReport);
        extraPeak = std::max(extraPeak, peakBytes.load() - base);
        if (!ok || loadReport.bytesPlaced != dataBytes) {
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

}  // namespace

BENCHMARK(LoadHex)->Name("LoadHex/16ByteRecords")->ArgsProduct({{1, 4, 16}, {16}})->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(LoadHex)->Name("LoadHex/32ByteRecords")->ArgsProduct({{1, 4, 16}, {32}})->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
