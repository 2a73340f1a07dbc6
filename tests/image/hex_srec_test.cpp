// Round trip through srec_cat (Debian's srecord), a reader and writer of HEX
// files that nobody here wrote: srec_cat writes a known binary as a HEX file
// in several forms, the loader places it into a memory map, and every region
// image must hold what srec_cat itself decodes for that region's addresses.
// The files are made when the test runs; srec_cat is found on PATH.

#include <gtest/gtest.h>

#include <cctype>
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

// One row of the test's parameters. `name` becomes part of the file names and of the test's name,
// so it must be unique and hold letters and digits.
struct Form {
    const char* name;
    unsigned recordBytes;  // -output_block_size
    bool segments;         // -address-length=3: extended segment address records
    std::uint32_t offset;  // where the binary starts, in bytes
};
// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

// Byte addresses of the regions: a boot block 0x0000-0x0FFF, application
// memory 0x1000-0x107FF (across the 64 KiB boundary), an adjacent region
// 0x10800-0x10BFF, a gap, and 0x11000-0x110FF.
struct ByteRegion {
    // `end` is exclusive: the boot block is 0x0000 to 0x1000 and holds 0x1000 bytes.
    std::uint32_t first, end;
};
// The order is the region index used by image(i), blank(i) and expected[i]. All bounds are even,
// so they divide exactly when the map has two bytes per address.
const std::vector<ByteRegion> kRegions = {{0x0000, 0x1000}, {0x1000, 0x10800}, {0x10800, 0x10C00}, {0x11000, 0x11100}};
// From offset 0x0FC8 the binary ends at 0x11EC8, past the last region; from 0x0123 it ends at
// 0x11023, which leaves the last region's tail blank.
constexpr std::size_t kBinaryBytes = 0x10F00;

// Keeps spaces and shell characters in a path literal. The path itself must hold no single quote,
// since none is escaped.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A file that cannot be opened gives an empty result, so callers that need the content have to
// check the size.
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

    // The name is recorded before the file exists, so TearDown also removes what a failed command
    // left half written. Removing a name that was never created merely fails, and that result is
    // ignored.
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
        // A single fill could not tell a hole from a real byte of the same value. With two, a real
        // 0xFF reads FF and FF, while a hole reads FF and 00 and becomes -1.
        std::vector<int> out;
        Bytes fills[2];
        const char* values[2] = {"0xFF", "0x00"};
        for (int f = 0; f < 2; ++f) {
            const std::string bin = path(std::to_string(r.first) + "_" + values[f] + ".bin");
            const std::size_t n = r.end - r.first;
            // srec_cat applies the filters from left to right: cut out the region, move it down to
            // address 0, then fill its holes. Region 0x1000-0x10800 gives "-crop 4096 67584
            // -offset -4096 -fill 0xFF 0 63488", so byte k of the output is byte k of the region.
            EXPECT_TRUE(srecCat(quoted(hex) + " -intel -crop " + std::to_string(r.first) + " " + std::to_string(r.end) +
                                " -offset -" + std::to_string(r.first) + " -fill " + values[f] + " 0 " +
                                std::to_string(n) + " -o " + quoted(bin) + " -binary"));
            fills[f] = readAll(bin);
            if (fills[f].size() != n) {
                // An ASSERT cannot be used in a function that returns a value, so the failure is
                // recorded here and the test stops at its HasFailure() check.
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
// Expects well-formed records, as std::stoul throws where there are no hexadecimal digits.
// Checksums are not looked at.
Shape shapeOf(const std::string& text) {
    Shape s;
    std::uint32_t base = 0;
    std::size_t at = 0;
    while ((at = text.find(':', at)) != std::string::npos) {
        // `pos` counts hexadecimal digits after the colon: length at 0, address at 2, type at 6,
        // data from 8.
        const auto field = [&](std::size_t pos, std::size_t n) {
            return static_cast<std::uint32_t>(std::stoul(text.substr(at + 1 + pos, n), nullptr, 16));
        };
        const std::uint32_t count = field(0, 2), offset = field(2, 4), type = field(6, 2);
        if (type == 2 && count == 2) {
            // A segment counts in steps of 16 bytes, so 0x1000 gives base 0x10000; a linear record
            // reaches the same base with the value 1, shifted by 16 bits.
            base = field(8, 4) * 16;
            ++s.segmentRecords;
        } else if (type == 4 && count == 2) {
            base = field(8, 4) << 16;
            ++s.linearRecords;
        } else if (type == 0) {
            // Sixteen bytes at 0x0FF8 end at 0x1008 and cross 0x1000. A record that ends exactly
            // at 0x1000 does not cross.
            const std::uint32_t first = base + offset, end = first + count;
            for (const ByteRegion& r : kRegions)
                if ((first < r.first && end > r.first) || (first < r.end && end > r.end)) {
                    ++s.crossing;
                    // 0x1000 is the end of one region and the start of the next; stopping here
                    // counts such a record once.
                    break;
                }
        }
        // Steps past this colon; otherwise find() would return the same position for ever.
        ++at;
    }
    return s;
}

TEST_P(SrecRoundTrip, ImagesHoldWhatSrecCatDecodes) {
    const Form& form = GetParam();
    ASSERT_EQ(std::system("srec_cat -version >/dev/null 2>&1"), 0) << "srec_cat (package srecord) is not on PATH";

    // The known binary: bytes of a fixed pseudo-random sequence.
    Bytes binary(kBinaryBytes);
    // The low bits of such a generator repeat after a few steps (the lowest byte after 256), so
    // bits 16 to 23 are taken. A short period could hide data placed at a wrong address.
    std::uint32_t x = 0x2545F491;
    for (std::uint8_t& b : binary) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::string bin = path("known.bin"), hex = path("known.hex");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // srec_cat reads the file.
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
        // One record could merely set the base at the start. A second one shows that the base is
        // set again within the file, as the binary runs past 0x10000.
        EXPECT_GT(shape.segmentRecords, 1u);
        EXPECT_EQ(shape.linearRecords, 0u);
    } else {
        EXPECT_GT(shape.linearRecords, 1u);
        EXPECT_EQ(shape.segmentRecords, 0u);
    }

    std::vector<std::vector<int>> expected;
    // Decoded once for both passes below, because a HEX file's byte addresses do not depend on how
    // many bytes the device has per address.
    for (const ByteRegion& r : kRegions) expected.push_back(decoded(hex, r));
    // Without this stop, a region whose decoding failed would be an empty list, and comparing it
    // would pass without looking at a byte.
    ASSERT_FALSE(HasFailure());

    for (std::uint8_t b : {1, 2}) {
        SCOPED_TRACE(std::to_string(b) + " bytes per address");
        std::vector<Region> map;
        // Maps count in device addresses: with two bytes per address, 0x1000-0x10800 becomes
        // address 0x800 with 0x7C00 units.
        for (const ByteRegion& r : kRegions) map.push_back({r.first / b, (r.end - r.first) / b});
        setMap(b, map);
        ASSERT_TRUE(load(text));
        const HexLoadReport& d = s.hexReport;
        EXPECT_EQ(d.error, HexError::None);
        EXPECT_TRUE(d.endOfFileRecord);
        EXPECT_FALSE(d.conflictingData);
        // At offset 0x0FC8 the regions take 0x38 + 0xF800 + 0x400 + 0x100 = 0xFD38 bytes; the
        // other 0x11C8 lie in the gap or past the last region.
        EXPECT_EQ(d.bytesPlaced + d.bytesDropped, kBinaryBytes);  // every byte once

        for (std::uint8_t i = 0; i < kRegions.size(); ++i) {
            const Bytes got = image(i), blankImage = blank(i);
            const std::vector<int>& want = expected[i];
            ASSERT_GE(got.size(), want.size());
            std::size_t differences = 0, first = 0;
            for (std::size_t k = 0; k < want.size(); ++k) {
                // Where the file gives no byte, the image must still hold its blank value, so a
                // byte placed in a hole is found too.
                const int w = want[k] < 0 ? blankImage[k] : want[k];
                // Differences are counted and the first is kept, so a shifted region gives one
                // message instead of thousands.
                if (got[k] != w && differences++ == 0) first = k;
            }
            EXPECT_EQ(differences, 0u) << "region " << int{i} << ": first difference at byte address 0x" << std::hex
                                       << kRegions[i].first + first;
        }
    }
}

// 255 is the largest length a record's one-byte field can hold. The odd start 0x0123 puts the
// first byte in the second half of unit 0x91 on a two-byte device.
INSTANTIATE_TEST_SUITE_P(
    Forms, SrecRoundTrip,
    ::testing::Values(Form{"Linear16", 16, false, 0x0FC8}, Form{"Linear32", 32, false, 0x0FC8},
                      Form{"Linear57", 57, false, 0x0FC8}, Form{"Linear255", 255, false, 0x0FC8},
                      Form{"Linear255Odd", 255, false, 0x0123}, Form{"Segment16", 16, true, 0x0FC8},
                      Form{"Segment32", 32, true, 0x0FC8}, Form{"Segment57", 57, true, 0x0FC8},
                      Form{"Segment255", 255, true, 0x0FC8}, Form{"Segment255Odd", 255, true, 0x0123}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Findings and hashes against tools nobody here wrote ------------------------------------------
struct ToolRun {
    // The raw value from pclose, or -1 when the command could not be started; it is only compared
    // with 0.
    int status;
    std::string output;
};
ToolRun run(const std::string& command) {
    ToolRun r{-1, ""};
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    r.status = ::pclose(p);
    // srec_cat wraps long messages: one space for each run of white space.
    std::string flat;
    // A message broken as "redundant", line end, indent, "0x00000011" becomes "redundant
    // 0x00000011", so the tests can search for it as one string. Leading white space is dropped.
    for (char c : r.output) {
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (!blank) flat += c;
        else if (!flat.empty() && flat.back() != ' ') flat += ' ';
    }
    r.output = flat;
    return r;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class ReferenceFindings : public test::hex::HexLoad {};

TEST_F(ReferenceFindings, SrecCatRefusesWhatTheLoaderReportsAndNamesTheSamePlace) {
    ASSERT_EQ(std::system("srec_cat -version >/dev/null 2>&1"), 0) << "srec_cat (package srecord) is not on PATH";
    using test::hex::data;
    using test::hex::kEof;
    using test::hex::rec;
    // In the first row 0x11 already holds 2, so writing 2 again is redundant but no conflict. In
    // the third, 0x11 changes from 2 to 9 while 0x12 is new, which makes one conflict.
    const struct {
        const char* name;
        std::vector<std::string> records;
        bool srecRefuses;
        std::string srecSays;  // part of srec_cat's message
        std::uint64_t conflicts, unknown;
    } rows[] = {
        {"IdenticalRepeat", {data(0x10, {1, 2, 3}), data(0x11, {2}), kEof}, false, "redundant 0x00000011", 0, 0},
        {"Conflict", {data(0x10, {1, 2, 3}), data(0x12, {9}), kEof}, true, "multiple 0x00000012 values", 1, 0},
        {"ConflictAfterRecordsOutOfOrder", {data(0x40, {1}), data(0x10, {1, 2}), data(0x11, {9, 7}), kEof}, true,
         "multiple 0x00000011 values", 1, 0},
        {"UnknownType06OnLine2", {data(0x10, {1}), rec(0, 6, {0xAA}), kEof}, true, ": 2: record type not recognised", 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setMap(1, {{0x0000, 0x100}});
        std::string text;
        for (const std::string& r : row.records) text += r + "\n";
        const std::string hex = file(text);
        // The open succeeds even in the rows srec_cat refuses: the loader reports conflicts and
        // unknown records as findings.
        ASSERT_TRUE(openHexFile(s.map, hex.c_str(), s.hexReport));
        EXPECT_EQ(s.hexReport.conflictingBytes, row.conflicts);
        EXPECT_EQ(s.hexReport.unknownRecords, row.unknown);
        const ToolRun srec = run("srec_cat " + quoted(hex) + " -intel -o /dev/null -binary");
        EXPECT_EQ(srec.status != 0, row.srecRefuses) << srec.output;
        EXPECT_NE(srec.output.find(row.srecSays), std::string::npos) << srec.output;
        if (row.conflicts > 0) {
            char address[16];
            // srec_cat's form of an address, eight upper-case digits: 0x12 is searched for as
            // 0x00000012.
            std::snprintf(address, sizeof address, "0x%08llX", static_cast<unsigned long long>(s.hexReport.firstConflicts[0]));
            EXPECT_NE(srec.output.find(address), std::string::npos) << srec.output;
        }
        if (row.unknown > 0) {
            EXPECT_NE(srec.output.find(": " + std::to_string(s.hexReport.firstUnknownLines[0]) + ": record type"),
                      std::string::npos);
        }
    }
}

TEST_F(ReferenceFindings, HashesOfAFileAreThoseOfSha256sumAndGzip) {
    // sha256sum (coreutils) and the CRC-32 in gzip's trailer, over the whole
    // file: text after the end-of-file record included.
    ASSERT_EQ(std::system("sha256sum --version >/dev/null 2>&1 && gzip --version >/dev/null 2>&1"), 0);
    setMap(1, {{0x0000, 0x100}});
    std::string text;
    // Each line is 15 bytes, about 135,000 in all. Addresses repeat every 256 records, always with
    // the value 7, so nothing conflicts.
    for (unsigned k = 0; k < 9000; ++k) text += test::hex::data(static_cast<std::uint16_t>(k % 0x100), {7}) + "\r\n";
    const std::string hex = file(text + test::hex::kEof + "\r\nanything after it\n");
    ASSERT_TRUE(openHexFile(s.map, hex.c_str(), s.hexReport));
    std::string sha;
    for (std::uint8_t b : s.hexReport.sha256) sha += test::hex::hex2(b);
    const ToolRun sum = run("sha256sum " + quoted(hex));
    EXPECT_EQ(sum.output.substr(0, 64), lower(sha));
    // The trailer is the CRC-32 followed by the input length, four bytes each. od reads the first
    // four as one word in the host's byte order, which fits a little-endian machine.
    const ToolRun crc = run("gzip -c " + quoted(hex) + " | tail -c 8 | od -An -tx4 -N4");
    char mine[16];
    std::snprintf(mine, sizeof mine, "%08x", static_cast<unsigned>(s.hexReport.crc32));
    EXPECT_NE(crc.output.find(mine), std::string::npos) << crc.output;
    EXPECT_EQ(s.hexReport.inputBytes, readAll(hex).size());
}

}  // namespace
}  // namespace qm
