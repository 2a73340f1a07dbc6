/*
 * Builds a default device configuration and a repeatable memory image for a given one. The blocks
 * draw from one xorshift sequence with a fixed seed, so the bytes of a region depend on the
 * regions before it as well as on its own address and size.
 */
#include "sim/example_firmware.h"

namespace qm::sim {

DeviceConfig exampleDevice() {
    DeviceConfig c;
    c.familyCode = 2;
    c.packetDataSize = 56;
    c.regions = {
        {1, 0x000400, 0x5400},  // program memory: 0x5400 address units, 43008 bytes
        {3, 0xF80000, 0x000C},  // configuration words, programmed first and not read back
    };
    return c;
}

FirmwareBytes exampleFirmware(const DeviceConfig& device) {
    const std::uint64_t b = device.familyCode == 2 ? 2 : 1;
    std::uint32_t seed = 0x2545F491u;
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return static_cast<std::uint8_t>(seed);
    };
    const auto block = [&](std::uint32_t byteAddress, std::uint32_t bytes) {
        std::vector<std::uint8_t> data(bytes);
        // Unimplemented bytes take no value from the sequence.
        for (std::uint32_t k = 0; k < bytes; ++k)
            data[k] = (b == 2 && (byteAddress + k + 1) % 4 == 0) ? 0x00 : next();
        return data;
    };

    FirmwareBytes content;
    for (const RegionSpec& r : device.regions) {
        const std::uint64_t start = r.address * b;
        const std::uint64_t bytes = r.size * b;
        if (start + bytes > 0x100000000u) continue;
        const auto at = static_cast<std::uint32_t>(start);
        if (r.type == 3) {
            content[at] = block(at, static_cast<std::uint32_t>(bytes < kExampleFillBytes ? bytes : kExampleFillBytes));
            continue;
        }
        // For 43008 bytes the pieces start at 0, 10752, 21604 and 42608. In a region under 400
        // bytes the last offset wraps, but the length test below comes first and skips that piece.
        const std::uint64_t pieces[][2] = {{0, 512}, {bytes / 4, 3000}, {bytes / 2 + 100, 1200}, {bytes - 400, 400}};
        for (const auto& piece : pieces)
            if (piece[1] <= bytes && piece[0] <= bytes - piece[1])
                content[at + static_cast<std::uint32_t>(piece[0])] =
                    block(at + static_cast<std::uint32_t>(piece[0]), static_cast<std::uint32_t>(piece[1]));
    }
    return content;
}

}  // namespace qm::sim
