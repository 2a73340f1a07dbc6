#include <gtest/gtest.h>

#include "hex_writer.h"
#include "protocol/session.h"
#include "host/contract.h"
#include "common/wire.h"
#include "quillmere.h"
#include "support/sim_fixture.h"
#include "support/temp_file.h"
#include "support/traces.h"

namespace qm {
namespace {

using platform::Access;
using platform::ChannelMode;

// Firmware for the fixture's two-region device (two bytes per address): code
// near the start of program memory and all configuration words. The high byte
// of every odd address is 0x00, as the device reads it.
hex::Content firmware() {
    hex::Content c;
    // Byte k is seed + 7k, cut to eight bits, except where the byte address plus one divides by 4.
    // For at 0x800 and seed 1 the block starts 1, 8, 15, 0, because 0x804 is a multiple of 4.
    auto block = [](std::uint32_t at, std::uint32_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> v(n);
        for (std::uint32_t k = 0; k < n; ++k)
            v[k] = (at + k + 1) % 4 == 0 ? 0 : static_cast<std::uint8_t>(seed + 7 * k);
        return v;
    };
    // The image is keyed by byte address, twice the device address, so 0x400 becomes 0x800. The
    // first argument of block must equal the key, or the zero bytes land in the wrong places and
    // verification would differ.
    c[0x400 * 2] = block(0x800, 300, 1);
    c[0x400 * 2 + 0x2000] = block(0x2800, 64, 9);
    c[0xF80000 * 2] = block(0x1F00000, 24, 0x40);
    return c;
}

bool isReset(const sim::Report& r) {
    sim::Report reset{};
    reset[1] = CMD_RESET;
    return r == reset;
}

class Update : public test::SimTest {
protected:
    void SetUp() override { device = os.addBootloader(test::twoRegionDevice()); }

    // Each call replaces trace, so a test that runs two updates must check the first trace before
    // starting the second.
    bool run(const std::string& path) {
        captureOutput();
        const bool result = PerformFirmwareUpdate(path.c_str());
        trace = capturedOutput();
        return result;
    }
    // Sleeps of zero length are dropped, so the expected lists hold just the timed waits, in
    // order.
    std::vector<std::uint32_t> waits() const {
        std::vector<std::uint32_t> w;
        for (std::uint32_t ms : os.sleeps())
            if (ms) w.push_back(ms);
        return w;
    }
    // The command code is at index 1 of a report; the comparison adds 1 for each match.
    std::size_t commands(std::uint8_t code) const {
        std::size_t n = 0;
        for (const auto& r : device->received()) n += r[1] == code;
        return n;
    }
    // A failed ASSERT leaves this helper at the first wrong byte, but the calling test goes on.
    void expectDeviceHoldsFirmware() const {
        for (const auto& [at, bytes] : firmware())
            for (std::size_t k = 0; k < bytes.size(); ++k)
                ASSERT_EQ(device->model().readByte(at + k), bytes[k]) << "byte address " << at + k;
    }

    std::shared_ptr<sim::SimDevice> device;
    std::string trace;
};

TEST_F(Update, SucceedsWithTheExactTraceWaitsAndFinalReset) {
    const test::TempFile file(hex::write(firmware()));
    EXPECT_TRUE(run(file.path()));
    EXPECT_EQ(trace, test::kTraceSuccess);
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{5000, 2500, 5000, 5000}));
    expectDeviceHoldsFirmware();
    EXPECT_EQ(device->model().unknownCommands(), 0u) << "only the six command codes go on the wire";
    EXPECT_FALSE(contract.session.lastError) << contract.session.lastError.message;

    const auto& log = device->wireLog();
    // The gap below reads the last two entries, so a shorter log has to stop the test here.
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(isReset(log.back().bytes));
    const std::uint64_t gap = log.back().timeUs - log[log.size() - 2].timeUs;
    EXPECT_GE(gap, 5'000'000u) << "the reset follows the verify pass after 5000 ms";
    // The upper bound leaves less than 1 ms of simulated time beyond the wait, so an extra sleep
    // would show.
    EXPECT_LT(gap, 5'001'000u);
    EXPECT_EQ(log.front().bytes[1], CMD_QUERY);
    EXPECT_EQ(log.front().timeUs, 7'500'000u) << "5000 ms before the search, 2500 ms before the query";
    EXPECT_EQ(os.openChannels(), 0u);
    EXPECT_EQ(os.openEvents(), 0u);
}

// A region that starts at an odd address of a two-byte device: the byte the
// device does not store is the high byte of each odd address, at image offsets
// 1, 5, ... of this region. A sparse file is programmed and verified, and the
// device's byte at 4n + 1 (offset 3) is compared like any other.
TEST_F(Update, ARegionStartingAtAnOddAddressIsProgrammedAndVerifiedByDeviceAddress) {
    sim::DeviceConfig config;
    config.familyCode = 2;
    config.packetDataSize = 8;
    config.regions = {{1, 0x101, 4}};
    // SetUp has already attached the default device. Its path is read from the interface list, so
    // detach has to come before clear; after that the search can find only the new device.
    os.detach(os.interfaces[0].path);
    os.interfaces.clear();
    device = os.addBootloader(config);

    // Only 0x202 and 0x206 are given, so 0x205 lies in a gap inside the region, and the check
    // below tells blank filler from a programmed zero.
    hex::Content sparse;
    sparse[0x202] = {0x11};
    sparse[0x206] = {0x55};
    const test::TempFile sparseFile(hex::write(sparse));
    EXPECT_TRUE(run(sparseFile.path())) << contract.session.lastError.message;
    EXPECT_EQ(device->model().readByte(0x202), 0x11);
    EXPECT_EQ(device->model().readByte(0x205), 0xFF) << "left blank, not programmed as 0x00";
    EXPECT_EQ(device->model().readByte(0x206), 0x55);

    // The device keeps 0x44 at 0x205 where the file has 0x99: the update fails.
    hex::Content full;
    // These eight bytes cover 0x202 to 0x209. The zeros fall on 0x203 and 0x207, the high bytes of
    // odd addresses 0x101 and 0x103; 0x99 falls on 0x205.
    full[0x202] = {0x11, 0x00, 0x33, 0x99, 0x55, 0x00, 0x77, 0x88};
    const test::TempFile fullFile(hex::write(full));
    // Installed after the sparse update, so that run saw unaltered answers. It changes what the
    // host reads back.
    device->behaviour.rewriteAnswers = [](const sim::Report&, std::vector<sim::Report>& answers) {
        for (sim::Report& a : answers) {
            if (a[1] != CMD_READ_DATA) continue;
            // The address is little-endian in bytes 2 to 5. The top byte is widened to unsigned
            // first, so shifting it by 24 cannot run into the sign bit of an int.
            const std::uint32_t unit = a[2] | a[3] << 8 | a[4] << 16 | std::uint32_t{a[5]} << 24;
            const std::size_t length = a[6];
            // The data sits at the end of the report, its last byte at index 64. For address 0x101
            // and length 8, k = 3 is byte address 0x205, and 65 - 8 + 3 puts it at index 60.
            for (std::size_t k = 0; k < length && k < 58; ++k)
                if (unit * 2 + k == 0x205) a[65 - length + k] = 0x44;
        }
    };
    EXPECT_FALSE(run(fullFile.path()));
    EXPECT_EQ(contract.session.lastError.kind, ErrorKind::Verify) << contract.session.lastError.message;
    // The error gives a device address, not a byte address: 0x205 / 2 is 0x102, and the remainder
    // 1 marks the high byte.
    EXPECT_EQ(contract.session.lastError.at, 0x102u) << "the high byte of address 0x102";
}

struct StageCase {
    const char* name;
    // Called after the device is attached and before the update starts, so it can set faults on
    // either the platform or the device.
    std::function<void(sim::SimPlatform&, sim::SimDevice&)> arrange;
    // May be left empty, in which case the device from SetUp is used. Otherwise it edits the
    // configuration before a replacement device is built from it.
    std::function<void(sim::DeviceConfig&)> configure;
    bool hexFileExists;
    std::string trace;
    bool resetSent;
    bool erased;
    ErrorKind error;  // kind of the error the update ends with
    std::vector<std::uint32_t> waits;  // every Sleep with a time, in order
};

// GoogleTest finds this overload by argument type and prints the case name instead of a dump of
// the structure's bytes.
void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

class UpdateStages : public Update, public ::testing::WithParamInterface<StageCase> {};

TEST_P(UpdateStages, EndAsSpecifiedForTheStage) {
    const StageCase& c = GetParam();
    if (c.configure) {
        sim::DeviceConfig config = test::twoRegionDevice();
        c.configure(config);
        os.detach(os.interfaces[0].path);
        os.interfaces.clear();
        device = os.addBootloader(config);
    }
    c.arrange(os, *device);
    const test::TempFile file(hex::write(firmware()));
    EXPECT_FALSE(run(c.hexFileExists ? file.path() : file.path() + ".missing"));
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(contract.session.lastError.kind, c.error) << contract.session.lastError.message;
    EXPECT_EQ(commands(CMD_RESET), c.resetSent ? 1u : 0u);
    EXPECT_EQ(commands(CMD_ERASE), c.erased ? 1u : 0u);
    EXPECT_EQ(waits(), c.waits);
    if (c.resetSent) {
        EXPECT_TRUE(isReset(device->wireLog().back().bytes));
    }
    // Stopped before the erase, the contract tells the device to reset at
    // once, and its sentence says so.
    const bool beforeTheErase = c.waits.size() == 2;
    EXPECT_EQ(contract.session.lastError.message.find("; the device was told to reset") != std::string::npos,
              c.resetSent && beforeTheErase)
        << contract.session.lastError.message;
    EXPECT_EQ(os.openChannels(), 0u);
    EXPECT_EQ(os.openEvents(), 0u);
}

// Opens with the given access fail with code 5, and others get 0 and go ahead. The inner lambda
// copies access because it is kept in the platform's faults and called after the outer one has
// returned.
auto failOpen(Access access) {
    return [access](sim::SimPlatform& p, sim::SimDevice&) {
        p.faults.open = [access](const sim::OpenAttempt& a) { return a.access == access ? 5u : 0u; };
    };
}
void nothing(sim::SimPlatform&, sim::SimDevice&) {}
// A query answer that differs from the configured device in one byte.
auto answerWith(std::size_t at, std::uint8_t value) {
    // A temporary model supplies the regular answer for this configuration, then one byte is
    // replaced. So answerWith(2, 59) leaves the rest of the answer valid, and the failure can come
    // only from byte 2.
    return [at, value](sim::DeviceConfig& c) {
        sim::Report r = sim::BootloaderModel(c).queryResponse();
        r[at] = value;
        c.queryResponse = r;
    };
}

INSTANTIATE_TEST_SUITE_P(
    PerformFirmwareUpdate, UpdateStages,
    ::testing::Values(
        StageCase{"HexFileMissing", nothing, {}, false, test::kTraceUpToQuery, true, false, ErrorKind::HexFile, {5000, 2500}},
        StageCase{"ReadChannelWillNotOpen", failOpen(Access::Read), {}, true,
                  test::kTraceUpToOpening,
                  false, false, ErrorKind::ReadChannel, {5000}},
        StageCase{"WriteChannelWillNotOpen", failOpen(Access::Write), {}, true,
                  test::kTraceUpToOpening,
                  false, false, ErrorKind::WriteChannel, {5000}},
        StageCase{"QueryUnanswered", [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.answerLimit = 0; }, {},
                  true, test::kTraceUpToQuery, true, false, ErrorKind::Read, {5000, 2500}},
        StageCase{"UnknownFamily", nothing, answerWith(3, 7), true, test::kTraceUpToQuery, true, false, ErrorKind::UnusableDevice, {5000, 2500}},
        StageCase{"PacketSizeAboveTheField", nothing, answerWith(2, 59), true, test::kTraceUpToQuery, true, false, ErrorKind::UnusableDevice, {5000, 2500}},
        StageCase{"RegionTooLargeForAnImage", nothing, [](sim::DeviceConfig& c) { c.regions[0].size = 0x7FFFFFFF; },
                  true, QM_TRACE_UP_TO_OPENING "Before QueryDevice" "??? malloc failed ???" "After QueryDevice",
                  true, false, ErrorKind::UnusableDevice, {5000, 2500}},
        StageCase{"EraseNotAccepted",
                  [](sim::SimPlatform& p, sim::SimDevice&) {
                      // The failed write is the erase command, so the device does not receive it
                      // and the case expects no erase, though the trace already reaches
                      // programming and the wait before the reset is 10,000 ms.
                      p.faults.failWriteNumber = 2;  // the query is write 1
                  },
                  {}, true, test::kTraceUpToProgramming, true, false,
                  ErrorKind::Write, {5000, 2500, 5000, 10000}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Update, NoDeviceReturnsAfterOneWaitWithTheStateReset) {
    os.detach(os.interfaces[0].path);
    os.interfaces.clear();
    // Leftover values are planted so that the zeros checked below prove the update cleared them
    // even though it found no device.
    contract.session.map.bytesPerAddress = 2;
    contract.session.map.memoryRegionsDetected = 3;
    EXPECT_FALSE(run("whatever.hex"));
    EXPECT_EQ(trace, test::kTraceNotFound);
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{5000}));
    EXPECT_EQ(contract.session.lastError.kind, ErrorKind::NotFound);
    EXPECT_EQ(contract.session.map.bytesPerAddress, 0u);
    EXPECT_EQ(contract.session.map.memoryRegionsDetected, 0u);
    for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(contract.session.map.getMemoryRegion(i), nullptr);
    EXPECT_EQ(os.channelsOpened(), 0u);
}

TEST_F(Update, ProgrammingFailureResetsTenSecondsLater) {
    // The verify pass's first read request cannot be started.
    os.faults.open = [](const sim::OpenAttempt& a) {
        // Both conditions are needed: read channels opened in another mode still succeed, so the
        // query is answered and the update gets as far as the verify pass.
        return a.mode == ChannelMode::Overlapped && a.access == Access::Read ? 31u : 0u;
    };
    const test::TempFile file(hex::write(firmware()));
    EXPECT_FALSE(run(file.path()));
    EXPECT_EQ(trace, test::kTraceUpToProgramming);
    EXPECT_EQ(contract.session.lastError.kind, ErrorKind::ReadChannel);
    std::size_t programReports = 0;
    for (const sim::Report& r : device->received()) programReports += r[1] == CMD_PROGRAM;
    EXPECT_GT(programReports, 0u) << "programming had sent the firmware when the verify pass failed";
    // The last wait is 10,000 ms here, against 5000 ms after a successful update.
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{5000, 2500, 5000, 10000}));
    const auto& log = device->wireLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(isReset(log.back().bytes));
    const std::uint64_t gap = log.back().timeUs - log[log.size() - 2].timeUs;
    EXPECT_GE(gap, 10'000'000u);
    EXPECT_LT(gap, 10'001'000u);
}

TEST_F(Update, FileWithNothingForThisDeviceDoesNotErase) {
    hex::Content elsewhere;
    elsewhere[0x00100000] = std::vector<std::uint8_t>(64, 0x5A);  // outside every region
    const test::TempFile file(hex::write(elsewhere));
    EXPECT_FALSE(run(file.path()));
    EXPECT_EQ(trace, test::kTraceUpToQuery);
    EXPECT_EQ(contract.session.lastError.kind, ErrorKind::NothingToProgram);
    // The file is matched against the device's regions before anything is erased, so the old
    // contents stay, and the device is still reset.
    EXPECT_EQ(commands(CMD_ERASE), 0u);
    EXPECT_EQ(commands(CMD_RESET), 1u);
}

TEST_F(Update, SecondUpdateStartsFromAnEmptyMemoryMap) {
    const test::TempFile file(hex::write(firmware()));
    ASSERT_TRUE(run(file.path()));
    // The second device has one region only; nothing of the first map survives.
    sim::DeviceConfig small;
    // This family is addressed one byte per address, so the file's key 0x800 equals the region
    // start without doubling, and 0x802 holds the third byte, 3.
    small.familyCode = 1;
    small.packetDataSize = 58;
    small.regions = {{1, 0x800, 0x400}};
    os.detach(os.interfaces[0].path);
    os.interfaces.clear();
    device = os.addBootloader(small);
    hex::Content c;
    c[0x800] = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
    const test::TempFile second(hex::write(c));
    EXPECT_TRUE(run(second.path()));
    EXPECT_EQ(contract.session.map.memoryRegionsDetected, 1u);
    // The first device had two regions and filled index 1 as well, so a null here shows that its
    // entry is gone.
    EXPECT_EQ(contract.session.map.getMemoryRegion(1), nullptr);
    EXPECT_EQ(device->model().readByte(0x802), 3u);
}

}  // namespace
}  // namespace qm
