/*
 * Builds the default simulated device from defaultRegions() and renders its firmware as HEX text,
 * converting between the simulator's region type and the one the firmware generator takes.
 */
#include "example_device.h"

#include <cstdint>
#include <vector>

namespace qm::example {

sim::DeviceConfig defaultDevice() {
    sim::DeviceConfig c;
    c.familyCode = 2;  // two bytes per address
    c.packetDataSize = 56;
    for (const Region& r : defaultRegions()) c.regions.push_back({r.type, r.address, r.size});
    return c;
}

// Copies the regions into the generator's type and leaves the content to the overload that takes a
// family code.
hex::Content firmwareFor(const sim::DeviceConfig& device) {
    std::vector<Region> regions;
    for (const sim::RegionSpec& r : device.regions) regions.push_back({r.type, r.address, r.size});
    return firmwareFor(device.familyCode, regions);
}

std::string exampleHexText() { return hex::write(firmwareFor(defaultDevice()), 16); }

}  // namespace qm::example
