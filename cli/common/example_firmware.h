#pragma once
// The example firmware of `quillmere make-example`, for a device described by
// plain values (no simulator types): sparse program memory and filled
// configuration regions, the unstored high byte of every odd address of a
// two-byte family 0x00, as the device reads it.

#include <cstdint>
#include <vector>

#include "hex_writer.h"

namespace qm::example {

struct Region {
    std::uint8_t type;
    std::uint32_t address, size;  // address units
};

// The simulated device's default regions (program memory, configuration words).
std::vector<Region> defaultRegions();
hex::Content firmwareFor(unsigned family, const std::vector<Region>& regions);

}  // namespace qm::example
