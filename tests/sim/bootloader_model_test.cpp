// The simulated device itself, where other tests rely on it: program packets
// that run on, memory that costs what is written, and records that stay bounded.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/wire.h"
#include "sim/bootloader_model.h"
#include "sim/sim_platform.h"

namespace qm::sim {
namespace {

Report programPacket(std::uint32_t address, const std::vector<std::uint8_t>& payload) {
    Report r{};
    r[1] = CMD_PROGRAM;
    for (int i = 0; i < 4; ++i) r[2 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    r[6] = static_cast<std::uint8_t>(payload.size());
    for (std::size_t k = 0; k < payload.size(); ++k) r[65 - payload.size() + k] = payload[k];
    return r;
}
Report command(std::uint8_t code) {
    Report r{};
    r[1] = code;
    return r;
}
std::vector<std::uint8_t> bytesFrom(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint8_t>(first + k);
    return v;
}

DeviceConfig twoBytesPerAddress(std::vector<RegionSpec> regions) {
    DeviceConfig c;
    c.familyCode = 2;
    c.phantomBytes = false;
    c.regions = std::move(regions);
    return c;
}

TEST(BootloaderModel, ProgramPacketsRunOnUntilAnEndMarker) {
    BootloaderModel device(twoBytesPerAddress({{1, 0, 100}}));
    std::vector<Report> answers;
    // 57 bytes, then 57 more that begin at the second byte of address unit 28.
    device.receive(programPacket(0, bytesFrom(1, 57)), answers);
    device.receive(programPacket(28, bytesFrom(58, 57)), answers);
    device.receive(command(CMD_PROGRAM_END), answers);
    // After the end marker a packet is placed by its address: unit 60, byte 120.
    device.receive(programPacket(60, bytesFrom(0xA0, 3)), answers);
    device.receive(command(CMD_PROGRAM_END), answers);

    for (std::uint64_t k = 0; k < 114; ++k) EXPECT_EQ(device.readByte(k), static_cast<std::uint8_t>(1 + k)) << k;
    EXPECT_EQ(device.readByte(114), 0xFF);
    EXPECT_EQ(device.readByte(119), 0xFF);
    EXPECT_EQ(device.readByte(120), 0xA0);
    EXPECT_EQ(device.readByte(122), 0xA2);
    EXPECT_EQ(device.runOnMismatches(), 0u);
    EXPECT_EQ(device.strayWrites(), 0u);
    EXPECT_TRUE(answers.empty());

    // A packet that runs on while naming another address unit is counted.
    device.receive(programPacket(70, bytesFrom(1, 4)), answers);
    device.receive(programPacket(90, bytesFrom(1, 4)), answers);
    EXPECT_EQ(device.runOnMismatches(), 1u);
    EXPECT_EQ(device.readByte(144), 1u) << "it still runs on, to byte 144";
}

TEST(BootloaderModel, MemoryCostsWhatIsWrittenAndOverlappingRegionsShareIt) {
    constexpr std::uint32_t kUnits = 8u << 20;  // 16 MiB at two bytes per address
    BootloaderModel device(twoBytesPerAddress({{1, 0, kUnits}, {1, kUnits - 16, 32}, {1, 0x40000000, 0xFFFFFFF}}));
    EXPECT_EQ(device.storedBytes(), 0u);
    EXPECT_EQ(device.readByte(2 * kUnits - 1), 0xFF);

    device.writeByte(2 * kUnits - 4, 0x12);  // in both of the first two regions
    EXPECT_EQ(device.storedBytes(), std::size_t{1} << 20) << "one page";
    EXPECT_EQ(device.regionBytes(1)[28], 0x12);
    device.writeByte(0x40000000ull * 2 + 5, 0x34);  // a region of half a gigabyte: one page more
    EXPECT_EQ(device.storedBytes(), std::size_t{2} << 20);

    for (std::uint64_t k = 0; k < 2 * kUnits; ++k) device.writeByte(k, static_cast<std::uint8_t>(k));
    EXPECT_LE(device.storedBytes(), (std::size_t{18} << 20));
    EXPECT_EQ(device.readByte(0x123457), 0x57);

    std::vector<Report> answers;
    device.receive(command(CMD_ERASE), answers);
    EXPECT_EQ(device.storedBytes(), 0u);
    EXPECT_EQ(device.readByte(0x123457), 0xFF);
}

TEST(SimPlatform, WaitRecordKeepsTheLatestWaitsAndCountsTheYields) {
    SimPlatform os;
    for (std::uint32_t k = 1; k <= SimPlatform::kWaitRecord + 10; ++k) {
        os.sleep(k);
        os.sleep(0);
    }
    const std::vector<std::uint32_t> waits = os.sleeps();
    ASSERT_EQ(waits.size(), SimPlatform::kWaitRecord);
    EXPECT_EQ(waits.front(), 11u);
    EXPECT_EQ(waits.back(), SimPlatform::kWaitRecord + 10);
    EXPECT_EQ(os.yields(), SimPlatform::kWaitRecord + 10);
    const std::uint64_t n = SimPlatform::kWaitRecord + 10;
    EXPECT_EQ(os.sleptMs(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace qm::sim
