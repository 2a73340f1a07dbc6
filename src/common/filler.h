#pragma once
// The one rule for the byte a two-byte device does not store: the high byte
// (byte 1) of an odd address unit, that is byte address 4n + 3. Blanking,
// programming's blank test, the verify, the HEX writer and the command-line
// host's reading of images all ask this, with the byte's device byte address
// (region address * B + image offset). Its blank value is 0x00; every other
// byte's is 0xFF.

#include <cstdint>

namespace qm {

inline constexpr bool isFillerByte(std::uint8_t bytesPerAddress, std::uint64_t byteAddress) {
    return bytesPerAddress == 2 && (byteAddress & 3u) == 3u;
}

// The value of an unprogrammed byte at `byteAddress`.
inline constexpr std::uint8_t blankByte(std::uint8_t bytesPerAddress, std::uint64_t byteAddress) {
    return isFillerByte(bytesPerAddress, byteAddress) ? 0x00 : 0xFF;
}

// The first filler offset of an image whose region starts at `regionAddress`
// (address units), for loops that step by 4 from it.
inline constexpr std::uint64_t firstFillerOffset(std::uint32_t regionAddress) {
    return (regionAddress & 1u) != 0 ? 1u : 3u;
}

}  // namespace qm
