/*
 * Gives each test a known starting state. SimTest resets the process-wide contract session before
 * and after the test, so nothing a test leaves there reaches the next one. Separately, a snapshot
 * of that session is held at namespace scope, so its load-time values stay readable after later
 * resets.
 */
#include "support/sim_fixture.h"

#include <cstdio>

namespace qm::test {

void resetContractState() {
    host::ContractState& c = host::contract();
    Session& s = c.session;
    s.map.freeMemoryMap();
    c.Status = false;
    s.ErrorStatusWrite = s.ErrorStatusRead = 0;
    s.resetResult = s.eraseResult = s.queryResult = 0;
    s.map.bytesPerAddress = s.map.bytesPerPacket = 0;
    s.lastError = Error{};
    s.hexReport = HexLoadReport{};
}

sim::DeviceConfig twoRegionDevice() {
    sim::DeviceConfig c;
    c.familyCode = 2;
    c.packetDataSize = 56;
    c.regions = {{1, 0x000400, 0x2000}, {3, 0xF80000, 0x0C}};
    return c;
}

void setMemoryMap(MemoryMap& map, std::uint8_t width, const std::vector<sim::RegionSpec>& regions) {
    // A failed ASSERT returns from this function only; the caller runs on with the map unchanged.
    ASSERT_NE(map.memoryRegions, nullptr);
    ASSERT_LE(regions.size(), kMemoryRegionSlots);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        map.memoryRegions[i].type = regions[i].type;
        map.memoryRegions[i].address = regions[i].address;
        map.memoryRegions[i].size = regions[i].size;
    }
    map.memoryRegionsDetected = static_cast<std::uint8_t>(regions.size());
    map.bytesPerAddress = width;
}

SimTest::SimTest() {
    s.trace.toStdout = true;
    resetContractState();
}

SimTest::~SimTest() {
    // Ends a capture the test never fetched: GoogleTest allows one stdout capture at a time, so
    // the next captureOutput would abort.
    if (capturing_) (void)::testing::internal::GetCapturedStdout();
    resetContractState();
}

void SimTest::captureOutput() {
    ::testing::internal::CaptureStdout();
    capturing_ = true;
}

std::string SimTest::capturedOutput() {
    std::fflush(stdout);
    // Cleared so that the destructor does not fetch a capture that has already ended.
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace qm::test

namespace qm::test {
namespace {
LoadTimeState atLoad;
}

void recordLoadTimeState() {
    const host::ContractState& c = host::contract();
    const Session& s = c.session;
    atLoad.results = {s.resetResult,         s.eraseResult,          s.queryResult,
                      s.map.bytesPerAddress,  s.map.bytesPerPacket,
                      s.map.memoryRegionsDetected, s.ErrorStatusWrite, s.ErrorStatusRead};
    atLoad.status = c.Status;
    // Only the table's address is kept, for comparison; the entries are not copied.
    atLoad.memoryRegions = s.map.memoryRegions;
    atLoad.noDevicePath = s.link.devicePath.empty();
}

const LoadTimeState& loadTimeState() { return atLoad; }

}  // namespace qm::test
