// Round trip through srec_cat (Debian's srecord), a reader and writer of HEX
// files that nobody here wrote: srec_cat writes a known binary as a HEX file
// in several forms, the loader places it into a memory map, and every region
// image must hold what srec_cat itself decodes for that region's addresses.
// The files are made when the test runs; srec_cat is found on PATH.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/hex_fixture.h"

namespace qm {
namespace {

using test::hex::Bytes;
using test::hex::Region;

struct Form {
    const char* name;
    unsigned recordBytes;  // -output_block_size
    bool segments;         // -address-length=3: extended segment address records
    std::uint32_t offset;  // where the binary starts, in bytes
};
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

// Byte addresses of the regions: a boot block 0x0000-0x0FFF, application
// memory 0x1000-0x107FF (across the 64 KiB boundary), an adjacent region
// 0x10800-0x10BFF, a gap, and 0x11000-0x110FF.
struct ByteRegion {
    std::uint32_t first, end;
};
const std::vector<ByteRegion> kRegions = {{0x0000, 0x1000}, {0x1000, 0x10800}, {0x10800, 0x10C00}, {0x11000, 0x11100}};
constexpr std::size_t kBinaryBytes = 0x10F00;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SrecRoundTrip : public test::hex::HexLoad, public ::testing::WithParamInterface<Form> {
protected:
    void TearDown() override {
        for (const std::string& p : made_) std::remove(p.c_str());
        test::hex::HexLoad::TearDown();
    }

    std::string path(const std::string& what) {
        std::string name = ::testing::TempDir() + "qm_srec_" + GetParam().name + "_" + what;
        made_.push_back(name);
        return name;
    }

    // Runs srec_cat with `arguments`; false (with the command) when it fails.
    static ::testing::AssertionResult srecCat(const std::string& arguments) {
        const std::string command = "srec_cat " + arguments + " 2>/dev/null";
        if (std::system(command.c_str()) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "failed: " << command;
    }

    // What srec_cat decodes for byte addresses [first, end) of `hex`: the
    // byte, or -1 where the file gives none (the two fills disagree).
    std::vector<int> decoded(const std::string& hex, const ByteRegion& r) {
        std::vector<int> out;
        Bytes fills[2];
        const char* values[2] = {"0xFF", "0x00"};
        for (int f = 0; f < 2; ++f) {
            const std::string bin = path(std::to_string(r.first) + "_" + values[f] + ".bin");
            const std::size_t n = r.end - r.first;
            EXPECT_TRUE(srecCat(quoted(hex) + " -intel -crop " + std::to_string(r.first) + " " + std::to_string(r.end) +
                                " -offset -" + std::to_string(r.first) + " -fill " + values[f] + " 0 " +
                                std::to_string(n) + " -o " + quoted(bin) + " -binary"));
            fills[f] = readAll(bin);
            if (fills[f].size() != n) {
                ADD_FAILURE() << "srec_cat decoded " << fills[f].size() << " bytes for " << n;
                return {};
            }
        }
        for (std::size_t k = 0; k < fills[0].size(); ++k) out.push_back(fills[0][k] == fills[1][k] ? fills[0][k] : -1);
        return out;
    }

private:
    std::vector<std::string> made_;
};

// How many data records of `text` cross a region bound, and whether the file
// moves its base with segment (type 2) or linear (type 4) records. Only to show
// that the form exercises what it is meant to.
struct Shape {
    unsigned crossing = 0, segmentRecords = 0, linearRecords = 0;
};
Shape shapeOf(const std::string& text) {
    Shape s;
    std::uint32_t base = 0;
    std::size_t at = 0;
    while ((at = text.find(':', at)) != std::string::npos) {
        const auto field = [&](std::size_t pos, std::size_t n) {
            return static_cast<std::uint32_t>(std::stoul(text.substr(at + 1 + pos, n), nullptr, 16));
        };
        const std::uint32_t count = field(0, 2), offset = field(2, 4), type = field(6, 2);
        if (type == 2 && count == 2) {
            base = field(8, 4) * 16;
            ++s.segmentRecords;
        } else if (type == 4 && count == 2) {
            base = field(8, 4) << 16;
            ++s.linearRecords;
        } else if (type == 0) {
            const std::uint32_t first = base + offset, end = first + count;
            for (const ByteRegion& r : kRegions)
                if ((first < r.first && end > r.first) || (first < r.end && end > r.end)) {
                    ++s.crossing;
                    break;
                }
        }
        ++at;
    }
    return s;
}

TEST_P(SrecRoundTrip, ImagesHoldWhatSrecCatDecodes) {
    const Form& form = GetParam();
    ASSERT_EQ(std::system("srec_cat -version >/dev/null 2>&1"), 0) << "srec_cat (package srecord) is not on PATH";

    // The known binary: bytes of a fixed pseudo-random sequence.
    Bytes binary(kBinaryBytes);
    std::uint32_t x = 0x2545F491;
    for (std::uint8_t& b : binary) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::string bin = path("known.bin"), hex = path("known.hex");
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(binary.data()),
                                               static_cast<std::streamsize>(binary.size()));
    ASSERT_TRUE(srecCat(quoted(bin) + " -binary -offset " + std::to_string(form.offset) + " -o " + quoted(hex) +
                        " -intel" + (form.segments ? " -address-length=3" : "") + " -output_block_size " +
                        std::to_string(form.recordBytes)));
    const Bytes hexBytes = readAll(hex);
    const std::string text(hexBytes.begin(), hexBytes.end());
    const Shape shape = shapeOf(text);
    EXPECT_GT(shape.crossing, 0u) << "no record crosses a region bound";
    if (form.segments) {
        EXPECT_GT(shape.segmentRecords, 1u);
        EXPECT_EQ(shape.linearRecords, 0u);
    } else {
        EXPECT_GT(shape.linearRecords, 1u);
        EXPECT_EQ(shape.segmentRecords, 0u);
    }

    std::vector<std::vector<int>> expected;
    for (const ByteRegion& r : kRegions) expected.push_back(decoded(hex, r));
    ASSERT_FALSE(HasFailure());

    for (std::uint8_t b : {1, 2}) {
        SCOPED_TRACE(std::to_string(b) + " bytes per address");
        std::vector<Region> map;
        for (const ByteRegion& r : kRegions) map.push_back({r.first / b, (r.end - r.first) / b});
        setMap(b, map);
        ASSERT_TRUE(load(text));
        const HexLoadReport& d = s.hexReport;
        EXPECT_EQ(d.error, HexError::None);
        EXPECT_TRUE(d.endOfFileRecord);
        EXPECT_FALSE(d.conflictingData);
        EXPECT_EQ(d.bytesPlaced + d.bytesDropped, kBinaryBytes);  // every byte once

        for (std::uint8_t i = 0; i < kRegions.size(); ++i) {
            const Bytes got = image(i), blankImage = blank(i);
            const std::vector<int>& want = expected[i];
            ASSERT_GE(got.size(), want.size());
            std::size_t differences = 0, first = 0;
            for (std::size_t k = 0; k < want.size(); ++k) {
                const int w = want[k] < 0 ? blankImage[k] : want[k];
                if (got[k] != w && differences++ == 0) first = k;
            }
            EXPECT_EQ(differences, 0u) << "region " << int{i} << ": first difference at byte address 0x" << std::hex
                                       << kRegions[i].first + first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SrecRoundTrip,
    ::testing::Values(Form{"Linear16", 16, false, 0x0FC8}, Form{"Linear32", 32, false, 0x0FC8},
                      Form{"Linear57", 57, false, 0x0FC8}, Form{"Linear255", 255, false, 0x0FC8},
                      Form{"Linear255Odd", 255, false, 0x0123}, Form{"Segment16", 16, true, 0x0FC8},
                      Form{"Segment32", 32, true, 0x0FC8}, Form{"Segment57", 57, true, 0x0FC8},
                      Form{"Segment255", 255, true, 0x0FC8}, Form{"Segment255Odd", 255, true, 0x0123}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qm
