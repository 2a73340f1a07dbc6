/*
 * Runs the programming call against a simulated bootloader and compares the reports the device
 * received with packets built from the images. A test lays out regions with setUpDevice, fills
 * parts of the blank images and calls programDevice, which erases, queries, sends packets and end
 * markers, and then verifies by reading back. programmingReports cuts the packets and markers out
 * of that traffic. The last group switches the session to its waiting path and calls sendImages
 * directly, with the reports of a blocking run as the reference. Faults are arranged after the
 * device is set up, so that they strike a chosen report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "map_fixture.h"
#include "protocol/commands.h"
#include "protocol/program.h"
#include "protocol/readback.h"

namespace qm {
namespace {

using test::dataReport;

sim::Report command(std::uint8_t code) {
    sim::Report r{};
    r[1] = code;
    return r;
}
// An end marker with zero address, length and payload. It is expected where content follows
// skipped blank packets, and for an empty region when no packet has been built yet.
const sim::Report kCleanEnd = command(CMD_PROGRAM_END);

// An end marker repeats bytes 2..64 of the packet it follows.
sim::Report endMarkerAfter(sim::Report packet) {
    // The parameter is a copy, so the caller's packet keeps its own command and can still be
    // compared.
    packet[1] = CMD_PROGRAM_END;
    return packet;
}

// Builds the expected packets from the same image bytes the call sends, so an expectation has to
// be made while the image still holds its content.
class Programming : public test::MapTest {
protected:
    // A CMD_PROGRAM packet as it must appear: `length` bytes of image i from
    // byte offset `from`, right-aligned.
    sim::Report packet(std::uint8_t i, std::uint32_t address, std::size_t from, std::uint8_t length) {
        // The address is passed in rather than derived from the offset, because packets can start
        // inside an address unit and the tests state the expected rounding themselves.
        return dataReport(CMD_PROGRAM, address, length, image(i) + from);
    }

    // Everything the device received between the handshake and the verify pass.
    std::vector<sim::Report> programmingReports() const {
        std::vector<sim::Report> out;
        const std::vector<sim::Report> all = device->received();
        EXPECT_GE(all.size(), 2u);
        // EXPECT_GE does not end the function, so this return keeps the two index accesses below
        // in range when the handshake was cut short.
        if (all.size() < 2) return out;
        EXPECT_EQ(all[0], command(CMD_ERASE));
        EXPECT_EQ(all[1], command(CMD_QUERY));
        // The first read request marks the start of the verify pass. If the call failed before
        // verifying, the loop runs to the end of the log.
        for (std::size_t k = 2; k < all.size() && all[k][1] != CMD_READ_DATA; ++k) out.push_back(all[k]);
        return out;
    }
};

// --- The worked examples -----------------------------------------------------------------------

TEST_F(Programming, BlankPacketIsLeftOutAndTheNextOneFollowsACleanEndMarker) {
    // At one byte per address the 168 bytes make three packets of 56, at 0x800, 0x838 and 0x870.
    // The middle one is left at 0xFF and must not appear on the wire.
    setUpDevice(1, 56, {{1, 0x800, 168}});
    fillContent(0, 0, 56);
    fillContent(0, 112, 168, 2);

    EXPECT_TRUE(programDevice(s));
    const sim::Report last = packet(0, 0x870, 112, 56);
    EXPECT_EQ(programmingReports(), (std::vector<sim::Report>{packet(0, 0x800, 0, 56), kCleanEnd, last,
                                                              endMarkerAfter(last)}));
    expectNothingLeftOpen();
}

TEST_F(Programming, ShortLastPacketIsRightAlignedWithZerosAhead) {
    // 64 addresses of two bytes are 128 bytes, cut into 56, 56 and 16. A full packet advances the
    // address by 28, half its byte count.
    setUpDevice(2, 56, {{1, 0x1000, 64}});
    fillContent(0, 0, 128);

    EXPECT_TRUE(programDevice(s));
    const std::vector<sim::Report> wire = programmingReports();
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(wire[0], packet(0, 0x1000, 0, 56));
    EXPECT_EQ(wire[1], packet(0, 0x1000 + 28, 56, 56));
    EXPECT_EQ(wire[2], packet(0, 0x1000 + 56, 112, 16));
    // data indexes 42..57 are report bytes 49..64.
    for (std::size_t k = 7; k < 49; ++k) EXPECT_EQ(wire[2][k], 0) << k;
    // The payload starts at report index 65 - 16 = 49, so the 16 bytes fill the report to its end.
    EXPECT_EQ(0, std::memcmp(&wire[2][49], image(0) + 112, 16));
    EXPECT_EQ(wire[3], endMarkerAfter(wire[2]));
}

TEST_F(Programming, OddPacketSizeStartsPacketsInsideAnAddressUnit) {
    // 60 addresses are 120 bytes, cut into 57, 57 and 6. The second packet starts at byte 57,
    // which is the high byte of address 28, so its address field is rounded down to 28. The third
    // starts at byte 114, exactly address 57.
    setUpDevice(2, 57, {{1, 0, 60}});
    fillContent(0, 0, 120);

    // The device runs each packet on from the one before, so it places them.
    EXPECT_TRUE(programDevice(s));
    const sim::Report last = packet(0, 57, 114, 6);
    EXPECT_EQ(programmingReports(), (std::vector<sim::Report>{packet(0, 0, 0, 57), packet(0, 28, 57, 57), last,
                                                              endMarkerAfter(last)}));
}

TEST_F(Programming, PacketResumingInsideAnAddressUnitCarriesTheBlankByteBeforeIt) {
    // 57-byte packets over 200 bytes: [0,57) blank, [57,114) content, [114,171)
    // blank, [171,200) content. Both content packets begin at the second byte
    // of an address unit (28 and 85), right after a clean end marker.
    setUpDevice(2, 57, {{1, 0, 100}});
    fillContent(0, 57, 114);
    fillContent(0, 171, 200, 2);

    EXPECT_TRUE(programDevice(s));
    // Content resumes at byte 171, but the packet starts one byte earlier, at 170 = 2 * 85, so its
    // address names its first byte. The length grows from 29 to 30. A full 57-byte packet grows to
    // 58 in the same way, which is the largest payload accepted.
    const sim::Report last = packet(0, 85, 170, 30);
    EXPECT_EQ(programmingReports(), (std::vector<sim::Report>{kCleanEnd, packet(0, 28, 56, 58), kCleanEnd, last,
                                                              endMarkerAfter(last)}));
    // The extra byte carried in front is the image's own blank value, and sending it must not
    // alter the image.
    EXPECT_EQ(image(0)[56], 0xFF);
    EXPECT_EQ(image(0)[170], 0xFF);
    EXPECT_EQ(device->model().runOnMismatches(), 0u);
}

// --- End markers and blank packets ---------------------------------------------------------------

TEST_F(Programming, EndMarkersCarryTheLastPacketBuilt) {
    // Region 0: content only in its first packet, blank last packet.
    // Region 1: size 0, after region 0: repeats region 0's blank last packet.
    // Region 2: blank throughout: no packet, its end marker repeats its last blank packet.
    // Region 3: blank first packets, then content: one clean marker, then the packet.
    setUpDevice(1, 8, {{1, 0x100, 20}, {1, 0x200, 0}, {1, 0x300, 16}, {1, 0x400, 28}});
    // Region 0 is cut into 8, 8 and 4 bytes. Blank packets at its end cause no clean marker, since
    // no content follows them in the region; they show only in the region's end marker.
    fillContent(0, 0, 8);
    // Region 3 is cut into 8, 8, 8 and 4 bytes. Three blank packets in a row are announced by a
    // single clean marker before the packet at 0x400 + 24 = 0x418.
    fillContent(3, 24, 28, 4);

    EXPECT_TRUE(programDevice(s));
    const sim::Report blankLast0 = packet(0, 0x110, 16, 4);
    const sim::Report blankLast2 = packet(2, 0x308, 8, 8);
    const sim::Report last3 = packet(3, 0x418, 24, 4);
    EXPECT_EQ(programmingReports(),
              (std::vector<sim::Report>{packet(0, 0x100, 0, 8), endMarkerAfter(blankLast0), endMarkerAfter(blankLast0),
                                        endMarkerAfter(blankLast2), kCleanEnd, last3, endMarkerAfter(last3)}));
    // Bytes 2..64 of the first region's marker are those of a blank packet.
    EXPECT_EQ(blankLast0[6], 4);
    // A payload of 4 bytes sits at indexes 61 to 64. The 0xFF values show that the marker repeats
    // the skipped packet and not the last one sent.
    for (std::size_t k = 61; k < 65; ++k) EXPECT_EQ(blankLast0[k], 0xFF);
}

TEST_F(Programming, EmptyRegionBeforeAnyPacketEndsWithZeroBytes) {
    // The empty region is unverified and so goes first. With no packet built before it, its end
    // marker has nothing to repeat and is all zero after the command.
    setUpDevice(1, 8, {{REGION_UNVERIFIED, 0x40, 0}, {1, 0x100, 8}});
    fillContent(1, 0, 8);

    EXPECT_TRUE(programDevice(s));
    EXPECT_EQ(programmingReports(),
              (std::vector<sim::Report>{kCleanEnd, packet(1, 0x100, 0, 8), endMarkerAfter(packet(1, 0x100, 0, 8))}));
}

// One region of four addresses, which is exactly one 8-byte packet, with a single byte that
// differs from blank. The case says whether that byte is enough for the packet to be sent.
struct BlankCase {
    const char* name;
    std::uint32_t regionAddress;
    std::size_t offset;  // the one non-0xFF byte
    bool sent;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const BlankCase& c, std::ostream* out) { *out << c.name; }

class BlankTest : public Programming, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(BlankTest, HighByteOfAnOddAddressDoesNotMakeAPacketNonBlank) {
    const BlankCase& c = GetParam();
    // The region start decides which offsets are filler. From 0x100, offset 3 is byte address
    // 0x203, the high byte of odd address 0x101, and is ignored. From 0x101, the same offset is
    // byte address 0x205, the high byte of even address 0x102, and counts as content.
    setUpDevice(2, 8, {{1, c.regionAddress, 4}}, /*phantomBytes=*/false);
    std::memset(image(0), 0xFF, 8);
    image(0)[c.offset] = 0x00;

    programDevice(s);
    EXPECT_EQ(received(CMD_PROGRAM).size(), c.sent ? 1u : 0u);
    // One marker is expected in both outcomes: it follows the packet, or it closes a region from
    // which nothing was sent. No clean marker is added, because no content comes after a blank
    // packet.
    EXPECT_EQ(received(CMD_PROGRAM_END).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    TwoBytesPerAddress, BlankTest,
    ::testing::Values(BlankCase{"even_start_odd_address_high_byte", 0x100, 3, false},
                      BlankCase{"even_start_even_address_high_byte", 0x100, 1, true},
                      BlankCase{"even_start_low_byte", 0x100, 2, true},
                      BlankCase{"odd_start_odd_address_high_byte", 0x101, 1, false},
                      BlankCase{"odd_start_image_filler_is_an_even_address", 0x101, 3, true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Pass order ----------------------------------------------------------------------------------

TEST_F(Programming, UnverifiedRegionsGoFirstThenTheOthersEachInMapOrder) {
    // Verified and unverified regions alternate, so plain map order, 0x100 first, would give a
    // different sequence from the expected two passes.
    setUpDevice(1, 8, {{1, 0x100, 8}, {REGION_UNVERIFIED, 0x200, 8}, {2, 0x300, 8}, {REGION_UNVERIFIED, 0x400, 8}});
    for (std::uint8_t i = 0; i < 4; ++i) fillContent(i, 0, 8, i + 1u);

    EXPECT_TRUE(programDevice(s));
    std::vector<std::uint32_t> order;
    for (const sim::Report& r : programmingReports())
        if (r[1] == CMD_PROGRAM) order.push_back(test::le32At(r, 2));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x200, 0x400, 0x100, 0x300}));
    // Verify skips both unverified regions.
    for (const test::Request& r : readRequests()) EXPECT_TRUE(r.address == 0x100 || r.address == 0x300);
}

// --- Failures ----------------------------------------------------------------------------------

struct ProgramFailure {
    const char* name;
    // Runs after the device and image are ready and just before programDevice, so it can change
    // the platform's faults, the device's behaviour or the map itself.
    std::function<void(test::MapTest&, sim::SimPlatform&, sim::SimDevice&)> arrange;
    ErrorKind end;
    // A write that fails does not reach the device, so a failure at write n leaves n - 1 reports
    // here.
    std::size_t reportsWritten;  // what reached the device
    // True even where the erase could not be sent, since the wait follows the attempt whatever its
    // result. It is false where the map is rejected before anything is sent.
    bool erased;                 // the 5000 ms wait after the erase was spent
};
void PrintTo(const ProgramFailure& c, std::ostream* out) { *out << c.name; }

class ProgramFailureTable : public Programming, public ::testing::WithParamInterface<ProgramFailure> {};

TEST_P(ProgramFailureTable, EndsTheCallAndClosesItsChannels) {
    const ProgramFailure& c = GetParam();
    setUpDevice(2, 56, {{1, 0, 100}});
    // 200 bytes give packets of 56, 56, 56 and 32. Writes are therefore numbered 1 for the erase,
    // 2 for the query, 3 to 6 for the packets and 7 for the end marker.
    fillContent(0, 0, 200);
    c.arrange(*this, os, *device);

    EXPECT_FALSE(programDevice(s));
    EXPECT_EQ(s.lastError.kind, c.end) << s.lastError.message;
    EXPECT_EQ(device->received().size(), c.reportsWritten);
    const auto& sleeps = os.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000u), c.erased ? 1 : 0);
    EXPECT_EQ(received(CMD_READ_DATA).size(), 0u) << "no verify pass";
    expectNothingLeftOpen();
}

// The rows follow the call from its start to the end marker, then cover maps it has to refuse.
// Refused maps leave the device untouched: no report, no wait, and so no erased memory.
INSTANTIATE_TEST_SUITE_P(
    Failures, ProgramFailureTable,
    ::testing::Values(
        ProgramFailure{"erase_write_fails", [](auto&, auto& p, auto&) { p.faults.failWriteNumber = 1; }, ErrorKind::Write, 0, true},
        ProgramFailure{"query_write_fails", [](auto&, auto& p, auto&) { p.faults.failWriteNumber = 2; }, ErrorKind::Write, 1, true},
        ProgramFailure{"handshake_read_fails", [](auto&, auto& p, auto&) { p.faults.failReadNumber = 1; }, ErrorKind::Read, 2, true},
        ProgramFailure{"handshake_never_answered",
                       [](auto&, auto&, auto& d) { d.behaviour.answerLimit = 0; }, ErrorKind::Read, 2, true},
        ProgramFailure{"packet_write_fails_mid_region", [](auto&, auto& p, auto&) { p.faults.failWriteNumber = 4; }, ErrorKind::Write, 3, true},
        ProgramFailure{"end_marker_write_fails", [](auto&, auto& p, auto&) { p.faults.failWriteNumber = 7; }, ErrorKind::Write, 6, true},
        ProgramFailure{"write_channel_does_not_open",
                       [](auto&, auto& p, auto&) {
                           p.faults.open = [](const sim::OpenAttempt& a) {
                               return a.access == platform::Access::Write ? 5u : 0u;
                           };
                       }, ErrorKind::Write, 0, true},
        ProgramFailure{"read_channel_does_not_open",
                       [](auto&, auto& p, auto&) {
                           // Write channels still open, so the erase and the query arrive and the
                           // call ends when it wants the answer. That is why two reports are
                           // expected here and none in the row before.
                           p.faults.open = [](const sim::OpenAttempt& a) {
                               return a.access == platform::Access::Read ? 5u : 0u;
                           };
                       }, ErrorKind::Read, 2, true},
        ProgramFailure{"unknown_family", [](auto& test, auto&, auto&) { test.s.map.bytesPerAddress = 0; }, ErrorKind::UnusableDevice, 0, false},
        ProgramFailure{"packet_above_58", [](auto& test, auto&, auto&) { test.s.map.bytesPerPacket = 59; }, ErrorKind::UnusableDevice, 0, false},
        ProgramFailure{"packet_below_bytes_per_address", [](auto& test, auto&, auto&) { test.s.map.bytesPerPacket = 1; }, ErrorKind::UnusableDevice, 0, false},
        ProgramFailure{"image_slot_null",
                       [](auto& test, auto&, auto&) {
                           // The slot is emptied by hand: the buffer is released first, because
                           // its pointer is lost once the slot is null.
                           std::free(test.s.map.getMemoryRegion(0));
                           test.s.map.setMemoryRegion(0, nullptr);
                       }, ErrorKind::UnusableDevice, 0, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Programming, OpenCodesAreKept) {
    setUpDevice(2, 56, {{1, 0, 100}});
    // Refusing read channels alone shows that the two status fields are kept apart: the write side
    // stays 0 while the read side takes the code.
    os.faults.open = [](const sim::OpenAttempt& a) { return a.access == platform::Access::Read ? 5u : 0u; };
    EXPECT_FALSE(programDevice(s));
    EXPECT_EQ(s.ErrorStatusWrite, 0u);
    EXPECT_EQ(s.ErrorStatusRead, 5u);
}

TEST_F(Programming, VerifyFailureComesAfterEveryPacketWasSent) {
    // The map claims more memory than the device has: what lies beyond reads blank.
    setUpDevice(2, 56, {{1, 0, 100}});
    // The map keeps its 100 addresses while the replacement device has 50. It is attached under
    // the same path, so the link found by the search still leads to it.
    sim::DeviceConfig smaller = device->model().config();
    smaller.regions[0].size = 50;
    os.detach(os.interfaces[0].path);
    device = os.attach(os.interfaces[0].path, smaller);
    fillContent(0, 0, 200);

    EXPECT_FALSE(programDevice(s));
    const sim::Report last = packet(0, 84, 168, 32);
    EXPECT_EQ(programmingReports(), (std::vector<sim::Report>{packet(0, 0, 0, 56), packet(0, 28, 56, 56),
                                                              packet(0, 56, 112, 56), last, endMarkerAfter(last)}));
    EXPECT_FALSE(received(CMD_READ_DATA).empty());
    EXPECT_EQ(s.lastError.kind, ErrorKind::Verify);
    // The position is an address, not a byte offset: address 50 is byte 100, the first one the
    // smaller device does not hold. The image is non-blank there, so it differs from the blank
    // value read back.
    EXPECT_EQ(s.lastError.at, 50u);
    expectNothingLeftOpen();
}

TEST_F(Programming, ChannelsAreClosedBeforeTheVerifyPassOpensItsOwn) {
    setUpDevice(2, 56, {{1, 0, 100}});
    fillContent(0, 0, 200);
    // A start value that cannot pass for a real count. If no overlapped write channel were opened,
    // the check against 0 would fail instead of passing by accident.
    std::size_t openAtOverlapped = 99;
    // The hook runs during the open attempt, before the new channel exists, so the count covers
    // channels left over from programming. Returning 0 lets the open go ahead.
    os.faults.open = [&](const sim::OpenAttempt& a) {
        if (a.mode == platform::ChannelMode::Overlapped && a.access == platform::Access::Write)
            openAtOverlapped = os.openChannels();
        return 0u;
    };
    EXPECT_TRUE(programDevice(s));
    EXPECT_EQ(openAtOverlapped, 0u);
    EXPECT_EQ(os.sleeps().front(), 5000u);
}

// --- Round trip ----------------------------------------------------------------------------------

struct RoundTrip {
    const char* name;
    std::uint8_t familyCode;
    std::uint8_t packet;
};
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class RoundTripTest : public Programming, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, ProgramThenVerifyThenReadBackReproducesTheImages) {
    const RoundTrip& c = GetParam();
    // The addresses lie far apart and the sizes differ, from 0x2000 addresses down to 0x0C, so
    // that both long runs of packets and a region smaller than one packet occur.
    setUpDevice(c.familyCode, c.packet,
                {{1, 0x000400, 0x2000}, {REGION_UNVERIFIED, 0x7F0000, 0x40}, {1, 0x010000, 0x600},
                 {2, 0xF80000, 0x0C}});
    // Sparse content: a vector table, scattered functions, a data block at the
    // end of a region, configuration words; large blank stretches between.
    fillContent(0, 0, 0x100, 1);
    fillContent(0, 0x1000, 0x1234, 2);
    fillContent(0, 0x1F00, 0x1F81, 3);
    // The last 77 bytes fill more than one packet and start away from a packet boundary, so the
    // content runs up to the region's short last packet.
    fillContent(0, contentBytes(0) - 77, contentBytes(0), 4);
    fillContent(1, 0, contentBytes(1), 5);
    fillContent(2, 0x300, 0x340, 6);
    fillContent(3, 0, contentBytes(3), 7);

    EXPECT_TRUE(programDevice(s));
    EXPECT_EQ(device->model().strayWrites(), 0u);
    std::size_t allPackets = 0;
    // Rounds up, so that a short last packet counts. With two bytes per address and 56-byte
    // packets this gives 293 + 3 + 55 + 1 = 352, and fewer than 88 packets may be sent.
    for (std::uint8_t i = 0; i < 4; ++i) allPackets += (contentBytes(i) + c.packet - 1) / c.packet;
    EXPECT_LT(received(CMD_PROGRAM).size(), allPackets / 4) << "blank packets are left out";

    // The device holds every image byte, filler bytes aside (it does not implement them).
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::uint8_t i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> bytes(image(i), image(i) + contentBytes(i));
        for (std::size_t k = 0; k < bytes.size(); ++k)
            if (isFillerByte(s.map.bytesPerAddress, byteAddress(i, k))) bytes[k] = 0x00;
        EXPECT_EQ(device->model().regionBytes(i), bytes) << "region " << int(i);
        expected.push_back(std::move(bytes));
        // Overwrites the image with a value that is neither blank 0xFF nor filler 0x00, so the
        // comparison after readDevice cannot pass on leftovers.
        std::memset(image(i), 0x11, contentBytes(i));
    }

    // Unlike verify, reading back covers the unverified region too, so its image must also be
    // restored.
    EXPECT_TRUE(readDevice(s));
    for (std::uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<std::uint8_t>(image(i), image(i) + contentBytes(i)), expected[i]) << "region " << int(i);
    expectNothingLeftOpen();
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTripTest,
                         ::testing::Values(RoundTrip{"two_bytes_56", 2, 56}, RoundTrip{"two_bytes_57", 2, 57},
                                           RoundTrip{"two_bytes_58", 2, 58},
                                           RoundTrip{"one_byte_56", 1, 56}, RoundTrip{"one_byte_57", 1, 57}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- The session path: program reports queued behind the one on the wire ---------------------

struct Progress final : ProgressSink {
    // Keeps the byte counts of the program stage, so that erase or verify progress does not mix
    // into the sequences compared later.
    void progress(Stage stage, std::uint64_t done, std::uint64_t) override {
        if (stage != Stage::Program) return;
        values.push_back(done);
        // The value is recorded before the hook runs, so a cancel raised by the hook still leaves
        // the count that triggered it. An empty std::function would throw when called, hence the
        // test.
        if (then) then(done);
    }
    std::vector<std::uint64_t> values;
    std::function<void(std::uint64_t)> then;
};

class QueuedWrites : public Programming {
public:
    // USB full speed: one report per 1 ms frame each way.
    void fullSpeed() {
        device->timing.reportIntervalUs = 1000;
        device->timing.answerLatencyUs = 1000;
    }
    // Switches the session from blocking writes to waiting on the platform. Session and link share
    // one flag, so a single store cancels both. A test that needs a blocking reference run has to
    // make it before calling this.
    void sessionPath() {
        s.waiting = Waiting::OnPlatform;
        s.namesUnplug = true;
        s.cancelRequested = &cancel;
        s.link.cancelRequested = &cancel;
        s.progress = &sink;
    }
    std::uint64_t programReportsReceived() const {
        // Packets and end markers both count as program reports; erase, query and read requests do
        // not.
        return received(CMD_PROGRAM).size() + received(CMD_PROGRAM_END).size();
    }
    std::atomic<bool> cancel{false};
    Progress sink;
};

struct ImageCase {
    const char* name;
    std::uint8_t familyCode, packet;
    bool sparse;
};
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }
class QueuedImage : public QueuedWrites, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(QueuedImage, SendsTheReportsOfOneWriteAtATimeInTheirOrderAndReportsTheSameProgress) {
    const ImageCase& c = GetParam();
    setUpDevice(c.familyCode, c.packet,
                {{1, 0x000400, 0x800}, {REGION_UNVERIFIED, 0x7F0000, 0x40}, {1, 0x010000, 0x300},
                 {2, 0xF80000, 0x0C}});
    fullSpeed();
    if (c.sparse) {
        // Blank stretches, content starting inside an address unit, a blank region.
        fillContent(0, 0, 0x100, 1);
        // 0x3A1 is odd, so with two bytes per address the content starts at the high byte of a
        // unit. Region 2 gets no content in the sparse case and yields just its end marker.
        fillContent(0, 0x3A1, 0x52C, 2);
        fillContent(0, contentBytes(0) - 77, contentBytes(0), 3);
        fillContent(1, 0, contentBytes(1), 4);
        fillContent(3, 5, contentBytes(3), 5);
    } else {
        for (std::uint8_t i = 0; i < 4; ++i) fillContent(i, 0, contentBytes(i), i + 1u);
    }

    // The contract's run, one blocking write per report, is the reference.
    s.progress = &sink;
    ASSERT_TRUE(programDevice(s)) << s.lastError.message;
    // Both results are copied before the log and the sink are cleared, since the second run
    // records into the same places.
    const std::vector<sim::Report> reference = programmingReports();
    const std::vector<std::uint64_t> referenceProgress = sink.values;
    ASSERT_GT(reference.size(), 4u);
    device->clearWireLog();
    sink.values.clear();

    sessionPath();
    // Sends packets and end markers without erase, query or verify, which is why the device's
    // whole log can be compared with the reference.
    ASSERT_TRUE(sendImages(s)) << s.lastError.message;
    EXPECT_EQ(device->received(), reference);
    EXPECT_EQ(sink.values, referenceProgress);
    EXPECT_EQ(s.programReportsWritten, reference.size());
    EXPECT_EQ(os.maxWritesInFlight(), 2u) << "one report queued behind the one on the wire, no more";
    // Back to back on the wire: each report in the frame after the one before.
    const std::vector<sim::WireEntry>& wire = device->wireLog();
    // Starts at 1 because the first report has none before it. A larger gap would mean that the
    // next report was not yet queued when the previous one finished.
    for (std::size_t k = 1; k < wire.size(); ++k)
        EXPECT_EQ(wire[k].timeUs, wire[k - 1].timeUs + device->timing.reportIntervalUs) << k;
    EXPECT_EQ(device->model().strayWrites(), 0u);
    expectNothingLeftOpen();
}

INSTANTIATE_TEST_SUITE_P(Images, QueuedImage,
                         ::testing::Values(ImageCase{"sparse_two_bytes_57", 2, 57, true},
                                           ImageCase{"sparse_one_byte_56", 1, 56, true},
                                           ImageCase{"full_two_bytes_56", 2, 56, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct QueuedFailure {
    const char* name;
    std::function<void(QueuedWrites&)> arrange;
    ErrorKind kind;
    const char* text;          // in the message
    std::uint32_t code;        // of the platform, 0: none
    // Counts completed packets, so a report that was queued but not finished must not show up in
    // it.
    std::uint64_t progressed;  // the last progress reported, in packets of 56 bytes
    bool countIsWire;          // the count is exactly what the device received
};
void PrintTo(const QueuedFailure& c, std::ostream* out) { *out << c.name; }
class QueuedFailureTable : public QueuedWrites, public ::testing::WithParamInterface<QueuedFailure> {};

TEST_P(QueuedFailureTable, EndsAtTheFailingReportAndReportsNothingPastIt) {
    const QueuedFailure& c = GetParam();
    // 0x400 addresses are 2048 bytes, or 37 packets, so failures around the fourth or fifth report
    // fall well inside the region with more waiting to be sent.
    setUpDevice(2, 56, {{1, 0, 0x400}});
    fullSpeed();
    fillContent(0, 0, contentBytes(0));
    sessionPath();
    c.arrange(*this);
    // Taken after arrange, which may itself send an erase, so that time is not counted against the
    // limits below.
    const std::uint64_t start = os.nowUs();

    EXPECT_FALSE(sendImages(s));
    EXPECT_EQ(s.lastError.kind, c.kind) << s.lastError.message;
    EXPECT_NE(s.lastError.message.find(c.text), std::string::npos) << s.lastError.message;
    if (c.code) {
        EXPECT_EQ(s.lastError.code, c.code);
    }
    EXPECT_EQ(s.lastError.region, 0u);
    // Progress is expected even when no packet completes: the busy case needs a reported value of
    // 0.
    ASSERT_FALSE(sink.values.empty());
    EXPECT_EQ(sink.values.back(), c.progressed * 56);
    EXPECT_TRUE(std::is_sorted(sink.values.begin(), sink.values.end()));
    // A write given up in flight may have reached the device: it is counted.
    if (c.countIsWire) {
        EXPECT_EQ(s.programReportsWritten, programReportsReceived());
    }
    EXPECT_LE(os.maxWritesInFlight(), 2u);
    if (c.kind == ErrorKind::Write && c.code == sim::kErrorTimeout) {
        // The bound of one blocking write, cut into slices for the cancel request.
        EXPECT_GE(os.nowUs() - start, 5'000'000u);
        // The wait is checked slice by slice, so it may run past 5 seconds by at most one slice.
        EXPECT_LE(os.nowUs() - start, 5'000'000u + kCancelSliceMs * 1000u);
    } else {
        // At one report per millisecond the few reports before the failure take far less than 100
        // ms, so reaching this limit would mean that a timeout had been waited out.
        EXPECT_LT(os.nowUs() - start, 100'000u) << "no wait of any bound";
    }
    expectNothingLeftOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QueuedFailureTable,
    ::testing::Values(
        QueuedFailure{"write_completes_with_an_error_behind_a_queued_one",
                      [](QueuedWrites& test) { test.device->behaviour.writeErrorStatus = {{4, sim::kErrorInvalidData}}; },
                      ErrorKind::Write, "the device did not accept a report", sim::kErrorInvalidData, 4, true},
        QueuedFailure{"write_does_not_start_while_one_is_queued",
                      [](QueuedWrites& test) {
                          // sendImages sends no erase or query, so write 5 is the fifth packet.
                          // Four packets are complete by then, and the last progress is 4 * 56 =
                          // 224 bytes.
                          test.os.faults.failWriteNumber = 5;
                          test.os.faults.failWriteCode = sim::kErrorGenFailure;
                      },
                      ErrorKind::Write, "the device did not accept a report", sim::kErrorGenFailure, 4, true},
        QueuedFailure{"unplug_with_a_report_queued",
                      [](QueuedWrites& test) {
                          // Captured by value in a mutable lambda, which keeps its own count
                          // between calls. A reference would dangle, because this variable ends
                          // when arrange returns and the reports arrive later.
                          int programs = 0;
                          test.device->behaviour.rewriteAnswers = [&test, programs](const sim::Report& in,
                                                                              std::vector<sim::Report>&) mutable {
                              // The device goes away while it handles the fifth packet. That
                              // packet has arrived, so it counts as progress.
                              if (in[1] == CMD_PROGRAM && ++programs == 5) test.os.unplug(test.s.link.devicePath);
                          };
                      },
                      ErrorKind::Unplugged, "the device was unplugged or reset", sim::kErrorDeviceNotConnected, 5,
                      true},
        QueuedFailure{"cancel_with_a_report_queued",
                      [](QueuedWrites& test) {
                          // Cancels from inside the progress call once 168 bytes are done.
                          // Progress has to stay at three packets although another report may
                          // already be queued.
                          test.sink.then = [&test](std::uint64_t done) {
                              if (done >= 3 * 56) test.cancel.store(true);
                          };
                      },
                      ErrorKind::Cancelled, "cancelled", 0, 3, true},
        QueuedFailure{"device_busy_past_the_bound",
                      [](QueuedWrites& test) {
                          // Has to be set before the erase below, which starts the busy time. 40
                          // seconds is far beyond the 5-second bound, so the first packet times
                          // out. That write may still have reached the device, so the counts are
                          // not compared.
                          test.device->timing.busyAfterEraseUs = 40'000'000;
                          eraseDevice(test.s);
                          test.device->clearWireLog();
                      },
                      ErrorKind::Write, "the device did not accept a report", sim::kErrorTimeout, 0, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qm
