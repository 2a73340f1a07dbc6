#pragma once
// SHA-256 and CRC-32 of a byte stream fed in pieces, for the record of what a
// load read. The system's own implementation sits behind it (nettle, or
// BCrypt on Windows; CRC-32 from zlib everywhere); no system type shows here.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm {

class Sha256 {
public:
    // Never throws: ok() is false when the hash could not be set up (no
    // memory, no provider).
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool ok() const { return state_ != nullptr; }
    void update(const std::uint8_t* bytes, std::size_t n);
    // The digest of everything given; afterwards the object takes no more
    // bytes (ok() is false). False when it was not ok().
    bool finish(std::array<std::uint8_t, 32>& digest);

private:
    struct State;
    State* state_ = nullptr;
};

// CRC-32 with zlib's polynomial (the one of zip, PNG and `crc32` tools):
// start with 0, feed the pieces in order.
std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n);

}  // namespace qm
