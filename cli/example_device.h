#pragma once
// The simulated device the command-line host uses by default, and the example
// firmware made for it, in the simulator's own types (for tests and benchmarks;
// the host itself uses example_firmware.h): two regions of a two-bytes-per-address family, program
// memory and a configuration region, with sparse content.

#include <string>

#include "example_firmware.h"
#include "hex_writer.h"
#include "sim/bootloader_model.h"

namespace qm::example {

sim::DeviceConfig defaultDevice();
// Firmware bytes by HEX byte address, for `device`'s regions. The unimplemented
// high byte of every odd address is 0x00, as the device reads it.
hex::Content firmwareFor(const sim::DeviceConfig& device);
std::string exampleHexText();

}  // namespace qm::example
