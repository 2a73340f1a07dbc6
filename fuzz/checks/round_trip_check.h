#pragma once
// A HEX file's round trip through a simulated device on the session API: load,
// erase, program, verify, read back, save, and load the saved file again, with
// each step's bytes compared.
//
// Input layout: a geometry byte (family, packet size, whether the file is the
// input's own text or built from blocks, the record width, whether it is
// loaded from memory or from a file), a region count and
// four bytes per region, and then either the file's text or firmware blocks.
// Checked: where an independent strict decoder (checks/intel_hex.h) accepts the
// file, the load agrees with it byte for byte (and places nothing exactly when
// the file has no byte in the regions); a file that loads is programmed and
// verified, the read-back images equal the loaded ones, the saved file is
// strict Intel HEX with exactly the images' bytes that are not blank, and
// loading it again gives the read-back images. Bytes the device does not
// store (two bytes per address) are left out of the comparisons with the device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::fuzz {

// The invariants the run broke, in words; empty when all held.
std::vector<std::string> CheckRoundTripInput(const std::uint8_t* data, std::size_t size);

}  // namespace qm::fuzz
