#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "image/hex_fixture.h"
#include "support/utf8_cases.h"

namespace qm {
namespace {

using test::hex::Bytes;
using test::hex::data;
using test::hex::ela;
using test::hex::Enc;
using test::hex::encode;
using test::hex::kEof;
using test::hex::PieceSource;
using test::hex::rec;
using test::hex::Write;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

enum class Map { Standard, Overlapping, Empty, WidthZero, Large };

class HexLoad : public test::hex::HexLoad {
protected:
    using test::hex::HexLoad::setMap;
    void setMap(Map m) {
        switch (m) {
        case Map::Standard: setMap(1, {{0x0000, 0x100}, {0x10000, 0x100}}); break;
        case Map::Overlapping: setMap(1, {{0x80, 0x100}, {0x0000, 0x200}}); break;
        case Map::Empty: setMap(1, {}); break;
        case Map::WidthZero: setMap(0, {{0x0000, 0x100}, {0x10000, 0x100}}); break;
        case Map::Large: setMap(1, {{0x0000, 0x200}}); break;
        }
    }
};

// --- The two worked examples -----------------------------------------------------------------
TEST_F(HexLoad, OneBytePerAddressRecordFillsTheExtraUnitAndDropsTheRest) {
    setMap(1, {{0x800, 0x400}});
    ASSERT_TRUE(load(":020000040000FA\n:040BFE001122334449\n:00000001FF\n"));
    Bytes expected = blank(0);
    ASSERT_EQ(expected.size(), 0x401u);
    expected[0x3FE] = 0x11;
    expected[0x3FF] = 0x22;
    expected[0x400] = 0x33;
    EXPECT_EQ(image(0), expected);
    // 0x33 sits in the trailing unit, which is never programmed: reported as dropped.
    EXPECT_EQ(s.hexReport.bytesPlaced, 2u);
    EXPECT_EQ(s.hexReport.bytesDropped, 2u);
    EXPECT_EQ(s.hexReport.error, HexError::None);
}

// Region 0 covers byte addresses 0 to 0x7FF, region 1 0x800 to 0x9FF. A record
// from 0x7F8 to 0x807 puts each byte in the region that holds its address:
// its last 8 bytes belong to region 1 and go there, not into region 0's
// trailing address unit.
TEST_F(HexLoad, TwoBytesPerAddressRecordAcrossAdjacentRegionsFillsBoth) {
    setMap(2, {{0, 0x400}, {0x400, 0x100}});
    Bytes first(16), second{0xA1, 0xA2, 0xA3};
    for (std::size_t k = 0; k < first.size(); ++k) first[k] = static_cast<std::uint8_t>(0x10 + k);
    ASSERT_TRUE(load(data(0x7F8, first) + "\n" + data(0x808, second) + "\n" + kEof + "\n"));
    Bytes r0 = blank(0), r1 = blank(1);
    ASSERT_EQ(r0.size(), 0x802u);
    ASSERT_EQ(r1.size(), 0x202u);
    const Bytes r0Tail{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0xFF, 0xFF};  // offsets 0x7F8..0x801
    const Bytes r1Head{0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0xA1, 0xA2, 0xA3, 0x00};  // offsets 0..11
    std::copy(r0Tail.begin(), r0Tail.end(), r0.begin() + 0x7F8);
    std::copy(r1Head.begin(), r1Head.end(), r1.begin());
    EXPECT_EQ(image(0), r0);
    EXPECT_EQ(image(1), r1);
    EXPECT_EQ(s.hexReport.bytesPlaced, 19u);
    EXPECT_EQ(s.hexReport.bytesDropped, 0u);
}

// --- Malformed and odd files --------------------------------------------------------------------
struct HexCase {
    const char* name;
    std::string text;  // UTF-8; written in `enc`
    bool ok;
    std::vector<Write> writes;
    HexError error = HexError::None;
    std::uint64_t line = 0;
    Map map = Map::Standard;
    Enc enc = Enc::Utf8;
    std::uint64_t dropped = 0;
    std::uint64_t trailing = 0;  // bytes of `writes` in a trailing address unit: kept, counted as dropped
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexFile : public HexLoad, public ::testing::WithParamInterface<HexCase> {};

TEST_P(HexFile, Row) {
    const HexCase& c = GetParam();
    setMap(c.map);
    EXPECT_EQ(load(encode(c.text, c.enc)), c.ok);
    EXPECT_EQ(images(), expectedImages(c.writes));
    const HexLoadReport& d = s.hexReport;
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.line, c.line);
    std::uint64_t placed = 0;
    for (const Write& w : c.writes) placed += w.bytes.size();
    placed -= c.trailing;
    EXPECT_EQ(d.bytesPlaced, placed);
    EXPECT_EQ(d.bytesDropped, c.dropped);

    // The same bytes handed over one at a time never form a whole line at
    // once, so the loader takes them character by character: same outcome.
    setMap(c.map);
    PieceSource source(encode(c.text, c.enc), 1);
    EXPECT_EQ(loadHexRecords(s.map, source, s.hexReport), c.ok);
    EXPECT_EQ(images(), expectedImages(c.writes));
    EXPECT_EQ(s.hexReport.error, c.error);
    EXPECT_EQ(s.hexReport.line, c.line);
    EXPECT_EQ(s.hexReport.bytesPlaced, placed);
    EXPECT_EQ(s.hexReport.bytesDropped, c.dropped);
}

Bytes run(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(first + 7 * k);
    return b;
}
std::string withLastDataByteChanged(std::string record) {
    // The last data byte is at characters -4..-3; change its low digit.
    char& c = record[record.size() - 3];
    c = c == '0' ? '1' : '0';
    return record;
}

const std::string kData = data(0x0010, {1, 2, 3});
const Write kDataWrite{0, 0x10, {1, 2, 3}};

INSTANTIATE_TEST_SUITE_P(
    Table, HexFile,
    ::testing::Values(
        HexCase{"DataThenEndOfFile", kData + "\n" + kEof + "\n", true, {kDataWrite}},
        HexCase{"EmptyFile", "", true, {}},
        HexCase{"BlankLinesOnly", "\n\r\n  \t\n\v\f\r", true, {}},
        HexCase{"NoEndOfFileRecordLastLineWithoutLineEnd", kData, true, {kDataWrite}},
        HexCase{"NoColon", "00000001FF\n", false, {}, HexError::NoColon, 1},
        HexCase{"NoColonAfterDataKeepsTheData", kData + "\nx" + kEof + "\n", false, {kDataWrite}, HexError::NoColon, 2},
        HexCase{"ColonOnly", ":\n", false, {}, HexError::TooShort, 1},
        HexCase{"TooShortForTheCount", ":0\n", false, {}, HexError::TooShort, 1},
        HexCase{"TooShortForTheAnnouncedFields", ":0400100001020304\n", false, {}, HexError::TooShort, 1},
        HexCase{"TrailingWhiteSpaceIsNotAField", ":00000001F \n", false, {}, HexError::TooShort, 1},
        HexCase{"NonHexCharacterInTheCount", ":/000000000\n", false, {}, HexError::BadCharacter, 1},
        HexCase{"BadChecksumOnData", withLastDataByteChanged(kData) + "\n" + kEof, false, {}, HexError::BadChecksum, 1},
        HexCase{"BadChecksumOnEndOfFile", kData + "\n:00000001FE\n", false, {kDataWrite}, HexError::BadChecksum, 2},
        HexCase{"BadChecksumOnExtendedAddress", ":020000040001F8\n" + kData, false, {}, HexError::BadChecksum, 1},
        HexCase{"LowercaseDigits", lower(data(0x20, {0xAB, 0xCD})) + "\n" + lower(kEof), true, {{0, 0x20, {0xAB, 0xCD}}}},
        HexCase{"WhiteSpaceAround", " \t" + kData + " \v\f\t \r\n  " + kEof + "  ", true, {kDataWrite}},
        HexCase{"CharactersAfterTheChecksumIgnored", kData + "garbage: !\n" + kEof + "xyz", true, {kDataWrite}},
        HexCase{"LinesAfterEndOfFileNotExamined", kData + "\n" + kEof + "\nnot a record\n" + data(0x40, {9}), true,
                {kDataWrite}},
        HexCase{"CrLfAndCrOnlyLineEnds", data(0, {1}) + "\r" + data(1, {2}) + "\n" + data(2, {3}) + "\r\n" + kEof,
                true, {{0, 0, {1, 2, 3}}}},
        HexCase{"CrLfCountsAsOneLineEnd", kData + "\r\n" + data(0x20, {5}) + "\r\r\nbad", false,
                {kDataWrite, {0, 0x20, {5}}},
                HexError::NoColon, 4},
        // A lone CR, then a record ended by CR LF, then an empty line ended by LF:
        // that LF is a line of its own, not the second half of the earlier CR.
        HexCase{"EmptyLineAfterACrLfRecordThatFollowsALoneCr",
                kData + "\n\r" + data(0x20, {5}) + "\r\n\nbad", false, {kDataWrite, {0, 0x20, {5}}},
                HexError::NoColon, 5},
        HexCase{"ExtendedLinearAddressMovesData", ela(1) + "\n" + data(0x20, {0xAA}) + "\n" + kEof, true,
                {{1, 0x20, {0xAA}}}},
        HexCase{"DataBeforeAnyExtendedAddressUsesUpperZero",
                data(0x20, {0xAA}) + "\n" + ela(1) + "\n" + data(0x20, {0xBB}) + "\n" + ela(0) + "\n" +
                    data(0x21, {0xCC}),
                true, {{0, 0x20, {0xAA, 0xCC}}, {1, 0x20, {0xBB}}}},
        // Segment 0x1000: the data at 0x0010 lies at 0x10010, in region 1.
        HexCase{"ExtendedSegmentAddressMovesData", ":020000021000EC\n" + kData + "\n" + kEof, true,
                {{1, 0x10, {1, 2, 3}}}},
        HexCase{"StartAddressRecordsIgnored", ":0400000300001000E9\n:0400000500001000E7\n" + kData, true,
                {kDataWrite}},
        HexCase{"CountZeroDataRecordPlacesNothing", ":00001000F0\n" + kEof, true, {}},
        HexCase{"Record255Bytes", data(0x10, run(255, 3)) + "\n" + kEof, true, {{0, 0x10, run(255, 3)}},
                HexError::None, 0, Map::Large},
        HexCase{"Record255BytesChecksumCoversTheLastByte", withLastDataByteChanged(data(0x10, run(255, 3))), false,
                {}, HexError::BadChecksum, 1, Map::Large},
        HexCase{"OutsideEveryRegionDropped", data(0x5000, {1, 2}) + "\n" + kEof, true, {}, HexError::None, 0,
                Map::Standard, Enc::Utf8, 2},
        HexCase{"PastTheImageEndDropped", data(0x00FE, {1, 2, 3, 4}), true, {{0, 0xFE, {1, 2, 3}}},
                HexError::None, 0, Map::Standard, Enc::Utf8, 2, 1},
        HexCase{"OverlappingRegionsFirstInMapOrderWins", data(0x90, {7}) + "\n" + data(0x10, {8}), true,
                {{0, 0x10, {7}}, {1, 0x10, {8}}}, HexError::None, 0, Map::Overlapping},
        HexCase{"EmptyMapDropsEverything", kData + "\n" + kEof, true, {}, HexError::None, 0, Map::Empty, Enc::Utf8,
                3},
        HexCase{"WidthZeroDropsEverything", kData + "\n" + ela(1) + "\n" + data(0, {4}), true, {}, HexError::None,
                0, Map::WidthZero, Enc::Utf8, 4},
        // "0G" would be the byte 0*16 + 23 = 0x17 by the digit rule, and the
        // checksum A8 agrees with it: the character alone refuses the line.
        HexCase{"NonHexCharacterThatStillChecksums", ":010040000GA8\n" + kEof, false, {}, HexError::BadCharacter, 1},
        HexCase{"NonHexCharacterBreakingTheChecksum", ":010040000GBF\n" + kEof, false, {}, HexError::BadCharacter, 1},
        // U+00E9 (0xE9 - 48 = 0xB9 by the digit rule, which checksum 26 agrees with).
        HexCase{"MultiByteCharacterInAField", ":010020000\u00E926\n" + kEof, false, {}, HexError::BadCharacter, 1},
        // An ill-formed byte is one U+FFFD (digit 0xFFCD by the digit rule, checksum 12).
        HexCase{"IllFormedUtf8InAField", ":010020000\x80" "12\n" + kEof, false, {}, HexError::BadCharacter, 1},
        HexCase{"IllFormedUtf8AfterTheChecksumIgnored", kData + "\xFF\xFE\xC3\n" + kEof, true, {kDataWrite}},
        HexCase{"Utf8ByteOrderMarkSkipped", "\xEF\xBB\xBF" + kData + "\n" + kEof, true, {kDataWrite}},
        HexCase{"Utf16LeWithByteOrderMark", kData + "\r\n" + kEof + "\r\n", true, {kDataWrite}, HexError::None, 0,
                Map::Standard, Enc::Utf16Le},
        HexCase{"Utf16BeWithByteOrderMark", kData + "\n" + kEof, true, {kDataWrite}, HexError::None, 0,
                Map::Standard, Enc::Utf16Be},
        HexCase{"Utf32LeWithByteOrderMark", kData + "\n" + kEof, true, {kDataWrite}, HexError::None, 0,
                Map::Standard, Enc::Utf32Le},
        HexCase{"Utf32BeWithByteOrderMark", kData + "\n" + kEof, true, {kDataWrite}, HexError::None, 0,
                Map::Standard, Enc::Utf32Be},
        // U+1F600 is one character in UTF-16 too (a surrogate pair; digit 0xF5D0 by the digit rule).
        HexCase{"Utf16SurrogatePairInAField", ":010020000\U0001F6000F\n" + kEof, false, {}, HexError::BadCharacter, 1,
                Map::Standard, Enc::Utf16Le},
        HexCase{"Utf16ErrorLineIsCounted", kData + "\n\n" + data(0x20, {5}) + "\r\n" + "00", false,
                {kDataWrite, {0, 0x20, {5}}},
                HexError::NoColon, 4, Map::Standard, Enc::Utf16Be}),
    [](const ::testing::TestParamInfo<HexCase>& row) { return std::string(row.param.name); });

// --- Long lines and chunk boundaries ----------------------------------------------------------
TEST_F(HexLoad, LongTrailingTextAfterARecordIsIgnoredAndStreamed) {
    setMap(Map::Standard);
    const std::string junk(3 << 20, 'x');  // several read chunks on one line
    ASSERT_TRUE(load(kData + junk + "\n" + data(0x20, {5}) + junk + "\n" + kEof + junk));
    EXPECT_EQ(images(), expectedImages({kDataWrite, {0, 0x20, {5}}}));
}

TEST_F(HexLoad, LongLineWithoutAColonFailsOnItsFirstCharacter) {
    setMap(Map::Standard);
    EXPECT_FALSE(load(kData + "\n" + std::string(1 << 20, '0') + "\n" + kEof));
    EXPECT_EQ(s.hexReport.error, HexError::NoColon);
    EXPECT_EQ(s.hexReport.line, 2u);
}

TEST_F(HexLoad, ChunkBoundariesInsideCharactersAndLineEndsChangeNothing) {
    // Characters of several bytes after the checksum (ignored) and inside a
    // field (refused).
    const std::string d20 = data(0x20, {5});
    const std::vector<std::pair<std::string, Enc>> files = {
        {kData + "\u00E9\r\n" + d20 + "\r\n:010020000\u00E926\r\n", Enc::Utf8},
        {"\xEF\xBB\xBF" + kData + "\x80\r" + d20 + "\xF0\x9F\x98\x80\xE2\x82\n" + kEof, Enc::Utf8},
        {kData + "\U0001F600\r\n" + d20 + "\U0001F600\r\n" + kEof, Enc::Utf16Le},
        {kData + "\r\n" + d20 + "\r\n:010020000\U0001F6000F\r\n", Enc::Utf16Be},
        {kData + "\U0001F600\r\n" + d20 + "\r\n" + kEof, Enc::Utf32Le},
        {kData + "\r\n:010020000\U0001F6000F\r\n", Enc::Utf32Be},
    };
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string bytes = encode(files[f].first, files[f].second);
        setMap(Map::Standard);
        const bool whole = load(bytes);
        const std::vector<Bytes> wholeImages = images();
        const HexLoadReport wholeDiag = s.hexReport;
        EXPECT_GT(wholeDiag.bytesPlaced, 0u);
        for (std::size_t piece : {1u, 2u, 3u, 5u}) {
            SCOPED_TRACE("piece " + std::to_string(piece) + ", file " + std::to_string(f));
            setMap(Map::Standard);
            PieceSource source(bytes, piece);
            EXPECT_EQ(loadHexRecords(s.map, source, s.hexReport), whole);
            EXPECT_EQ(images(), wholeImages);
            EXPECT_EQ(s.hexReport.error, wholeDiag.error);
            EXPECT_EQ(s.hexReport.line, wholeDiag.line);
            EXPECT_EQ(s.hexReport.bytesPlaced, wholeDiag.bytesPlaced);
        }
    }
}

// The table of ill-formed UTF-8 the path conversion runs too: after a
// record's checksum the characters are ignored, but none of them may take the
// line end or the record behind it; inside a field they are refused. Handed
// over a byte, two and three at a time, every character is also cut at a
// block boundary; at the end of the file it is cut off for good.
class HexUtf8Table : public HexLoad, public ::testing::WithParamInterface<test::Utf8Case> {};

TEST_P(HexUtf8Table, IllFormedTextTakesNothingAroundIt) {
    const test::Utf8Case& c = GetParam();
    const std::string d20 = data(0x20, {5});
    std::uint64_t lineEnds = 0;
    for (const char32_t cp : c.codePoints) lineEnds += cp == U'\n';

    const std::string afterChecksum = kData + c.bytes + "\n" + d20 + c.bytes + "\n" + kEof;
    for (std::size_t piece : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(piece == 0 ? std::string("whole file") : "piece " + std::to_string(piece));
        setMap(Map::Standard);
        if (piece == 0) {
            ASSERT_TRUE(load(afterChecksum)) << int(s.hexReport.error);
        } else {
            PieceSource source(afterChecksum, piece);
            ASSERT_TRUE(loadHexRecords(s.map, source, s.hexReport)) << int(s.hexReport.error);
        }
        EXPECT_EQ(images(), expectedImages({kDataWrite, {0, 0x20, {5}}}));
        EXPECT_TRUE(s.hexReport.endOfFileRecord);
        EXPECT_EQ(s.hexReport.lines, 3 + 2 * lineEnds);
    }

    setMap(Map::Standard);
    EXPECT_TRUE(load(kData + "\n" + d20 + c.bytes)) << "cut off by the end of the file";
    EXPECT_EQ(images(), expectedImages({kDataWrite, {0, 0x20, {5}}}));

    setMap(Map::Standard);
    EXPECT_FALSE(load(kData + "\n:010020000" + c.bytes + "12\n" + kEof));
    EXPECT_EQ(s.hexReport.error, HexError::BadCharacter);
    EXPECT_EQ(s.hexReport.line, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexUtf8Table, ::testing::ValuesIn(test::utf8Cases()),
                         [](const ::testing::TestParamInfo<test::Utf8Case>& row) { return std::string(row.param.name); });

TEST_F(HexLoad, TruncatedCharacterAtTheEndOfTheFileIsAReplacementCharacter) {
    // A UTF-16 file whose last byte is half a code unit: U+FFFD stands where
    // a colon would have to be.
    setMap(Map::Standard);
    EXPECT_FALSE(load(encode(kData + "\n", Enc::Utf16Le) + "\x3A"));
    EXPECT_EQ(s.hexReport.error, HexError::NoColon);
    EXPECT_EQ(s.hexReport.line, 2u);
    EXPECT_EQ(images(), expectedImages({kDataWrite}));
}

TEST_F(HexLoad, ReadErrorInTheMiddleFailsAndKeepsWhatWasPlaced) {
    setMap(Map::Standard);
    const std::string text = kData + "\n" + data(0x80, {9, 9}) + "\n" + kEof + "\n";
    PieceSource source(text, 4, kData.size() + 5);
    EXPECT_FALSE(loadHexRecords(s.map, source, s.hexReport));
    EXPECT_EQ(s.hexReport.error, HexError::ReadFailed);
    EXPECT_EQ(s.hexReport.line, 2u);
    EXPECT_EQ(images(), expectedImages({kDataWrite}));
}

TEST_F(HexLoad, NullSlotClaimsTheRecordAndDropsIt) {
    // Region 0 (0x80..0x17F) has lost its image; region 1 (0..0x1FF) covers the
    // same addresses but is not the first to hold them.
    setMap(Map::Overlapping);
    std::free(s.map.getMemoryRegion(0));
    s.map.setMemoryRegion(0, nullptr);
    EXPECT_TRUE(load(data(0x90, {1, 2}) + "\n" + data(0x10, {3}) + "\n" + kEof));
    Bytes r1 = blank(1);
    r1[0x10] = 3;
    EXPECT_EQ(image(1), r1);
    EXPECT_EQ(s.hexReport.bytesPlaced, 1u);
    EXPECT_EQ(s.hexReport.bytesDropped, 2u);
}

TEST_F(HexLoad, FailedRebuildLeavesNothingToWriteInto) {
    setMap(1, {{0, 0x100}, {0x1000, 0x04000000}});
    captureOutput();
    s.map.rebuildMemoryRegions();
    (void)capturedOutput();
    EXPECT_TRUE(load(kData + "\n" + kEof));
    EXPECT_EQ(s.hexReport.bytesPlaced, 0u);
    EXPECT_EQ(s.hexReport.bytesDropped, 3u);
}

// --- Paths that do not open -------------------------------------------------------------------
TEST_F(HexLoad, MissingEmptyNullOrDirectoryPathFailsAndTouchesNoImage) {
    setMap(Map::Standard);
    const std::vector<Bytes> before = images();
    const std::string missing = ::testing::TempDir() + "qm_no_such_file.hex";
    std::remove(missing.c_str());
    const std::string directory = ::testing::TempDir();
    for (const char* path : {static_cast<const char*>(nullptr), "", missing.c_str(), directory.c_str()}) {
        SCOPED_TRACE(path ? path : "(null)");
        EXPECT_FALSE(openHexFile(s.map, path, s.hexReport));
        EXPECT_EQ(s.hexReport.error, HexError::OpenFailed);
        EXPECT_EQ(s.hexReport.bytesPlaced, 0u);
        EXPECT_EQ(images(), before);
    }
}

// --- stringToHex ------------------------------------------------------------------------------------
struct HexText {
    std::u32string text;
    std::uint32_t value;
};
void PrintTo(const HexText& c, std::ostream* os) { *os << c.text.size() << " characters"; }

class StringToHexRule : public ::testing::TestWithParam<HexText> {};

TEST_P(StringToHexRule, Value) { EXPECT_EQ(stringToHex(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Table, StringToHexRule,
    ::testing::Values(HexText{U"", 0}, HexText{U"0", 0}, HexText{U"FF", 0xFF}, HexText{U"ff", 0xFF},
                      HexText{U"aBcD", 0xABCD}, HexText{U"FFFFFFFF", 0xFFFFFFFFu},
                      HexText{U"123456789", 0x23456789},    // the ninth digit from the right adds nothing
                      HexText{U"ZZ1FFFFFFFF", 0xFFFFFFFFu},
                      HexText{U"G", 23}, HexText{U"1G", 16 + 23},
                      HexText{U"/", 0xFFFF},                // below '0': code - 48 wraps to 16 bits
                      HexText{U" ", 0xFFF0}, HexText{U"/0", 0xFFFF0},
                      HexText{U"\uFFFD", 0xFFCD}, HexText{U"\U0001F600", 0xF5D0},
                      HexText{U"/0000000", 0xF0000000u})); // 0xFFFF * 16^7 wraps in 32 bits

}  // namespace
}  // namespace qm
