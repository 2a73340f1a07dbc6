#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/library_state.h"
#include "image/memory_map.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

// Larger than any image the library accepts: its allocation fails.
constexpr std::uint32_t kOversizedRegion = 0x04000000;

class MemoryMap : public test::SimTest {
protected:
    void SetUp() override { ASSERT_TRUE(resetMemoryMap()); }

    void setRegions(std::uint8_t b, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& regions) {
        std::vector<sim::RegionSpec> specs;
        for (const auto& [address, size] : regions) specs.push_back({1, address, size});
        test::setMemoryMap(b, specs);
    }
    static std::vector<std::uint8_t> image(std::uint8_t slot, std::size_t bytes) {
        const std::uint8_t* p = getMemoryRegion(slot);
        return p ? std::vector<std::uint8_t>(p, p + bytes) : std::vector<std::uint8_t>{};
    }
    static void expectAllSlotsNull() {
        for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i) EXPECT_EQ(getMemoryRegion(i), nullptr) << "slot " << +i;
    }
};

TEST_F(MemoryMap, OneBytePerAddressIsAllBlankIncludingTheTrailingByte) {
    setRegions(1, {{0x800, 3}});
    rebuildMemoryRegions();
    EXPECT_EQ(image(0, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pData, nullptr);
}

TEST_F(MemoryMap, TwoBytesPerAddressHaveFillerBytesEveryFourthOffset) {
    setRegions(2, {{0, 4}, {0x400, 3}});
    rebuildMemoryRegions();
    // Content FF FF FF 00 FF FF FF 00, then two trailing bytes with the same pattern.
    EXPECT_EQ(image(0, 10), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(image(1, 8), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));
}

TEST_F(MemoryMap, SizeZeroGetsAnImageOfOnlyTheTrailingUnit) {
    setRegions(2, {{0x100, 0}});
    rebuildMemoryRegions();
    ASSERT_NE(getMemoryRegion(0), nullptr);
    EXPECT_EQ(image(0, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(MemoryMap, CountZeroReleasesEveryImage) {
    setRegions(1, {{0, 16}, {0x100, 16}});
    rebuildMemoryRegions();
    ASSERT_NE(getMemoryRegion(1), nullptr);
    memoryRegionsDetected = 0;
    rebuildMemoryRegions();
    expectAllSlotsNull();
}

TEST_F(MemoryMap, RebuildReleasesEveryEarlierImageAlsoBeyondTheCount) {
    setRegions(1, {{0, 16}, {0x100, 16}, {0x200, 16}});
    rebuildMemoryRegions();
    // A block parked in a slot past the count is released too (the leak checker
    // of the sanitizer build would report it otherwise).
    setMemoryRegion(5, static_cast<std::uint8_t*>(std::malloc(8)));
    setRegions(1, {{0, 32}});
    rebuildMemoryRegions();
    ASSERT_NE(getMemoryRegion(0), nullptr);
    EXPECT_EQ(image(0, 33), std::vector<std::uint8_t>(33, 0xFF));
    for (std::uint8_t i = 1; i < kMemoryRegionSlots; ++i) EXPECT_EQ(getMemoryRegion(i), nullptr);
}

TEST_F(MemoryMap, FailedAllocationOfTheSecondOfThreeImagesLeavesNoImageAndKeepsTheCount) {
    setRegions(1, {{0, 16}, {0x100, kOversizedRegion}, {0x200, 16}});
    captureOutput();
    rebuildMemoryRegions();
    EXPECT_EQ(capturedOutput(), "??? malloc failed ???");
    expectAllSlotsNull();
    EXPECT_EQ(memoryRegionsDetected, 3);
    EXPECT_EQ(pData, nullptr);
    EXPECT_FALSE(memoryMapUsable());
}

TEST_F(MemoryMap, OversizedTwoByteRegionIsRefusedWithoutAWrappedAllocation) {
    // (size + 1) * 2 wraps in 32 bits to a tiny number; the image must not be made from it.
    setRegions(2, {{0, 0xFFFFFFFFu}});
    captureOutput();
    rebuildMemoryRegions();
    EXPECT_EQ(capturedOutput(), "??? malloc failed ???");
    expectAllSlotsNull();
}

TEST_F(MemoryMap, SlotSixIsNeitherReadNorWritten) {
    std::uint8_t a = 0, b = 0;
    setMemoryRegion(0, &a);
    setMemoryRegion(5, &b);
    EXPECT_EQ(getMemoryRegion(6), nullptr);
    EXPECT_EQ(getMemoryRegion(255), nullptr);
    setMemoryRegion(6, &a);
    setMemoryRegion(255, &a);
    EXPECT_EQ(getMemoryRegion(0), &a);
    EXPECT_EQ(getMemoryRegion(5), &b);
    EXPECT_EQ(pData0, &a);
    EXPECT_EQ(pData5, &b);
    for (std::uint8_t i = 1; i < 5; ++i) EXPECT_EQ(getMemoryRegion(i), nullptr);
    setMemoryRegion(0, nullptr);
    setMemoryRegion(5, nullptr);
}

TEST_F(MemoryMap, ResetGivesAnEmptyTableAndNullSlots) {
    setRegions(1, {{0, 16}, {0x100, 16}});
    rebuildMemoryRegions();
    ASSERT_TRUE(resetMemoryMap());
    EXPECT_EQ(memoryRegionsDetected, 0);
    expectAllSlotsNull();
    ASSERT_NE(memoryRegions, nullptr);
    for (std::size_t i = 0; i < kMemoryRegionSlots; ++i) {
        EXPECT_EQ(memoryRegions[i].type, 0);
        EXPECT_EQ(memoryRegions[i].address.get(), 0u);
        EXPECT_EQ(memoryRegions[i].size.get(), 0u);
    }
}

TEST_F(MemoryMap, RebuildWithoutATableReleasesAndAllocatesNothing) {
    setRegions(1, {{0, 16}});
    rebuildMemoryRegions();
    freeMemoryMap();
    memoryRegionsDetected = 2;
    rebuildMemoryRegions();
    expectAllSlotsNull();
    EXPECT_FALSE(memoryMapUsable());
}

// --- Usability judgement ---------------------------------------------------------
struct UsabilityCase {
    const char* name;
    std::uint8_t bytesPerAddress;
    std::uint8_t bytesPerPacket;
    std::uint32_t address;
    std::uint32_t size;
    bool nullSlot;
    bool geometryUsable;
    bool mapUsable;
};

class Usability : public MemoryMap, public ::testing::WithParamInterface<UsabilityCase> {};

TEST_P(Usability, Judgement) {
    const UsabilityCase& c = GetParam();
    setRegions(c.bytesPerAddress, {{0x100, 0x10}, {c.address, c.size}});
    bytesPerPacket = c.bytesPerPacket;
    // Images are allocated by hand: the judgement must not depend on the rebuild
    // having refused a region.
    std::uint8_t blocks[2][4] = {};
    setMemoryRegion(0, blocks[0]);
    setMemoryRegion(1, c.nullSlot ? nullptr : blocks[1]);
    EXPECT_EQ(deviceGeometryUsable(), c.geometryUsable);
    EXPECT_EQ(memoryMapUsable(), c.mapUsable);
    setMemoryRegion(0, nullptr);
    setMemoryRegion(1, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Usability,
    ::testing::Values(
        UsabilityCase{"UnknownFamilyWidthZero", 0, 56, 0x1000, 0x10, false, false, false},
        UsabilityCase{"OneByte", 1, 56, 0x1000, 0x10, false, true, true},
        UsabilityCase{"TwoBytes", 2, 56, 0x1000, 0x10, false, true, true},
        UsabilityCase{"WidthThree", 3, 57, 0x1000, 0x10, false, false, false},
        UsabilityCase{"PacketZero", 1, 0, 0x1000, 0x10, false, false, false},
        UsabilityCase{"PacketOneWithOneByte", 1, 1, 0x1000, 0x10, false, true, true},
        UsabilityCase{"PacketOneBelowTwoBytes", 2, 1, 0x1000, 0x10, false, false, false},
        UsabilityCase{"Packet57TwoBytes", 2, 57, 0x1000, 0x10, false, true, true},
        UsabilityCase{"Packet58", 2, 58, 0x1000, 0x10, false, true, true},
        UsabilityCase{"Packet59", 1, 59, 0x1000, 0x10, false, false, false},
        UsabilityCase{"Packet255", 2, 255, 0x1000, 0x10, false, false, false},
        UsabilityCase{"RegionEndPast32Bits", 1, 56, 0xFFFFFFF0u, 0x20, false, true, false},
        UsabilityCase{"RegionEndsAtTheTop", 1, 56, 0xFFFFFFF0u, 0x0F, false, true, true},
        UsabilityCase{"ByteAddressPast32Bits", 2, 56, 0x80000000u, 0x10, false, true, false},
        UsabilityCase{"NullSlot", 1, 56, 0x1000, 0x10, true, true, false}),
    [](const ::testing::TestParamInfo<UsabilityCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qm
