// The session path's own rules in the protocol engines: cancel requests seen
// within one slice of every blocking wait, a repeated answer dropped by the
// read-back, a device that went away or cannot be identified told as such.
// The contract's defaults (no cancel request, no drop) are covered where the
// engines are tested for the exports.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "link/channels.h"
#include "platform/forwarding_platform.h"
#include "protocol/commands.h"
#include "protocol/map_fixture.h"
#include "protocol/program.h"
#include "protocol/query.h"
#include "protocol/readback.h"
#include "protocol/ready.h"

namespace qm {
namespace {

using platform::Handle;

// Passes every call on to the simulated system; a blocking call that would
// still be blocked at `cancelAtUs` of virtual time sets the cancel flag at
// that moment, as a host's qm_cancel() from another thread would, and then
// blocks on for the rest of the time its caller asked for.
class CancelAt final : public platform::ForwardingPlatform {
public:
    CancelAt(sim::SimPlatform& os, std::atomic<bool>& flag, std::uint64_t atUs)
        : ForwardingPlatform(os), os_(os), flag_(flag), atUs_(atUs) {}

    std::uint32_t writeReport(Handle c, const std::uint8_t* r, std::uint32_t ms) override {
        return split(ms, sim::kErrorTimeout, [&](std::uint32_t part) { return os_.writeReport(c, r, part); });
    }
    std::uint32_t readReport(Handle c, std::uint8_t* r, std::uint32_t ms) override {
        return split(ms, sim::kErrorTimeout, [&](std::uint32_t part) { return os_.readReport(c, r, part); });
    }
    void waitForTransfers(platform::Transfer* const* t, std::size_t n, std::uint32_t ms) override {
        split(ms, 0, [&](std::uint32_t part) {
            os_.waitForTransfers(t, n, part);
            return os_.nowUs() >= atUs_ ? 0u : 1u;  // 1: a transfer completed before the moment
        });
    }
    void sleep(std::uint32_t ms) override {
        split(ms, 0, [&](std::uint32_t part) {
            os_.sleep(part);
            return 0u;
        });
    }

private:
    // Cuts one call of `ms` at the moment of the cancel; `blocked` is what the
    // first part returns when it was still waiting at that moment.
    template <typename Call>
    std::uint32_t split(std::uint32_t ms, std::uint32_t blocked, Call&& call) {
        const std::uint64_t now = os_.nowUs();
        if (flag_.load() || now + std::uint64_t{ms} * 1000 <= atUs_) return call(ms);
        const auto first = static_cast<std::uint32_t>((atUs_ - now + 999) / 1000);
        const std::uint32_t code = call(first);
        if (code != blocked || os_.nowUs() < atUs_) return code;
        flag_.store(true);
        cancelledAtUs = os_.nowUs();
        return call(ms - first);
    }

    sim::SimPlatform& os_;
    std::atomic<bool>& flag_;
    const std::uint64_t atUs_;

public:
    std::optional<std::uint64_t> cancelledAtUs;
};

class SessionPath : public test::MapTest {
protected:
    void SetUp() override {
        setUpDevice(2, 56, {{1, 0x000, 0x400}, {3, 0x800, 0x20}});
        s.waiting = Waiting::OnPlatform;
        s.namesUnplug = true;
        s.answersToldApart = true;
    }
    // The session's calls go through a platform that cancels 1 s from now.
    CancelAt& cancelInOneSecond() {
        cancelling.emplace(os, cancel, os.nowUs() + 1'000'000);
        s.link.bind(*cancelling);
        s.cancelRequested = &cancel;
        s.link.cancelRequested = &cancel;
        return *cancelling;
    }

public:
    std::atomic<bool> cancel{false};
    std::optional<CancelAt> cancelling;
};

// --- Cancel: each blocking step ends at the next slice ----------------------------------------

struct CancelCase {
    const char* name;
    std::function<void(SessionPath&)> arrange;  // puts the device where the step blocks
    std::function<void(Session&)> step;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelDuring : public SessionPath, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelDuring, EndsWithinOneSliceOfTheRequest) {
    GetParam().arrange(*this);
    CancelAt& at = cancelInOneSecond();
    GetParam().step(s);
    EXPECT_EQ(s.lastError.kind, ErrorKind::Cancelled) << s.lastError.message;
    ASSERT_TRUE(at.cancelledAtUs.has_value()) << "the step was not blocked at the moment of the cancel";
    EXPECT_LE(os.nowUs() - *at.cancelledAtUs, std::uint64_t{kCancelSliceMs} * 1000 + 5'000)
        << "the step went on after the cancel for " << (os.nowUs() - *at.cancelledAtUs) << " us";
    expectNothingLeftOpen();
}

void silent(SessionPath& test) { test.device->behaviour.answerLimit = 0; }
void busyAfterErase(SessionPath& test) {
    test.device->timing.busyAfterEraseUs = 40'000'000;
    eraseDevice(test.s);
    ASSERT_EQ(test.s.eraseResult, RESULT_SUCCESS);
}
// A node whose writes block while the device is busy (a USB hidraw node): the
// write that carries the step's next report holds the system's writer.
void busyAndBlocking(SessionPath& test) {
    test.device->timing.blockingWrites = true;
    busyAfterErase(test);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CancelDuring,
    ::testing::Values(
        CancelCase{"fixed_wait", [](SessionPath&) {}, [](Session& s) {
                       link::sleepFor(s.link, 5000);
                       if (s.cancelled()) s.failCancelled();
                   }},
        CancelCase{"query_of_a_silent_device", silent, [](Session& s) { queryDevice(s); }},
        CancelCase{"ready_wait_of_a_busy_device", busyAfterErase, [](Session& s) { waitUntilReady(s, 30000); }},
        CancelCase{"program_of_a_busy_device",
                   [](SessionPath& test) {
                       busyAfterErase(test);
                       test.fillContent(0, 0, 64);
                   },
                   [](Session& s) { sendImages(s); }},
        CancelCase{"verify_of_a_silent_device", silent, [](Session& s) { verifyDevice(s); }},
        CancelCase{"read_of_a_silent_device", silent, [](Session& s) { readDevice(s); }},
        CancelCase{"region_read_of_a_silent_device", silent, [](Session& s) { readRegion(s, 0); }},
        CancelCase{"query_of_a_busy_device_whose_writes_block", busyAndBlocking, [](Session& s) { queryDevice(s); }},
        CancelCase{"ready_wait_of_a_busy_device_whose_writes_block", busyAndBlocking,
                   [](Session& s) { waitUntilReady(s, 30000); }},
        CancelCase{"program_of_a_busy_device_whose_writes_block",
                   [](SessionPath& test) {
                       busyAndBlocking(test);
                       test.fillContent(0, 0, 64);
                   },
                   [](Session& s) { sendImages(s); }},
        CancelCase{"verify_of_a_busy_device_whose_writes_block", busyAndBlocking, [](Session& s) { verifyDevice(s); }},
        CancelCase{"read_of_a_busy_device_whose_writes_block", busyAndBlocking, [](Session& s) { readDevice(s); }},
        CancelCase{"reset_of_a_busy_device_whose_writes_block", busyAndBlocking, [](Session& s) { resetDevice(s); }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SessionPath, WithoutACancelRequestATransferKeepsItsWholeBound) {
    // The slices change nothing else: a silent device's query still waits its 5 s.
    s.cancelRequested = &cancel;
    s.link.cancelRequested = &cancel;
    device->behaviour.answerLimit = 0;
    const std::uint64_t start = os.nowUs();
    queryDevice(s);
    EXPECT_EQ(s.lastError.kind, ErrorKind::Read) << s.lastError.message;
    EXPECT_GE(os.nowUs() - start, 5'000'000u);
    EXPECT_LT(os.nowUs() - start, 5'100'000u);
}

// --- Repeated answers ----------------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::function<void(sim::SimDevice&)> arrange;
    bool drop;            // the session path's rule
    ErrorKind expected;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
class Answers : public SessionPath, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ARepeatIsDroppedOnTheSessionPathOnlyAndNothingElseIs) {
    const AnswerCase& c = GetParam();
    fillContent(0, 0, contentBytes(0));
    blankFillers(0);
    deviceHoldsImages();
    c.arrange(*device);
    s.answersToldApart = c.drop;
    const bool ok = verifyDevice(s);
    EXPECT_EQ(s.lastError.kind, c.expected) << s.lastError.message;
    EXPECT_EQ(ok, c.expected == ErrorKind::None);
}

INSTANTIATE_TEST_SUITE_P(
    Verify, Answers,
    ::testing::Values(
        AnswerCase{"repeat_dropped", [](sim::SimDevice& d) { d.behaviour.duplicateAnswers = {1, 5}; }, true,
                   ErrorKind::None},
        AnswerCase{"repeat_of_the_last_answer_of_a_region", [](sim::SimDevice& d) { d.behaviour.duplicateAnswers = {36}; },
                   true, ErrorKind::None},
        AnswerCase{"repeat_fails_without_the_rule", [](sim::SimDevice& d) { d.behaviour.duplicateAnswers = {1}; },
                   false, ErrorKind::BadAnswer},
        AnswerCase{"unsolicited_report_still_fails",
                   [](sim::SimDevice& d) {
                       d.behaviour.unsolicitedAfter = {{0, test::dataReport(CMD_READ_DATA, 0x001, 56)}};  // asked by nobody
                   },
                   true, ErrorKind::BadAnswer},
        AnswerCase{"changed_repeat_still_fails",
                   [](sim::SimDevice& d) {
                       int n = 0;
                       d.behaviour.rewriteAnswers = [n](const sim::Report& in, std::vector<sim::Report>& out) mutable {
                           if (in[1] != CMD_READ_DATA || out.empty() || ++n != 2) return;
                           sim::Report again = out[0];
                           again[64] ^= 1;  // the same request answered twice, the second time differently
                           out.push_back(again);
                       };
                   },
                   true, ErrorKind::BadAnswer}),
    [](const auto& row) { return std::string(row.param.name); });

// A stale answer ahead of the fresh one: the device answers one read request
// twice, first with the bytes the image expects (an earlier answer of the
// same request, repeated by the transport or left over), then with what it
// holds, which differs in one byte. Taken first, the stale answer would pass
// the byte; the run must not report success while the fresh one is there,
// at the last packet as in the middle, on either path's rules.
struct StaleCase {
    const char* name;
    bool (*step)(Session&);
    std::uint8_t region;
    std::uint32_t target;  // the request answered twice, in address units
    bool sessionRules;
};
void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }
class StaleAhead : public SessionPath, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleAhead, AnAnswerRepeatedWithOtherBytesFailsTheRun) {
    const StaleCase& c = GetParam();
    s.answersToldApart = c.sessionRules;
    for (std::uint8_t i = 0; i < 2; ++i) {
        fillContent(i, 0, contentBytes(i), i + 1u);
        blankFillers(i);
    }
    deviceHoldsImages();
    const std::uint32_t target = c.target;
    const std::size_t offset = (target - s.map.memoryRegions[c.region].address.get()) * 2 + 1;
    const std::uint8_t expected = image(c.region)[offset];
    device->model().writeByte(byteAddress(c.region, offset), static_cast<std::uint8_t>(expected ^ 0x5A));
    device->behaviour.rewriteAnswers = [&](const sim::Report& in, std::vector<sim::Report>& out) {
        if (in[1] != CMD_READ_DATA || test::le32At(in, 2) != target || out.empty()) return;
        sim::Report stale = out[0];
        stale[65 - stale[6] + 1] = expected;
        out.insert(out.begin(), stale);
    };
    EXPECT_FALSE(c.step(s));
    EXPECT_EQ(s.lastError.kind, ErrorKind::BadAnswer) << s.lastError.message;
    EXPECT_EQ(s.lastError.at, target) << s.lastError.message;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StaleAhead,
    // Region 0: 0x400 units from 0, 28 per request (its last at 36 * 28);
    // region 1 (not verified, read): 0x20 units from 0x800.
    ::testing::Values(StaleCase{"verify_last_packet", verifyDevice, 0, 36 * 28, true},
                      StaleCase{"verify_middle_packet", verifyDevice, 0, 10 * 28, true},
                      StaleCase{"verify_region_last_packet", [](Session& s) { return verifyRegion(s, 0); }, 0, 36 * 28,
                                true},
                      StaleCase{"verify_region_middle_packet", [](Session& s) { return verifyRegion(s, 0); }, 0,
                                10 * 28, true},
                      StaleCase{"read_last_packet", readDevice, 1, 0x800 + 28, true},
                      StaleCase{"read_middle_packet", readDevice, 0, 10 * 28, true},
                      StaleCase{"read_region_last_packet", [](Session& s) { return readRegion(s, 0); }, 0, 36 * 28,
                                true},
                      StaleCase{"contract_verify_last_packet", verifyDevice, 0, 36 * 28, false},
                      StaleCase{"contract_verify_middle_packet", verifyDevice, 0, 10 * 28, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Answers of an earlier exchange that come late: each is told apart from the
// next exchange's own and dropped, and the next exchange passes.
struct LateCase {
    const char* name;
    std::function<void(SessionPath&)> leaveLate;  // an exchange that ends with answers still on their way
    std::function<bool(Session&)> next;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
class LateAnswers : public SessionPath, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswers, AreNeverTakenForTheNextExchangesOwn) {
    const LateCase& c = GetParam();
    device->timing.lateAnswers = true;
    fillContent(0, 0, contentBytes(0));
    blankFillers(0);
    deviceHoldsImages();
    c.leaveLate(*this);
    ASSERT_TRUE(device->nextAnswerTime().has_value()) << "no answer is on its way";
    cancel.store(false);
    s.lastError = Error{};
    EXPECT_TRUE(c.next(s)) << s.lastError.message;
    EXPECT_EQ(s.lastError.kind, ErrorKind::None) << s.lastError.message;
    expectNothingLeftOpen();
}

// A verify cancelled while its requests are answered slowly, 20 ms each.
void cancelledVerify(SessionPath& test) {
    test.device->timing.answerLatencyUs = 20'000;
    test.s.cancelRequested = &test.cancel;
    test.s.link.cancelRequested = &test.cancel;
    std::size_t requests = 0;
    test.device->behaviour.rewriteAnswers = [&test, requests](const sim::Report& in, std::vector<sim::Report>&) mutable {
        if (in[1] == CMD_READ_DATA && ++requests == 15) test.cancel.store(true);
    };
    EXPECT_FALSE(verifyDevice(test.s));
    ASSERT_EQ(test.s.lastError.kind, ErrorKind::Cancelled) << test.s.lastError.message;
    test.device->behaviour.rewriteAnswers = nullptr;
}
// A device that answers 5.5 s late, past the read's 5 s bound: the query
// fails, and its answer comes during the next exchange, ahead of that one's own.
void timedOutQuery(SessionPath& test) {
    test.device->timing.answerLatencyUs = 5'500'000;
    const std::uint8_t regions = test.s.map.memoryRegionsDetected;
    queryDevice(test.s);
    ASSERT_EQ(test.s.lastError.kind, ErrorKind::Read) << test.s.lastError.message;
    // The failed query left no map; the setup's comes back, with its images.
    test.s.map.memoryRegionsDetected = regions;
    test.s.map.rebuildMemoryRegions();
    test.fillContent(0, 0, test.contentBytes(0));
    test.blankFillers(0);
}

// The query's map is the device's, not one read from another answer.
bool queryMatches(Session& s) {
    const std::uint8_t packet = s.map.bytesPerPacket, regions = s.map.memoryRegionsDetected;
    queryDevice(s);
    return !s.lastError && s.map.bytesPerPacket == packet && s.map.memoryRegionsDetected == regions;
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, LateAnswers,
    ::testing::Values(LateCase{"query_after_a_cancelled_verify", cancelledVerify, queryMatches},
                      LateCase{"ready_wait_after_a_cancelled_verify", cancelledVerify,
                               [](Session& s) { return waitUntilReady(s, 30000); }},
                      LateCase{"verify_after_a_cancelled_verify", cancelledVerify, verifyDevice},
                      LateCase{"read_after_a_cancelled_verify", cancelledVerify, readDevice},
                      LateCase{"verify_after_a_query_that_timed_out", timedOutQuery, verifyDevice},
                      LateCase{"read_after_a_query_that_timed_out", timedOutQuery, readDevice}),
    [](const auto& row) { return std::string(row.param.name); });

// --- A device gone, a device that cannot be identified -----------------------------------------

TEST_F(SessionPath, AnUnplugBeforeAnyProgramReportIsToldAsSuchAndNothingCounted) {
    fillContent(0, 0, 64);
    os.unplug(s.link.devicePath);
    const bool sent = sendImages(s);
    EXPECT_FALSE(sent);
    EXPECT_EQ(s.lastError.kind, ErrorKind::Unplugged) << s.lastError.message;
    EXPECT_NE(s.lastError.message.find("the device was unplugged or reset"), std::string::npos) << s.lastError.message;
    EXPECT_EQ(s.lastError.message.find("partly programmed"), std::string::npos) << s.lastError.message;
    EXPECT_EQ(s.programReportsWritten, 0u);
}

TEST_F(SessionPath, AnUnplugMidProgramCountsWhatReachedTheDevice) {
    fillContent(0, 0, contentBytes(0));
    std::size_t programs = 0;
    device->behaviour.rewriteAnswers = [&](const sim::Report& in, std::vector<sim::Report>&) {
        if (in[1] == CMD_PROGRAM && ++programs == 5) os.unplug(s.link.devicePath);
    };
    EXPECT_FALSE(sendImages(s));
    EXPECT_EQ(s.lastError.kind, ErrorKind::Unplugged) << s.lastError.message;
    EXPECT_GE(s.programReportsWritten, 5u);
    EXPECT_EQ(s.programReportsWritten, received(CMD_PROGRAM).size() + received(CMD_PROGRAM_END).size())
        << "the count is what reached the device";
}

TEST_F(SessionPath, TheContractsRulesKeepTheStepsOwnFailure) {
    s.namesUnplug = false;
    fillContent(0, 0, 64);
    os.unplug(s.link.devicePath);
    EXPECT_FALSE(sendImages(s));
    EXPECT_NE(s.lastError.kind, ErrorKind::Unplugged) << s.lastError.message;
}

// The system cannot tell who is behind the node.
class NoIdentity final : public platform::ForwardingPlatform {
public:
    using ForwardingPlatform::ForwardingPlatform;
    std::uint32_t identify(Handle, platform::HidInterface&) override { return sim::kErrorGenFailure; }
};

TEST_F(SessionPath, AnIdentityThatCannotBeReadIsNotASwappedDevice) {
    NoIdentity blind(os);
    s.link.bind(blind);
    s.link.expected = platform::HidInterface{};
    s.link.expected->serialNumber = "SN";
    queryDevice(s);
    EXPECT_EQ(s.lastError.kind, ErrorKind::Identity) << s.lastError.message;
    EXPECT_NE(s.lastError.message.find("could not be read"), std::string::npos) << s.lastError.message;
    EXPECT_TRUE(device->received().empty()) << "nothing is sent to a device nobody could identify";
}

TEST_F(SessionPath, ASwappedDevicesSerialNumberIsEscapedInTheSentence) {
    s.link.expected = platform::HidInterface{};
    s.link.expected->serialNumber = "MINE";
    device->identity.serialNumber = "EVIL\x1b[2J\x07";
    queryDevice(s);
    EXPECT_EQ(s.lastError.kind, ErrorKind::DeviceChanged);
    EXPECT_NE(s.lastError.message.find("EVIL\\x1B[2J\\x07"), std::string::npos) << s.lastError.message;
    EXPECT_EQ(s.lastError.message.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace qm
