#include "image/hex_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qm {
namespace {

constexpr std::uint64_t kRecordBytes = 32;

void record(std::string& out, std::uint16_t address, std::uint8_t type, const std::uint8_t* data, std::size_t n) {
    char text[16];
    std::uint32_t sum = static_cast<std::uint32_t>(n) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(n), unsigned{address}, unsigned{type});
    out += text;
    for (std::size_t k = 0; k < n; ++k) {
        std::snprintf(text, sizeof text, "%02X", unsigned{data[k]});
        out += text;
        sum += data[k];
    }
    std::snprintf(text, sizeof text, "%02X\r\n", static_cast<unsigned>((0x100 - (sum & 0xFF)) & 0xFF));
    out += text;
}

}  // namespace

std::string imagesAsHex(const MemoryMap& map) {
    std::string out;
    std::uint32_t upper = 0;
    bool upperWritten = false;
    const std::uint64_t b = map.bytesPerAddress;
    for (std::uint8_t i = 0; map.memoryRegions && i < map.memoryRegionsDetected && i < kMemoryRegionSlots; ++i) {
        const std::uint8_t* image = map.getMemoryRegion(i);
        if (!image) continue;
        const MemoryRegion& r = map.memoryRegions[i];
        const std::uint64_t start = std::uint64_t{r.address.get()} * b;
        const std::uint64_t bytes = std::uint64_t{r.size.get()} * b;
        // Content is judged a word at a time: one byte, or with two bytes per
        // address the four bytes of two units (a filler byte is written with
        // its unit, so that records are not cut at every fourth byte).
        const std::uint64_t word = b == 2 ? 4 : 1;
        const auto wordEnd = [&](std::uint64_t k) { return std::min(bytes, (start + k) / word * word + word - start); };
        const auto blankWord = [&](std::uint64_t k) {
            for (std::uint64_t e = wordEnd(k); k < e; ++k)
                if (image[k] != blankByte(map.bytesPerAddress, start + k)) return false;
            return true;
        };
        // A blank stretch shorter than this inside content is written out
        // rather than cutting the record there.
        constexpr std::uint64_t kGapKept = 16;
        const auto blankStretch = [&](std::uint64_t k) {
            const std::uint64_t from = k;
            while (k < bytes && k - from < kGapKept && blankWord(k)) k = wordEnd(k);
            return k == bytes || k - from >= kGapKept;
        };
        std::uint64_t k = 0;
        while (k < bytes) {
            if (blankWord(k)) {
                k = wordEnd(k);
                continue;
            }
            // A run of content, cut at records' length and at 64 KiB boundaries;
            // it ends before a long blank stretch and never ends blank.
            const std::uint64_t at = start + k;
            std::uint64_t n = 0, content = 0;
            while (k + n < bytes && n < kRecordBytes && ((at + n) & 0xFFFF) >= (at & 0xFFFF)) {
                if (blankWord(k + n)) {
                    if (blankStretch(k + n)) break;
                } else {
                    content = std::min(wordEnd(k + n) - k, kRecordBytes);
                }
                n = std::min(wordEnd(k + n) - k, kRecordBytes);
            }
            n = content;
            const auto high = static_cast<std::uint32_t>(at >> 16);
            if (!upperWritten || high != upper) {
                const std::uint8_t word2[2] = {static_cast<std::uint8_t>(high >> 8), static_cast<std::uint8_t>(high)};
                record(out, 0, 4, word2, 2);
                upper = high;
                upperWritten = true;
            }
            record(out, static_cast<std::uint16_t>(at & 0xFFFF), 0, image + k, static_cast<std::size_t>(n));
            k += n;
        }
    }
    record(out, 0, 1, nullptr, 0);
    return out;
}

}  // namespace qm
