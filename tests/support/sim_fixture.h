#pragma once
// Test fixture: a fresh simulated platform installed for the test, a session
// of the test's own on it, the contract's process-wide session put back to its
// load-time values, and standard output captured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/contract.h"
#include "protocol/session.h"
#include "sim/sim_platform.h"

namespace qm::test {

// Load-time values of every variable of the contract's session (frees images and the table).
void resetContractState();

// A device with two regions: program memory and a configuration region.
sim::DeviceConfig twoRegionDevice();

// Writes `regions` into the existing memory map table, sets the count and the
// width; the images are left to the caller (rebuildMemoryRegions).
void setMemoryMap(MemoryMap& map, std::uint8_t width, const std::vector<sim::RegionSpec>& regions);

class SimTest : public ::testing::Test {
public:
    SimTest();
    ~SimTest() override;

    void captureOutput();
    std::string capturedOutput();

    sim::SimPlatform os;
    // A session of the test's own, printing the trace as the contract's does.
    Session s{os};
    // The exports' session.
    host::ContractState& contract = host::contract();

private:
    sim::ScopedPlatform installed_{os};
    bool capturing_ = false;
};

}  // namespace qm::test

namespace qm::test {

// The contract's session as the test program found it before any test ran.
struct LoadTimeState {
    std::vector<unsigned> results;  // every result code, geometry, channel codes
    bool status = true;
    const void* memoryRegions = nullptr;
    bool noDevicePath = false;
};
void recordLoadTimeState();
const LoadTimeState& loadTimeState();

}  // namespace qm::test
