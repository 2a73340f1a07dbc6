// Parts of the command-line host that a whole run does not pin down: the
// progress bar in terminals of every width and the checksums of its
// production record.
#include <gtest/gtest.h>

#include <string>

#include "checksums.h"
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
