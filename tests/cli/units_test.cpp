// Parts of the command-line host that a whole run does not pin down: the
// progress bar in terminals of every width and the checksums of its
// production record.
#include <gtest/gtest.h>

#include <string>

#include "checksums.h"
#include "numbers.h"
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

// Numeric options: only finite values in range pass; nothing is cast unchecked.
TEST(NumericOptions, SecondsOutsideTheirRangeAreRefusedWithASentence) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t ms;
    };
    const Case cases[] = {{"2.5", true, 2500},   {"0.0001", true, 1},  {"3600", true, 3600000}, {"0x10", true, 16000},
                          {"0", false, 0},       {"-1", false, 0},     {"1e12", false, 0},      {"3600.001", false, 0},
                          {"nan", false, 0},     {"inf", false, 0},    {"-inf", false, 0},      {"", false, 0},
                          {" 5", false, 0},      {"5s", false, 0},     {"1e400", false, 0}};
    for (const Case& c : cases) {
        std::uint32_t ms = 12345;
        std::string error;
        const bool ok = parseSeconds("--ready-bound", c.text, 0, false, 3600, ms, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, std::string("--ready-bound takes a number of seconds above 0 to 3600, not '") + c.text + "'");
        }
    }
    std::uint32_t ms = 1;
    std::string error;
    EXPECT_TRUE(parseSeconds("--wait", "0", 0, true, 86400, ms, error));
    EXPECT_EQ(ms, 0u);
}

TEST(NumericOptions, WholeNumbersOutsideTheirRangeAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    const Case cases[] = {{"1", true, 1},    {"16", true, 16},   {"0x10", true, 16}, {"010", true, 10},
                          {"0", false, 0},   {"17", false, 0},   {"-1", false, 0},   {"+3", false, 0},
                          {"1e3", false, 0}, {"0x-1", false, 0}, {"", false, 0},     {"99999999999999999999999", false, 0}};
    for (const Case& c : cases) {
        std::uint64_t v = 777;
        std::string error;
        EXPECT_EQ(parseWhole("--sim-count", c.text, 1, 16, v, error), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
        else EXPECT_EQ(error, std::string("--sim-count takes a whole number from 1 to 16, not '") + c.text + "'");
    }
}

}  // namespace
}  // namespace qm::cli
