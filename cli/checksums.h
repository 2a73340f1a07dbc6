#pragma once
// The checksums of a production record: SHA-256 of the HEX file, CRC-32 (the
// zlib / IEEE 802.3 one) of each image.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::cli {

// Lower-case hexadecimal digest of `size` bytes.
std::string sha256Hex(const std::uint8_t* data, std::size_t size);
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace qm::cli
