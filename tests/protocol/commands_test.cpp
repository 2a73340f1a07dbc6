/*
 * Checks that the reset and erase calls open a write channel, send one report and close the
 * channel again. The fixture attaches a simulated bootloader and lets the device search put its
 * path into the session's link. The tests then compare the session's result fields with the
 * reports the device received and the channels the platform opened.
 */
#include <gtest/gtest.h>

#include "protocol/session.h"
#include "link/search.h"
#include "protocol/commands.h"
#include "common/wire.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

sim::Report command(std::uint8_t code) {
    sim::Report r{};
    r[1] = code;
    return r;
}

class SingleShot : public test::SimTest {
protected:
    void SetUp() override {
        device = os.addBootloader(test::twoRegionDevice());
        ASSERT_TRUE(tryToFindHidDeviceFromVidPid(s.link));
    }
    std::shared_ptr<sim::SimDevice> device;
};

TEST_F(SingleShot, ResetAndEraseSendTheirCommandAndNothingElse) {
    resetDevice(s);
    eraseDevice(s);
    EXPECT_EQ(device->received(), (std::vector<sim::Report>{command(CMD_RESET), command(CMD_ERASE)}));
    EXPECT_EQ(s.resetResult, RESULT_SUCCESS);
    EXPECT_EQ(s.eraseResult, RESULT_SUCCESS);
    EXPECT_EQ(s.ErrorStatusWrite, 0u);
    EXPECT_EQ(os.openChannels(), 0u);
    ASSERT_EQ(os.openings().size(), 2u);
    for (const auto& o : os.openings()) EXPECT_EQ(o.access, platform::Access::Write);
    EXPECT_EQ(device->model().resetCount(), 1u);
    EXPECT_EQ(device->model().eraseCount(), 1u);
}

TEST_F(SingleShot, WriteChannelThatCannotOpenSendsNothing) {
    // Both calls try to open a channel, and the refusal code 5 has to come back in
    // ErrorStatusWrite.
    os.faults.open = [](const sim::OpenAttempt&) { return 5u; };
    resetDevice(s);
    eraseDevice(s);
    EXPECT_EQ(s.resetResult, RESULT_WRITE_ERROR);
    EXPECT_EQ(s.eraseResult, RESULT_WRITE_ERROR);
    EXPECT_EQ(s.ErrorStatusWrite, 5u);
    EXPECT_TRUE(device->received().empty());
    EXPECT_EQ(os.reportWrites(), 0u);
}

TEST_F(SingleShot, FailedWriteIsAWriteErrorAndTheChannelIsStillClosed) {
    os.faults.failWriteNumber = 1;
    resetDevice(s);
    EXPECT_EQ(s.resetResult, RESULT_WRITE_ERROR);
    // The channel did open here, so the open code stays 0 although the write failed.
    EXPECT_EQ(s.ErrorStatusWrite, 0u);
    EXPECT_EQ(os.openChannels(), 0u);
}

TEST_F(SingleShot, PathThatNamesNoDeviceFailsToOpen) {
    // The link keeps the path the search found, so the open itself has to fail.
    os.detach(os.interfaces[0].path);
    resetDevice(s);
    EXPECT_NE(s.ErrorStatusWrite, 0u);
    EXPECT_EQ(s.resetResult, RESULT_WRITE_ERROR);
}

}  // namespace
}  // namespace qm
