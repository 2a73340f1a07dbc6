// Where the bytes of a HEX file land: extended segment addresses, records
// across region bounds, characters that are not hex digits, and what the
// loader reports about the bytes it could not place. Every expectation is
// written out by hand: image offsets and bytes, and ranges of byte addresses.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "image/hex_fixture.h"

namespace qm {
namespace {

using test::hex::Bytes;
using test::hex::data;
using test::hex::ela;
using test::hex::Enc;
using test::hex::encode;
using test::hex::esa;
using test::hex::kEof;
using test::hex::PieceSource;
using test::hex::Region;
using test::hex::seq;
using test::hex::Write;

std::string lines(const std::vector<std::string>& records) {
    std::string text;
    for (const std::string& r : records) text += r + "\r\n";
    return text;
}

struct PlacementCase {
    const char* name;
    std::uint8_t width;
    std::vector<Region> map;
    std::string text;
    bool ok;
    std::vector<Write> writes;
    std::vector<ByteRange> dropped = {};
    HexError error = HexError::None;
    std::uint64_t line = 0;
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public test::hex::HexLoad, public ::testing::WithParamInterface<PlacementCase> {
protected:
    void check(const char* how) {
        SCOPED_TRACE(how);
        const PlacementCase& c = GetParam();
        const HexLoadReport& d = s.hexReport;
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.line, c.line);
        EXPECT_EQ(images(), expectedImages(c.writes));
        // Bytes a row expects in an image's trailing address unit are kept
        // there but never programmed, so they count as dropped, not placed.
        std::uint64_t trailing = 0;
        for (const Write& w : c.writes)
            for (std::size_t k = 0; k < w.bytes.size(); ++k)
                if (w.offset + k >= std::uint64_t{c.map[w.region].size} * c.width) ++trailing;
        EXPECT_EQ(d.bytesPlaced, bytesIn(c.writes) - trailing);
        EXPECT_EQ(droppedRanges(), c.dropped);
        std::uint64_t dropped = 0;
        for (const ByteRange& r : c.dropped) dropped += r.end - r.first;
        EXPECT_EQ(d.bytesDropped, dropped);
        EXPECT_FALSE(d.conflictingData);
    }
};

TEST_P(Placement, Row) {
    const PlacementCase& c = GetParam();
    setMap(c.width, c.map);
    EXPECT_EQ(load(c.text), c.ok);
    check("whole file");

    setMap(c.width, c.map);  // character by character, never a whole line at once
    PieceSource source(c.text, 1);
    EXPECT_EQ(loadHexRecords(s.map, source, s.hexReport), c.ok);
    check("one byte at a time");
}

// --- Extended segment addresses --------------------------------------------------------------
// One byte per address. Region 1 covers 0xF000-0x100FF (across a 64 KiB
// boundary), region 2 0x1F000-0x200FF, region 3 0x10FF00-0x10FFFF.
const std::vector<Region> kSegmentMap = {{0x0000, 0x100}, {0xF000, 0x1100}, {0x1F000, 0x1100}, {0x10FF00, 0x100}};

PlacementCase seg(const char* name, const std::vector<std::string>& records, std::vector<Write> writes) {
    return {name, 1, kSegmentMap, lines(records), true, std::move(writes)};
}
PlacementCase segRefused(const char* name, const std::vector<std::string>& records, std::vector<Write> writes,
                         HexError error, std::uint64_t line) {
    return {name, 1, kSegmentMap, lines(records), false, std::move(writes), {}, error, line};
}

INSTANTIATE_TEST_SUITE_P(
    Segment, Placement,
    ::testing::Values(
        // Segment 0x1000, offset 0xF000: address 0x1F000, not 0xF000.
        seg("SegmentAlone", {esa(0x1000), data(0xF000, {1, 2, 3, 4}), kEof}, {{2, 0x000, {1, 2, 3, 4}}}),
        seg("SegmentDataUpToTheSegmentEnd", {esa(0x1000), data(0xFFFC, {5, 6, 7, 8}), kEof},
            {{2, 0xFFC, {5, 6, 7, 8}}}),
        seg("SegmentZeroAgain", {esa(0x1000), data(0xF000, {1}), esa(0), data(0x0010, {2}), kEof},
            {{2, 0x000, {1}}, {0, 0x10, {2}}}),
        // 0xFFFF0 + 0xFFF0 = 0x10FFE0: no 20-bit wrap.
        seg("SegmentFFFFReachesAbove1MiB", {esa(0xFFFF), data(0xFFF0, {9, 10}), kEof}, {{3, 0xE0, {9, 10}}}),
        // Without a segment record a record runs on past 0xFFFF, also under a
        // linear base.
        seg("NoExtendedAddressRunsOnPast64K", {data(0xFFFC, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27})},
            {{1, 0xFFC, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}}}),
        seg("LinearRunsOnPast64K", {ela(1), data(0xFFFC, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27})},
            {{2, 0xFFC, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}}}),
        // Zero bases of the other kind, given before: every reader agrees.
        seg("ZeroSegmentThenLinear", {esa(0), ela(1), data(0xF000, {1})}, {{2, 0x000, {1}}}),
        seg("ZeroLinearThenSegment", {ela(0), esa(0x1000), data(0xF000, {1})}, {{2, 0x000, {1}}}),
        // srec_cat wraps such a record to the segment's start, objcopy runs on.
        segRefused("SegmentRecordPastItsSegmentEnd",
                   {esa(0x1000), data(0xF000, {1}), data(0xFFFC, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}), kEof},
                   {{2, 0x000, {1}}}, HexError::SegmentOverrun, 3),
        segRefused("ZeroSegmentRecordPastItsSegmentEnd",
                   {esa(0), data(0xFFFC, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}), kEof}, {},
                   HexError::SegmentOverrun, 2),
        // Both kinds non-zero: srec_cat and python's intelhex take the last
        // one alone, objcopy adds the two.
        segRefused("LinearThenSegment", {ela(1), data(0xF000, {1}), esa(0x1000), data(0xF000, {2})}, {{2, 0x000, {1}}},
                   HexError::MixedAddressing, 3),
        segRefused("SegmentThenLinear", {esa(0x1000), data(0xF000, {1}), ela(1), data(0xF000, {2})}, {{2, 0x000, {1}}},
                   HexError::MixedAddressing, 3),
        segRefused("NonZeroSegmentEarlierThenLinear", {esa(0x1000), esa(0), ela(1), data(0xF000, {2})}, {},
                   HexError::MixedAddressing, 3),
        // A zero base given after a non-zero one of the other kind: 0xF000 for
        // srec_cat and intelhex, 0x1F000 for objcopy.
        segRefused("LinearThenZeroSegmentThenData", {ela(1), esa(0), data(0xF000, {1})}, {},
                   HexError::MixedAddressing, 3),
        segRefused("SegmentThenZeroLinearThenData", {esa(0x1000), ela(0), data(0xF000, {1})}, {},
                   HexError::MixedAddressing, 3),
        // A linear record that would run past byte address 0xFFFFFFFF has no
        // address for its last bytes: refused, not wrapped to 0 (where region 0
        // would receive them) and not dropped beyond the address space.
        segRefused("LinearRecordPastTheAddressSpace",
                   {ela(0xFFFF), data(0xFFFE, {1, 2, 3, 4}), ela(0), data(0x0010, {5}), kEof}, {},
                   HexError::AddressOverrun, 2),
        PlacementCase{"LinearRecordEndingAtTheAddressSpaceEnd", 1, kSegmentMap,
                      lines({ela(0xFFFF), data(0xFFFC, {1, 2, 3, 4}), kEof}), true, {},
                      {{0xFFFFFFFCull, 0x100000000ull}}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Records across region bounds --------------------------------------------------------------
// Byte addresses: region 0 0x100-0x10F, region 1 0x110-0x11F (adjacent),
// a gap 0x120-0x12F, region 2 0x130-0x137; with one byte per address and with
// two. Each image has one more address unit behind its region (one byte or
// two), which a record running out of the region fills.
const std::vector<Region> kBounds1 = {{0x100, 0x10}, {0x110, 0x10}, {0x130, 0x8}};
const std::vector<Region> kBounds2 = {{0x80, 0x8}, {0x88, 0x8}, {0x98, 0x4}};

INSTANTIATE_TEST_SUITE_P(
    Bounds, Placement,
    ::testing::Values(
        PlacementCase{"AcrossARegionStartB1", 1, kBounds1, data(0x0FC, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}),
                      true, {{0, 0x0, {0xA4, 0xA5, 0xA6, 0xA7}}}, {{0xFC, 0x100}}},
        PlacementCase{"AcrossARegionStartB2", 2, kBounds2, data(0x0FC, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}),
                      true, {{0, 0x0, {0xA4, 0xA5, 0xA6, 0xA7}}}, {{0xFC, 0x100}}},
        // Region 0's trailing unit stays blank: those addresses are region 1's.
        PlacementCase{"AcrossTwoAdjacentRegionsB1", 1, kBounds1,
                      data(0x10C, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}), true,
                      {{0, 0xC, {0xB0, 0xB1, 0xB2, 0xB3}}, {1, 0x0, {0xB4, 0xB5, 0xB6, 0xB7}}}},
        PlacementCase{"AcrossTwoAdjacentRegionsB2", 2, kBounds2,
                      data(0x10C, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}), true,
                      {{0, 0xC, {0xB0, 0xB1, 0xB2, 0xB3}}, {1, 0x0, {0xB4, 0xB5, 0xB6, 0xB7}}}},
        PlacementCase{"AcrossARegionEndIntoAGapB1", 1, kBounds1, data(0x11E, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}), true,
                      {{1, 0xE, {0xC0, 0xC1, 0xC2}}}, {{0x120, 0x124}}},
        PlacementCase{"AcrossARegionEndIntoAGapB2", 2, kBounds2, data(0x11E, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}), true,
                      {{1, 0xE, {0xC0, 0xC1, 0xC2, 0xC3}}}, {{0x120, 0x124}}},
        PlacementCase{"ThroughAGapIntoAndPastARegionB1", 1, kBounds1, data(0x12C, seq(0xD0, 16)), true,
                      {{2, 0x0, {0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC}}},
                      {{0x12C, 0x130}, {0x138, 0x13C}}},
        PlacementCase{"ThroughAGapIntoAndPastARegionB2", 2, kBounds2, data(0x12C, seq(0xD0, 16)), true,
                      {{2, 0x0, {0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD}}},
                      {{0x12C, 0x130}, {0x138, 0x13C}}},
        // 0x24 bytes 0x40..0x63 from 0xFE: 0x40, 0x41 below region 0, 0x42..0x51
        // in region 0, 0x52..0x61 in region 1, then its trailing unit.
        PlacementCase{"FromBelowThroughTwoRegionsIntoTheGapB1", 1, kBounds1, data(0x0FE, seq(0x40, 0x24)), true,
                      {{0, 0x0, {0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51}},
                       {1, 0x0, {0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62}}},
                      {{0xFE, 0x100}, {0x120, 0x122}}},
        PlacementCase{"FromBelowThroughTwoRegionsIntoTheGapB2", 2, kBounds2, data(0x0FE, seq(0x40, 0x24)), true,
                      {{0, 0x0, {0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51}},
                       {1, 0x0, {0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63}}},
                      {{0xFE, 0x100}, {0x120, 0x122}}},
        // Only a record that runs out of a region fills its trailing unit.
        PlacementCase{"StartingInATrailingUnitB1", 1, kBounds1, data(0x120, {0xF0, 0xF1}), true, {}, {{0x120, 0x122}}},
        PlacementCase{"StartingInATrailingUnitB2", 2, kBounds2, data(0x120, {0xF0, 0xF1}), true, {}, {{0x120, 0x122}}},
        PlacementCase{"InsideOneRegionB1", 1, kBounds1, data(0x131, {1, 2, 3}), true, {{2, 0x1, {1, 2, 3}}}},
        PlacementCase{"InsideOneRegionB2", 2, kBounds2, data(0x131, {1, 2, 3}), true, {{2, 0x1, {1, 2, 3}}}},
        // An application above a 4 KiB boot block, merged and re-blocked to 57
        // bytes: the record 0x0FC8-0x1000 ends with the reset vector's first byte.
        PlacementCase{"BootBlockMergeB1", 1, {{0x1000, 0x100}}, data(0x0FC8, seq(0x10, 57)), true, {{0, 0x0, {0x48}}},
                      {{0xFC8, 0x1000}}},
        PlacementCase{"BootBlockMergeB2", 2, {{0x800, 0x80}}, data(0x0FC8, seq(0x10, 57)), true, {{0, 0x0, {0x48}}},
                      {{0xFC8, 0x1000}}},
        // Overlapping regions: each byte to the first region in map order
        // that holds it.
        PlacementCase{"OverlappingRegionsByteByByteB1", 1, {{0x80, 0x100}, {0x0, 0x200}},
                      data(0x7C, {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}), true,
                      {{1, 0x7C, {0x60, 0x61, 0x62, 0x63}}, {0, 0x0, {0x64, 0x65, 0x66, 0x67}}}},
        PlacementCase{"OverlappingRegionsByteByByteB2", 2, {{0x40, 0x80}, {0x0, 0x100}},
                      data(0x7C, {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}), true,
                      {{1, 0x7C, {0x60, 0x61, 0x62, 0x63}}, {0, 0x0, {0x64, 0x65, 0x66, 0x67}}}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Characters that are not hex digits ------------------------------------------------------------
// Line 2 is the record :02002000ABCD + checksum with one of its characters
// (two for "0x") replaced, in each field: the count, the address, the type,
// the data and the checksum. The checksum is the one the old digit rule
// (code - 48, 16 bits, for every character but A-F and a-f) would accept, so
// that only the test of the characters can refuse the line.
std::uint32_t oldRuleDigit(char32_t c) {
    if (c >= U'A' && c <= U'F') return c - U'A' + 10;
    if (c >= U'a' && c <= U'f') return c - U'a' + 10;
    return static_cast<std::uint16_t>(c - 48u);
}
std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
// The fields after the colon, without the checksum, and the checksum that
// the old digit rule agrees with.
std::string withOldRuleChecksum(const std::u32string& fields) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k + 1 < fields.size(); k += 2)
        sum += oldRuleDigit(fields[k]) * 16 + oldRuleDigit(fields[k + 1]);
    return ":" + utf8(fields) + test::hex::hex2((0u - sum) & 0xFF);
}

struct CharCase {
    std::string name;
    std::string text;  // UTF-8 (an ill-formed byte stays as it is), written in `enc`
    Enc enc = Enc::Utf8;
};
void PrintTo(const CharCase& c, std::ostream* os) { *os << c.name; }

std::vector<CharCase> characterCases() {
    struct Class {
        const char* name;
        std::u32string chars;  // replaces as many characters
        Enc enc = Enc::Utf8;
    };
    const std::vector<Class> classes = {
        {"G", U"G"}, {"Z", U"Z"}, {"g", U"g"}, {"z", U"z"}, {"Plus", U"+"}, {"Minus", U"-"}, {"ZeroX", U"0x"},
        {"Blank", U" "}, {"Tab", U"\t"}, {"VerticalTab", U"\v"}, {"Nul", std::u32string(1, U'\0')},
        {"Control01", U"\x01"}, {"Control1F", U"\x1F"}, {"Delete", U"\x7F"}, {"EAcute", U"\u00E9"},
        {"NoBreakSpace", U"\u00A0"}, {"ReplacementCharacter", U"\uFFFD"}, {"Emoji", U"\U0001F600"},
        {"EAcuteUtf16", U"\u00E9", Enc::Utf16Le}, {"EmojiUtf16", U"\U0001F600", Enc::Utf16Be},
        {"EmojiUtf32", U"\U0001F600", Enc::Utf32Le},
    };
    // Fields after the colon: count 0-1, address 2-5, type 6-7, data 8-11, checksum 12-13.
    const std::vector<std::pair<const char*, std::size_t>> fields = {
        {"Count", 1}, {"Address", 3}, {"Type", 7}, {"Data", 10}, {"Checksum", 12}};
    const std::u32string body = U"02002000ABCD";
    std::vector<CharCase> out;
    for (const Class& c : classes)
        for (const auto& [field, at] : fields) {
            std::u32string line = body + U"66";  // 66: the checksum of the record as it is
            const std::size_t from = c.chars.size() == 2 ? at & ~std::size_t{1} : at;
            line.replace(from, c.chars.size(), c.chars);
            // In the checksum itself the old rule would have refused the line
            // for its checksum; elsewhere the checksum agrees with the old rule.
            const std::string text = from >= 12 ? ":" + utf8(line) : withOldRuleChecksum(line.substr(0, 12));
            out.push_back({std::string(c.name) + "In" + field, text, c.enc});
        }
    // A byte that is no UTF-8 at all, as it is.
    out.push_back({"ByteFFInData", ":02002000AB\xFF" "D00", Enc::Utf8});
    out.push_back({"Byte80InAddress", ":0200\x80" "000ABCD00", Enc::Utf8});
    return out;
}

class HexRecords : public test::hex::HexLoad {};

class Character : public test::hex::HexLoad, public ::testing::WithParamInterface<CharCase> {};

const std::string kLine1 = data(0x0010, {1, 2, 3});

TEST_P(Character, RefusesItsLineAndKeepsWhatCameBefore) {
    const CharCase& c = GetParam();
    const std::string bytes = encode(kLine1 + "\n" + c.text + "\n" + data(0x0030, {4}) + "\n" + kEof + "\n", c.enc);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(piece == 0 ? std::string("whole file") : "pieces of " + std::to_string(piece));
        setMap(1, {{0x0000, 0x100}});
        if (piece == 0) {
            EXPECT_FALSE(load(bytes));
        } else {
            PieceSource source(bytes, piece);
            EXPECT_FALSE(loadHexRecords(s.map, source, s.hexReport));
        }
        const HexLoadReport& d = s.hexReport;
        EXPECT_EQ(d.error, HexError::BadCharacter);
        EXPECT_EQ(d.line, 2u);
        EXPECT_EQ(images(), expectedImages({{0, 0x10, {1, 2, 3}}}));
        EXPECT_EQ(d.bytesPlaced, 3u);
        EXPECT_FALSE(d.endOfFileRecord);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClassInEveryField, Character, ::testing::ValuesIn(characterCases()),
                         [](const auto& row) { return row.param.name; });

// What stays accepted: white space around a record, a byte-order mark, and any
// character after the checksum.
TEST_F(HexRecords, CharactersOutsideTheFieldsStayAccepted) {
    const std::string after = std::string("G+-0x \t") + '\0' + "\x01\x7F\u00E9\U0001F600";
    for (Enc enc : {Enc::Utf8, Enc::Utf16Le}) {
        SCOPED_TRACE(static_cast<int>(enc));
        setMap(1, {{0x0000, 0x100}});
        const std::string text = " \t" + kLine1 + after + "\v\f\r\n\t" + data(0x0030, {4}) + " \n" + kEof + after;
        // In UTF-8 also bytes that are no UTF-8 at all, and a byte-order mark.
        EXPECT_TRUE(load(enc == Enc::Utf8 ? "\xEF\xBB\xBF" + text + "\xFF\x80" : encode(text, enc)));
        EXPECT_EQ(s.hexReport.error, HexError::None);
        EXPECT_EQ(images(), expectedImages({{0, 0x10, {1, 2, 3}}, {0, 0x30, {4}}}));
        EXPECT_TRUE(s.hexReport.endOfFileRecord);
    }
}

// White space at the end of a line is not part of a field, even where the
// fields are not complete without it: the line is too short.
TEST_F(HexRecords, WhiteSpaceEndingAShortLineIsTrimmedNotRefused) {
    for (const std::string line : {":0200200 \t", ":02002000ABCDE\v", ":0\f"}) {
        SCOPED_TRACE(line);
        setMap(1, {{0x0000, 0x100}});
        EXPECT_FALSE(load(kLine1 + "\n" + line + "\n" + kEof));
        EXPECT_EQ(s.hexReport.error, HexError::TooShort);
        EXPECT_EQ(s.hexReport.line, 2u);
    }
}

// --- What the loader reports ---------------------------------------------------------------------------
class Diagnostics : public test::hex::HexLoad {
protected:
    void SetUp() override { setMap(1, {{0x0000, 0x100}, {0x1000, 0x100}}); }
};

TEST_F(Diagnostics, DroppedBytesAreMergedIntoSortedRanges) {
    ASSERT_TRUE(load(lines({
        data(0x0210, {1}),           // 0x210
        data(0x5000, {1, 2}),        // 0x5000-0x5001
        data(0x0200, {1, 2, 3, 4}),  // 0x200-0x203
        data(0x0204, seq(0, 12)),    // 0x204-0x20F: joins 0x200 and 0x210
        data(0x00FE, {1, 2, 3, 4}),  // 0xFE, 0xFF placed; 0x100 kept in the trailing byte; 0x100, 0x101 dropped
        data(0x5000, {7, 7}),        // the same addresses again
        esa(0x2000), data(0x0000, {1}),  // 0x20000
        kEof,
    })));
    const HexLoadReport& d = s.hexReport;
    EXPECT_EQ(droppedRanges(),
              (std::vector<ByteRange>{{0x100, 0x102}, {0x200, 0x211}, {0x5000, 0x5002}, {0x20000, 0x20001}}));
    EXPECT_EQ(d.bytesDropped, 1u + 2 + 4 + 12 + 2 + 2 + 1);
    EXPECT_EQ(d.bytesPlaced, 2u);
    EXPECT_EQ(d.bytesDroppedBeyond, 0u);
    EXPECT_EQ(d.rangesDroppedBeyond, 0u);
}

TEST_F(Diagnostics, RangesBeyondTheFirst64AreCounted) {
    std::vector<std::string> records;
    for (unsigned k = 0; k < 70; ++k) records.push_back(data(static_cast<std::uint16_t>(0x2000 + 4 * k), {1, 2}));
    records.push_back(data(0x4000, {1, 2, 3}));  // one range beyond, given in two records
    records.push_back(data(0x4003, {4}));
    records.push_back(data(0x2002, {9, 9}));     // joins the first two kept ranges
    records.push_back(data(0x5000, {1}));        // so this one is kept again
    ASSERT_TRUE(load(lines(records)));
    const HexLoadReport& d = s.hexReport;
    ASSERT_EQ(d.droppedRangeCount, 64u);
    EXPECT_EQ(d.droppedRanges[0], (ByteRange{0x2000, 0x2006}));
    EXPECT_EQ(d.droppedRanges[1], (ByteRange{0x2008, 0x200A}));
    EXPECT_EQ(d.droppedRanges[62], (ByteRange{0x20FC, 0x20FE}));
    EXPECT_EQ(d.droppedRanges[63], (ByteRange{0x5000, 0x5001}));
    // Records 64 to 69 (0x2100..0x2115, apart from each other) and 0x4000-0x4003.
    EXPECT_EQ(d.rangesDroppedBeyond, 7u);
    EXPECT_EQ(d.bytesDroppedBeyond, 6u * 2 + 4);
    EXPECT_EQ(d.bytesDropped, 70u * 2 + 4 + 2 + 1);
}

TEST_F(Diagnostics, EndOfFileRecordIsReported) {
    const struct {
        std::string text;
        bool ok, endOfFile;
    } rows[] = {
        {lines({kLine1, kEof}), true, true},
        {lines({kLine1, kEof, "not a record"}), true, true},
        {lines({kLine1}), true, false},  // a download cut at a line boundary
        {"", true, false},
        {lines({kLine1, ":00000001FE"}), false, false},  // its checksum is wrong
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        SetUp();
        EXPECT_EQ(load(row.text), row.ok);
        EXPECT_EQ(s.hexReport.endOfFileRecord, row.endOfFile);
    }
}

TEST_F(Diagnostics, AnImageByteGivenTwiceWithDifferentValuesIsReported) {
    const struct {
        const char* name;
        std::vector<std::string> records;
        bool conflict;
        std::vector<Write> writes;
    } rows[] = {
        {"SameValueTwice", {data(0x10, {1, 2, 3}), data(0x11, {2})}, false, {{0, 0x10, {1, 2, 3}}}},
        {"DifferentValueLaterWins", {data(0x10, {1, 2, 3}), data(0x12, {9})}, true, {{0, 0x10, {1, 2, 9}}}},
        {"PartlyOverlappingRecords", {data(0x10, {1, 2, 3, 4}), data(0x0C, {5, 6, 7, 8, 1, 2, 3, 5})}, true,
         {{0, 0x0C, {5, 6, 7, 8, 1, 2, 3, 5}}}},
        {"InTheTrailingByte", {data(0xFF, {1, 2}), data(0xFF, {1, 3})}, true, {{0, 0xFF, {1, 3}}}},
        {"InAnotherRegion", {data(0x1000, {1}), data(0x10, {1}), data(0x1000, {2})}, true,
         {{1, 0x0, {2}}, {0, 0x10, {1}}}},
        {"OnlyInDroppedBytes", {data(0x800, {1}), data(0x800, {2})}, false, {}},
        {"FarApartInOneImage", {data(0x00, {1}), data(0xFF, {2}), data(0x80, {3})}, false,
         {{0, 0x00, {1}}, {0, 0xFF, {2}}, {0, 0x80, {3}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        EXPECT_TRUE(load(lines(row.records)));  // the result does not depend on it
        EXPECT_EQ(s.hexReport.conflictingData, row.conflict);
        EXPECT_TRUE(s.hexReport.conflictCheckComplete);
        EXPECT_EQ(images(), expectedImages(row.writes));
    }
}

// --- The lookup behind the placement -------------------------------------------------------------
TEST_F(HexRecords, RegionHoldingByteAnswersForARunOfAddresses) {
    // Byte addresses: region 0 0x200-0x27F, region 1 0x100-0x3FF (under region
    // 0), region 2 empty at 0x180, region 3 0x500-0x5FF. Two bytes per address.
    setMap(2, {{0x100, 0x40}, {0x80, 0x180}, {0xC0, 0}, {0x280, 0x80}});
    const struct {
        std::uint64_t address;
        std::uint8_t region;
        std::uint64_t start, runEnd;
    } rows[] = {
        {0x000, kNoRegion, 0, 0x100},  {0x0FF, kNoRegion, 0, 0x100}, {0x100, 1, 0x100, 0x200},
        {0x1FF, 1, 0x100, 0x200},      {0x200, 0, 0x200, 0x280},     {0x27F, 0, 0x200, 0x280},
        {0x280, 1, 0x100, 0x400},      {0x400, kNoRegion, 0, 0x500}, {0x5FF, 3, 0x500, 0x600},
        {0x600, kNoRegion, 0, ~std::uint64_t{0}}, {0x1'0000'0000, kNoRegion, 0, ~std::uint64_t{0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const RegionAtByte at = s.map.regionHoldingByte(row.address);
        EXPECT_EQ(at.region, row.region);
        if (row.region != kNoRegion) {
            EXPECT_EQ(at.start, row.start);
        }
        EXPECT_EQ(at.runEnd, row.runEnd);
    }
}

}  // namespace
}  // namespace qm
