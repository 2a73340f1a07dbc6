#pragma once
// Numbers given as text (command-line options, the keys of a sim: path): one
// reading for all of them, so that a value means the same wherever it is
// given. A whole number is decimal or 0x-prefixed hexadecimal, digits only: no
// sign, no blanks, no octal, nothing after it.

#include <cstdint>
#include <string_view>

namespace qm {

// A whole number from `min` to `max`; `out` is left alone on failure.
bool parseWholeNumber(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out);

// A memory region TYPE:ADDRESS:SIZE (address and size in address units): TYPE
// 0 to 254 (0xFF ends a device's region list), ADDRESS and SIZE 32-bit whole
// numbers. `out` is left alone on failure.
struct RegionText {
    std::uint8_t type = 0;
    std::uint32_t address = 0, size = 0;
};
bool parseRegionText(std::string_view text, RegionText& out);

}  // namespace qm
