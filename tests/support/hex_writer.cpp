/*
 * Turns runs of bytes into Intel HEX text. The sorted map gives write its runs in ascending
 * address order; it cuts them into pieces and has record format each as one line without its
 * ending. An end record closes the text, even when the content is empty.
 */
#include "hex_writer.h"

#include <algorithm>
#include <cstdio>

namespace qm::hex {

std::string record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t count) {
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](unsigned byte) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte & 0xFFu);
        line += digits;
        sum += byte;
    };
    put(static_cast<unsigned>(count));
    put(offset >> 8u);
    put(offset & 0xFFu);
    put(type);
    for (std::size_t i = 0; i < count; ++i) put(data[i]);
    // Two's complement of the sum so far, so that the line's bytes add up to 0 modulo 256: the end
    // record sums to 1 and gets FF.
    put((0x100u - (sum & 0xFFu)) & 0xFFu);
    return line;
}

std::string write(const Content& content, std::size_t bytesPerRecord, const std::string& lineEnd) {
    std::string out;
    std::uint32_t upper = 0;
    bool upperWritten = false;
    for (const auto& [start, bytes] : content) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::uint32_t address = start + static_cast<std::uint32_t>(i);
            if (!upperWritten || (address >> 16) != upper) {
                upper = address >> 16;
                const std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
                out += record(4, 0, ela, 2) + lineEnd;
                upperWritten = true;
            }
            // A record never crosses a 64 KiB boundary of the byte address.
            std::size_t n = std::min(bytesPerRecord, bytes.size() - i);
            // At 0xFFF8 this cuts 16 bytes to 8; the next pass starts at 0x10000 and first writes
            // an upper half of 1.
            n = std::min<std::size_t>(n, 0x10000u - (address & 0xFFFFu));
            out += record(0, static_cast<std::uint16_t>(address & 0xFFFFu), bytes.data() + i, n) + lineEnd;
            i += n;
        }
    }
    out += record(1, 0, nullptr, 0) + lineEnd;
    return out;
}

}  // namespace qm::hex
