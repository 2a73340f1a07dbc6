/*
 * Runs verifyDevice and readDevice against a simulated device and checks the requests on the wire,
 * the images, the error, the progress and the elapsed simulated time. A test lays out regions with
 * setUpDevice, fills the images, hands their content to the device with deviceHoldsImages, then
 * adjusts timing or injects a fault and starts the run. That order matters, because device and
 * images must agree before a single byte is made to differ. The request, silence and failure
 * tables run under both polling and waiting on the platform.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "map_fixture.h"
#include "protocol/readback.h"

namespace qm {
namespace {

using test::Request;

class Readback : public test::MapTest {};

// Every progress report of a run, in order.
struct ProgressLog final : ProgressSink {
    virtual ~ProgressLog() = default;
    struct Entry {
        Stage stage;
        std::uint64_t done, total;
    };
    std::vector<Entry> entries;
    void progress(Stage stage, std::uint64_t done, std::uint64_t total) override { entries.push_back({stage, done, total}); }
};

// --- Requests on the wire ----------------------------------------------------------------

struct RequestCase {
    const char* name;
    std::uint8_t familyCode;
    std::uint8_t packet;
    // In address units, not bytes: 100 units at two bytes per address are 200 bytes.
    std::uint32_t size;
    std::vector<Request> requests;  // region at address 0
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class RequestTable : public Readback, public ::testing::WithParamInterface<std::tuple<RequestCase, Waiting>> {};

TEST_P(RequestTable, RequestsCutAtTheRegionEndAndRoundedToWholeAddressUnits) {
    const auto& [c, waiting] = GetParam();
    s.waiting = waiting;
    setUpDevice(c.familyCode, c.packet, {{1, 0, c.size}});
    fillContent(0, 0, contentBytes(0));
    deviceHoldsImages();

    EXPECT_TRUE(verifyDevice(s));
    EXPECT_EQ(readRequests(), c.requests);
    // Every request byte for byte: data is never written.
    for (const sim::Report& r : received(CMD_READ_DATA))
        EXPECT_EQ(r, test::dataReport(CMD_READ_DATA, test::le32At(r, 2), r[6]));
    expectNothingLeftOpen();

    // The plain read-back asks for the same, and stores what the device holds.
    const std::vector<std::uint8_t> before(image(0), image(0) + contentBytes(0));
    // Overwritten with a constant, so the match with the device further down has to come from the
    // read-back.
    std::memset(image(0), 0x11, contentBytes(0));
    // Without this the requests of the verify run would still be in the log and counted again.
    device->clearWireLog();
    EXPECT_TRUE(readDevice(s));
    EXPECT_EQ(readRequests(), c.requests);
    EXPECT_EQ(std::vector<std::uint8_t>(image(0), image(0) + contentBytes(0)), device->model().regionBytes(0));
    expectNothingLeftOpen();
}

// The address step is the packet size divided by the width, rounded down, while the length is
// rounded up to whole units. Packet 57 at width 2 thus asks for 58 bytes but steps 28 units, so
// neighbouring requests share one unit. Packet 58 steps 29 units: 0, 29, 58, 87, which leaves 13
// units or 26 bytes. In the exact fit 28 + 28 = 56 reaches the end, so no third request goes out,
// though the second covers one unit beyond it.
INSTANTIATE_TEST_SUITE_P(
    Geometry, RequestTable,
    ::testing::Combine(::testing::Values(RequestCase{"p56_b2", 2, 56, 100, {{0, 56}, {28, 56}, {56, 56}, {84, 32}}},
                                         RequestCase{"p57_b2_raised", 2, 57, 100, {{0, 58}, {28, 58}, {56, 58}, {84, 34}}},
                                         RequestCase{"p58_b2_advance29", 2, 58, 100, {{0, 58}, {29, 58}, {58, 58}, {87, 26}}},
                                         RequestCase{"p56_b1", 1, 56, 100, {{0, 56}, {56, 44}}},
                                         RequestCase{"p57_b1", 1, 57, 100, {{0, 57}, {57, 43}}},
                                         RequestCase{"p58_b1", 1, 58, 100, {{0, 58}, {58, 42}}},
                                         RequestCase{"p57_b2_exact_fit", 2, 57, 56, {{0, 58}, {28, 58}}},
                                         RequestCase{"size0_sends_nothing", 2, 56, 0, {}}),
                       ::testing::Values(Waiting::Polling, Waiting::OnPlatform)),
    [](const auto& p) {
        // Googletest wants unique row names, and the suffix tells the two waiting modes of a row
        // apart.
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) == Waiting::Polling ? "_polling" : "_waiting");
    });

// --- Verify: order, pacing, progress ---------------------------------------------------------

TEST_F(Readback, AnswersInAnotherOrderThanAskedPass) {
    setUpDevice(2, 56, {{1, 0x400, 600}, {1, 0x1000, 90}});
    fillContent(0, 0, contentBytes(0));
    fillContent(1, 0, contentBytes(1), 7);
    deviceHoldsImages();
    device->timing.answerLatencyUs = 500;
    // Delays shrink within a group of ten: n ending in 0 waits 6300 us longer, n ending in 9 not
    // at all, so later answers overtake earlier ones.
    device->behaviour.extraLatencyUs = [](std::size_t n) { return std::uint64_t{(9 - n % 10) * 700}; };

    EXPECT_TRUE(verifyDevice(s));
    EXPECT_FALSE(s.lastError);

    std::vector<std::uint32_t> answered;
    for (const sim::WireEntry& e : device->wireLog())
        if (e.direction == sim::Direction::FromDevice) answered.push_back(test::le32At(e.bytes, 2));
    // Requests climb in address, so sorted answers would mean that the delays changed nothing and
    // the pass above proved nothing.
    EXPECT_FALSE(std::is_sorted(answered.begin(), answered.end()));
    EXPECT_EQ(answered.size(), readRequests().size());
    expectNothingLeftOpen();
}

TEST_F(Readback, SlowDeviceNeverHasMoreThanTenRequestsUnanswered) {
    setUpDevice(2, 56, {{1, 0, 2000}});
    deviceHoldsImages();
    // An answer takes 40 ms while reports may follow each other every 1 ms, so the limit on
    // unanswered requests is reached long before the first answer.
    device->timing.answerLatencyUs = 40'000;
    device->timing.reportIntervalUs = 1000;

    EXPECT_TRUE(verifyDevice(s));
    // Equality and not an upper bound: a smaller number would mean that the window is not filled.
    // 2000 units are 4000 bytes or 72 requests, enough to fill it.
    EXPECT_EQ(maxUnanswered(), 10u);
    EXPECT_LE(os.maxWritesInFlight(), 2u);
    EXPECT_EQ(os.maxReadsInFlight(), 1u);
    expectNothingLeftOpen();
}

TEST_F(Readback, TheSessionPathWaitsOnThePlatformWhereTheContractYields) {
    setUpDevice(2, 56, {{1, 0, 600}});
    fillContent(0, 0, contentBytes(0));
    deviceHoldsImages();
    device->timing.answerLatencyUs = 1000;
    device->timing.reportIntervalUs = 1000;
    const auto yields = [this] { return os.yields(); };

    ASSERT_TRUE(verifyDevice(s));
    // The counter runs on across both runs, so the second run is checked by the total staying at
    // this value.
    const auto polled = yields();
    EXPECT_GT(polled, 100u) << "the contract's loop yields with Sleep(0) every cycle";
    EXPECT_EQ(os.transferWaits(), 0u);

    s.waiting = Waiting::OnPlatform;
    // Restarts the log, so the bound on waits is measured against the second run's reports alone.
    // 600 units are 1200 bytes, which take 22 requests.
    device->clearWireLog();
    ASSERT_TRUE(verifyDevice(s));
    EXPECT_EQ(yields(), polled) << "no Sleep(0) on the session path";
    EXPECT_GT(os.transferWaits(), 0u);
    // Each wait ends at the next event: about one per report each way.
    EXPECT_LE(os.transferWaits(), 2 * device->wireLog().size());
    expectNothingLeftOpen();
}

TEST_F(Readback, AnswersThatOvertakeTheirWriteCompletionStillPass) {
    // The device answers before the platform reports the write as done, so
    // every answer so far can be consumed while requests are still going out.
    setUpDevice(2, 56, {{1, 0, 700}, {1, 0x1000, 300}});
    fillContent(0, 0, contentBytes(0));
    deviceHoldsImages();
    device->timing.reportIntervalUs = 1000;
    device->timing.answerLatencyUs = 0;
    device->timing.writeCompletionLagUs = 5000;

    EXPECT_TRUE(verifyDevice(s));
    // 1400 bytes are exactly 25 packets of 56. 600 bytes are 10 full packets and a rest of 40, so
    // 11.
    EXPECT_EQ(readRequests().size(), 25u + 11u);
    expectNothingLeftOpen();
}

TEST_F(Readback, ProgressClimbsToTheWholeAndNeverPassesIt) {
    // Two regions of 200 bytes: 400 bytes in all, whichever way it is read.
    setUpDevice(2, 56, {{1, 0, 100}, {1, 0x800, 100}});
    deviceHoldsImages();
    device->timing.answerLatencyUs = 3000;
    ProgressLog log;
    s.progress = &log;

    for (const Stage stage : {Stage::Verify, Stage::Read}) {
        SCOPED_TRACE(stage == Stage::Verify ? "verify" : "read");
        // The read run counts from 0 again, so entries left from the verify run would break the
        // rising order checked below.
        log.entries.clear();
        EXPECT_TRUE(stage == Stage::Verify ? verifyDevice(s) : readDevice(s));
        ASSERT_FALSE(log.entries.empty());
        EXPECT_EQ(log.entries.front().done, 0u);
        EXPECT_EQ(log.entries.back().done, 400u);
        for (std::size_t k = 0; k < log.entries.size(); ++k) {
            EXPECT_EQ(log.entries[k].stage, stage);
            EXPECT_EQ(log.entries[k].total, 400u);
            if (k > 0) {
                EXPECT_GT(log.entries[k].done, log.entries[k - 1].done) << "once per value, rising";
            }
        }
        EXPECT_GT(log.entries.size(), 2u) << "progress inside a region too";
    }
    // The log is a local, while the session lives on in the fixture, so the pointer must not
    // outlast it.
    s.progress = nullptr;
}

TEST_F(Readback, UnverifiedRegionsAreSkippedByVerifyAndReadByTheReadBack) {
    setUpDevice(2, 56, {{1, 0x100, 60}, {REGION_UNVERIFIED, 0x800, 12}, {1, 0x900, 30}});
    for (std::uint8_t i = 0; i < 3; ++i) fillContent(i, 0, contentBytes(i), i + 1u);
    deviceHoldsImages();
    image(1)[0] ^= 0xFF;  // verify must not look at it

    EXPECT_TRUE(verifyDevice(s));
    for (const Request& r : readRequests()) EXPECT_FALSE(r.address >= 0x800 && r.address < 0x800 + 12) << r.address;

    // Also wipes the byte flipped above, so the unverified region matches at the end just when its
    // content was fetched from the device.
    for (std::uint8_t i = 0; i < 3; ++i) std::memset(image(i), 0x11, contentBytes(i));
    device->clearWireLog();
    EXPECT_TRUE(readDevice(s));
    // Region 0 is 120 bytes, asked as 56, 56 and 8 in steps of 28 units or 0x1C. The unverified
    // region's 12 units fit one request of 24 bytes, and the last region's 60 bytes split into 56
    // and 4.
    EXPECT_EQ(readRequests(), (std::vector<Request>{{0x100, 56}, {0x11C, 56}, {0x138, 8}, {0x800, 24}, {0x900, 56},
                                                   {0x91C, 4}}));
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<std::uint8_t>(image(i), image(i) + contentBytes(i)), device->model().regionBytes(i));
}

// --- Verify: differences and filler bytes ------------------------------------------------------

struct DifferenceCase {
    const char* name;
    std::uint8_t packet;
    std::size_t imageOffset;  // of the byte that differs on the device
    bool passes;
};
void PrintTo(const DifferenceCase& c, std::ostream* out) { *out << c.name; }

class DifferenceTable : public Readback, public ::testing::WithParamInterface<DifferenceCase> {};

TEST_P(DifferenceTable, FillerBytesArePassedOverByTheirImageOffset) {
    const DifferenceCase& c = GetParam();
    // The device implements every byte here, so that it can differ at a filler.
    setUpDevice(2, c.packet, {{1, 0x200, 100}}, /*phantomBytes=*/false);
    fillContent(0, 0, contentBytes(0));
    deviceHoldsImages();
    const std::uint8_t expected = image(0)[c.imageOffset];
    // XOR with a nonzero constant is sure to give a different byte, whatever the image holds.
    const auto actual = static_cast<std::uint8_t>(expected ^ 0x24);
    // Changed after the copy and in the device alone, so exactly one byte disagrees with the
    // image.
    device->model().writeByte(byteAddress(0, c.imageOffset), actual);

    EXPECT_EQ(verifyDevice(s), c.passes);
    expectNothingLeftOpen();
    if (c.passes) {
        EXPECT_FALSE(s.lastError) << s.lastError.message;
        return;
    }
    const Error& e = s.lastError;
    EXPECT_EQ(e.kind, ErrorKind::Verify);
    // Two image bytes share an address: offset 58 becomes 0x200 + 29 = 0x21D, byte 0. The message
    // names the byte within the address as well, since the address alone cannot tell the two
    // apart.
    EXPECT_EQ(e.at, 0x200 + c.imageOffset / 2);
    EXPECT_EQ(e.message, "verify failed: device address " + hexNumber(0x200 + c.imageOffset / 2) + " (byte " +
                             std::to_string(c.imageOffset % 2) + ") reads " + hexNumber(actual) +
                             " where the firmware has " + hexNumber(expected));
}

// With 58 bytes per packet every second response starts at an image offset of
// 2 mod 4: there payload index 1 is a filler byte and index 3 is firmware.
INSTANTIATE_TEST_SUITE_P(
    TwoBytesPerAddress, DifferenceTable,
    ::testing::Values(DifferenceCase{"p56_index2_fails", 56, 56 + 2, false},
                      DifferenceCase{"p56_index3_filler_passes", 56, 56 + 3, true},
                      DifferenceCase{"p56_index11_filler_passes", 56, 11, true},
                      DifferenceCase{"p56_first_byte_fails", 56, 0, false},
                      DifferenceCase{"p58_second_response_index3_is_firmware", 58, 58 + 3, false},
                      DifferenceCase{"p58_second_response_index1_is_filler", 58, 58 + 1, true},
                      DifferenceCase{"p58_first_response_index3_filler", 58, 3, true},
                      DifferenceCase{"p58_last_unit_low_byte_fails", 58, 198, false},
                      // The last request is rounded up to 34 bytes and reaches one
                      // address unit past the region: not the region's to compare.
                      DifferenceCase{"p57_unit_past_the_end_low_byte_passes", 57, 200, true},
                      DifferenceCase{"p57_unit_past_the_end_high_byte_passes", 57, 201, true},
                      DifferenceCase{"p57_last_unit_low_byte_fails", 57, 198, false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Watchdog ----------------------------------------------------------------------------------

struct SilenceCase {
    const char* name;
    // In address units. 200 of them take 8 requests, so 4 answers leave the last 4 awaited with
    // nothing more to send. 2000 take 72, so after 25 answers the sender stops with ten open and
    // more still to ask.
    std::uint32_t size;
    std::size_t answers;  // the device stops answering after this many
};
void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class SilentDevice : public Readback, public ::testing::WithParamInterface<std::tuple<SilenceCase, Waiting>> {};

TEST_P(SilentDevice, FailsWithinAboutTwentySecondsOfTheLastActivity) {
    const auto& [c, waiting] = GetParam();
    s.waiting = waiting;
    setUpDevice(2, 56, {{1, 0, c.size}});
    deviceHoldsImages();
    device->timing.answerLatencyUs = 1000;
    device->behaviour.answerLimit = c.answers;

    const std::uint64_t started = os.nowUs();
    EXPECT_FALSE(verifyDevice(s));
    EXPECT_EQ(s.lastError.kind, ErrorKind::Watchdog);
    expectNothingLeftOpen();

    // The start of the run serves when the log is empty; otherwise the latest report in either
    // direction counts as activity.
    std::uint64_t lastActivity = started;
    for (const sim::WireEntry& e : device->wireLog()) lastActivity = std::max(lastActivity, e.timeUs);
    const std::uint64_t silence = os.nowUs() - lastActivity;
    // Silence counts from the last report on the wire and has to pass 10 s, while the upper bound
    // leaves 100 ms beyond 20 s.
    EXPECT_GT(silence, 10'000'000u);
    EXPECT_LE(silence, 20'100'000u);
    // Without an answer the stricter bound applies, measured from the start of the run: more than
    // a full 20 s.
    if (c.answers == 0) {
        EXPECT_GT(os.nowUs() - started, 20'000'000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Silence, SilentDevice,
    ::testing::Combine(::testing::Values(SilenceCase{"never_answers", 2000, 0},
                                         SilenceCase{"stops_with_ten_outstanding", 2000, 25},
                                         SilenceCase{"stops_while_the_last_few_are_awaited", 200, 4}),
                       ::testing::Values(Waiting::Polling, Waiting::OnPlatform)),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) == Waiting::Polling ? "_polling" : "_waiting");
    });

// --- Failures: hostile devices, broken transfers, unusable maps --------------------------------------

enum class Op { Verify, Read };

struct FailureCase {
    const char* name;
    // Gets the fixture, the platform and the device, so a row can spoil the map, the transfers or
    // the answers.
    std::function<void(test::MapTest&, sim::SimPlatform&, sim::SimDevice&)> arrange;
    ErrorKind end;
    std::uint8_t region = 0;    // memory map entry under way when it failed
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Builds a read answer that rows slip in among the real ones. 0x063 is the last unit of region 0,
// at image offset 198, so 58 bytes from there would run to offset 255 of a 200-byte content. 0x7F0
// lies 16 units, or 32 bytes, below the start of region 1. 0x01C is an address really asked for,
// but comes with a length of 200.
sim::Report answerFor(std::uint32_t address, std::uint8_t length) {
    return test::dataReport(CMD_READ_DATA, address, length);
}

// Two regions of 100 address units, two bytes per address, 56-byte packets:
// region 0 asks 0x000:56 0x01C:56 0x038:56 0x054:32, region 1 the same from 0x800.
const std::vector<FailureCase>& failureCases() {
    using T = test::MapTest;
    using P = sim::SimPlatform;
    using D = sim::SimDevice;
    // Built on the first call and kept, so the returned reference stays valid. Region 0 takes four
    // requests: answers 0 to 3 belong to it, and a duplicate of answer 3 is left over for region
    // 1. failWriteNumber counts from 1 instead, so write 5 is the first request of region 1.
    static const std::vector<FailureCase> cases = {
        {"duplicate_answer", [](T&, P&, D& d) { d.behaviour.duplicateAnswers = {1}; },
         ErrorKind::BadAnswer},
        {"left_over_answer_taken_by_next_region", [](T&, P&, D& d) { d.behaviour.duplicateAnswers = {3}; },
         ErrorKind::BadAnswer, 1},
        {"unsolicited_report_naming_a_real_address",
         [](T&, P&, D& d) { d.behaviour.unsolicitedAfter = {{0, answerFor(0x000, 56)}}; },
         ErrorKind::BadAnswer},
        {"unsolicited_report_beyond_the_image",
         [](T&, P&, D& d) { d.behaviour.unsolicitedAfter = {{0, answerFor(0x063, 58)}}; },
         ErrorKind::BadAnswer},
        {"unsolicited_report_below_the_region",
         [](T&, P&, D& d) { d.behaviour.unsolicitedAfter = {{4, answerFor(0x7F0, 56)}}; },
         ErrorKind::BadAnswer, 1},
        {"answer_with_length_above_58",
         [](T&, P&, D& d) { d.behaviour.unsolicitedAfter = {{0, answerFor(0x01C, 200)}}; },
         ErrorKind::BadAnswer},
        {"read_completes_with_error_status",
         [](T&, P&, D& d) { d.behaviour.readErrorStatus = {{2, sim::kErrorGenFailure}}; },
         ErrorKind::TransferStatus},
        {"write_completes_with_error_status",
         [](T&, P&, D& d) {
             d.timing.reportIntervalUs = 1000;
             d.behaviour.writeErrorStatus = {{5, sim::kErrorInvalidHandle}};
         },
         ErrorKind::TransferStatus, 1},
        {"first_request_of_a_region_fails", [](T&, P& p, D&) { p.faults.failWriteNumber = 5; },
         ErrorKind::Write, 1},
        {"later_request_fails", [](T&, P& p, D&) { p.faults.failWriteNumber = 3; },
         ErrorKind::Write},
        {"first_read_fails", [](T&, P& p, D&) { p.faults.failReadNumber = 1; }, ErrorKind::Read},
        {"following_read_fails", [](T&, P& p, D&) { p.faults.failReadNumber = 2; }, ErrorKind::Read},
        {"write_channel_does_not_open",
         [](T&, P& p, D&) {
             p.faults.open = [](const sim::OpenAttempt& a) { return a.access == platform::Access::Write ? 5u : 0u; };
         },
         ErrorKind::WriteChannel},
        {"read_channel_does_not_open",
         [](T&, P& p, D&) {
             p.faults.open = [](const sim::OpenAttempt& a) { return a.access == platform::Access::Read ? 5u : 0u; };
         },
         ErrorKind::ReadChannel},
        {"two_bytes_per_address_packet_of_one", [](T& t, P&, D&) { t.s.map.bytesPerPacket = 1; }, ErrorKind::UnusableDevice},
        {"packet_above_58", [](T& t, P&, D&) { t.s.map.bytesPerPacket = 59; }, ErrorKind::UnusableDevice},
        {"packet_of_zero", [](T& t, P&, D&) { t.s.map.bytesPerPacket = 0; }, ErrorKind::UnusableDevice},
        {"unknown_family", [](T& t, P&, D&) { t.s.map.bytesPerAddress = 0; }, ErrorKind::UnusableDevice},
        {"three_bytes_per_address", [](T& t, P&, D&) { t.s.map.bytesPerAddress = 3; }, ErrorKind::UnusableDevice},
        {"image_slot_null",
         [](T& t, P&, D&) {
             // The image is freed and its slot cleared together, since a freed pointer left in the
             // slot would dangle. Region 0 keeps its image, so a single null slot is enough to
             // refuse the whole map.
             std::free(t.s.map.getMemoryRegion(1));
             t.s.map.setMemoryRegion(1, nullptr);
         },
         ErrorKind::UnusableDevice},
    };
    return cases;
}

// The table runs through both ways of waiting: the contract's polling loop
// and the session path's waits on the platform.
class FailureTable : public Readback,
                     public ::testing::WithParamInterface<std::tuple<FailureCase, Op, Waiting>> {};

TEST_P(FailureTable, EndsWithAFailureReportAndClosesEverything) {
    const auto& [c, op, waiting] = GetParam();
    s.waiting = waiting;
    setUpDevice(2, 56, {{1, 0x000, 100}, {1, 0x800, 100}});
    fillContent(0, 0, contentBytes(0));
    fillContent(1, 0, contentBytes(1), 3);
    // Fillers are blanked before the copy to the device, so a correct answer stored by the
    // read-back leaves the images as they were and a difference points to misplaced bytes.
    blankFillers(0);
    blankFillers(1);
    deviceHoldsImages();
    // The copies run one address unit beyond the content, so a byte placed just past the region's
    // end shows as well. They are taken before arrange, which may free an image or change the
    // width that sets their length.
    std::vector<std::vector<std::uint8_t>> before;
    for (std::uint8_t i = 0; i < 2; ++i)
        if (image(i)) before.emplace_back(image(i), image(i) + contentBytes(i) + s.map.bytesPerAddress);
    c.arrange(*this, os, *device);

    EXPECT_FALSE(op == Op::Verify ? verifyDevice(s) : readDevice(s));
    EXPECT_EQ(s.lastError.kind, c.end) << s.lastError.message;
    EXPECT_EQ(s.lastError.message.rfind(op == Op::Verify ? "verify failed: " : "read-back failed: ", 0), 0u)
        << s.lastError.message;
    // A fault can be caused in one region and noticed in the next, so the error has to name the
    // region under way at the failure.
    EXPECT_EQ(s.lastError.region, c.region);
    // An unusable map is refused before a channel opens. A packet of 1 at width 2, for one, gives
    // a step of 1 / 2 = 0 units, so requests would never advance.
    if (c.end == ErrorKind::UnusableDevice) {
        EXPECT_EQ(os.channelsOpened(), 0u);
    }
    // Nothing is placed by a hostile answer or a stale address: the images
    // hold what they held (the device holds the same).
    if (op == Op::Read && c.end != ErrorKind::UnusableDevice) {
        for (std::uint8_t i = 0; i < 2; ++i)
            EXPECT_EQ(std::vector<std::uint8_t>(image(i), image(i) + contentBytes(i) + s.map.bytesPerAddress), before[i]);
    }
    expectNothingLeftOpen();
}

TEST_F(Readback, FailingReadAfterAConsumedResponseNeverReportsTheWhole) {
    setUpDevice(2, 56, {{1, 0, 100}});
    deviceHoldsImages();
    // Read 1 brings a response and read 2 fails, so part of the 200 bytes is counted. A report of
    // the whole would then claim bytes that never arrived.
    os.faults.failReadNumber = 2;
    ProgressLog log;
    s.progress = &log;
    EXPECT_FALSE(verifyDevice(s));
    s.progress = nullptr;
    EXPECT_EQ(s.lastError.kind, ErrorKind::Read);
    ASSERT_FALSE(log.entries.empty());
    EXPECT_LT(log.entries.back().done, log.entries.back().total);
    expectNothingLeftOpen();
}

// Pairs each fault with both operations and both waiting modes, so a row's expected error and
// region have to hold in four runs.
INSTANTIATE_TEST_SUITE_P(Hostile, FailureTable,
                         ::testing::Combine(::testing::ValuesIn(failureCases()), ::testing::Values(Op::Verify, Op::Read),
                                            ::testing::Values(Waiting::Polling, Waiting::OnPlatform)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) == Op::Verify ? "_verify" : "_read") +
                                    (std::get<2>(p.param) == Waiting::Polling ? "_polling" : "_waiting");
                         });

}  // namespace
}  // namespace qm
