/*
 * Drives queryDevice against a simulated bootloader and checks what the answer, or its absence,
 * leaves behind in the session's memory map, result code, error and channels. The Query fixture
 * attaches a device built from a config, then routes the session's link through a recorder that
 * forwards to the simulated platform, so the closing order can be compared later. Two table suites
 * build on the fixture: one injects faults before the query, the other feeds hand-built answer
 * reports and compares the stored entries, widths and images.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/session.h"
#include "image/memory_map.h"
#include "link/search.h"
#include "platform/forwarding_platform.h"
#include "protocol/query.h"
#include "common/wire.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

// Passes every call on to the simulated platform and notes the order in which
// channels close.
class Recorder final : public platform::ForwardingPlatform {
public:
    explicit Recorder(sim::SimPlatform& os) : ForwardingPlatform(os) {}

    // Access modes in closing order, compared as a whole list, so an extra, lacking or swapped
    // close shows up.
    std::vector<platform::Access> closed;

    std::uint32_t openChannel(const std::string& path, platform::Access a, platform::ChannelMode m,
                              platform::Handle& out) override {
        const std::uint32_t code = inner().openChannel(path, a, m, out);
        // An open that yields the invalid handle gets no entry, so rows with a failing open expect
        // a shorter list of closes.
        if (out != platform::kInvalidHandle) access_.emplace_back(out, a);
        return code;
    }
    std::uint32_t writeReport(platform::Handle h, const std::uint8_t* r, std::uint32_t ms) override {
        return inner().writeReport(h, r, ms);
    }
    std::uint32_t readReport(platform::Handle h, std::uint8_t* r, std::uint32_t ms) override {
        return inner().readReport(h, r, ms);
    }
    void closeHandle(platform::Handle h) override {
        // A close names just the handle, so the access mode noted at opening is looked up here.
        for (const auto& [handle, a] : access_)
            if (handle == h) closed.push_back(a);
        inner().closeHandle(h);
    }

private:
    std::vector<std::pair<platform::Handle, platform::Access>> access_;
};

// The whole request expected on the wire: the command in byte 1 and zeros elsewhere. Tests compare
// full reports, so a stray byte would fail them.
sim::Report queryRequest() {
    sim::Report r{};
    r[1] = CMD_QUERY;
    return r;
}

// Writes record k as the device sends it: a type byte, then address and size, four bytes each, low
// byte first. Record 1 starts at 4 + 9 = 13, so address 0x000400 puts 0x04 in byte 15 and the size
// begins at byte 18. k may be 5 at most: record 5 ends at byte 57, record 6 would run past the
// report.
void putRecord(sim::Report& r, std::size_t k, std::uint8_t type, std::uint32_t address, std::uint32_t size) {
    const std::size_t at = 4 + 9 * k;
    r[at] = type;
    for (int i = 0; i < 4; ++i) {
        r[at + 1 + i] = static_cast<std::uint8_t>(address >> (8 * i));
        r[at + 5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
}

class Query : public test::SimTest {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a map that
    // could not be reset.
    void SetUp() override { ASSERT_TRUE(s.map.resetMemoryMap()); }

    // Finds a device answering with `config`, installs the recorder.
    void attach(const sim::DeviceConfig& config) {
        device = os.addBootloader(config);
        ASSERT_TRUE(tryToFindHidDeviceFromVidPid(s.link));
        // Bound after the device is found, so the recorder notes just the channel traffic that
        // follows.
        s.link.bind(recorder);
    }
    // The recorder belongs to this fixture and is destroyed before the base class part with the
    // session, so the link has to let go of it first.
    void TearDown() override { s.link.bind(os); }

    // Images of an earlier query: two regions with blank images.
    void giveEarlierImages() {
        // The rebuild below takes no arguments and works from the map, so width, count and entries
        // have to be in place before it.
        s.map.bytesPerAddress = 1;
        s.map.memoryRegionsDetected = 2;
        s.map.memoryRegions[0] = {1, {}, {}};
        s.map.memoryRegions[0].size = 8;
        s.map.memoryRegions[1] = {1, {}, {}};
        s.map.memoryRegions[1].address = 0x100;
        s.map.memoryRegions[1].size = 8;
        s.map.rebuildMemoryRegions();
        // Keeps the pointers themselves, so a failing query can be checked for leaving the very
        // same images and not just equal ones.
        for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i) before[i] = s.map.getMemoryRegion(i);
    }

    std::vector<std::uint32_t> entry(std::size_t i) const {
        return {s.map.memoryRegions[i].type, s.map.memoryRegions[i].address.get(), s.map.memoryRegions[i].size.get()};
    }

    std::shared_ptr<sim::SimDevice> device;
    Recorder recorder{os};
    std::uint8_t* before[kMemoryRegionSlots] = {};
};

TEST_F(Query, TwoRegionDeviceFillsMapGeometryAndBlankImages) {
    attach(test::twoRegionDevice());
    // Cleared first, so the 56 checked below has to come from the answer.
    s.map.bytesPerPacket = 0;
    queryDevice(s);

    EXPECT_EQ(device->received(), std::vector<sim::Report>{queryRequest()});
    EXPECT_EQ(s.queryResult, RESULT_SUCCESS);
    EXPECT_FALSE(s.lastError) << s.lastError.message;
    EXPECT_EQ(s.ErrorStatusWrite, 0u);
    EXPECT_EQ(s.ErrorStatusRead, 0u);
    ASSERT_EQ(s.map.memoryRegionsDetected, 2);
    EXPECT_EQ(entry(0), (std::vector<std::uint32_t>{1, 0x000400, 0x2000}));
    EXPECT_EQ(entry(1), (std::vector<std::uint32_t>{3, 0xF80000, 0x0C}));
    EXPECT_EQ(s.map.bytesPerAddress, 2);
    EXPECT_EQ(s.map.bytesPerPacket, 56);
    ASSERT_NE(s.map.getMemoryRegion(0), nullptr);
    ASSERT_NE(s.map.getMemoryRegion(1), nullptr);
    // Region 1 has 0x0C addresses of two bytes, so its image is 24 bytes and the last index is 23.
    // Offset 3 of a group of four is zero in a blank image, and 23 = 5 * 4 + 3 lands on such a
    // zero.
    EXPECT_EQ(s.map.getMemoryRegion(1)[0], 0xFF);
    EXPECT_EQ(s.map.getMemoryRegion(1)[3], 0x00);
    EXPECT_EQ(s.map.getMemoryRegion(1)[0x0C * 2 - 1], 0x00);
    EXPECT_TRUE(s.map.memoryMapUsable());

    EXPECT_EQ(recorder.closed, (std::vector<platform::Access>{platform::Access::Write, platform::Access::Read}));
    EXPECT_EQ(os.openChannels(), 0u);
    ASSERT_EQ(os.openings().size(), 2u);
}

// --- Failure rows --------------------------------------------------------------------
struct FailureCase {
    const char* name;
    // Runs after the device is attached and the earlier images exist, so the fault hits the query
    // and not the setup.
    std::function<void(sim::SimPlatform&, sim::SimDevice&)> inject;
    std::uint8_t result;
    bool writeOpenFails;
    bool readOpenFails;
    // True where a channel fails to open: the earlier images survive that, while a failed transfer
    // leaves the slots null. The region count drops to 0 either way.
    bool imagesKept;  // else every slot is null
    bool requestReached;
    ErrorKind end;
    std::vector<platform::Access> closed;
};
// Googletest prints a parameter through this overload, which gives the row name instead of a byte
// dump.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class QueryFailure : public Query, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QueryFailure, Row) {
    const FailureCase& c = GetParam();
    attach(test::twoRegionDevice());
    giveEarlierImages();
    // Set after giveEarlierImages, which writes a width of 1. The 0 and the 33 are marks that a
    // failed query must leave untouched.
    s.map.bytesPerAddress = 0;
    s.map.bytesPerPacket = 33;
    c.inject(os, *device);
    const std::uint64_t startUs = os.nowUs();

    queryDevice(s);

    EXPECT_EQ(s.queryResult, c.result);
    EXPECT_EQ(s.ErrorStatusWrite != 0, c.writeOpenFails);
    // The row whose write channel fails sets no expectation for the read status.
    if (!c.writeOpenFails) {
        EXPECT_EQ(s.ErrorStatusRead != 0, c.readOpenFails);
    }
    EXPECT_EQ(s.map.memoryRegionsDetected, 0);
    EXPECT_EQ(s.map.bytesPerAddress, 0);
    EXPECT_EQ(s.map.bytesPerPacket, 33);
    for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i)
        EXPECT_EQ(s.map.getMemoryRegion(i), c.imagesKept ? before[i] : nullptr) << "slot " << +i;
    EXPECT_EQ(s.lastError.kind, c.end) << s.lastError.message;
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(s.lastError.message.rfind("the device query failed: ", 0), 0u) << s.lastError.message;
    EXPECT_EQ(recorder.closed, c.closed);
    EXPECT_EQ(os.openChannels(), 0u);
    // A silent device costs one bounded read, never an endless wait.
    EXPECT_LE(os.nowUs() - startUs, std::uint64_t{platform::kReportTransferTimeoutMs} * 1000 + 100'000);
    EXPECT_EQ(device->received(),
              c.requestReached ? std::vector<sim::Report>{queryRequest()} : std::vector<sim::Report>{});
}

using A = platform::Access;
// The closed lists show how far a query got: nothing when the write channel fails, the write
// channel alone when the read channel fails, and both, write first, once a transfer was tried.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryFailure,
    ::testing::Values(
        FailureCase{"WriteChannelCannotOpen",
                    [](sim::SimPlatform& os, sim::SimDevice&) {
                        // A nonzero value is the error code of the open and 0 lets it through, so
                        // just one of the two channels fails.
                        os.faults.open = [](const sim::OpenAttempt& a) { return a.access == A::Write ? 5u : 0u; };
                    },
                    RESULT_WRITE_ERROR, true, false, true, false, ErrorKind::WriteChannel, {}},
        FailureCase{"ReadChannelCannotOpen",
                    [](sim::SimPlatform& os, sim::SimDevice&) {
                        os.faults.open = [](const sim::OpenAttempt& a) { return a.access == A::Read ? 32u : 0u; };
                    },
                    RESULT_READ_ERROR, false, true, true, false, ErrorKind::ReadChannel, {A::Write}},
        FailureCase{"QueryWriteFails",
                    [](sim::SimPlatform& os, sim::SimDevice&) { os.faults.failWriteNumber = 1; },
                    RESULT_WRITE_ERROR, false, false, false, false, ErrorKind::Write, {A::Write, A::Read}},
        FailureCase{"ResponseReadFails",
                    [](sim::SimPlatform& os, sim::SimDevice&) { os.faults.failReadNumber = 1; },
                    RESULT_READ_ERROR, false, false, false, true, ErrorKind::Read, {A::Write, A::Read}},
        FailureCase{"SilentDevice",
                    [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.answerLimit = 0; },
                    RESULT_READ_ERROR, false, false, false, true, ErrorKind::Read, {A::Write, A::Read}}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

// --- Answers, odd and hostile -------------------------------------------------------
struct AnswerCase {
    const char* name;
    std::function<sim::Report()> response;
    // Width in the map before the query; it tells a family that sets the width from one that
    // leaves it alone.
    std::uint8_t bytesPerAddressBefore;
    std::uint8_t expectedBytesPerAddress;
    std::uint8_t expectedBytesPerPacket;
    std::vector<std::vector<std::uint32_t>> entries;
    // False when an image could not be allocated; then no slot holds an image, not even for a
    // region that would fit.
    bool imagesAllocated;
    bool mallocMessage;
    // Depends on width and packet size; a huge or overlapping region does not make it false.
    bool geometryUsable;
    bool regionsOverlap = false;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// Builds an answer: packet size in byte 2, family in byte 3, records from byte 4 and an end marker
// right behind the last. One record puts the marker at 13, five put it at 49. With six records
// pass endMarker as false, or the marker lands in byte 58.
sim::Report answer(std::uint8_t packet, std::uint8_t family,
                   const std::vector<std::vector<std::uint32_t>>& records, bool endMarker = true) {
    sim::Report r{};
    r[1] = CMD_QUERY;
    r[2] = packet;
    r[3] = family;
    std::size_t k = 0;
    for (const auto& rec : records)
        putRecord(r, k++, static_cast<std::uint8_t>(rec[0]), rec[1], rec[2]);
    if (endMarker && 4 + 9 * k < r.size()) r[4 + 9 * k] = REGION_LIST_END;
    return r;
}

class QueryAnswer : public Query, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(QueryAnswer, Row) {
    const AnswerCase& c = GetParam();
    sim::DeviceConfig config;
    config.queryResponse = c.response();
    attach(config);
    s.map.bytesPerAddress = c.bytesPerAddressBefore;
    captureOutput();
    queryDevice(s);
    const std::string out = capturedOutput();

    EXPECT_EQ(s.queryResult, RESULT_SUCCESS);
    EXPECT_EQ(s.map.bytesPerAddress, c.expectedBytesPerAddress);
    EXPECT_EQ(s.map.bytesPerPacket, c.expectedBytesPerPacket);
    // Fatal, because the loop below reads table entries up to the expected count.
    ASSERT_EQ(s.map.memoryRegionsDetected, c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(entry(i), c.entries[i]) << "entry " << i;
    for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i)
        EXPECT_EQ(s.map.getMemoryRegion(i) != nullptr, c.imagesAllocated && i < c.entries.size()) << "slot " << +i;
    EXPECT_EQ(out, c.mallocMessage ? "??? malloc failed ???" : "");
    EXPECT_EQ(s.map.deviceGeometryUsable(), c.geometryUsable);
    // An empty list still counts as usable when geometry and allocation are good, as the row with
    // the end marker first expects.
    EXPECT_EQ(s.map.memoryMapUsable(), c.geometryUsable && c.imagesAllocated && !c.regionsOverlap);
    EXPECT_EQ(s.map.checkMemoryMap().fault == MemoryMapFault::Overlap, c.regionsOverlap);
}

using R = std::vector<std::vector<std::uint32_t>>;
const R kOne{{1, 0x800, 0x400}};

// Families 1 and 3 give one byte per address, 2 gives two, and 7 keeps the earlier width. Packet
// sizes are stored as sent, even 0 and 255, and judged afterwards. The huge region needs
// 0xFFFFFFFF * 2 = 0x1FFFFFFFE bytes; that failure takes the small region's image with it. The
// overlapping pair covers 0x100 to 0x1FF and 0x80 to 0x17F, sharing 0x100 to 0x17F.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryAnswer,
    ::testing::Values(
        AnswerCase{"FiveRecordsAreAllTaken",
                   [] {
                       return answer(56, 1, {{1, 0, 16}, {1, 0x100, 16}, {1, 0x200, 16}, {3, 0x300, 16}, {1, 0x400, 16}});
                   },
                   0, 1, 56, {{1, 0, 16}, {1, 0x100, 16}, {1, 0x200, 16}, {3, 0x300, 16}, {1, 0x400, 16}}, true, false,
                   true},
        AnswerCase{"SixRecordsNeedNoEndMarker",
                   [] {
                       // Record 5 occupies bytes 49 to 57, the last full place, so the list ends
                       // by count.
                       sim::Report r = answer(
                           56, 1, {{1, 0, 16}, {1, 0x100, 16}, {1, 0x200, 16}, {3, 0x300, 16}, {1, 0x400, 16}, {2, 0x500, 16}},
                           false);
                       // Bytes 58 to 64 cannot hold a seventh record: never read.
                       for (std::size_t k = 58; k < r.size(); ++k) r[k] = static_cast<std::uint8_t>(k);
                       return r;
                   },
                   0, 1, 56,
                   {{1, 0, 16}, {1, 0x100, 16}, {1, 0x200, 16}, {3, 0x300, 16}, {1, 0x400, 16}, {2, 0x500, 16}}, true,
                   false, true},
        AnswerCase{"EndMarkerFirst",
                   [] {
                       // A type byte of 0xFF ends the list even with a size behind it, so neither
                       // record is stored.
                       sim::Report r = answer(56, 1, {{0xFF, 0, 16}, {1, 0x100, 16}}, false);
                       return r;
                   },
                   0, 1, 56, {}, true, false, true},
        AnswerCase{"RecordsAfterTheEndMarkerAreNotRead",
                   [] {
                       sim::Report r = answer(56, 3, {{1, 0, 16}, {0xFF, 0, 0}, {1, 0x200, 16}}, false);
                       return r;
                   },
                   0, 1, 56, {{1, 0, 16}}, true, false, true},
        AnswerCase{"FamilyOne", [] { return answer(56, 1, kOne); }, 0, 1, 56, kOne, true, false, true},
        AnswerCase{"FamilyTwo", [] { return answer(56, 2, kOne); }, 0, 2, 56, kOne, true, false, true},
        AnswerCase{"FamilyThree", [] { return answer(56, 3, kOne); }, 2, 1, 56, kOne, true, false, true},
        AnswerCase{"FamilySevenLeavesWidthZero", [] { return answer(56, 7, kOne); }, 0, 0, 56, kOne, true, false,
                   false},
        AnswerCase{"FamilySevenLeavesEarlierWidth", [] { return answer(56, 7, kOne); }, 2, 2, 56, kOne, true,
                   false, true},
        AnswerCase{"PacketZero", [] { return answer(0, 1, kOne); }, 0, 1, 0, kOne, true, false, false},
        AnswerCase{"PacketOneTwoBytes", [] { return answer(1, 2, kOne); }, 0, 2, 1, kOne, true, false, false},
        AnswerCase{"Packet57", [] { return answer(57, 2, kOne); }, 0, 2, 57, kOne, true, false, true},
        AnswerCase{"Packet59", [] { return answer(59, 1, kOne); }, 0, 1, 59, kOne, true, false, false},
        AnswerCase{"Packet255", [] { return answer(255, 2, kOne); }, 0, 2, 255, kOne, true, false, false},
        AnswerCase{"HugeRegion", [] { return answer(56, 2, {{1, 0, 16}, {1, 0x1000, 0xFFFFFFFFu}}); }, 0, 2, 56,
                   {{1, 0, 16}, {1, 0x1000, 0xFFFFFFFFu}}, false, true, true},
        AnswerCase{"OverlappingRecordsKeptInOrderAndJudgedUnusable",
                   [] { return answer(56, 1, {{1, 0x100, 0x100}, {0, 0x80, 0x100}}); }, 0, 1, 56,
                   {{1, 0x100, 0x100}, {0, 0x80, 0x100}}, true, false, true, true},
        AnswerCase{"CommandAndReportIdBytesIgnored",
                   [] {
                       sim::Report r = answer(56, 1, kOne);
                       r[0] = 0xAA;
                       r[1] = 0x55;
                       return r;
                   },
                   0, 1, 56, kOne, true, false, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

TEST_F(Query, RegionPastTheAddressSpaceIsJudgedUnusable) {
    sim::DeviceConfig config;
    // Starts 0x100 addresses below the end of the 32-bit range and asks for 0x200, so it would end
    // at 0x100000100. The image is small and gets allocated, so the refusal comes from the map
    // check alone.
    config.queryResponse = answer(56, 1, {{1, 0xFFFFFF00u, 0x200}});
    attach(config);
    queryDevice(s);
    ASSERT_NE(s.map.getMemoryRegion(0), nullptr);
    EXPECT_TRUE(s.map.deviceGeometryUsable());
    EXPECT_FALSE(s.map.memoryMapUsable());
}

TEST_F(Query, WithoutAMemoryMapTableNoRecordIsStored) {
    attach(test::twoRegionDevice());
    // Drops the region table. The query must cope with its absence when storing records, yet still
    // take the width from the answer.
    s.map.freeMemoryMap();
    queryDevice(s);
    EXPECT_EQ(s.queryResult, RESULT_SUCCESS);
    EXPECT_EQ(s.map.memoryRegions, nullptr);
    EXPECT_EQ(s.map.memoryRegionsDetected, 0);
    EXPECT_EQ(s.map.bytesPerAddress, 2);
    for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i) EXPECT_EQ(s.map.getMemoryRegion(i), nullptr);
    EXPECT_FALSE(s.map.memoryMapUsable());
}

}  // namespace
}  // namespace qm
