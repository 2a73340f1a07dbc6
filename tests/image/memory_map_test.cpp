/*
 * Checks how the memory map turns its table of regions into one allocated image per slot, how
 * those images are released, and when the map counts as usable. Tests set width, count and table
 * through setRegions(), call rebuildMemoryRegions() and read the slots back with
 * getMemoryRegion(). An image holds (size + 1) * bytesPerAddress bytes, the extra unit being the
 * trailing one. A rebuild frees whatever the slots point to, so tests that park stack memory there
 * empty the slots before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/memory_map.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

// Larger than any image the library accepts: its allocation fails.
constexpr std::uint32_t kOversizedRegion = 0x04000000;

class MemoryMapImages : public test::SimTest {
protected:
    // An ASSERT, since a failed reset would leave the test body without the empty map it starts
    // from.
    void SetUp() override { ASSERT_TRUE(s.map.resetMemoryMap()); }

    void setRegions(std::uint8_t b, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& regions) {
        std::vector<sim::RegionSpec> specs;
        for (const auto& [address, size] : regions) specs.push_back({1, address, size});
        test::setMemoryMap(s.map, b, specs);
    }
    // Copies the image, so a comparison sees its bytes rather than a pointer. The caller must keep
    // `bytes` within the image: at most 4 for size 3 at one byte per address. A null slot gives an
    // empty vector, which fails the comparison instead of crashing.
    std::vector<std::uint8_t> image(std::uint8_t slot, std::size_t bytes) {
        const std::uint8_t* p = s.map.getMemoryRegion(slot);
        return p ? std::vector<std::uint8_t>(p, p + bytes) : std::vector<std::uint8_t>{};
    }
    void expectAllSlotsNull() {
        // The unary plus promotes the 8-bit index to int; streamed as it is, it would print as a
        // character.
        for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i) EXPECT_EQ(s.map.getMemoryRegion(i), nullptr) << "slot " << +i;
    }
};

TEST_F(MemoryMapImages, OneBytePerAddressIsAllBlankIncludingTheTrailingByte) {
    setRegions(1, {{0x800, 3}});
    s.map.rebuildMemoryRegions();
    EXPECT_EQ(image(0, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MemoryMapImages, TwoBytesPerAddressHaveFillerBytesEveryFourthOffset) {
    setRegions(2, {{0, 4}, {0x400, 3}});
    s.map.rebuildMemoryRegions();
    // Content FF FF FF 00 FF FF FF 00, then two trailing bytes with the same pattern.
    EXPECT_EQ(image(0, 10), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}));
    // Size 3 gives (3 + 1) * 2 = 8 bytes. The pattern starts afresh at offset 0 of each image;
    // running on from the 10 bytes of slot 0 it would begin FF 00.
    EXPECT_EQ(image(1, 8), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));
}

TEST_F(MemoryMapImages, SizeZeroGetsAnImageOfOnlyTheTrailingUnit) {
    setRegions(2, {{0x100, 0}});
    s.map.rebuildMemoryRegions();
    ASSERT_NE(s.map.getMemoryRegion(0), nullptr);
    EXPECT_EQ(image(0, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(MemoryMapImages, CountZeroReleasesEveryImage) {
    setRegions(1, {{0, 16}, {0x100, 16}});
    s.map.rebuildMemoryRegions();
    ASSERT_NE(s.map.getMemoryRegion(1), nullptr);
    // Only the count changes. The table still lists both regions and both slots are filled, so the
    // release cannot be driven by the new count.
    s.map.memoryRegionsDetected = 0;
    s.map.rebuildMemoryRegions();
    expectAllSlotsNull();
}

TEST_F(MemoryMapImages, RebuildReleasesEveryEarlierImageAlsoBeyondTheCount) {
    setRegions(1, {{0, 16}, {0x100, 16}, {0x200, 16}});
    s.map.rebuildMemoryRegions();
    // A block parked in a slot past the count is released too (the leak checker
    // of the sanitizer build would report it otherwise).
    s.map.setMemoryRegion(5, static_cast<std::uint8_t*>(std::malloc(8)));
    setRegions(1, {{0, 32}});
    s.map.rebuildMemoryRegions();
    ASSERT_NE(s.map.getMemoryRegion(0), nullptr);
    // 33 is 32 + 1: slot 0 holds an image of the new size, not the 17 bytes of the earlier one.
    EXPECT_EQ(image(0, 33), std::vector<std::uint8_t>(33, 0xFF));
    for (std::uint8_t i = 1; i < kMemoryRegionSlots; ++i) EXPECT_EQ(s.map.getMemoryRegion(i), nullptr);
}

TEST_F(MemoryMapImages, FailedAllocationOfTheSecondOfThreeImagesLeavesNoImageAndKeepsTheCount) {
    setRegions(1, {{0, 16}, {0x100, kOversizedRegion}, {0x200, 16}});
    captureOutput();
    s.map.rebuildMemoryRegions();
    EXPECT_EQ(capturedOutput(), "??? malloc failed ???");
    // Regions 0 and 2 would fit by themselves, yet their slots are null too: one failure drops the
    // whole set. As the count stays 3, it cannot tell by itself whether the images exist.
    expectAllSlotsNull();
    EXPECT_EQ(s.map.memoryRegionsDetected, 3);
    EXPECT_FALSE(s.map.memoryMapUsable());
}

TEST_F(MemoryMapImages, OversizedTwoByteRegionIsRefusedWithoutAWrappedAllocation) {
    // (size + 1) * 2 wraps in 32 bits to a tiny number; the image must not be made from it.
    setRegions(2, {{0, 0xFFFFFFFFu}});
    captureOutput();
    s.map.rebuildMemoryRegions();
    EXPECT_EQ(capturedOutput(), "??? malloc failed ???");
    expectAllSlotsNull();
}

TEST_F(MemoryMapImages, SlotSixIsNeitherReadNorWritten) {
    std::uint8_t a = 0, b = 0;
    s.map.setMemoryRegion(0, &a);
    s.map.setMemoryRegion(5, &b);
    EXPECT_EQ(s.map.getMemoryRegion(6), nullptr);
    EXPECT_EQ(s.map.getMemoryRegion(255), nullptr);
    // An index clamped to the last slot would overwrite &b in slot 5, and 255 modulo 6 would fill
    // slot 3. The checks below would catch both.
    s.map.setMemoryRegion(6, &a);
    s.map.setMemoryRegion(255, &a);
    EXPECT_EQ(s.map.getMemoryRegion(0), &a);
    EXPECT_EQ(s.map.getMemoryRegion(5), &b);
    for (std::uint8_t i = 1; i < 5; ++i) EXPECT_EQ(s.map.getMemoryRegion(i), nullptr);
    // a and b live on the stack; a later release that found them in the slots would pass them to
    // free().
    s.map.setMemoryRegion(0, nullptr);
    s.map.setMemoryRegion(5, nullptr);
}

TEST_F(MemoryMapImages, ResetGivesAnEmptyTableAndNullSlots) {
    setRegions(1, {{0, 16}, {0x100, 16}});
    s.map.rebuildMemoryRegions();
    ASSERT_TRUE(s.map.resetMemoryMap());
    EXPECT_EQ(s.map.memoryRegionsDetected, 0);
    expectAllSlotsNull();
    ASSERT_NE(s.map.memoryRegions, nullptr);
    for (std::size_t i = 0; i < kMemoryRegionSlots; ++i) {
        EXPECT_EQ(s.map.memoryRegions[i].type, 0);
        EXPECT_EQ(s.map.memoryRegions[i].address.get(), 0u);
        EXPECT_EQ(s.map.memoryRegions[i].size.get(), 0u);
    }
}

TEST_F(MemoryMapImages, RebuildWithoutATableReleasesAndAllocatesNothing) {
    setRegions(1, {{0, 16}});
    s.map.rebuildMemoryRegions();
    s.map.freeMemoryMap();
    // Set by hand after the table is gone, so the rebuild meets a count of 2 with no table to read
    // the regions from.
    s.map.memoryRegionsDetected = 2;
    s.map.rebuildMemoryRegions();
    expectAllSlotsNull();
    EXPECT_FALSE(s.map.memoryMapUsable());
}

// --- Usability judgement ---------------------------------------------------------
struct UsabilityCase {
    const char* name;
    std::uint8_t bytesPerAddress;
    std::uint8_t bytesPerPacket;
    std::uint32_t address;
    std::uint32_t size;
    bool nullSlot;
    // The rows with a bad region or a null slot keep this true while mapUsable turns false, which
    // separates the two judgements.
    bool geometryUsable;
    bool mapUsable;
};

class Usability : public MemoryMapImages, public ::testing::WithParamInterface<UsabilityCase> {};

TEST_P(Usability, Judgement) {
    const UsabilityCase& c = GetParam();
    setRegions(c.bytesPerAddress, {{0x100, 0x10}, {c.address, c.size}});
    s.map.bytesPerPacket = c.bytesPerPacket;
    // Images are allocated by hand: the judgement must not depend on the rebuild
    // having refused a region.
    std::uint8_t blocks[2][4] = {};
    // The blocks are 4 bytes long, shorter than the 0x10 addresses of region 0, so the judgement
    // may test the pointers but not read through the images.
    s.map.setMemoryRegion(0, blocks[0]);
    s.map.setMemoryRegion(1, c.nullSlot ? nullptr : blocks[1]);
    EXPECT_EQ(s.map.deviceGeometryUsable(), c.geometryUsable);
    EXPECT_EQ(s.map.memoryMapUsable(), c.mapUsable);
    s.map.setMemoryRegion(0, nullptr);
    s.map.setMemoryRegion(1, nullptr);
}

// The rows sit on both sides of each limit. A packet of 1 byte serves width 1 but not width 2, and
// 58 passes where 59 fails. 0xFFFFFFF0 + 0x0F ends at 0xFFFFFFFF and fits, while + 0x20 gives
// 0x100000010. Address 0x80000000 fits by itself, but at two bytes per address it becomes byte
// address 0x100000000.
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
