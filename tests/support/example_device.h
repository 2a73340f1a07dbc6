#pragma once
// The simulated device the command-line host uses by default and its example
// firmware (the simulator's own, sim/example_firmware.h), as the tests,
// benchmarks and fuzz checks write it out with their own HEX writer: two
// regions of a two-bytes-per-address family, program memory and a
// configuration region, with sparse content.

#include <string>

#include "hex_writer.h"
#include "sim/bootloader_model.h"

namespace qm::example {

sim::DeviceConfig defaultDevice();
// Firmware bytes by HEX byte address, for `device`'s regions. The unimplemented
// high byte of every odd address is 0x00, as the device reads it.
hex::Content firmwareFor(const sim::DeviceConfig& device);
std::string exampleHexText();

}  // namespace qm::example
