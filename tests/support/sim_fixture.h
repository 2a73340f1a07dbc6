#pragma once
// Test fixture: a fresh simulated platform installed for the test, the library
// state put back to its load-time values, and standard output captured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim_platform.h"

namespace qm::test {

// Load-time values of every library state variable (frees images and the table).
void resetLibraryState();

// A device with two regions: program memory and a configuration region.
sim::DeviceConfig twoRegionDevice();

// Writes `regions` into the existing memory map table, sets the count and the
// width; the images are left to the caller (rebuildMemoryRegions).
void setMemoryMap(std::uint8_t width, const std::vector<sim::RegionSpec>& regions);

class SimTest : public ::testing::Test {
protected:
    SimTest();
    ~SimTest() override;

    void captureOutput();
    std::string capturedOutput();

    sim::SimPlatform os;

private:
    sim::ScopedPlatform installed_{os};
    bool capturing_ = false;
};

}  // namespace qm::test

namespace qm::test {

// The library state as the test program found it before any test ran.
struct LoadTimeState {
    std::vector<unsigned> results;  // every *ThreadResults, progressStatus, bootloaderState, geometry
    bool status = true;
    const void* memoryRegions = nullptr;
    bool holderHasFixedPartOnly = false;
};
void recordLoadTimeState();
const LoadTimeState& loadTimeState();

}  // namespace qm::test
