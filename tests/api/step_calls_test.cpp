// What a host that runs the update step by step relies on, seen on the wire
// and the clock of a simulated device: QM_HEX_LEAVE_OUT_UNVERIFIED (the
// configuration regions of a load stay blank and programming never addresses
// them) and qm_wait().

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "example_device.h"
#include "hex_writer.h"
#include "quillmere/session.h"
#include "support/sim_paths.h"
#include "support/temp_file.h"

namespace qm {
namespace {

// The default simulated device: program memory 0x400..0x5800, configuration 0xF80000..0xF8000C (address units).
constexpr std::uint32_t kConfigFirst = 0xF80000, kConfigEnd = 0xF8000C;

// Reports to the device that carry an address inside the configuration region.
std::size_t reportsAddressingConfig(const sim::SimDevice& device) {
    std::size_t n = 0;
    for (const auto& e : device.wireLog()) {
        if (e.direction != sim::Direction::ToDevice) continue;
        const std::uint8_t command = e.bytes[1];
        if (command != CMD_PROGRAM && command != CMD_PROGRAM_END && command != CMD_READ_DATA) continue;
        const std::uint32_t at = std::uint32_t{e.bytes[2]} | std::uint32_t{e.bytes[3]} << 8 |
                                 std::uint32_t{e.bytes[4]} << 16 | std::uint32_t{e.bytes[5]} << 24;
        n += at >= kConfigFirst && at < kConfigEnd;
    }
    return n;
}

struct Session {
    explicit Session(const std::string& path) {
        char error[256] = "";
        EXPECT_EQ(qm_open(path.c_str(), &s, error, sizeof error), QM_OK) << error;
    }
    ~Session() { qm_close(s); }
    qm_session* s = nullptr;
};

// With the flag nothing reaches the configuration region: no program packet,
// no end marker, no read; it stays as the erase left it. Without it the same
// update programs them (the count is not zero: the check can fail).
TEST(LeaveOutUnverified, NoReportAddressesTheConfigurationRegion) {
    const test::TempFile file(example::exampleHexText());
    for (const bool leaveOut : {true, false}) {
        SCOPED_TRACE(leaveOut ? "left out" : "programmed");
        const std::string path = test::uniqueSimPath("leave", leaveOut ? "" : "serial=programmed");
        Session session(path);
        ASSERT_NE(session.s, nullptr);
        const host::SimulatedDevice sim = test::inside(path);
        const std::uint64_t configByte = std::uint64_t{kConfigFirst} * 2;

        qm_update_options options = QM_INIT(qm_update_options);
        options.load_flags = leaveOut ? QM_HEX_LEAVE_OUT_UNVERIFIED : 0u;
        qm_hex_report report = QM_INIT(qm_hex_report);
        ASSERT_EQ(qm_update(session.s, file.path().c_str(), &options, &report), QM_OK) << qm_last_error(session.s);

        bool configPlaced = false;  // the report tells what the file holds there either way
        for (std::uint32_t k = 0; k < report.placed_range_count; ++k)
            configPlaced |= report.placed[k].end > configByte && report.placed[k].first < configByte + 24;
        EXPECT_TRUE(configPlaced);
        if (leaveOut) {
            EXPECT_EQ(reportsAddressingConfig(*sim.device), 0u);
            for (std::uint64_t k = 0; k < 24; ++k) {
                if ((configByte + k) % 4 == 3) continue;  // not stored by the device
                EXPECT_EQ(sim.device->model().readByte(configByte + k), 0xFF) << "erased, not programmed: " << k;
            }
            const std::uint8_t* image = nullptr;
            std::size_t size = 0;
            ASSERT_EQ(qm_get_image(session.s, 1, &image, &size), QM_OK);
            for (std::size_t k = 0; k < size; ++k) EXPECT_EQ(image[k], k % 4 == 3 ? 0x00 : 0xFF) << "image byte " << k;
        } else {
            EXPECT_GT(reportsAddressingConfig(*sim.device), 0u);
        }
        qm_device_state state;
        ASSERT_EQ(qm_get_device_state(session.s, &state), QM_OK);
        EXPECT_EQ(state, QM_DEVICE_RESET);
    }
}

// A file with data only for the configuration region holds nothing to
// program once it is left out: refused before the erase, by the check too.
TEST(LeaveOutUnverified, AFileOfConfigurationValuesOnlyHasNothingToProgram) {
    hex::Content content;
    content[kConfigFirst * 2] = {0x12, 0x34, 0x56, 0x00};
    const std::string text = hex::write(content, 16);
    qm_memory_map map = QM_INIT(qm_memory_map);
    map.bytes_per_address = 2;
    map.bytes_per_packet = 56;
    map.region_count = 2;
    map.regions[0] = {1, 0x400, 0x5400};
    map.regions[1] = {QM_REGION_UNVERIFIED, kConfigFirst, kConfigEnd - kConfigFirst};
    qm_load_options options = QM_INIT(qm_load_options);
    EXPECT_EQ(qm_check_hex_memory(text.data(), text.size(), &map, &options, nullptr, nullptr, 0), QM_OK);
    options.flags = QM_HEX_LEAVE_OUT_UNVERIFIED;
    char error[256] = "";
    EXPECT_EQ(qm_check_hex_memory(text.data(), text.size(), &map, &options, nullptr, error, sizeof error),
              QM_ERR_NOTHING_TO_PROGRAM);
    EXPECT_NE(std::string(error).find("configuration"), std::string::npos) << error;

    const std::string path = test::uniqueSimPath("leave");
    Session session(path);
    ASSERT_NE(session.s, nullptr);
    const host::SimulatedDevice sim = test::inside(path);
    qm_update_options update = QM_INIT(qm_update_options);
    update.load_flags = QM_HEX_LEAVE_OUT_UNVERIFIED;
    EXPECT_EQ(qm_update_memory(session.s, text.data(), text.size(), &update, nullptr), QM_ERR_NOTHING_TO_PROGRAM);
    EXPECT_EQ(test::commands(*sim.device, CMD_ERASE), 0u);
    EXPECT_EQ(test::commands(*sim.device, CMD_PROGRAM), 0u);
}

// A load with the flag and a later one without it: the second programs the
// configuration values again (the flag belongs to the load, not the session).
TEST(LeaveOutUnverified, BelongsToTheLoadThatAskedForIt) {
    const std::string text = example::exampleHexText();
    const std::string path = test::uniqueSimPath("leave");
    Session session(path);
    ASSERT_NE(session.s, nullptr);
    const host::SimulatedDevice sim = test::inside(path);
    ASSERT_EQ(qm_query(session.s, nullptr), QM_OK);
    qm_load_options options = QM_INIT(qm_load_options);
    options.flags = QM_HEX_LEAVE_OUT_UNVERIFIED;
    ASSERT_EQ(qm_load_hex_memory(session.s, text.data(), text.size(), &options, nullptr), QM_OK);
    options.flags = 0;
    ASSERT_EQ(qm_load_hex_memory(session.s, text.data(), text.size(), &options, nullptr), QM_OK);
    ASSERT_EQ(qm_erase(session.s), QM_OK);
    ASSERT_EQ(qm_wait_ready(session.s, 0), QM_OK);
    ASSERT_EQ(qm_program(session.s), QM_OK);
    EXPECT_GT(reportsAddressingConfig(*sim.device), 0u);
}

// qm_wait() passes on the session's clock (virtual here: at once), sends
// nothing, is bounded like every wait and ends at a cancel request.
TEST(Wait, PassesOnTheSessionsClockSendsNothingAndIsBounded) {
    const std::string path = test::uniqueSimPath("wait");
    Session session(path);
    ASSERT_NE(session.s, nullptr);
    const host::SimulatedDevice sim = test::inside(path);
    const std::uint64_t before = sim.system->nowUs();
    ASSERT_EQ(qm_wait(session.s, 5000), QM_OK) << qm_last_error(session.s);
    EXPECT_GE(sim.system->nowUs() - before, 5'000'000u);
    EXPECT_LT(sim.system->nowUs() - before, 5'100'000u);
    EXPECT_TRUE(sim.device->received().empty());
    EXPECT_EQ(qm_wait(session.s, 3'600'001), QM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qm_wait(nullptr, 1), QM_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(qm_cancel(session.s), QM_OK);
    EXPECT_EQ(qm_wait(session.s, 1000), QM_ERR_CANCELLED);
    EXPECT_EQ(qm_wait(session.s, 0), QM_OK) << "the request ended with the call it cancelled";
}

}  // namespace
}  // namespace qm
