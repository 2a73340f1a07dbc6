#include "example_firmware.h"

namespace qm::example {

std::vector<Region> defaultRegions() {
    return {
        {1, 0x000400, 0x5400},  // program memory: 0x5400 address units, 43008 bytes
        {3, 0xF80000, 0x000C},  // configuration words, programmed first and not read back
    };
}

hex::Content firmwareFor(unsigned family, const std::vector<Region>& regions) {
    const std::uint32_t b = family == 2 ? 2 : 1;
    std::uint32_t seed = 0x2545F491u;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return static_cast<std::uint8_t>(seed);
    };
    auto block = [&](std::uint32_t byteAddress, std::uint32_t bytes) {
        std::vector<std::uint8_t> data(bytes);
        for (std::uint32_t k = 0; k < bytes; ++k)
            data[k] = (b == 2 && (byteAddress + k + 1) % 4 == 0) ? 0x00 : next();
        return data;
    };

    hex::Content content;
    for (const Region& r : regions) {
        const std::uint32_t start = r.address * b;
        const std::uint32_t bytes = r.size * b;
        if (r.type == 3) {
            content[start] = block(start, bytes);
            continue;
        }
        // Sparse: a reset vector and interrupt table at the start, two code
        // blocks, and a constant table near the end; blank in between.
        const std::uint32_t pieces[][2] = {{0, 512}, {bytes / 4, 3000}, {bytes / 2 + 100, 1200}, {bytes - 400, 400}};
        for (const auto& piece : pieces)
            if (piece[0] + piece[1] <= bytes) content[start + piece[0]] = block(start + piece[0], piece[1]);
    }
    return content;
}

}  // namespace qm::example
