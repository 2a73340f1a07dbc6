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
        s.dropRepeatedAnswers = true;
    }
    // The session's calls go through a platform that cancels 1 s from now.
    CancelAt& cancelInOneSecond() {
        cancelling.emplace(os, cancel, os.nowUs() + 1'000'000);
        s.link.bind(*cancelling);
        s.cancelRequested = &cancel;
        s.link.cancelRequested = &cancel;
        return *cancelling;
    }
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
        CancelCase{"region_read_of_a_silent_device", silent, [](Session& s) { readRegion(s, 0); }}),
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
    s.dropRepeatedAnswers = c.drop;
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
