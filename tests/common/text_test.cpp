/*
 * Runs byte strings through the text functions and compares the results with expected characters.
 * The table tests decode a case in one piece and again with a block boundary at every byte
 * position, so a result that depends on where a block ends shows up as a mismatch. The helpers
 * rely on the decoder's contract: a length of 0 means that more bytes are needed, and it is
 * expected only while the last argument is false.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support/utf8_cases.h"

namespace qm {
namespace {

using test::Utf8Case;

std::u32string decodeWhole(const std::string& bytes) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decodeUtf8Char(p + i, bytes.size() - i, true);
        // Without this exit a length of 0 would leave i where it is and the loop would not end.
        if (c.length == 0) {
            ADD_FAILURE() << "a final decode took no bytes at " << i;
            break;
        }
        out.push_back(c.codePoint);
        i += c.length;
    }
    return out;
}

// As a streaming reader does: the first `cut` bytes as one block (what a
// character cut off at its end leaves is carried over), then the rest.
std::u32string decodeInTwoBlocks(const std::string& bytes, std::size_t cut) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < cut) {
        const Utf8Char c = decodeUtf8Char(p + i, cut - i, false);
        if (c.length == 0) break;  // carried over to the next block
        out.push_back(c.codePoint);
        i += c.length;
    }
    EXPECT_LE(cut - i, 3u) << "at most three bytes of a character are carried";
    // Starts at the first byte not yet taken, so a carried-over character is decoded again from
    // its lead byte.
    for (; i < bytes.size();) {
        const Utf8Char c = decodeUtf8Char(p + i, bytes.size() - i, true);
        out.push_back(c.codePoint);
        i += c.length;
    }
    return out;
}

std::u16string utf16Of(const std::u32string& text) {
    std::u16string out;
    for (const char32_t c : text) {
        // For U+1F600 the offset is 0xF600: its upper ten bits give 0xD83D, its lower ten 0xDE00.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, DecodesWholeAndAcrossEveryBlockBoundary) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(decodeWhole(c.bytes), c.codePoints);
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
        EXPECT_EQ(decodeInTwoBlocks(c.bytes, cut), c.codePoints) << "block boundary after byte " << cut;
    // Behind other text and followed by more, nothing around it changes.
    EXPECT_EQ(decodeWhole("ab" + c.bytes + "cd"), U"ab" + c.codePoints + U"cd");
}

TEST_P(Utf8Table, PathConversionGivesTheSameCharacters) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(utf8ToUtf16(c.bytes), utf16Of(c.codePoints));
    EXPECT_EQ(utf8ToUtf16("C:\\" + c.bytes + ".hex"), u"C:\\" + utf16Of(c.codePoints) + u".hex");
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Table, ::testing::ValuesIn(test::utf8Cases()),
                         [](const ::testing::TestParamInfo<Utf8Case>& row) { return std::string(row.param.name); });

TEST(Utf8Char, CutOffCharacterWaitsForMoreUnlessFinal) {
    // These three bytes begin a four-byte character, so a final decode replaces the whole prefix
    // at once.
    const auto* p = reinterpret_cast<const unsigned char*>("\xF0\x9F\x98");
    for (std::size_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(decodeUtf8Char(p, n, false).length, 0u) << n;
        const Utf8Char last = decodeUtf8Char(p, n, true);
        EXPECT_EQ(last.codePoint, kReplacementCharacter);
        EXPECT_EQ(last.length, n);
    }
    // An ill-formed byte inside the block is known at once, final or not.
    const Utf8Char broken = decodeUtf8Char(reinterpret_cast<const unsigned char*>("\xE2\x41"), 2, false);
    // 0xE2 announces a longer character, but 0x41 cannot continue it; length 1 leaves the A to be
    // decoded next.
    EXPECT_EQ(broken.codePoint, kReplacementCharacter);
    EXPECT_EQ(broken.length, 1u);
}

TEST(DeviceText, ControlCharactersAreEscapedAndIllFormedBytesReplaced) {
    // The literal is split after \x7F because a hex escape takes in the hex digits that follow,
    // and A is one. C2 85 encodes the control character U+0085; E2 82 is cut off by the end of the
    // text.
    EXPECT_EQ(escapeDeviceText("SN\x01\x7F" "A\xC2\x85\xE2\x82"), "SN\\x01\\x7FA\\x85\xEF\xBF\xBD");
    EXPECT_EQ(escapeDeviceText("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace qm
