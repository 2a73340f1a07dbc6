// The update sequence from the erase to the reset, with the contract's rules
// and the session's, over the same device and the same failures: what each
// failure leads to (reset or not, after which wait), the state the device is
// left in and the step that is named.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "map_fixture.h"
#include "protocol/sequence.h"

namespace qm {
namespace {

enum class Rules { Contract, SessionReady, SessionFixed };

SequenceRules rulesOf(Rules r) {
    switch (r) {
    case Rules::Contract: return contractRules();
    case Rules::SessionReady: return sessionRules(false, 2000, 0);
    case Rules::SessionFixed: return sessionRules(true, 0, 0);
    }
    return {};
}

const char* nameOf(Rules r) {
    switch (r) {
    case Rules::Contract: return "contract";
    case Rules::SessionReady: return "session_ready";
    case Rules::SessionFixed: return "session_fixed";
    }
    return "";
}

class Sequence : public test::MapTest {
public:
    void SetUp() override {
        setUpDevice(2, 56, {{1, 0x400, 0x80}, {3, 0x800, 8}});
        fillContent(0, 0, contentBytes(0));
        fillContent(1, 0, contentBytes(1), 3);
        blankFillers(0);
        blankFillers(1);
    }

    SequenceResult runWith(Rules r) {
        rules = rulesOf(r);
        UpdateSequence sequence(s, rules, reached);
        return sequence.run();
    }

    SequenceRules rules;
    Reached reached = Reached::Untouched;
};

// A failure at each step, and none.
struct Failure {
    const char* name;
    std::function<void(Sequence&, Rules)> plant;
    UpdateStep step;  // the step named (for a success: unused)
    bool ok;
};

const Failure kFailures[] = {
    {"none", [](Sequence&, Rules) {}, UpdateStep::Reset, true},
    {"erase_report_not_written", [](Sequence& t, Rules) { t.os.faults.failWriteNumber = 1; }, UpdateStep::Erase, false},
    {"no_answer_after_the_erase", [](Sequence& t, Rules) { t.device->behaviour.answerLimit = 0; },
     UpdateStep::WaitReady, false},
    {"first_program_report_not_written", [](Sequence& t, Rules) { t.os.faults.failWriteNumber = 3; },
     UpdateStep::Program, false},
    {"a_byte_differs_at_the_verify",
     [](Sequence& t, Rules) {
         t.device->behaviour.rewriteAnswers = [](const sim::Report& in, std::vector<sim::Report>& out) {
             if (in[1] == CMD_READ_DATA && !out.empty()) out[0][63] ^= 0x01;  // not a filler byte
         };
     },
     UpdateStep::Verify, false},
    {"reset_report_not_written",
     [](Sequence& t, Rules r) {
         // The reset's channel is the last blocking write channel: the contract's
         // second (after programming's), the session's third (after the erase's
         // and the ready wait's).
         const std::size_t last = r == Rules::Contract ? 2 : 3;
         t.os.faults.open = [last, n = std::size_t{0}](const sim::OpenAttempt& a) mutable {
             const bool blockingWrite = a.access == platform::Access::Write && a.mode == platform::ChannelMode::Blocking;
             return blockingWrite && ++n == last ? sim::kErrorGenFailure : 0u;
         };
     },
     UpdateStep::Reset, false},
};

// What each rule set makes of a failure.
struct Expected {
    bool ok;
    bool resetSent;      // a reset report reached the device
    std::uint32_t waitBeforeMs;  // the wait of the rules' own the reset followed (0: none)
    Reached reached;
};

Expected expectedFor(Rules r, const Failure& f) {
    const std::string n = f.name;
    if (r == Rules::Contract) {
        // The contract sends its reset after every failure, 10,000 ms later,
        // and looks at no reset's outcome.
        const Reached reached = n == "none" || n == "reset_report_not_written" ? Reached::Verified
                                : n == "a_byte_differs_at_the_verify"          ? Reached::VerifyFailed
                                : n == "erase_report_not_written"              ? Reached::Untouched
                                                                                : Reached::Erased;
        const bool verified = f.ok || n == "reset_report_not_written";
        return {verified, n != "reset_report_not_written", verified ? 5000u : 10000u,
                n == "none" ? Reached::Reset : reached};
    }
    // The session sends no reset once something failed.
    if (n == "none") return {true, true, r == Rules::SessionFixed ? 5000u : 0u, Reached::Reset};
    if (n == "reset_report_not_written") return {false, false, r == Rules::SessionFixed ? 5000u : 0u, Reached::Verified};
    const Reached reached = n == "a_byte_differs_at_the_verify" ? Reached::VerifyFailed
                            : n == "erase_report_not_written"   ? Reached::Untouched
                                                                : Reached::Erased;
    return {false, false, 0, reached};
}

class SequenceRulesTable : public Sequence, public ::testing::WithParamInterface<std::tuple<Rules, Failure>> {};

TEST_P(SequenceRulesTable, EachFailureLeadsWhereTheRulesSay) {
    const auto& [r, f] = GetParam();
    f.plant(*this, r);
    const Expected want = expectedFor(r, f);
    const SequenceResult result = runWith(r);

    EXPECT_EQ(result.ok, want.ok) << s.lastError.message;
    if (!want.ok) {
        EXPECT_EQ(result.failedStep, f.step);
        EXPECT_TRUE(s.lastError) << "the failure keeps its own error, whatever follows it";
    }
    if (want.ok) {
        EXPECT_FALSE(s.lastError) << s.lastError.message;
    }
    const std::vector<sim::Report> resets = received(CMD_RESET);
    EXPECT_EQ(resets.size(), want.resetSent ? 1u : 0u);
    EXPECT_EQ(result.resetSent, want.resetSent);
    if (want.resetSent) {
        EXPECT_EQ(device->received().back()[1], CMD_RESET) << "the reset comes last";
    }
    const std::vector<std::uint32_t> sleeps = os.sleeps();
    if (want.waitBeforeMs) {
        ASSERT_FALSE(sleeps.empty());
        EXPECT_EQ(sleeps.back(), want.waitBeforeMs) << "the wait before the reset";
    } else {
        EXPECT_TRUE(std::none_of(sleeps.begin(), sleeps.end(), [](std::uint32_t ms) { return ms >= 5000; }) ||
                    r == Rules::SessionFixed);
    }
    EXPECT_EQ(reached, want.reached);
    if (r != Rules::Contract && std::string(f.name) == "reset_report_not_written") {
        EXPECT_EQ(s.lastError.message.rfind("the device is verified but not reset: ", 0), 0u) << s.lastError.message;
    }
    expectNothingLeftOpen();
}

INSTANTIATE_TEST_SUITE_P(All, SequenceRulesTable,
                         ::testing::Combine(::testing::Values(Rules::Contract, Rules::SessionReady, Rules::SessionFixed),
                                            ::testing::ValuesIn(kFailures)),
                         [](const auto& p) {
                             return std::string(nameOf(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
                         });

TEST_F(Sequence, TheContractErasesShakesHandsAndProgramsOnOnePairOfChannels) {
    ASSERT_TRUE(runWith(Rules::Contract).ok) << s.lastError.message;
    // Blocking channels: one write and one read channel for erase to the last
    // program report; then the verify pass's overlapped ones and the reset's.
    std::size_t blockingReads = 0, blockingWrites = 0;
    for (const sim::OpenAttempt& a : os.openings())
        if (a.mode == platform::ChannelMode::Blocking)
            ++(a.access == platform::Access::Read ? blockingReads : blockingWrites);
    EXPECT_EQ(blockingReads, 1u);
    EXPECT_EQ(blockingWrites, 2u) << "programming's and the reset's";
    const std::vector<sim::Report> all = device->received();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0][1], CMD_ERASE);
    EXPECT_EQ(all[1][1], CMD_QUERY);
    EXPECT_EQ(os.sleeps().front(), 5000u) << "the wait after the erase";
}

TEST_F(Sequence, TheContractClosesItsChannelsBeforeTheResetAfterAFailure) {
    device->behaviour.answerLimit = 0;  // no answer to the query after the erase
    std::size_t openAtTheReset = 99;
    os.faults.open = [&](const sim::OpenAttempt& a) {
        if (a.access == platform::Access::Write && a.number > 0) openAtTheReset = os.openChannels();
        return 0u;
    };
    EXPECT_FALSE(runWith(Rules::Contract).ok);
    EXPECT_EQ(received(CMD_RESET).size(), 1u);
    EXPECT_EQ(openAtTheReset, 0u) << "programming's channels were still open";
}

TEST_F(Sequence, TheSessionsRulesLeaveOutTheRegionsAskedAndNoReportAddressesThem) {
    rules = sessionRules(false, 0, 0b10);  // region 1, the configuration region
    UpdateSequence sequence(s, rules, reached);
    ASSERT_TRUE(sequence.run().ok) << s.lastError.message;
    for (const sim::Report& r : device->received())
        if (r[1] == CMD_PROGRAM || r[1] == CMD_PROGRAM_END) {
            EXPECT_LT(test::le32At(r, 2), 0x800u) << "addresses region 1";
        }
    for (std::size_t k = 0; k < contentBytes(0); ++k)
        ASSERT_EQ(device->model().readByte(byteAddress(0, k)), image(0)[k]) << k;
    for (std::size_t k = 0; k < contentBytes(1); ++k)
        EXPECT_EQ(device->model().readByte(byteAddress(1, k)), device->model().blankValue(byteAddress(1, k))) << k;
    EXPECT_EQ(s.map.memoryRegionsDetected, 2u) << "the whole map is back";
}

TEST_F(Sequence, NothingIsErasedWhenTheMapCannotBeProgrammed) {
    for (Rules r : {Rules::Contract, Rules::SessionReady}) {
        SCOPED_TRACE(nameOf(r));
        const std::uint8_t packet = s.map.bytesPerPacket;
        s.map.bytesPerPacket = 59;
        EXPECT_FALSE(runWith(r).ok);
        s.map.bytesPerPacket = packet;
        EXPECT_EQ(s.lastError.kind, ErrorKind::UnusableDevice);
        EXPECT_TRUE(device->received().empty()) << "not even a reset";
    }
}

}  // namespace
}  // namespace qm
