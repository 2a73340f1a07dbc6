// Devices that do not fit the common case, each through a whole update over the
// simulated device, judged by what a host and the device see: the result, the
// trace, the wire and the device memory. More regions than four, regions that
// overlap, a rounded-up read request that reaches into the next region, and
// programming that resumes inside an address unit after a left-out packet.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hex_writer.h"
#include "protocol/session.h"
#include "host/contract.h"
#include "image/memory_map.h"
#include "common/wire.h"
#include "quillmere.h"
#include "support/sim_fixture.h"
#include "support/temp_file.h"
#include "support/traces.h"

namespace qm {
namespace {

std::uint32_t le32At(const sim::Report& r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | (static_cast<std::uint32_t>(r[at + 1]) << 8) |
           (static_cast<std::uint32_t>(r[at + 2]) << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}

sim::DeviceConfig deviceWith(std::uint8_t familyCode, std::uint8_t packet, std::vector<sim::RegionSpec> regions) {
    sim::DeviceConfig c;
    c.familyCode = familyCode;
    c.packetDataSize = packet;
    c.regions = std::move(regions);
    return c;
}

class Devices : public test::SimTest {
protected:
    bool update(const sim::DeviceConfig& config, const hex::Content& content) {
        device = os.addBootloader(config);
        const test::TempFile file(hex::write(content));
        captureOutput();
        const bool ok = PerformFirmwareUpdate(file.path().c_str());
        trace = capturedOutput();
        return ok;
    }

    // `n` firmware bytes from byte address `at`. With two bytes per address the
    // high byte of every odd address is 0x00, as the device reads it.
    void put(hex::Content& content, std::uint32_t at, std::size_t n, std::uint8_t seed) const {
        const bool twoBytes = device ? device->model().bytesPerAddress() == 2 : width == 2;
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t k = 0; k < n; ++k) {
            const auto v = static_cast<std::uint8_t>(seed + 11 * k);
            bytes[k] = twoBytes && (at + k + 1) % 4 == 0 ? 0x00 : v == 0xFF ? 0x5A : v;
        }
        content[at] = std::move(bytes);
    }

    // Every byte of every region is what the file says, or blank where it says nothing.
    void expectMemoryHolds(const hex::Content& content) const {
        std::map<std::uint64_t, std::uint8_t> expected;
        for (const auto& [at, bytes] : content)
            for (std::size_t k = 0; k < bytes.size(); ++k) expected[at + k] = bytes[k];
        const sim::BootloaderModel& m = device->model();
        const std::uint64_t b = m.bytesPerAddress();
        std::size_t differences = 0;
        for (const sim::RegionSpec& r : m.config().regions)
            for (std::uint64_t a = r.address * b; a < (r.address + std::uint64_t{r.size}) * b; ++a) {
                const auto it = expected.find(a);
                const std::uint8_t want = it == expected.end() ? m.blankValue(a) : it->second;
                if (m.readByte(a) != want && differences++ < 3)
                    ADD_FAILURE() << "byte address 0x" << std::hex << a << " holds 0x" << unsigned{m.readByte(a)}
                                  << ", the file has 0x" << unsigned{want};
            }
        EXPECT_EQ(differences, 0u);
        EXPECT_EQ(m.strayWrites(), 0u);
        EXPECT_EQ(m.runOnMismatches(), 0u);
    }

    std::vector<std::uint32_t> waits() const {
        std::vector<std::uint32_t> w;
        for (std::uint32_t ms : os.sleeps())
            if (ms) w.push_back(ms);
        return w;
    }
    std::vector<sim::Report> received(std::uint8_t command) const {
        std::vector<sim::Report> out;
        for (const sim::Report& r : device->received())
            if (r[1] == command) out.push_back(r);
        return out;
    }
    // Read requests (address, length) that fall in [from, to).
    std::vector<std::pair<std::uint32_t, unsigned>> readRequests(std::uint32_t from, std::uint32_t to) const {
        std::vector<std::pair<std::uint32_t, unsigned>> out;
        for (const sim::Report& r : received(CMD_READ_DATA))
            if (le32At(r, 2) >= from && le32At(r, 2) < to) out.emplace_back(le32At(r, 2), r[6]);
        return out;
    }

    void expectRefusedBeforeTheErase() {
        EXPECT_EQ(trace, test::kTraceUpToQuery);
        EXPECT_TRUE(contract.session.lastError.kind == ErrorKind::UnusableDevice) << contract.session.lastError.message;
        EXPECT_EQ(device->model().eraseCount(), 0u);
        EXPECT_TRUE(received(CMD_PROGRAM).empty());
        EXPECT_EQ(waits(), (std::vector<std::uint32_t>{5000, 2500})) << "the reset follows at once";
        ASSERT_FALSE(device->received().empty());
        sim::Report reset{};
        reset[1] = CMD_RESET;
        EXPECT_EQ(device->received().back(), reset);
        EXPECT_EQ(received(CMD_RESET).size(), 1u);
        EXPECT_EQ(os.openChannels(), 0u);
    }

    std::uint8_t width = 1;  // bytes per address of the device about to be attached
    std::shared_ptr<sim::SimDevice> device;
    std::string trace;
};

// --- Six regions -----------------------------------------------------------------------------

// Six regions at one byte per address; the third is not verified.
const std::vector<sim::RegionSpec> kSixRegions = {{1, 0x0000, 0x200}, {1, 0x0400, 0x100}, {3, 0x0800, 0x40},
                                                  {1, 0x0C00, 0x100}, {2, 0x1000, 0x80},  {1, 0x1400, 0x100}};

struct SixRegionCase {
    const char* name;
    // Bytes 58 to 64 of the query answer, after the sixth record.
    std::vector<std::uint8_t> tail;
};
void PrintTo(const SixRegionCase& c, std::ostream* out) { *out << c.name; }

class SixRegions : public Devices, public ::testing::WithParamInterface<SixRegionCase> {};

TEST_P(SixRegions, AreAllProgrammedAndVerified) {
    sim::DeviceConfig config = deviceWith(1, 58, kSixRegions);
    sim::Report answer = sim::BootloaderModel(config).queryResponse();
    for (std::size_t k = 0; k < GetParam().tail.size(); ++k) answer[58 + k] = GetParam().tail[k];
    config.queryResponse = answer;
    hex::Content content;
    for (std::size_t i = 0; i < kSixRegions.size(); ++i) {
        const sim::RegionSpec& r = kSixRegions[i];
        put(content, r.address, 40, static_cast<std::uint8_t>(i * 31 + 1));
        put(content, r.address + r.size - 16, 16, static_cast<std::uint8_t>(i * 31 + 7));
    }

    EXPECT_TRUE(update(config, content));
    EXPECT_EQ(trace, test::kTraceSuccess);
    EXPECT_EQ(contract.session.map.memoryRegionsDetected, 6u);
    expectMemoryHolds(content);
    // The fifth and sixth regions are verified too (the third is not verified at all).
    EXPECT_FALSE(readRequests(0x1000, 0x1080).empty());
    EXPECT_FALSE(readRequests(0x1400, 0x1500).empty());
    EXPECT_TRUE(readRequests(0x0800, 0x0840).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Update, SixRegions,
    ::testing::Values(SixRegionCase{"EndMarkerAfterTheSixth", {0xFF}},
                      // What a seventh record would start with; it has no room in the report.
                      SixRegionCase{"NoEndMarkerAfterTheSixth", {0x01, 0x00, 0x18, 0x00, 0x00, 0x40, 0x00}},
                      SixRegionCase{"ZerosAfterTheSixth", {0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Overlapping regions ---------------------------------------------------------------------------

struct OverlapCase {
    const char* name;
    std::vector<sim::RegionSpec> regions;
    bool overlap;
    std::uint8_t region, other;  // the pair named when they overlap
};
void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.name; }

class Overlap : public Devices, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlap, RegionsThatShareAnAddressAreRefusedBeforeTheErase) {
    const OverlapCase& c = GetParam();
    hex::Content content;
    for (std::size_t i = 0; i < c.regions.size(); ++i)
        if (c.regions[i].size >= 8) put(content, c.regions[i].address, 8, static_cast<std::uint8_t>(0x10 * i + 1));

    const bool ok = update(deviceWith(1, 58, c.regions), content);
    if (!c.overlap) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(trace, test::kTraceSuccess);
        expectMemoryHolds(content);
        return;
    }
    EXPECT_FALSE(ok);
    expectRefusedBeforeTheErase();
    const MemoryMapCheck check = contract.session.map.checkMemoryMap();
    EXPECT_EQ(check.fault, MemoryMapFault::Overlap);
    EXPECT_EQ(check.region, c.region);
    EXPECT_EQ(check.other, c.other);
}

INSTANTIATE_TEST_SUITE_P(
    Update, Overlap,
    ::testing::Values(OverlapCase{"SecondStartsInsideTheFirst", {{1, 0x000, 0x200}, {1, 0x100, 0x200}}, true, 1, 0},
                      OverlapCase{"SecondEndsInsideTheFirst", {{1, 0x100, 0x200}, {1, 0x080, 0x100}}, true, 1, 0},
                      OverlapCase{"SameStart", {{1, 0x000, 0x40}, {3, 0x000, 0x10}}, true, 1, 0},
                      OverlapCase{"ThirdInsideTheFirst",
                                  {{1, 0x000, 0x400}, {1, 0x800, 0x10}, {2, 0x3F8, 0x08}}, true, 2, 0},
                      OverlapCase{"LastUnitShared", {{1, 0x000, 0x100}, {1, 0x0FF, 0x10}}, true, 1, 0},
                      OverlapCase{"Adjacent", {{1, 0x000, 0x100}, {1, 0x100, 0x100}}, false, 0, 0},
                      OverlapCase{"EmptyRegionInsideAnother", {{1, 0x000, 0x100}, {1, 0x080, 0}}, false, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// --- A rounded-up read request that reaches into the next region -------------------------------

struct AdjacentCase {
    const char* name;
    std::uint8_t packet;  // odd: the last request of a region is raised to whole address units
    std::vector<sim::RegionSpec> regions;                   // two, one right behind the other
    std::pair<std::uint32_t, unsigned> lastRequestOfFirst;  // the lower one's, as it goes on the wire
};
void PrintTo(const AdjacentCase& c, std::ostream* out) { *out << c.name; }

class AdjacentRegions : public Devices, public ::testing::WithParamInterface<AdjacentCase> {};

TEST_P(AdjacentRegions, VerifyComparesOnlyTheRegionsOwnBytes) {
    const AdjacentCase& c = GetParam();
    width = 2;
    const bool inOrder = c.regions[0].address < c.regions[1].address;
    const sim::RegionSpec& first = c.regions[inOrder ? 0 : 1];
    const sim::RegionSpec& next = c.regions[inOrder ? 1 : 0];
    hex::Content content;
    put(content, first.address * 2, first.size * 2, 0x21);  // all of the first region
    put(content, next.address * 2, 12, 0x71);              // the next region's first units

    EXPECT_TRUE(update(deviceWith(2, c.packet, c.regions), content));
    EXPECT_EQ(trace, test::kTraceSuccess);
    expectMemoryHolds(content);
    // The request that covers the next region's first unit still goes out as before.
    const auto requests = readRequests(first.address, first.address + first.size);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), c.lastRequestOfFirst);
    const auto [address, length] = c.lastRequestOfFirst;
    EXPECT_GT(address + length / 2, first.address + first.size) << "reaches past the first region";
}

INSTANTIATE_TEST_SUITE_P(
    Update, AdjacentRegions,
    ::testing::Values(AdjacentCase{"Packet57NextRegionBehind", 57, {{1, 0x000, 100}, {1, 100, 40}}, {84, 34}},
                      AdjacentCase{"Packet55NextRegionBehind", 55, {{1, 0x200, 60}, {2, 0x200 + 60, 30}}, {0x200 + 54, 14}},
                      // Map order is not address order: the region behind is listed first.
                      AdjacentCase{"Packet57NextRegionListedFirst", 57, {{1, 0x400 + 100, 100}, {1, 0x400, 100}}, {0x400 + 84, 34}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Firmware with gaps: a packet that resumes after a left-out blank packet ----------------------

struct GapCase {
    const char* name;
    std::uint8_t familyCode;
    std::uint8_t packet;
    bool carriesAByte;  // some packet resumes inside an address unit
};
void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class Gaps : public Devices, public ::testing::WithParamInterface<GapCase> {};

TEST_P(Gaps, ResumedPacketsLandWhereTheyBelong) {
    const GapCase& c = GetParam();
    width = c.familyCode == 2 ? 2 : 1;
    const std::uint32_t base = 0x800;  // address units
    // Runs of firmware with blank stretches between them, at byte offsets that
    // put resumed packets at both bytes of an address unit.
    hex::Content content;
    std::uint32_t at = base * width;
    for (std::uint32_t k = 0; k < 8; ++k) {
        put(content, at, 20 + 13 * k, static_cast<std::uint8_t>(17 * k + 1));
        at += 20 + 13 * k + 3 * c.packet + 1;
    }

    EXPECT_TRUE(update(deviceWith(c.familyCode, c.packet, {{1, base, 0x800}}), content));
    EXPECT_EQ(trace, test::kTraceSuccess);
    expectMemoryHolds(content);

    // Every resumed packet names the address unit its first byte lies in, and
    // only a packet that resumes inside a unit is one byte longer than a packet.
    bool carried = false, afterEnd = false;
    for (const sim::Report& r : device->received()) {
        if (r[1] == CMD_PROGRAM) {
            EXPECT_LE(r[6], c.packet + (afterEnd ? 1 : 0));
            carried = carried || r[6] == c.packet + 1;
        }
        afterEnd = r[1] == CMD_PROGRAM_END;
    }
    EXPECT_EQ(carried, c.carriesAByte);
}

INSTANTIATE_TEST_SUITE_P(Update, Gaps,
                         ::testing::Values(GapCase{"TwoBytesPacket57", 2, 57, true},
                                           GapCase{"TwoBytesPacket55", 2, 55, true},
                                           GapCase{"TwoBytesPacket56Unchanged", 2, 56, false},
                                           GapCase{"OneBytePacket57Unchanged", 1, 57, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- A device ahead of the bootloader whose hardware id cannot be read -------------------------------

TEST_F(Devices, BootloaderBehindAnInterfaceWithAnUnreadableHardwareIdIsFound) {
    os.interfaces.push_back(sim::HidInterface{"\\\\?\\hid#other", sim::Identity{0x046D, 0xC52B, 0, {}, {}}, false});
    width = 2;
    hex::Content content;
    put(content, 0x400 * 2, 300, 0x31);

    EXPECT_TRUE(update(test::twoRegionDevice(), content));
    EXPECT_EQ(trace, test::kTraceSuccess);
    expectMemoryHolds(content);
    ASSERT_EQ(os.interfaces.size(), 2u);
    EXPECT_FALSE(os.interfaces[0].idsReadable);

    captureOutput();
    IssueDeviceReset();
    EXPECT_EQ(capturedOutput(), "inside the firmware update dll - IssueDeviceReset");
    EXPECT_EQ(received(CMD_RESET).size(), 2u) << "the update's reset and this one";
}

}  // namespace
}  // namespace qm
