#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/session.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex2(unsigned v) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// One well-formed record, checksum included.
std::string rec(std::uint16_t address, std::uint8_t type, const Bytes& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string s = ":" + hex2(static_cast<unsigned>(data.size())) + hex2(address >> 8) + hex2(address & 0xFF) + hex2(type);
    for (std::uint8_t b : data) {
        s += hex2(b);
        sum += b;
    }
    return s + hex2((0x100 - (sum & 0xFF)) & 0xFF);
}
std::string data(std::uint16_t address, const Bytes& bytes) { return rec(address, 0, bytes); }
std::string ela(std::uint16_t upper) { return rec(0, 4, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}); }
const std::string kEof = ":00000001FF";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// --- Text encodings of a test file ---------------------------------------------------
enum class Enc { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

std::u32string codePoints(const std::string& utf8) {  // well-formed UTF-8 only
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        out += cp;
        i += n;
    }
    return out;
}

std::string encode(const std::string& utf8, Enc enc) {
    if (enc == Enc::Utf8) return utf8;
    std::string out;
    const auto put16 = [&](unsigned u) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        if (enc == Enc::Utf16Le) out += {lo, hi};
        else out += {hi, lo};
    };
    const auto put32 = [&](char32_t u) {
        for (int i = 0; i < 4; ++i) {
            const int shift = enc == Enc::Utf32Le ? 8 * i : 8 * (3 - i);
            out += static_cast<char>((u >> shift) & 0xFF);
        }
    };
    const bool wide = enc == Enc::Utf32Le || enc == Enc::Utf32Be;
    for (char32_t c : U"\uFEFF" + codePoints(utf8)) {
        if (wide) {
            put32(c);
        } else if (c >= 0x10000) {
            put16(0xD800 + ((c - 0x10000) >> 10));
            put16(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put16(c);
        }
    }
    return out;
}

// Hands the bytes out a few at a time, and fails after `failAfter` bytes.
class PieceSource final : public HexByteSource {
public:
    PieceSource(std::string bytes, std::size_t piece, std::size_t failAfter = SIZE_MAX)
        : bytes_(std::move(bytes)), piece_(piece), failAfter_(failAfter) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        got = 0;
        if (at_ >= failAfter_) return false;
        const std::size_t n = std::min({piece_, capacity, bytes_.size() - at_, failAfter_ - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer);
        at_ += n;
        got = n;
        return true;
    }

private:
    std::string bytes_;
    std::size_t piece_, at_ = 0, failAfter_;
};

// --- Fixture ------------------------------------------------------------------------------
struct Region {
    std::uint32_t address, size;
};
enum class Map { Standard, Overlapping, Empty, WidthZero, Large };

struct Write {
    std::uint8_t region;
    std::size_t offset;
    Bytes bytes;
};

class HexLoad : public test::SimTest {
protected:
    void TearDown() override {
        for (const std::string& p : files_) std::remove(p.c_str());
    }

    void setMap(std::uint8_t b, const std::vector<Region>& regions) {
        ASSERT_TRUE(s.map.resetMemoryMap());
        std::vector<sim::RegionSpec> specs;
        for (const Region& r : regions) specs.push_back({1, r.address, r.size});
        test::setMemoryMap(s.map, b, specs);
        s.map.rebuildMemoryRegions();
    }
    void setMap(Map m) {
        switch (m) {
        case Map::Standard: setMap(1, {{0x0000, 0x100}, {0x10000, 0x100}}); break;
        case Map::Overlapping: setMap(1, {{0x80, 0x100}, {0x0000, 0x200}}); break;
        case Map::Empty: setMap(1, {}); break;
        case Map::WidthZero: setMap(0, {{0x0000, 0x100}, {0x10000, 0x100}}); break;
        case Map::Large: setMap(1, {{0x0000, 0x200}}); break;
        }
    }

    std::size_t imageBytes(std::uint8_t i) const {
        return (std::size_t{s.map.memoryRegions[i].size.get()} + 1) * s.map.bytesPerAddress;
    }
    Bytes image(std::uint8_t i) const {
        const std::uint8_t* p = s.map.getMemoryRegion(i);
        return p ? Bytes(p, p + imageBytes(i)) : Bytes{};
    }
    Bytes blank(std::uint8_t i) const {
        Bytes b(imageBytes(i), 0xFF);
        if (s.map.bytesPerAddress == 2)
            for (std::size_t k = 3; k < b.size(); k += 4) b[k] = 0;
        return b;
    }
    std::vector<Bytes> images() const {
        std::vector<Bytes> out;
        for (std::uint8_t i = 0; i < s.map.memoryRegionsDetected; ++i) out.push_back(image(i));
        return out;
    }
    std::vector<Bytes> expectedImages(const std::vector<Write>& writes) const {
        std::vector<Bytes> out;
        for (std::uint8_t i = 0; i < s.map.memoryRegionsDetected; ++i) out.push_back(blank(i));
        for (const Write& w : writes) std::copy(w.bytes.begin(), w.bytes.end(), out.at(w.region).begin() + static_cast<std::ptrdiff_t>(w.offset));
        return out;
    }

    std::string file(const std::string& bytes) {
        const std::string path = ::testing::TempDir() + "qm_hex_" + std::to_string(files_.size()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".hex";
        std::string safe = path;
        std::replace(safe.begin() + static_cast<std::ptrdiff_t>(::testing::TempDir().size()), safe.end(), '/', '_');
        std::ofstream(safe, std::ios::binary) << bytes;
        files_.push_back(safe);
        return safe;
    }
    bool load(const std::string& bytes) { return OpenHexFile(s.map, file(bytes).c_str(), s.hexReport); }

private:
    std::vector<std::string> files_;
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
    EXPECT_EQ(s.hexReport.bytesPlaced, 3u);
    EXPECT_EQ(s.hexReport.bytesDropped, 1u);
    EXPECT_EQ(s.hexReport.error, HexError::None);
}

TEST_F(HexLoad, TwoBytesPerAddressRecordNeverSpillsIntoTheNextRegion) {
    setMap(2, {{0, 0x400}, {0x400, 0x100}});
    Bytes first(16), second{0xA1, 0xA2, 0xA3};
    for (std::size_t k = 0; k < first.size(); ++k) first[k] = static_cast<std::uint8_t>(0x10 + k);
    ASSERT_TRUE(load(data(0x7F8, first) + "\n" + data(0x800, second) + "\n" + kEof + "\n"));
    Bytes r0 = blank(0), r1 = blank(1);
    ASSERT_EQ(r0.size(), 0x802u);
    ASSERT_EQ(r1.size(), 0x202u);
    std::copy(first.begin(), first.begin() + 10, r0.begin() + 0x7F8);
    std::copy(second.begin(), second.end(), r1.begin());
    EXPECT_EQ(image(0), r0);
    EXPECT_EQ(image(1), r1);
    EXPECT_EQ(s.hexReport.bytesPlaced, 13u);
    EXPECT_EQ(s.hexReport.bytesDropped, 6u);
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
    EXPECT_EQ(d.bytesPlaced, placed);
    EXPECT_EQ(d.bytesDropped, c.dropped);
    EXPECT_EQ(s.map.pData, nullptr);

    // The same bytes handed over one at a time never form a whole line at
    // once, so the loader takes them character by character: same outcome.
    setMap(c.map);
    PieceSource source(encode(c.text, c.enc), 1);
    EXPECT_EQ(LoadHexRecords(s.map, source, s.hexReport), c.ok);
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
        HexCase{"HugeCountFromNonHexCharacters", ":/000000000\n", false, {}, HexError::TooShort, 1},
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
        HexCase{"ExtendedLinearAddressMovesData", ela(1) + "\n" + data(0x20, {0xAA}) + "\n" + kEof, true,
                {{1, 0x20, {0xAA}}}},
        HexCase{"DataBeforeAnyExtendedAddressUsesUpperZero",
                data(0x20, {0xAA}) + "\n" + ela(1) + "\n" + data(0x20, {0xBB}) + "\n" + ela(0) + "\n" +
                    data(0x21, {0xCC}),
                true, {{0, 0x20, {0xAA, 0xCC}}, {1, 0x20, {0xBB}}}},
        HexCase{"ExtendedSegmentAddressIgnored", ":020000021000EC\n" + kData + "\n" + kEof, true, {kDataWrite}},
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
                HexError::None, 0, Map::Standard, Enc::Utf8, 1},
        HexCase{"OverlappingRegionsFirstInMapOrderWins", data(0x90, {7}) + "\n" + data(0x10, {8}), true,
                {{0, 0x10, {7}}, {1, 0x10, {8}}}, HexError::None, 0, Map::Overlapping},
        HexCase{"EmptyMapDropsEverything", kData + "\n" + kEof, true, {}, HexError::None, 0, Map::Empty, Enc::Utf8,
                3},
        HexCase{"WidthZeroDropsEverything", kData + "\n" + ela(1) + "\n" + data(0, {4}), true, {}, HexError::None,
                0, Map::WidthZero, Enc::Utf8, 4},
        // "0G": 'G' has digit value 23, so the byte is 0*16 + 23 = 0x17.
        HexCase{"NonHexCharacterThatStillChecksums", ":010040000GA8\n" + kEof, true, {{0, 0x40, {0x17}}}},
        HexCase{"NonHexCharacterBreakingTheChecksum", ":010040000GBF\n" + kEof, false, {}, HexError::BadChecksum, 1},
        // U+00E9 is one character (two UTF-8 bytes): 0xE9 - 48 = 0xB9.
        HexCase{"MultiByteCharacterCountsAsOne", ":010020000\u00E926\n" + kEof, true, {{0, 0x20, {0xB9}}}},
        // An ill-formed byte is one U+FFFD: digit 0xFFCD, byte 0xCD, checksum 0x12.
        HexCase{"IllFormedUtf8IsOneReplacementCharacter", ":010020000\x80" "12\n" + kEof, true,
                {{0, 0x20, {0xCD}}}},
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
        // U+1F600 is one character in UTF-16 too (a surrogate pair): digit 0xF5D0.
        HexCase{"Utf16SurrogatePairCountsAsOne", ":010020000\U0001F6000F\n" + kEof, true, {{0, 0x20, {0xD0}}},
                HexError::None, 0, Map::Standard, Enc::Utf16Le},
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
    const std::vector<std::pair<std::string, Enc>> files = {
        {":010020000\u00E926\r\n" + kData + "\r\n" + kEof, Enc::Utf8},
        {"\xEF\xBB\xBF:010020000\x80" "12\r" + kData + "\xF0\x9F\x98\x80\xE2\x82\n" + kEof, Enc::Utf8},
        {":010020000\U0001F6000F\r\n" + kData + "\U0001F600\r\n" + kEof, Enc::Utf16Le},
        {":010020000\U0001F6000F\r\n" + kData + "\r\n:0\r\n", Enc::Utf16Be},
        {":010020000\U0001F6000F\r\n" + kData + "\r\n" + kEof, Enc::Utf32Le},
        {":010020000\U0001F6000F\r\n" + kData + "\r\n" + kEof, Enc::Utf32Be},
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
            EXPECT_EQ(LoadHexRecords(s.map, source, s.hexReport), whole);
            EXPECT_EQ(images(), wholeImages);
            EXPECT_EQ(s.hexReport.error, wholeDiag.error);
            EXPECT_EQ(s.hexReport.line, wholeDiag.line);
            EXPECT_EQ(s.hexReport.bytesPlaced, wholeDiag.bytesPlaced);
        }
    }
}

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
    EXPECT_FALSE(LoadHexRecords(s.map, source, s.hexReport));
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
        EXPECT_FALSE(OpenHexFile(s.map, path, s.hexReport));
        EXPECT_EQ(s.hexReport.error, HexError::OpenFailed);
        EXPECT_EQ(s.hexReport.bytesPlaced, 0u);
        EXPECT_EQ(images(), before);
    }
}

// --- StringToHex ------------------------------------------------------------------------------------
struct HexText {
    std::u32string text;
    std::uint32_t value;
};
void PrintTo(const HexText& c, std::ostream* os) { *os << c.text.size() << " characters"; }

class StringToHexRule : public ::testing::TestWithParam<HexText> {};

TEST_P(StringToHexRule, Value) { EXPECT_EQ(StringToHex(GetParam().text), GetParam().value); }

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
