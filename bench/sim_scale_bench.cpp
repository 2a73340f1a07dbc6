// Large simulated devices: one of 16 MiB, and 16 of 1 MiB attached at once,
// each programmed in full and verified, with the wire log kept (as tests keep
// it) or not. Run it under `/usr/bin/time -v`, one case at a time
// (--benchmark_filter), to see the peak memory a case takes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/memory_map.h"
#include "link/search.h"
#include "protocol/program.h"
#include "protocol/session.h"
#include "sim/sim_platform.h"

namespace {

constexpr std::uint32_t kMiB = 1024 * 1024;

// A one-region map of `bytes` at two bytes per address, every content byte set.
void setUpImage(qm::MemoryMap& map, std::uint32_t bytes) {
    map.resetMemoryMap();
    map.memoryRegions[0].type = 1;
    map.memoryRegions[0].address = 0;
    map.memoryRegions[0].size = bytes / 2;
    map.memoryRegionsDetected = 1;
    map.bytesPerAddress = 2;
    map.bytesPerPacket = 56;
    map.rebuildMemoryRegions();
    std::uint8_t* image = map.getMemoryRegion(0);
    for (std::uint32_t k = 0; k < bytes; ++k)
        image[k] = qm::isFillerByte(2, k) ? 0x00 : static_cast<std::uint8_t>(k * 7 + 3 == 0xFF ? 0 : k * 7 + 3);
}

qm::sim::DeviceConfig deviceOf(std::uint32_t bytes) {
    qm::sim::DeviceConfig config;
    config.familyCode = 2;
    config.packetDataSize = 56;
    config.regions = {{1, 0, bytes / 2}};
    return config;
}

// Programs and verifies the devices of `count` paths in turn, all attached at once.
void programDevices(benchmark::State& state, std::size_t count, std::uint32_t bytes) {
    const bool keepWireLog = state.range(0) != 0;
    bool ok = true;
    std::size_t stored = 0;
    for (auto _ : state) {
        qm::sim::SimPlatform os;
        qm::Session session(os);
        std::vector<std::shared_ptr<qm::sim::SimDevice>> devices;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = "\\\\?\\hid#vid_04d8&pid_003c#sim#" + std::string(1, static_cast<char>('a' + i));
            devices.push_back(os.addBootloader(deviceOf(bytes), path));
            devices.back()->keepWireLog = keepWireLog;
        }
        const std::vector<qm::sim::HidInterface> all = os.interfaces;
        setUpImage(session.map, bytes);
        for (std::size_t i = 0; i < count; ++i) {
            os.interfaces = {all[i]};
            ok = qm::tryToFindHidDeviceFromVidPid(session.link) && qm::programDevice(session) && ok;
            devices[i]->clearWireLog();
        }
        stored = 0;
        for (const auto& device : devices) stored += device->model().storedBytes();
        session.map.freeMemoryMap();
    }
    if (!ok) state.SkipWithError("programming or verify failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * bytes));
    state.counters["device_MiB"] = static_cast<double>(stored) / kMiB;
}

void OneDevice16MiB(benchmark::State& state) { programDevices(state, 1, 16 * kMiB); }
void SixteenDevices1MiB(benchmark::State& state) { programDevices(state, 16, 1 * kMiB); }

BENCHMARK(OneDevice16MiB)->ArgName("wire_log")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SixteenDevices1MiB)->ArgName("wire_log")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
