/*
 * Passes the simulator's example device and firmware on to the tests, and renders that firmware as
 * HEX text.
 */
#include "example_device.h"

#include "sim/example_firmware.h"

namespace qm::example {

sim::DeviceConfig defaultDevice() { return sim::exampleDevice(); }

hex::Content firmwareFor(const sim::DeviceConfig& device) { return sim::exampleFirmware(device); }

std::string exampleHexText() { return hex::write(firmwareFor(defaultDevice()), 16); }

}  // namespace qm::example
