// Parts of the command-line host that a whole run does not pin down: the
// progress bar in terminals of every width, the host's look at HEX text, and
// the checksums of its production record.
#include <gtest/gtest.h>

#include <string>

#include "checksums.h"
#include "hex_scan.h"
#include "sink.h"

namespace qm::cli {
namespace {

TEST(ProgressBar, FitsEveryTerminalWidthWithoutTouchingTheLastColumn) {
    for (int width : {1, 5, 12, 20, 21, 40, 80, 200}) {
        for (std::uint64_t done : {0ull, 1ull, 21504ull, 43031ull, 43032ull, 50000ull}) {
            const std::string bar = ConsoleSink::bar("programming", done, 43032, width);
            EXPECT_LE(static_cast<int>(bar.size()), width - 1) << width << " columns: '" << bar << "'";
        }
    }
    EXPECT_EQ(ConsoleSink::bar("verifying", 50, 100, 30), "verifying [######.......] 50%");
    EXPECT_EQ(ConsoleSink::bar("verifying", 200, 100, 30), "verifying [############] 100%");
    EXPECT_EQ(ConsoleSink::bar("verifying", 0, 0, 30), "verifying [############] 100%");
    EXPECT_EQ(ConsoleSink::bar("programming", 10, 100, 20), "programming 10%");  // too narrow for a bar
}

TEST(HexScan, EndOfFileRecordAndDataRangesUnderEveryBase) {
    const HexScan scan = scanHex(
        ":0400100001020304E2\r\n"
        ":020000021000EC\n"          // segment base 0x10000
        ":02000000AABB99\n"
        ":020000040001F9\n"          // linear base 0x10000, again
        ":020002000102F9\n"          // 0x10002-0x10003: merges with the run before
        ":00000001FF\n"
        ":0400200001020304D2\n");    // after the end-of-file record: not data
    EXPECT_TRUE(scan.endOfFileRecord);
    ASSERT_EQ(scan.data.size(), 2u);
    EXPECT_EQ(scan.data[0].first, 0x10u);
    EXPECT_EQ(scan.data[0].end, 0x14u);
    EXPECT_EQ(scan.data[1].first, 0x10000u);
    EXPECT_EQ(scan.data[1].end, 0x10004u);
    EXPECT_FALSE(scanHex(":0400100001020304E2\n:00000001F\n").endOfFileRecord);  // a cut last line
}

TEST(HexScan, OutsideCutsAroundEveryRegion) {
    const std::vector<ByteRange> data = {{0, 100}, {200, 300}};
    const auto out = outside(data, {{250, 260}, {10, 20}, {90, 210}});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].first, 0u);
    EXPECT_EQ(out[0].end, 10u);
    EXPECT_EQ(out[1].first, 20u);
    EXPECT_EQ(out[1].end, 90u);
    EXPECT_EQ(out[2].first, 210u);
    EXPECT_EQ(out[2].end, 250u);
    EXPECT_EQ(out[3].first, 260u);
    EXPECT_EQ(out[3].end, 300u);
    EXPECT_TRUE(outside(data, {{0, 1000}}).empty());
}

TEST(Checksums, PublishedTestVectors) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256Hex(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 56 bytes: padding spills over
    EXPECT_EQ(sha256Hex(reinterpret_cast<const std::uint8_t*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::string digits = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
}

}  // namespace
}  // namespace qm::cli
