// Serial values: their bytes in every form, the rule's faults, where the
// bytes go on one- and two-byte devices, and the records that put them there
// read back by the library's own loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "serial.h"

namespace qm::line {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a rule that starts at 0. The default end, 1000, needs two binary bytes, four decimal
// digits or three hex digits, so a narrower rule that should pass ruleFault() is given a smaller
// one.
SerialRule rule(SerialFormat f, unsigned width, std::uint64_t last = 1000) {
    SerialRule r;
    r.format = f;
    r.width = width;
    r.first = 0;
    r.last = last;
    return r;
}

// One number with the bytes it must encode to and the text those bytes must read back as.
struct EncodeCase {
    const char* what;
    SerialRule rule;
    std::uint64_t number;
    Bytes bytes;
    const char* text;
};

TEST(SerialValue, EveryFormEncodesAsWritten) {
    SerialRule be = rule(SerialFormat::Binary, 3);
    be.bigEndian = true;
    SerialRule dec = rule(SerialFormat::Decimal, 6);
    dec.prefix = "SN-";
    SerialRule hexLower = rule(SerialFormat::Hex, 4);
    hexLower.lowercase = true;
    SerialRule mac = rule(SerialFormat::Mac, 6);
    // Adding 3 to this base gives 0x02005E110001: the last two octets overflow and the fourth goes
    // from 0x10 to 0x11.
    mac.macBase = 0x02005E10FFFEull;
    const EncodeCase cases[] = {
        {"binary 1 byte", rule(SerialFormat::Binary, 1, 255), 0xA5, {0xA5}, "165"},
        {"binary 4 little endian", rule(SerialFormat::Binary, 4), 0x01020304, {0x04, 0x03, 0x02, 0x01}, "16909060"},
        {"binary 3 big endian", be, 0x0A0B0C, {0x0A, 0x0B, 0x0C}, "658188"},
        {"binary 8 largest number", rule(SerialFormat::Binary, 8, kLargestNumber), kLargestNumber,
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "9223372036854775806"},
        {"decimal with prefix, leading zeros", dec, 4711, {'S', 'N', '-', '0', '0', '4', '7', '1', '1'}, "SN-004711"},
        {"decimal full width", rule(SerialFormat::Decimal, 3, 999), 999, {'9', '9', '9'}, "999"},
        {"hex upper", rule(SerialFormat::Hex, 4), 0xBEEF, {'B', 'E', 'E', 'F'}, "BEEF"},
        {"hex lower zero", hexLower, 0, {'0', '0', '0', '0'}, "0000"},
        {"mac base + number carries over octets", mac, 3, {0x02, 0x00, 0x5E, 0x11, 0x00, 0x01}, "02:00:5e:11:00:01"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The rule must be free of faults first, so that a mismatch below points at the encoding
        // and not at a bad case.
        ASSERT_EQ(ruleFault(c.rule), "");
        const Bytes v = encode(c.rule, c.number);
        EXPECT_EQ(v, c.bytes);
        // The size includes the prefix: "SN-" and six digits make 9 bytes.
        EXPECT_EQ(v.size(), valueSize(c.rule));
        EXPECT_EQ(valueText(c.rule, v), c.text);
    }
}

struct FaultCase {
    const char* what;
    SerialRule rule;
    const char* says;  // part of the sentence
};

TEST(SerialValue, RulesThatContradictThemselvesAreNamed) {
    SerialRule reversed = rule(SerialFormat::Binary, 4);
    reversed.first = 10;
    reversed.last = 9;
    SerialRule macMulticast = rule(SerialFormat::Mac, 6);
    // The group bit is the lowest bit of the first octet, which 0x01 sets.
    macMulticast.macBase = 0x010000000000ull;
    // The last address would be 0xFEFFFFFFFFF8 + 0x010000000008 = 0x1000000000000, one past the
    // largest 48-bit value. The first octet 0xFE has its group bit clear, so the multicast fault
    // cannot answer in its place.
    SerialRule macRunsOut = rule(SerialFormat::Mac, 6, 0x010000000008ull);
    macRunsOut.macBase = 0xFEFFFFFFFFF8ull;
    SerialRule prefix = rule(SerialFormat::Decimal, 4);
    prefix.prefix = "S\nN";
    SerialRule noSeries = rule(SerialFormat::Binary, 4);
    noSeries.series = "";
    const FaultCase cases[] = {
        {"binary of 0 bytes", rule(SerialFormat::Binary, 0), "1 to 8 bytes"},
        {"binary of 9 bytes", rule(SerialFormat::Binary, 9), "1 to 8 bytes"},
        {"1 byte cannot hold 256", rule(SerialFormat::Binary, 1, 256), "cannot hold (at most 255)"},
        {"2 bytes hold 65535 but not 65536", rule(SerialFormat::Binary, 2, 65536), "at most 65535"},
        {"3 decimal digits cannot hold 1000", rule(SerialFormat::Decimal, 3, 1000), "at most 999"},
        {"2 hex digits cannot hold 256", rule(SerialFormat::Hex, 2, 256), "at most 255"},
        {"decimal of 0 digits", rule(SerialFormat::Decimal, 0), "1 to 20 digits"},
        {"range the wrong way round", reversed, "after its end"},
        {"beyond what the store keeps", rule(SerialFormat::Binary, 8, kLargestNumber + 1), "largest number the store keeps"},
        {"multicast MAC base", macMulticast, "group (multicast) bit"},
        {"MAC block past the last address", macRunsOut, "runs past ff:ff:ff:ff:ff:ff"},
        {"prefix with a control character", prefix, "not printable ASCII"},
        {"no series name", noSeries, "series name"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        // No expected part is empty, so a rule wrongly accepted, whose fault is "", fails here
        // too.
        EXPECT_NE(ruleFault(c.rule).find(c.says), std::string::npos) << ruleFault(c.rule);
    }
    // The edges themselves are fine.
    EXPECT_EQ(ruleFault(rule(SerialFormat::Binary, 1, 255)), "");
    EXPECT_EQ(ruleFault(rule(SerialFormat::Decimal, 3, 999)), "");
}

// On a two-byte device each pair of units spans four bytes and stores three, so a value can cover
// more byte addresses than it has bytes.
TEST(SerialValue, TwoByteDevicesPassOverTheByteTheyDoNotStore) {
    // One byte per address: consecutive bytes from address * 1.
    EXPECT_EQ(byteAddresses(1, 0x100, 4), (std::vector<std::uint64_t>{0x100, 0x101, 0x102, 0x103}));
    // Two: unit 0x100 is byte 0x200; 0x203 (4n+3) is the filler byte of unit 0x101.
    EXPECT_EQ(byteAddresses(2, 0x100, 4), (std::vector<std::uint64_t>{0x200, 0x201, 0x202, 0x204}));
    // An odd unit starts on its own filler's neighbour: unit 0x101 is bytes 0x202, 0x203 (filler).
    EXPECT_EQ(byteAddresses(2, 0x101, 3), (std::vector<std::uint64_t>{0x202, 0x204, 0x205}));
}

// Appends the regions in the order given, with region_count as both the next index and the running
// total. Each region is a type, a start address and a size in device addresses.
qm_memory_map mapOf(std::uint8_t b, std::initializer_list<qm_region> regions) {
    qm_memory_map m = QM_INIT(qm_memory_map);
    m.bytes_per_address = b;
    m.bytes_per_packet = 56;
    for (const qm_region& r : regions) m.regions[m.region_count++] = r;
    return m;
}

TEST(SerialValue, PlacementMustLieInOneRegionThatIsReadBack) {
    // The first two regions touch at 0x500 but stay separate. Four bytes from unit 0x4FE take byte
    // addresses 0x9FC, 0x9FD, 0x9FE and, past the filler at 0x9FF, 0xA00, which is unit 0x500 in
    // the second region.
    const qm_memory_map m = mapOf(2, {{1, 0x400, 0x100}, {1, 0x500, 0x100}, {3, 0xF80000, 0xC}});
    struct Case {
        std::uint32_t address;
        unsigned width;
        const char* says;  // "" : fine
    } cases[] = {
        {0x400, 4, ""},
        {0x4FE, 4, "do not lie inside one region"},    // 4 stored bytes need units 0x4FE..0x500: crosses into the next
        {0x4FD, 4, ""},                                // units 0x4FD..0x4FF
        {0x3FF, 2, "do not lie inside one region"},    // before the first region
        {0x5FE, 3, ""},                                // the last two units' stored bytes
        {0x5FF, 1, ""},                                // an odd unit stores one byte ...
        {0x5FF, 2, "do not lie inside one region"},    // ... so a second runs into the trailing unit, never programmed
        {0xF80000, 2, "configuration region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SerialRule r = rule(SerialFormat::Binary, c.width);
        r.address = c.address;
        const std::string fault = placementFault(r, m);
        // An empty string is found in any text, so the cases without a fault need an exact
        // comparison.
        if (*c.says == '\0') EXPECT_EQ(fault, "");
        else EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
    }
}

// The records, added to a file, give the loader exactly the value's bytes
// at the value's addresses, the filler byte blank, whatever the file's own
// addressing records left behind.
TEST(SerialValue, RecordsLoadWhereTheValueBelongs) {
    // The segment base 0x1000 in the second file shifts what follows by 0x10000, so the value's
    // records must set their own base or byte 0x202 would land at 0x10202. The third value starts
    // at 0xFFFE and ends at 0x10001, so the upper half of the address has to change within it.
    struct Case {
        const char* what;
        std::uint8_t b;
        std::uint32_t address;
        Bytes value;
        const char* firmware;
    } cases[] = {
        {"one byte per address, after a linear base", 1, 0x12345, {1, 2, 3, 4, 5},
         ":020000040001F9\n:0100000011EE\n:00000001FF\n"},
        {"two bytes, filler inside, after a segment base", 2, 0x101, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
         ":020000021000EC\n:0100000011EE\n:00000001FF\n"},
        {"across a 64 KiB boundary", 1, 0xFFFE, {9, 8, 7, 6}, ":00000001FF\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> text = withRecords(c.firmware, valueRecords(c.b, c.address, c.value));
        ASSERT_TRUE(text);
        // Each case opens a device name of its own. The region starts at 0 and reaches past
        // 0x12349, the highest address a value uses.
        const std::string path = "sim:serial-records-" + std::to_string(++n) + "?family=" + (c.b == 2 ? "2" : "1") +
                                 "&region=1:0:0x20000";
        qm_session* s = nullptr;
        ASSERT_EQ(qm_open(path.c_str(), &s, nullptr, 0), QM_OK);
        ASSERT_EQ(qm_query(s, nullptr), QM_OK);
        qm_hex_report report = QM_INIT(qm_hex_report);
        ASSERT_EQ(qm_load_hex_memory(s, text->data(), text->size(), nullptr, &report), QM_OK) << qm_last_error(s);
        // Zero here means that no record carried data for a filler byte and that the value did not
        // overwrite a firmware byte with a different one.
        EXPECT_EQ(report.filler_data_bytes, 0u);
        EXPECT_EQ(report.conflicting_bytes, 0u);
        const std::uint8_t* image = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(qm_get_image(s, 0, &image, &size), QM_OK);
        const std::vector<std::uint64_t> at = byteAddresses(c.b, c.address, c.value.size());
        // The region starts at 0, so a byte address is also an index into its image.
        for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(image[at[i]], c.value[i]) << "byte address " << at[i];
        // Around and between: blank (0xFF; a filler byte 0x00).
        for (std::uint64_t a = at.front() - 2; a < at.back() + 3; ++a) {
            // The lowest window starts at 0x200, so the unsigned subtraction cannot wrap. The
            // firmware's data byte at 0x10000 in the first two cases lies outside their windows,
            // and the third file has no data.
            if (std::find(at.begin(), at.end(), a) != at.end()) continue;
            // On the two-byte device this covers 0x203 and 0x207, the filler bytes that the value
            // starting at 0x202 steps over.
            EXPECT_EQ(image[a], c.b == 2 && (a & 3) == 3 ? 0x00 : 0xFF) << "byte address " << a;
        }
        qm_close(s);
    }
}

// A decimal value has a prefix and digits to check, so bytes that do not match are foreign. A
// binary value has no such marks, and bytes that are not blank are taken as a number.
TEST(SerialValue, WhatADeviceCarriesIsJudgedByTheForm) {
    SerialRule dec = rule(SerialFormat::Decimal, 4);
    dec.prefix = "SN";
    EXPECT_EQ(judgeExisting(dec, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).kind, Existing::Kind::Blank);
    const Existing kept = judgeExisting(dec, {'S', 'N', '0', '0', '4', '2'});
    EXPECT_EQ(kept.kind, Existing::Kind::Carried);
    EXPECT_EQ(kept.text, "SN0042");
    EXPECT_EQ(judgeExisting(dec, {'X', 'N', '0', '0', '4', '2'}).kind, Existing::Kind::Foreign);
    // The prefix is right, but A is not a decimal digit.
    EXPECT_EQ(judgeExisting(dec, {'S', 'N', '0', 'A', '4', '2'}).kind, Existing::Kind::Foreign);
    SerialRule bin = rule(SerialFormat::Binary, 2);
    // A single 0xFF does not make a value blank. Read little endian, 0x00 0xFF is 0xFF00, or
    // 65280.
    EXPECT_EQ(judgeExisting(bin, {0x00, 0xFF}).kind, Existing::Kind::Carried);
    EXPECT_EQ(judgeExisting(bin, {0x00, 0xFF}).text, "65280");
}

// The new records must precede the end record, because a loader stops reading there. They go in at
// the start of its line, ahead of any indentation, and the file's own line endings stay as they
// are.
TEST(SerialValue, RecordsGoBeforeTheFirstEndRecord) {
    EXPECT_EQ(withRecords(":0100000011EE\n:00000001FF\n", "R\n"), ":0100000011EE\nR\n:00000001FF\n");
    EXPECT_EQ(withRecords(":0100000011EE\r\n  :00000001FF", "R\n"), ":0100000011EE\r\nR\n  :00000001FF");
    // Without an end record there is no place to insert, and the result is empty instead of a file
    // with the records added at its end.
    EXPECT_EQ(withRecords(":0100000011EE\n", "R\n"), std::nullopt);
}

}  // namespace
}  // namespace qm::line
