// Programs and verifies a 256 KiB image against the simulated device with zero
// latency, and splits the CPU time between the library and the simulation: every
// platform call is timed by a forwarding layer, and what is left is the library's.
// Allocations made outside platform calls are the library's too.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "protocol/session.h"
#include "image/memory_map.h"
#include "link/search.h"
#include "protocol/program.h"
#include "protocol/readback.h"
#include "sim/sim_platform.h"

namespace {

// A plain counter without atomics, so its numbers hold while one thread allocates. It also counts
// what the benchmark library and the setup allocate, which is why the measured loop uses
// differences and not the value itself.
std::size_t libraryAllocations = 0;
// Raised by TimedPlatform::timed for the length of a forwarded call and read by operator new. It
// is a flag and not a depth: a timed call nested in another would lower it too early.
bool insidePlatform = false;

}  // namespace

// Replaces the allocator of the whole program; the default new[] ends here too, so arrays are
// counted. malloc(0) may return null without having failed, so a request for zero bytes asks for
// one, and null then means only that memory ran out.
void* operator new(std::size_t n) {
    if (!insidePlatform) ++libraryAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Forwards to the simulated platform and adds up the time spent inside it.
class TimedPlatform final : public qm::platform::Platform {
public:
    // Keeps a reference only: the simulated platform must outlive this object.
    explicit TimedPlatform(qm::sim::SimPlatform& inner) : inner_(inner) {}
    std::chrono::nanoseconds spent{0};
    std::size_t calls = 0;

    // Runs f with its time charged to the platform. The result, if there is one, is built before
    // scope is destroyed, so making it counts as platform time; a void f works through the same
    // return.
    template <typename F>
    auto timed(F&& f) {
        struct Scope {
            TimedPlatform& self;
            Clock::time_point start = Clock::now();
            // A destructor does the accounting so that it happens after the return value exists,
            // and also when f throws.
            ~Scope() {
                self.spent += Clock::now() - start;
                ++self.calls;
                insidePlatform = false;
            }
        } scope{*this};
        insidePlatform = true;
        return f();
    }

    using Handle = qm::platform::Handle;
    using Transfer = qm::platform::Transfer;
    std::uint32_t listHidInterfaces(std::vector<qm::platform::HidInterface>& out, bool details) override {
        return timed([&] { return inner_.listHidInterfaces(out, details); });
    }
    bool findFirstInterface(std::uint16_t vendorId, std::uint16_t productId, std::string& path) override {
        return timed([&] { return inner_.findFirstInterface(vendorId, productId, path); });
    }
    std::uint32_t identify(Handle h, qm::platform::HidInterface& out) override {
        return timed([&] { return inner_.identify(h, out); });
    }
    std::optional<std::uint32_t> nodeAgeMs(const std::string& path) override {
        return timed([&] { return inner_.nodeAgeMs(path); });
    }
    // This const method cannot go through timed, which changes the totals, so its time and
    // allocations count as the library's. The same holds for codeSpace.
    bool isPermissionDenied(std::uint32_t code) const override { return inner_.isPermissionDenied(code); }
    std::uint32_t openChannel(const std::string& path, qm::platform::Access a, qm::platform::ChannelMode m,
                              Handle& out) override {
        return timed([&] { return inner_.openChannel(path, a, m, out); });
    }
    std::uint32_t writeReport(Handle h, const std::uint8_t* r, std::uint32_t ms) override {
        return timed([&] { return inner_.writeReport(h, r, ms); });
    }
    std::uint32_t readReport(Handle h, std::uint8_t* r, std::uint32_t ms) override {
        return timed([&] { return inner_.readReport(h, r, ms); });
    }
    void closeHandle(Handle h) override {
        timed([&] { inner_.closeHandle(h); });
    }
    Handle createEvent() override { return timed([&] { return inner_.createEvent(); }); }
    void setEvent(Handle e) override {
        timed([&] { inner_.setEvent(e); });
    }
    std::uint32_t startWrite(Handle h, const std::uint8_t* r, Transfer& t) override {
        return timed([&] { return inner_.startWrite(h, r, t); });
    }
    std::uint32_t startRead(Handle h, std::uint8_t* r, Transfer& t) override {
        return timed([&] { return inner_.startRead(h, r, t); });
    }
    bool isComplete(Transfer& t) override { return timed([&] { return inner_.isComplete(t); }); }
    void waitForTransfers(Transfer* const* t, std::size_t n, std::uint32_t ms) override {
        timed([&] { inner_.waitForTransfers(t, n, ms); });
    }
    void sleep(std::uint32_t ms) override {
        timed([&] { inner_.sleep(ms); });
    }
    std::uint32_t tickCount() override { return timed([&] { return inner_.tickCount(); }); }
    std::string describeError(std::uint32_t c) override { return timed([&] { return inner_.describeError(c); }); }
    qm::CodeSpace codeSpace() const override { return inner_.codeSpace(); }

private:
    qm::sim::SimPlatform& inner_;
};

constexpr std::uint32_t kImageBytes = 256 * 1024;

void ProgramAndVerify(benchmark::State& state) {
    const auto familyCode = static_cast<std::uint8_t>(state.range(0));
    const std::uint8_t b = familyCode == 2 ? 2 : 1;
    // Regions are sized in address units, not bytes: 131072 units at two bytes each for family 2,
    // 262144 at one byte for family 1. Both make the same 256 KiB.
    const std::uint32_t units = kImageBytes / b;

    qm::sim::SimPlatform sim;
    TimedPlatform os(sim);
    qm::Session session(os);
    qm::MemoryMap& map = session.map;

    qm::sim::DeviceConfig config;
    config.familyCode = familyCode;
    config.packetDataSize = 56;
    // The type, start and size here, and the packet size of 56, are repeated in the map below; the
    // two descriptions must stay equal.
    config.regions = {{1, 0x400, units}};
    auto device = sim.addBootloader(config);
    qm::tryToFindHidDeviceFromVidPid(session.link);

    map.resetMemoryMap();
    map.memoryRegions[0].type = 1;
    map.memoryRegions[0].address = 0x400;
    map.memoryRegions[0].size = units;
    map.memoryRegionsDetected = 1;
    map.bytesPerAddress = b;
    map.bytesPerPacket = 56;
    map.rebuildMemoryRegions();
    // Fetched after the rebuild, which follows the region fields it works from.
    std::uint8_t* image = map.getMemoryRegion(0);
    // Byte 0 is 3, byte 1 is 10, byte 36 is 0xFF and byte 37 wraps to 6. As 7 is odd, each run of
    // 256 bytes holds every value once.
    for (std::uint32_t k = 0; k < kImageBytes; ++k) image[k] = static_cast<std::uint8_t>(k * 7 + 3);

    std::size_t reports = 0, allocations = 0, calls = 0;
    std::chrono::nanoseconds inPlatform{0}, total{0};
    bool ok = true;
    for (auto _ : state) {
        // Cleared before the readings are taken, so the cost stays out of the measured span.
        device->clearWireLog();
        const std::size_t reportsBefore = sim.reportWrites() + sim.reportReads();
        const std::size_t allocationsBefore = libraryAllocations;
        const auto platformBefore = os.spent;
        const std::size_t callsBefore = os.calls;
        const auto start = Clock::now();
        // The call stands left of && so that it still runs after an earlier failure, and one
        // failure keeps ok false to the end.
        ok = qm::programDevice(session) && ok;
        total += Clock::now() - start;
        inPlatform += os.spent - platformBefore;
        calls += os.calls - callsBefore;
        allocations += libraryAllocations - allocationsBefore;
        reports += sim.reportWrites() + sim.reportReads() - reportsBefore;
    }
    if (!ok) state.SkipWithError("programming or verify failed");

    const double n = static_cast<double>(reports);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["reports"] = n / iterations;
    // With 30 ms in total, 20 ms of it in the platform, and 10000 reports, this gives 1000 ns and
    // the next counter 2000 ns. Reports are writes and reads together.
    state.counters["lib_ns_per_report"] = static_cast<double>((total - inPlatform).count()) / n;
    state.counters["sim_ns_per_report"] = static_cast<double>(inPlatform.count()) / n;
    // Each platform call also costs the library side two clock readings.
    state.counters["platform_calls_per_report"] = static_cast<double>(calls) / n;
    state.counters["lib_allocs_per_run"] = static_cast<double>(allocations) / iterations;
    // Takes the sum over all iterations, not the average, since the library divides it by the
    // elapsed time to show a rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(reports));

    map.freeMemoryMap();
}
BENCHMARK(ProgramAndVerify)->Arg(2)->Arg(1)->ArgName("family")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
