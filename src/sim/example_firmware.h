#pragma once
// The simulated device a sim: path gives when it names no regions, and the
// example firmware made for a device: what `quillmere make-example` writes,
// and what a device created with memory=example holds from the start.
//
// The firmware is sparse in program memory (a reset vector and interrupt table
// at the start, two code blocks, a constant table near the end, blank in
// between) and fills unverified (configuration) regions, with pseudo-random
// bytes of one fixed sequence; with two bytes per address the high byte of
// every odd address, which the device does not store, is 0x00.

#include <cstdint>
#include <map>
#include <vector>

#include "sim/bootloader_model.h"

namespace qm::sim {

// Family 2 (two bytes per address), 56-byte packets, program memory of 0x5400
// address units at 0x400 and 12 address units of configuration words at
// 0xF80000.
DeviceConfig exampleDevice();

// Byte address (address unit * bytes per address + byte) -> the run of bytes
// starting there, in `device`'s regions. Runs may overlap; a later one
// replaces what an earlier one gave. A region whose byte addresses do not fit
// in 32 bits gets nothing; an unverified region is filled up to its first
// kExampleFillBytes bytes.
using FirmwareBytes = std::map<std::uint32_t, std::vector<std::uint8_t>>;
inline constexpr std::uint32_t kExampleFillBytes = 1u << 20;
FirmwareBytes exampleFirmware(const DeviceConfig& device);

}  // namespace qm::sim
