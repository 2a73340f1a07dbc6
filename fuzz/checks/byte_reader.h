#pragma once
// Takes a fuzz input apart: fixed-size fields from the front, zero once the
// input is used up, so that every input (the empty one too) means something.

#include <cstddef>
#include <cstdint>

namespace qm::fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() {
        const std::uint16_t lo = byte();
        return static_cast<std::uint16_t>(lo | (byte() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }
    std::size_t left() const { return size_ - at_; }
    // The rest of the input, and the reader at its end.
    const std::uint8_t* rest(std::size_t& n) {
        n = left();
        const std::uint8_t* p = data_ + at_;
        at_ = size_;
        return p;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace qm::fuzz
