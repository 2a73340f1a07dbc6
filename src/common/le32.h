#pragma once
// A 32-bit little-endian field stored as four bytes, so that structures made of
// it keep alignment 1 and the exact wire layout on every compiler and target.

#include <cstdint>

namespace qm {

struct LE32 {
    std::uint8_t b[4];

    constexpr std::uint32_t get() const {
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    constexpr void set(std::uint32_t v) {
        b[0] = static_cast<std::uint8_t>(v);
        b[1] = static_cast<std::uint8_t>(v >> 8);
        b[2] = static_cast<std::uint8_t>(v >> 16);
        b[3] = static_cast<std::uint8_t>(v >> 24);
    }
    constexpr operator std::uint32_t() const { return get(); }
    constexpr LE32& operator=(std::uint32_t v) {
        set(v);
        return *this;
    }
};
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);

}  // namespace qm
