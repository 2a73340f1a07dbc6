#include "support/sim_fixture.h"

#include <cstdio>
#include <cstring>

#include "host/library_state.h"
#include "link/device_path.h"

namespace qm::test {

void resetLibraryState() {
    freeMemoryMap();
    Status = false;
    MyDeviceAttachedStatus = false;
    ErrorStatusWrite = ErrorStatusRead = 0;
    ResetThreadResults = EraseThreadResults = QueryThreadResults = 0;
    ProgramThreadResults = ReadThreadResults = VerifyThreadResults = 0;
    progressStatus = bootloaderState = bytesPerAddress = bytesPerPacket = 0;
    pData = nullptr;
}

sim::DeviceConfig twoRegionDevice() {
    sim::DeviceConfig c;
    c.familyCode = 2;
    c.packetDataSize = 56;
    c.regions = {{1, 0x000400, 0x2000}, {3, 0xF80000, 0x0C}};
    return c;
}

void setMemoryMap(std::uint8_t width, const std::vector<sim::RegionSpec>& regions) {
    ASSERT_NE(memoryRegions, nullptr);
    ASSERT_LE(regions.size(), kMemoryRegionSlots);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        memoryRegions[i].type = regions[i].type;
        memoryRegions[i].address = regions[i].address;
        memoryRegions[i].size = regions[i].size;
    }
    memoryRegionsDetected = static_cast<std::uint8_t>(regions.size());
    bytesPerAddress = width;
}

SimTest::SimTest() { resetLibraryState(); }

SimTest::~SimTest() {
    if (capturing_) (void)::testing::internal::GetCapturedStdout();
    resetLibraryState();
}

void SimTest::captureOutput() {
    ::testing::internal::CaptureStdout();
    capturing_ = true;
}

std::string SimTest::capturedOutput() {
    std::fflush(stdout);
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace qm::test

namespace qm::test {
namespace {
LoadTimeState atLoad;
}

void recordLoadTimeState() {
    atLoad.results = {ResetThreadResults, EraseThreadResults, QueryThreadResults, ProgramThreadResults,
                      ReadThreadResults,  VerifyThreadResults, progressStatus,     bootloaderState,
                      bytesPerAddress,    bytesPerPacket,      memoryRegionsDetected, ErrorStatusWrite,
                      ErrorStatusRead};
    atLoad.status = Status || MyDeviceAttachedStatus;
    atLoad.memoryRegions = memoryRegions;
    // The first record is only the 6-byte fixed part: its size field is read as bytes.
    std::uint32_t cbSize = 0;
    if (MyStructureWithDetailedInterfaceDataInIt)
        std::memcpy(&cbSize, MyStructureWithDetailedInterfaceDataInIt, sizeof cbSize);
    atLoad.holderHasFixedPartOnly = MyStructureWithDetailedInterfaceDataInIt && cbSize == 6 &&
                                    link::holderBytes() == 6 && link::devicePath().empty();
}

const LoadTimeState& loadTimeState() { return atLoad; }

}  // namespace qm::test
