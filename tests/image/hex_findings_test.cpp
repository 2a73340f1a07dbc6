// What a load tells beside placing the bytes: image bytes given again with
// another value, record types the format does not define, non-zero bytes
// where a two-byte device stores nothing, the counts of records and lines,
// and the hashes of exactly the input that was read; the same load from
// memory; and inputs that must end without waiting (a FIFO nobody writes to,
// a pipe, a directory, a device file, input past the size cap).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/digest.h"
#include "image/hex_fixture.h"
#include "platform/file.h"
#include "quillmere.h"

namespace qm {
namespace {

using test::hex::Bytes;
using test::hex::data;
using test::hex::ela;
using test::hex::kEof;
using test::hex::PieceSource;
using test::hex::rec;
using test::hex::Region;
using test::hex::seq;

// Each record gets its own line end, the last one included, so the text has as many lines as
// records. A one-byte data record is 13 characters plus CR LF, 15 bytes, which the sizes in the
// tests below build on.
std::string lines(const std::vector<std::string>& records) {
    std::string text;
    for (const std::string& r : records) text += r + "\r\n";
    return text;
}

// The report's arrays have a fixed length while the counts go on rising, so the count is clamped
// before it serves as an end position. With 12 conflicts this returns the eight addresses kept;
// with 0 it returns an empty vector.
std::vector<std::uint64_t> kept(const std::array<std::uint64_t, kFindingsKept>& first, std::uint64_t count) {
    return {first.begin(), first.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, kFindingsKept))};
}

// The digits come out in upper case because hex2 writes them so; a digest in lower case has to go
// through upper() before the two are compared.
std::string hexOf(const std::array<std::uint8_t, 32>& digest) {
    std::string s;
    for (std::uint8_t b : digest) s += test::hex::hex2(b);
    return s;
}

// Hashes the text in one call, as the reference for what the loader computed piece by piece. The
// helper returns a value, so it can't use ASSERT: if finish() fails, the test is marked failed and
// a string still comes back.
std::string sha256Of(const std::string& bytes) {
    Sha256 sha;
    sha.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::array<std::uint8_t, 32> digest{};
    EXPECT_TRUE(sha.finish(digest));
    return hexOf(digest);
}

std::uint32_t crc32Of(const std::string& bytes) {
    // The first argument is the CRC so far, with 0 as the start. Passing a result back in
    // continues the same checksum, which the digest test relies on.
    return crc32Update(0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// --- Findings ---------------------------------------------------------------------------------------
class Findings : public test::hex::HexLoad {};

// Findings are listed in the order of the input, not of the addresses. In the overlap row the last
// record runs from 0x1F to 0x28: 0x20 and 0x24 repeat their values, 0x21, 0x25 and 0x28 differ,
// and the other five addresses are given for the first time, so the count is 3.
TEST_F(Findings, ImageBytesGivenAgainWithAnotherValueAreCountedWithTheirFirstAddresses) {
    // Region 0: bytes 0x0000-0x00FF, region 1: bytes 0x1000-0x10FF.
    const struct {
        const char* name;
        std::vector<std::string> records;
        // Counts every differing byte each time it is given, not distinct addresses: 1, then 2,
        // then 1 at 0x10 makes two conflicts, because each value is compared with the one just
        // before it.
        std::uint64_t count;
        // The addresses expected in the report. 0x100 can appear here because an image holds one
        // address more than the size given to setMap, so the first region still stores that byte.
        std::vector<std::uint64_t> first;
    } rows[] = {
        {"IdenticalRepeatIsSilent", {data(0x10, {1, 2, 3}), data(0x11, {2}), data(0x10, {1, 2, 3})}, 0, {}},
        {"OneByteDiffers", {data(0x10, {1, 2, 3}), data(0x12, {9})}, 1, {0x12}},
        {"ComparedWithTheValueItHoldsNow", {data(0x10, {1}), data(0x10, {2}), data(0x10, {1})}, 2, {0x10, 0x10}},
        {"OverlapOfSeveralEarlierRanges",
         {data(0x20, {1, 2}), data(0x24, {5, 6}), data(0x28, {8}), data(0x1F, {0, 1, 7, 0, 0, 5, 7, 0, 0, 9})},
         3,
         {0x21, 0x25, 0x28}},
        {"InTheSecondRegionAndTheTrailingByte",
         {data(0x1000, {1}), data(0xFF, {1, 2}), data(0x1000, {3}), data(0xFF, {1, 4})},
         2,
         {0x1000, 0x100}},
        {"DroppedBytesAreNotCompared", {data(0x800, {1}), data(0x800, {2})}, 0, {}},
        {"OnlyTheFirstEightAreKept",
         {data(0x40, seq(0, 12)), data(0x40, seq(1, 12))},
         12,
         {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new map for each row, so that bytes placed by the row before can't count as given
        // already.
        setMap(1, {{0x0000, 0x100}, {0x1000, 0x100}});
        EXPECT_TRUE(load(lines(row.records)));  // a finding never fails the load
        const HexLoadReport& r = s.hexReport;
        EXPECT_EQ(r.conflictingBytes, row.count);
        EXPECT_EQ(kept(r.firstConflicts, r.conflictingBytes), row.first);
        EXPECT_EQ(r.conflictingData, row.count > 0);
        EXPECT_TRUE(r.conflictCheckComplete);
    }
}

TEST_F(Findings, ConflictsAreFoundAmongManyScatteredRangesInAnyOrder) {
    // 5000 one-byte records two bytes apart, given from the top down: more
    // ranges than the range record keeps, so the check moves to its bitmap.
    setMap(1, {{0x0000, 0x4000}});
    std::vector<std::string> records;
    // The test comes before the decrement, so the unsigned k runs from 4999 down to 0 without
    // wrapping. The highest address is 9998, which lies inside the region, and only even addresses
    // receive a 7.
    for (unsigned k = 5000; k-- > 0;) records.push_back(data(static_cast<std::uint16_t>(2 * k), {7}));
    records.push_back(data(0x1000, {7, 0xFF, 7}));  // the same again, and the untouched byte between
    // 0x2223 is odd and so was not given before. Writing 8 over its blank value must not count:
    // the check goes by which bytes the input gave, not by what the image holds.
    records.push_back(data(0x2222, {7, 8}));        // 0x2222 the same, 0x2223 untouched
    records.push_back(data(0x2000, {6}));           // differs
    ASSERT_TRUE(load(lines(records)));
    EXPECT_EQ(s.hexReport.conflictingBytes, 1u);
    EXPECT_EQ(s.hexReport.firstConflicts[0], 0x2000u);
    EXPECT_TRUE(s.hexReport.conflictCheckComplete);
    EXPECT_EQ(image(0)[0x1001], 0xFF);
    EXPECT_EQ(image(0)[0x2223], 8);
}

TEST_F(Findings, UnknownRecordTypesAreSkippedAndCountedByLine) {
    setMap(1, {{0x0000, 0x100}});
    const std::vector<std::string> records = {
        data(0x10, {1}), rec(0, 6, {0xAA}),  // line 2
        rec(0, 3, {0, 0, 0, 0}), rec(0, 5, {0, 0, 0, 0}),  // start addresses: known
        rec(0x10, 0xFF, {}),  // line 5
        data(0x11, {2}),      kEof,
    };
    ASSERT_TRUE(load(lines(records)));
    const HexLoadReport& r = s.hexReport;
    EXPECT_EQ(r.unknownRecords, 2u);
    EXPECT_EQ(kept(r.firstUnknownLines, r.unknownRecords), (std::vector<std::uint64_t>{2, 5}));
    // Only the two data records place bytes; the 0xAA carried by the type 6 record must not reach
    // an image.
    EXPECT_EQ(r.bytesPlaced, 2u);
    EXPECT_EQ(image(0)[0x11], 2);
}

TEST_F(Findings, NonZeroBytesWhereTheDeviceStoresNothingByDeviceByteAddress) {
    // Two bytes per address: the device stores nothing at byte addresses
    // 4n + 3, wherever the region starts.
    const struct {
        const char* name;
        // Record addresses count bytes, so with two bytes per address a region at 0x100 starts at
        // byte address 0x200, and one at 0x101 starts at 0x202.
        std::uint32_t regionAddress;  // address units
        std::vector<std::string> records;
        // Eight bytes from 0x202 reach 0x209 and cover 0x203 and 0x207, the two addresses of the
        // form 4n + 3. In that region 0x203 is the second byte of the image, so the position
        // within the image can't decide what is filler.
        std::uint64_t count;
        std::vector<std::uint64_t> first;
    } rows[] = {
        {"EvenRegionStart", 0x100, {data(0x200, seq(1, 8))}, 2, {0x203, 0x207}},
        {"OddRegionStart", 0x101, {data(0x202, seq(1, 8))}, 2, {0x203, 0x207}},
        {"ZeroFillerIsNoFinding", 0x100, {data(0x200, {1, 2, 3, 0, 5, 6, 7, 0})}, 0, {}},
        {"GivenTwiceCountsTwice", 0x101, {data(0x203, {1}), data(0x203, {1})}, 2, {0x203, 0x203}},
        {"DroppedBytesAreNoFinding", 0x100, {data(0x403, {9})}, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The region ends near byte address 0x300, so 0x403 has the form 4n + 3 but lies outside
        // and is dropped before it can be a finding.
        setMap(2, {{row.regionAddress, 0x80}});
        ASSERT_TRUE(load(lines(row.records)));
        const HexLoadReport& r = s.hexReport;
        EXPECT_EQ(r.fillerDataBytes, row.count);
        EXPECT_EQ(kept(r.firstFillerData, r.fillerDataBytes), row.first);
    }
    // One byte per address stores every byte.
    setMap(1, {{0x200, 0x80}});
    ASSERT_TRUE(load(lines({data(0x200, seq(1, 8))})));
    EXPECT_EQ(s.hexReport.fillerDataBytes, 0u);
}

TEST_F(Findings, RecordsAndLinesCountWhatWasRead) {
    const std::string d = data(0x10, {1});
    const struct {
        const char* name;
        std::string text;
        bool ok;
        std::uint64_t records, lines;
    } rows[] = {
        {"Empty", "", true, 0, 0},
        {"BlankLinesOnly", "\n\r\n  \n", true, 0, 3},
        {"EndOfFileRecordEndsTheCount", d + "\n\n" + kEof + "\n" + d + "\nnot a record\n", true, 2, 3},
        {"NoLineEndAtTheEnd", d + "\r\n" + d, true, 2, 2},
        {"LastLineOnlyBlank", d + "\n   ", true, 1, 2},
        {"EveryTypeCounts", lines({ela(0), d, rec(0, 6, {}), rec(0, 5, {0, 0, 0, 0})}), true, 4, 4},
        {"FormatErrorEndsTheCount", d + "\n" + d + "\n:00000001FE\n" + d + "\n", false, 2, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setMap(1, {{0x0000, 0x100}});
        EXPECT_EQ(load(row.text), row.ok);
        EXPECT_EQ(s.hexReport.records, row.records);
        EXPECT_EQ(s.hexReport.lines, row.lines);
    }
}

// --- What was read -----------------------------------------------------------------------------------
TEST_F(Findings, HashesNameExactlyTheBytesRead) {
    setMap(1, {{0x0000, 0x100}});
    // After the end-of-file record the rest is read and hashed, not parsed:
    // the hashes are those of the whole file.
    const std::string whole = lines({data(0x10, {1, 2}), kEof}) + "trailing text, not a record\n";
    ASSERT_TRUE(load(whole));
    EXPECT_EQ(s.hexReport.inputBytes, whole.size());
    EXPECT_EQ(hexOf(s.hexReport.sha256), sha256Of(whole));
    EXPECT_EQ(s.hexReport.crc32, crc32Of(whole));

    // A load that fails at a format error hashes what it read up to there.
    const std::string prefix = lines({data(0x10, {1, 2})});
    PieceSource pieces(prefix + ":00000001FE\r\n" + std::string(100, '\n'), prefix.size());
    EXPECT_FALSE(loadHexRecords(s.map, pieces, s.hexReport));
    EXPECT_EQ(s.hexReport.error, HexError::BadChecksum);
    EXPECT_EQ(s.hexReport.inputBytes, 2 * prefix.size());
    EXPECT_EQ(hexOf(s.hexReport.sha256), sha256Of((prefix + ":00000001FE\r\n" + std::string(100, '\n')).substr(0, 2 * prefix.size())));

    // Larger than one read, in a UTF-16 text: every byte, the mark included.
    std::vector<std::string> records;
    for (unsigned k = 0; k < 4000; ++k) records.push_back(data(static_cast<std::uint16_t>(k % 0x100), {1}));
    const std::string big = test::hex::encode(lines(records), test::hex::Enc::Utf16Le);
    ASSERT_TRUE(load(big));
    EXPECT_EQ(s.hexReport.inputBytes, big.size());
    EXPECT_EQ(hexOf(s.hexReport.sha256), sha256Of(big));
    EXPECT_EQ(s.hexReport.crc32, crc32Of(big));

    // Past the first MiB the hashing runs beside the parsing: the same
    // hashes, to the end, and up to a format error far into the input.
    std::string huge;
    while (huge.size() < 3 * 1024 * 1024) huge += lines({data(0x20, seq(0, 32)), test::hex::esa(0)});
    for (const std::string& text : {huge + kEof, huge + ":00000001FE\n" + std::string(200000, ' ')}) {
        SCOPED_TRACE(text.size());
        HexLoadReport r;
        const bool ok = loadHexFromMemory(s.map, text.data(), text.size(), r);
        EXPECT_EQ(ok, r.error == HexError::None);
        const std::string read = text.substr(0, static_cast<std::size_t>(r.inputBytes));
        EXPECT_GE(read.size(), huge.size());
        EXPECT_EQ(hexOf(r.sha256), sha256Of(read));
        EXPECT_EQ(r.crc32, crc32Of(read));
        EXPECT_EQ(r.records, huge.size() / (lines({data(0x20, seq(0, 32)), test::hex::esa(0)}).size() / 2) + (ok ? 1 : 0));
    }
}

// Uses EXPECT throughout, so one run shows every field that differs. The arrays are compared at
// full length, so the entries past their counts have to match as well.
void expectSameReport(const HexLoadReport& a, const HexLoadReport& b) {
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ(a.bytesPlaced, b.bytesPlaced);
    EXPECT_EQ(a.bytesDropped, b.bytesDropped);
    EXPECT_EQ(a.droppedRanges, b.droppedRanges);
    EXPECT_EQ(a.droppedRangeCount, b.droppedRangeCount);
    EXPECT_EQ(a.placedRanges, b.placedRanges);
    EXPECT_EQ(a.placedRangeCount, b.placedRangeCount);
    EXPECT_EQ(a.endOfFileRecord, b.endOfFileRecord);
    EXPECT_EQ(a.conflictingBytes, b.conflictingBytes);
    EXPECT_EQ(a.firstConflicts, b.firstConflicts);
    EXPECT_EQ(a.unknownRecords, b.unknownRecords);
    EXPECT_EQ(a.firstUnknownLines, b.firstUnknownLines);
    EXPECT_EQ(a.fillerDataBytes, b.fillerDataBytes);
    EXPECT_EQ(a.firstFillerData, b.firstFillerData);
    EXPECT_EQ(a.records, b.records);
    EXPECT_EQ(a.lines, b.lines);
    EXPECT_EQ(a.inputBytes, b.inputBytes);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.crc32, b.crc32);
    EXPECT_EQ(a.systemError, b.systemError);
}

TEST_F(Findings, LoadFromMemoryGivesTheFileLoadsImagesAndReport) {
    std::vector<std::string> records = {ela(0), data(0x1FE, {1, 2, 3, 4}), data(0x10, {5}), data(0x10, {6}),
                                        rec(0, 6, {}), data(0x203, {7})};
    for (unsigned k = 0; k < 6000; ++k) records.push_back(data(static_cast<std::uint16_t>(0x400 + k), {8}));  // > one read
    const std::string texts[] = {lines(records) + kEof + "\n", lines(records) + ":0000000100\n", ""};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        setMap(2, {{0x0000, 0x100}, {0x101, 0x800}});
        const bool fromFile = load(text);
        const HexLoadReport fileReport = s.hexReport;
        const std::vector<Bytes> fileImages = images();
        setMap(2, {{0x0000, 0x100}, {0x101, 0x800}});
        HexLoadReport memoryReport;
        EXPECT_EQ(loadHexFromMemory(s.map, text.data(), text.size(), memoryReport), fromFile);
        expectSameReport(memoryReport, fileReport);
        EXPECT_EQ(images(), fileImages);
    }
}

TEST_F(Findings, InputPastTheSizeCapIsRefused) {
    setMap(1, {{0x0000, 0x100}});
    const std::string text = lines({data(0x10, {1}), data(0x11, {2})});  // 30 bytes
    const struct {
        const char* name;
        std::string text;
        std::uint64_t cap;
        bool ok;
        std::uint64_t inputBytes;
    } rows[] = {
        {"ExactlyTheCap", text, text.size(), true, text.size()},
        {"OneByteMore", text + "\n", text.size(), false, text.size()},
        {"PastTheCapAfterTheEndOfFileRecord", lines({data(0x10, {1}), kEof}) + std::string(100, ' '), 40, true, 40},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PieceSource source(row.text, 7);
        EXPECT_EQ(loadHexRecords(s.map, source, s.hexReport, row.cap), row.ok);
        EXPECT_EQ(s.hexReport.inputBytes, row.inputBytes);
        EXPECT_EQ(s.hexReport.error, row.ok ? HexError::None : HexError::ReadFailed);
        EXPECT_EQ(s.hexReport.systemError, row.ok ? 0 : EFBIG);
        EXPECT_EQ(image(0)[0x10], 1);
    }
}

// --- Paths that are not plain files ----------------------------------------------------------------
TEST_F(Findings, MissingFileAndDirectoryAreRefusedWithTheirErrorBeforeAnyRead) {
    setMap(1, {{0x0000, 0x100}});
    const std::string missing = ::testing::TempDir() + "qm_findings_no_such_file.hex";
    std::remove(missing.c_str());
    const struct {
        std::string path;
        int error;
    } rows[] = {{missing, ENOENT}, {::testing::TempDir(), EISDIR}, {".", EISDIR}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_FALSE(openHexFile(s.map, row.path.c_str(), s.hexReport));
        EXPECT_EQ(s.hexReport.error, HexError::OpenFailed);
        EXPECT_EQ(s.hexReport.systemError, row.error);
        EXPECT_EQ(s.hexReport.inputBytes, 0u);
    }
}

#ifndef _WIN32
class SpecialFiles : public Findings {
protected:
    void TearDown() override {
        if (!fifo_.empty()) ::unlink(fifo_.c_str());
        Findings::TearDown();
    }
    std::string fifo() {
        fifo_ = file("") + ".fifo";
        ::unlink(fifo_.c_str());
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
        return fifo_;
    }

private:
    std::string fifo_;
};

TEST_F(SpecialFiles, FifoNobodyWritesToReadsAsAnEmptyFile) {
    // Opening it in blocking mode would wait for a writer for ever; the load
    // returns at once, as for an empty file.
    setMap(1, {{0x0000, 0x100}});
    const std::string path = fifo();
    EXPECT_TRUE(openHexFile(s.map, path.c_str(), s.hexReport));
    EXPECT_EQ(s.hexReport.inputBytes, 0u);
    EXPECT_EQ(s.hexReport.lines, 0u);
    EXPECT_EQ(s.hexReport.bytesPlaced, 0u);
}

TEST_F(SpecialFiles, PipeWithAWriterIsReadToItsEnd) {
    // As `update <(cat fw.hex)` hands it over: a pipe whose writer sent the
    // file and closed its end.
    setMap(1, {{0x0000, 0x100}});
    const std::string text = lines({data(0x10, {1, 2, 3}), kEof});
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    const std::string path = "/dev/fd/" + std::to_string(ends[0]);
    EXPECT_TRUE(openHexFile(s.map, path.c_str(), s.hexReport));
    ::close(ends[0]);
    EXPECT_EQ(s.hexReport.bytesPlaced, 3u);
    EXPECT_TRUE(s.hexReport.endOfFileRecord);
    EXPECT_EQ(s.hexReport.inputBytes, text.size());
}

TEST_F(SpecialFiles, WriterThatStaysSilentEndsTheReadAtTheSilenceBound) {
    // A FIFO whose writer is connected but sends nothing more: the read
    // fails with ETIMEDOUT once the bound has passed (here 0: at once).
    const std::string path = fifo();
    // Opening for reading and writing succeeds with no reader present, where write-only with
    // O_NONBLOCK would fail with ENXIO. The descriptor stays open to the end of the test, so the
    // reader finds silence and not an end of file.
    const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never blocks the test
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    platform::ReadOnlyFile f;
    ASSERT_TRUE(f.open(path.c_str()));
    f.setSilenceBound(0);
    std::uint8_t buffer[16];
    std::size_t got = 0;
    // Asks for 16 bytes and gets the 3 that are there: a short read is a success, and the bound
    // matters only once nothing is waiting.
    EXPECT_TRUE(f.read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 3u);
    EXPECT_FALSE(f.read(buffer, sizeof buffer, got));
    EXPECT_EQ(f.lastError(), ETIMEDOUT);
    ::close(writer);
}

TEST_F(SpecialFiles, ContractUpdateFromSuchAPathReturnsFalseAndErasesNothing) {
    const std::shared_ptr<sim::SimDevice> device = os.addBootloader(test::twoRegionDevice());
    // The three fail in different ways: the FIFO loads as an empty file with nothing to write, the
    // directory can't be opened, and /dev/zero holds no valid record.
    const std::string paths[] = {fifo(), ::testing::TempDir(), "/dev/zero"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        captureOutput();
        // The device is shared by all three paths and its log keeps growing, so each round
        // compares with the length at its own start. The erase count must still be 0 after the
        // last one.
        const std::size_t before = device->received().size();
        EXPECT_FALSE(PerformFirmwareUpdate(path.c_str()));
        (void)capturedOutput();
        EXPECT_GT(device->received().size(), before);  // the device was found and asked
        EXPECT_EQ(device->model().eraseCount(), 0u);
    }
}

TEST_F(SpecialFiles, DevZeroEndsAtTheFirstFormatError) {
    setMap(1, {{0x0000, 0x100}});
    EXPECT_FALSE(openHexFile(s.map, "/dev/zero", s.hexReport));
    EXPECT_EQ(s.hexReport.error, HexError::NoColon);
    EXPECT_EQ(s.hexReport.line, 1u);
    EXPECT_GT(s.hexReport.inputBytes, 0u);
}
#endif

}  // namespace
}  // namespace qm
