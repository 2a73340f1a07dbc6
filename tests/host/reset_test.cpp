/*
 * Calls IssueDeviceReset on a simulated platform and judges it by three things the fixture
 * exposes: what the device logged on the wire, what the platform counted in sleeps and channels,
 * and what the call left in the shared contract state. The last test does not call it and reads
 * the values test::loadTimeState() reports instead.
 */
#include <gtest/gtest.h>

#include "protocol/session.h"
#include "common/wire.h"
#include "quillmere.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

class IssueReset : public test::SimTest {};

TEST_F(IssueReset, WithTheDevicePresentSendsExactlyOneResetAfterTenSeconds) {
    auto device = os.addBootloader(test::twoRegionDevice());
    captureOutput();
    IssueDeviceReset();
    EXPECT_EQ(capturedOutput(), "inside the firmware update dll - IssueDeviceReset");

    // The whole report is compared, so a stray nonzero byte anywhere but at index 1 fails the
    // test.
    sim::Report reset{};
    reset[1] = CMD_RESET;
    ASSERT_EQ(device->wireLog().size(), 1u);
    EXPECT_EQ(device->wireLog()[0].bytes, reset);
    EXPECT_EQ(device->wireLog()[0].timeUs, 10'000'000u) << "two 5000 ms waits come before the search";
    EXPECT_EQ(os.sleeps(), (std::vector<std::uint32_t>{5000, 5000}));
    EXPECT_TRUE(contract.Status);
    EXPECT_EQ(contract.session.resetResult, RESULT_SUCCESS);
    EXPECT_EQ(os.openChannels(), 0u);
}

TEST_F(IssueReset, WithoutADeviceWritesNothing) {
    // One interface is listed, so the search has an entry to turn down rather than an empty list.
    os.interfaces = {sim::HidInterface{"\\\\?\\hid#mouse", sim::Identity{0x845E, 0x0001, 0, {}, {}}, true}};
    captureOutput();
    IssueDeviceReset();
    EXPECT_EQ(capturedOutput(), "inside the firmware update dll - IssueDeviceReset");
    EXPECT_FALSE(contract.Status);
    EXPECT_EQ(contract.session.resetResult, 0u);
    EXPECT_EQ(os.channelsOpened(), 0u);
    // Both 5000 ms waits pass even when nothing is found, which gives 10,000 ms.
    EXPECT_EQ(os.nowMs(), 10'000u);
}

TEST_F(IssueReset, LeavesMemoryMapAndOtherResultsAlone) {
    os.addBootloader(test::twoRegionDevice());
    ASSERT_TRUE(contract.session.map.resetMemoryMap());
    contract.session.map.memoryRegionsDetected = 1;
    contract.session.map.bytesPerAddress = 2;
    contract.session.queryResult = RESULT_SUCCESS;
    // Comparing the pointer as well as the counts shows a map that was freed and allocated again.
    const MemoryRegion* before = contract.session.map.memoryRegions;
    captureOutput();
    IssueDeviceReset();
    (void)capturedOutput();
    EXPECT_EQ(contract.session.map.memoryRegions, before);
    EXPECT_EQ(contract.session.map.memoryRegionsDetected, 1u);
    EXPECT_EQ(contract.session.map.bytesPerAddress, 2u);
    EXPECT_EQ(contract.session.queryResult, RESULT_SUCCESS);
}

TEST(LibraryState, EveryResultVariableIsZeroAtLoad) {
    const test::LoadTimeState& s = test::loadTimeState();
    EXPECT_EQ(s.results, (std::vector<unsigned>(s.results.size(), 0u)));
    EXPECT_FALSE(s.status);
    EXPECT_EQ(s.memoryRegions, nullptr);
    EXPECT_TRUE(s.noDevicePath);
}

}  // namespace
}  // namespace qm
