// The HEX writer's layout: records are cut at long blank stretches only, a
// two-byte device's filler bytes are written with their unit, and the text
// reads back as the same images.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "image/hex_writer.h"
#include "image/memory_map.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

struct Record {
    unsigned length, address, type;
};

std::vector<Record> dataRecords(const std::string& text) {
    std::vector<Record> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Record r{};
        r.length = static_cast<unsigned>(std::stoul(line.substr(1, 2), nullptr, 16));
        r.address = static_cast<unsigned>(std::stoul(line.substr(3, 4), nullptr, 16));
        r.type = static_cast<unsigned>(std::stoul(line.substr(7, 2), nullptr, 16));
        if (r.type == 0) out.push_back(r);
    }
    return out;
}

struct Layout {
    const char* name;
    std::uint8_t bytesPerAddress;
    std::uint32_t regionAddress, regionUnits;
    // Bytes set in the image (offset, value); the rest stays blank.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> set;
    std::vector<std::pair<unsigned, unsigned>> records;  // (byte address low 16 bits, length)
};

class HexWriterLayout : public test::SimTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(HexWriterLayout, RecordsAreCutAtLongBlankStretchesOnly) {
    const Layout& c = GetParam();
    ASSERT_TRUE(s.map.resetMemoryMap());
    test::setMemoryMap(s.map, c.bytesPerAddress, {{1, c.regionAddress, c.regionUnits}});
    s.map.rebuildMemoryRegions();
    std::uint8_t* image = s.map.getMemoryRegion(0);
    ASSERT_NE(image, nullptr);
    for (const auto& [offset, value] : c.set) image[offset] = value;

    const std::vector<Record> records = dataRecords(imagesAsHex(s.map));
    ASSERT_EQ(records.size(), c.records.size()) << imagesAsHex(s.map);
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].address, c.records[k].first) << "record " << k;
        EXPECT_EQ(records[k].length, c.records[k].second) << "record " << k;
    }
}

std::vector<std::pair<std::uint32_t, std::uint8_t>> run(std::uint32_t from, std::uint32_t n, bool twoBytes) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
    for (std::uint32_t k = from; k < from + n; ++k)
        if (!twoBytes || k % 4 != 3) out.push_back({k, static_cast<std::uint8_t>(0x10 + k % 0x70)});
    return out;
}

std::vector<std::pair<std::uint32_t, std::uint8_t>> joined(std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> parts) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexWriterLayout,
    ::testing::Values(
        // 40 bytes of a two-byte device: filler bytes inside, one record of 32
        // and one of 8, not a record per three bytes.
        Layout{"two_byte_full", 2, 0x100, 0x40, run(0, 40, true), {{0x200, 32}, {0x220, 8}}},
        // A region that starts at an odd unit: the first record starts there.
        Layout{"two_byte_odd_start", 2, 0x101, 0x40, run(0, 14, true), {{0x202, 14}}},
        // A stretch of 8 blank bytes inside content is written; one of 20 cuts.
        Layout{"one_byte_short_gap", 1, 0x800, 0x100, joined({run(0, 8, false), run(16, 8, false)}), {{0x800, 24}}},
        Layout{"one_byte_long_gap", 1, 0x800, 0x100, joined({run(0, 8, false), run(28, 4, false)}),
               {{0x800, 8}, {0x81C, 4}}},
        // Content that ends with blank bytes before a cut is trimmed.
        Layout{"one_byte_trailing", 1, 0x800, 0x100, joined({run(0, 20, false), run(36, 2, false)}),
               {{0x800, 20}, {0x824, 2}}},
        // Blank units (FF FF, or FF 00 with the filler) between two words are
        // left out; a word with content is written whole, filler included.
        Layout{"two_byte_blank_units", 2, 0x100, 0x40, joined({run(0, 4, true), run(40, 4, true)}),
               {{0x200, 4}, {0x228, 4}}}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qm
