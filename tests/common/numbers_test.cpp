/*
 * Checks how numbers given as text are read, first through the parsers themselves and then through
 * the sim: paths that qm_open takes. The parser tests look at the result and at the output value,
 * which must stay untouched on failure. The path tests open simulated devices and compare the
 * queried layout, the error sentences and the memory read back. A simulated device is known by its
 * name and outlives the session that opened it, so each test uses device names of its own, and the
 * last check relies on a device opened earlier in the same test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/numbers.h"
#include "quillmere/session.h"
#include "sim/example_firmware.h"

namespace qm {
namespace {

// The one reading of numbers given as text: the command line's options and
// the sim: path's keys both take it (tests/cli/units_test.cpp shows the
// command line's sentences).
TEST(WholeNumber, DecimalOrHexadecimalDigitsOnlyWithinTheRange) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    // The range is 0 to 255, so 256 and 0x100 are the first values past it in both notations. A
    // bare 0x has no digits, and the bytes C2 B2 are a superscript two, which is no ASCII digit.
    const Case cases[] = {
        {"0", true, 0},          {"255", true, 255},       {"0x0", true, 0},   {"0XfF", true, 255},
        {"010", true, 10},       // decimal, never octal
        {"0x", false, 0},        {"x10", false, 0},        {"256", false, 0},  {"0x100", false, 0},
        {"", false, 0},          {"-1", false, 0},         {"+1", false, 0},   {" 1", false, 0},
        {"1 ", false, 0},        {"1e2", false, 0},        {"0x-1", false, 0}, {"0b1", false, 0},
        {"1:2", false, 0},       {"\xC2\xB2", false, 0},
    };
    for (const Case& c : cases) {
        // 777 lies outside the allowed range, so no accepted text could produce it and any write
        // on failure is noticed.
        std::uint64_t v = 777;
        EXPECT_EQ(parseWholeNumber(c.text, 0, 255, v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok ? c.value : 777u) << "'" << c.text << "' (left alone on failure)";
    }
    std::uint64_t v = 0;
    // This is 2^64 - 1, the largest value that fits. One more would wrap to 0 and seem to be in
    // range, so overflow has to be noticed while the digits are read.
    EXPECT_TRUE(parseWholeNumber("18446744073709551615", 0, UINT64_MAX, v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_FALSE(parseWholeNumber("18446744073709551616", 0, UINT64_MAX, v)) << "past 64 bits";
    EXPECT_FALSE(parseWholeNumber("0x10000000000000000", 0, UINT64_MAX, v)) << "past 64 bits";
    EXPECT_FALSE(parseWholeNumber("4", 5, 9, v)) << "below the minimum";
    // A view that ends before the text does: only its own characters count.
    EXPECT_TRUE(parseWholeNumber(std::string_view("123", 2), 0, 255, v));
    EXPECT_EQ(v, 12u);
}

TEST(RegionText, TypeAddressAndSizeEachAWholeNumber) {
    struct Case {
        const char* text;
        bool ok;
        RegionText region;
    };
    // The type goes up to 254, while address and size each take a full 32 bits: 4294967295 passes
    // and 4294967296 does not. All three fields must be there and nothing may follow them, but a
    // size of 0 is accepted.
    const Case cases[] = {
        {"1:0x400:0x5400", true, {1, 0x400, 0x5400}},
        {"254:4294967295:0xFFFFFFFF", true, {254, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"3:0:0", true, {3, 0, 0}},
        {"255:0:1", false, {}},  // 0xFF ends a device's region list
        {"1:0x100000000:1", false, {}}, {"1:0:4294967296", false, {}}, {"1:0x400", false, {}},
        {"1:0x400:", false, {}},        {":0:1", false, {}},           {"1:2:3:4", false, {}},
        {"1::3", false, {}},            {"1 :2:3", false, {}},         {"", false, {}},
    };
    for (const Case& c : cases) {
        // The nines show that a refused text changes no field, even when an earlier part such as
        // the type was readable.
        RegionText r{9, 9, 9};
        EXPECT_EQ(parseRegionText(c.text, r), c.ok) << c.text;
        const RegionText want = c.ok ? c.region : RegionText{9, 9, 9};
        EXPECT_EQ(r.type, want.type) << c.text;
        EXPECT_EQ(r.address, want.address) << c.text;
        EXPECT_EQ(r.size, want.size) << c.text;
    }
}

// The sim: path's keys read numbers the same way: what the header says
// (decimal or 0x-prefixed), no octal, no blanks or signs.
TEST(SimPathNumbers, AreDecimalOrHexadecimalAndTheSentencesStay) {
    qm_session* s = nullptr;
    char error[256] = "";
    // 010 appears as packet size and as region size. Both must come out as 10; read as octal they
    // would be 8.
    ASSERT_EQ(qm_open("sim:numbers-decimal?packet=010&region=1:0x10:010", &s, error, sizeof error), QM_OK) << error;
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(s, &map), QM_OK) << qm_last_error(s);
    EXPECT_EQ(map.bytes_per_packet, 10u);
    ASSERT_EQ(map.region_count, 1u);
    EXPECT_EQ(map.regions[0].address, 0x10u);
    EXPECT_EQ(map.regions[0].size, 10u);
    qm_close(s);

    const std::vector<std::pair<const char*, const char*>> refused = {
        {"sim:numbers-bad?family= 2", "bad family ' 2'"},
        {"sim:numbers-bad?packet=+56", "bad packet size '+56'"},
        {"sim:numbers-bad?region=1:0x400:0x54OO", "a region is TYPE:ADDRESS:SIZE, not '1:0x400:0x54OO'"},
        {"sim:numbers-bad?hub=h&hub-budget=0", "hub-budget is 1 to 1000 transactions per frame, not '0'"},
        {"sim:numbers-bad?memory=full", "memory is blank or example, not 'full'"},
    };
    for (const auto& [path, says] : refused) {
        // A non-null start value shows that a failed qm_open resets the pointer itself. There is
        // no session to ask then, so the sentence arrives in the caller's buffer.
        s = reinterpret_cast<qm_session*>(1);
        EXPECT_EQ(qm_open(path, &s, error, sizeof error), QM_ERR_INVALID_ARGUMENT) << path;
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(std::strstr(error, says), nullptr) << error;
    }
}

// memory=example: the device starts out holding the example firmware (what
// make-example saves); without it the device is blank.
TEST(SimPathMemory, ExampleFirmwareIsWhatTheDeviceHoldsFromTheStart) {
    sim::DeviceConfig config = sim::exampleDevice();
    config.familyCode = 1;
    // Family and regions must match the keys in the path below, because the expected firmware is
    // computed from this configuration and not from the opened device.
    config.regions = {{1, 0x800, 0x7800}, {3, 0x300000, 0x10}};
    const sim::FirmwareBytes firmware = sim::exampleFirmware(config);
    ASSERT_EQ(firmware.size(), 5u) << "four pieces of program memory and the filled configuration region";

    for (const bool example : {true, false}) {
        SCOPED_TRACE(example ? "memory=example" : "memory=blank");
        // Each case has its own device name, since a name keeps the keys it was first opened with.
        const std::string path = std::string("sim:numbers-memory-") + (example ? "example" : "blank") +
                                 "?family=1&region=1:0x800:0x7800&region=3:0x300000:0x10&memory=" +
                                 (example ? "example" : "blank");
        qm_session* s = nullptr;
        char error[256] = "";
        ASSERT_EQ(qm_open(path.c_str(), &s, error, sizeof error), QM_OK) << error;
        ASSERT_EQ(qm_query(s, nullptr), QM_OK) << qm_last_error(s);
        ASSERT_EQ(qm_read(s), QM_OK) << qm_last_error(s);
        std::vector<std::vector<std::uint8_t>> images;
        for (std::uint32_t i = 0; i < 2; ++i) {
            const std::uint8_t* bytes = nullptr;
            std::size_t size = 0;
            ASSERT_EQ(qm_get_image(s, i, &bytes, &size), QM_OK);
            // The bytes are copied because they belong to the session, which is closed before the
            // comparison.
            images.emplace_back(bytes, bytes + size);
        }
        qm_close(s);

        // Expected images start as erased memory, all 0xFF, one per region in the order of the
        // path.
        std::vector<std::vector<std::uint8_t>> want = {std::vector<std::uint8_t>(0x7800, 0xFF),
                                                       std::vector<std::uint8_t>(0x10, 0xFF)};
        if (example)
            for (const auto& [at, bytes] : firmware) {
                // Picks the image as index 0 or 1 and the base to subtract: a piece at 0x800 lands
                // at offset 0 of the first image, one at 0x300000 at offset 0 of the second.
                const bool inConfig = at >= 0x300000;
                for (std::size_t k = 0; k < bytes.size(); ++k)
                    want[inConfig][at - (inConfig ? 0x300000 : 0x800) + k] = bytes[k];
            }
        EXPECT_EQ(images, want);
    }
    // The key is one of those a NAME keeps.
    qm_session* s = nullptr;
    char error[256] = "";
    // The loop opened this name with memory=blank. Its session is closed, yet asking for
    // memory=example under the same name is still refused.
    EXPECT_EQ(qm_open("sim:numbers-memory-blank?family=1&region=1:0x800:0x7800&region=3:0x300000:0x10&memory=example",
                      &s, error, sizeof error),
              QM_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::strstr(error, "exists with other keys"), nullptr) << error;
}

}  // namespace
}  // namespace qm
