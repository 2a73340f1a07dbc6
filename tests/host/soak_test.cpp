// Many updates in a row in one process: success and a failure at every stage,
// mixed, with the library state carried from one update to the next as in a
// long-running host. Each update gets a fresh simulated platform (its fault
// numbering starts at 0) that counts every channel, event and device-information
// set left open; under the sanitize preset the leak checker sees every
// allocation the updates make.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hex_writer.h"
#include "protocol/session.h"
#include "host/contract.h"
#include "common/wire.h"
#include "quillmere.h"
#include "support/sim_fixture.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using platform::Access;
using platform::ChannelMode;

enum class File { Firmware, Missing, Malformed, Elsewhere };

struct SoakCase {
    const char* name;
    File file;
    // Prepares the platform and the freshly attached device for this update.
    std::function<void(sim::SimPlatform&, sim::SimDevice&)> arrange;
    bool result;
    ErrorKind error;  // kind of the error the update ends with
};

void nothing(sim::SimPlatform&, sim::SimDevice&) {}

// Firmware for test::twoRegionDevice(); the high byte of odd addresses is 0, as
// the device reads it.
hex::Content firmware() {
    hex::Content c;
    std::vector<std::uint8_t> code(200), config(24);
    for (std::size_t k = 0; k < code.size(); ++k) code[k] = (k + 1) % 4 == 0 ? 0 : static_cast<std::uint8_t>(3 * k + 1);
    for (std::size_t k = 0; k < config.size(); ++k) config[k] = (k + 1) % 4 == 0 ? 0 : static_cast<std::uint8_t>(k);
    c[0x400 * 2] = code;
    c[0xF80000 * 2] = config;
    return c;
}

const std::vector<SoakCase>& cases() {
    static const std::vector<SoakCase> all = {
        {"Success", File::Firmware, nothing, true, ErrorKind::None},
        {"NoDevice", File::Firmware,
         [](sim::SimPlatform& os, sim::SimDevice&) { os.interfaces.clear(); }, false, ErrorKind::NotFound},
        {"ReadChannelWillNotOpen", File::Firmware,
         [](sim::SimPlatform& os, sim::SimDevice&) {
             os.faults.open = [](const sim::OpenAttempt& a) { return a.access == Access::Read ? 5u : 0u; };
         },
         false, ErrorKind::ReadChannel},
        {"QueryUnanswered", File::Firmware, [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.answerLimit = 0; },
         false, ErrorKind::Read},
        {"UnknownFamily", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) {
             d.behaviour.rewriteAnswers = [](const sim::Report& in, std::vector<sim::Report>& out) {
                 if (in[1] == CMD_QUERY) out[0][3] = 7;
             };
         },
         false, ErrorKind::UnusableDevice},
        {"HexFileMissing", File::Missing, nothing, false, ErrorKind::HexFile},
        {"HexFileMalformed", File::Malformed, nothing, false, ErrorKind::HexFile},
        {"NothingForThisDevice", File::Elsewhere, nothing, false, ErrorKind::NothingToProgram},
        {"EraseNotAccepted", File::Firmware,
         [](sim::SimPlatform& os, sim::SimDevice&) { os.faults.failWriteNumber = 2; }, false,  // write 1: query
         ErrorKind::Write},
        {"HandshakeUnanswered", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.answerLimit = 1; }, false, ErrorKind::Read},
        {"VerifyChannelWillNotOpen", File::Firmware,
         [](sim::SimPlatform& os, sim::SimDevice&) {
             os.faults.open = [](const sim::OpenAttempt& a) {
                 return a.mode == ChannelMode::Overlapped && a.access == Access::Read ? 31u : 0u;
             };
         },
         false, ErrorKind::ReadChannel},
        {"VerifyDifference", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) {
             d.behaviour.rewriteAnswers = [](const sim::Report& in, std::vector<sim::Report>& out) {
                 // Byte 63: the second-last payload byte (byte 64 is a filler byte).
                 if (in[1] == CMD_READ_DATA && !out.empty()) out[0][63] ^= 0x01;
             };
         },
         false, ErrorKind::Verify},
        {"DeviceFallsSilentInTheVerifyPass", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.answerLimit = 5; }, false, ErrorKind::Watchdog},
        {"DuplicateAnswer", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.duplicateAnswers = {3}; }, false,
         ErrorKind::BadAnswer},
        {"ReadCompletesWithAnError", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.readErrorStatus[2] = sim::kErrorGenFailure; }, false,
         ErrorKind::TransferStatus},
        {"WriteCompletesWithAnError", File::Firmware,
         [](sim::SimPlatform&, sim::SimDevice& d) { d.behaviour.writeErrorStatus[1] = sim::kErrorInvalidHandle; }, false,
         ErrorKind::TransferStatus},
    };
    return all;
}

class Soak : public ::testing::Test {
protected:
    Soak() { test::resetContractState(); }
    ~Soak() override { test::resetContractState(); }
};

TEST_F(Soak, ManyUpdatesInARowEachEndAsExpectedAndLeaveNothingOpen) {
    const test::TempFile good(hex::write(firmware()));
    const test::TempFile malformed(":0400000001020304F0\r\n");  // checksum off by one
    hex::Content elsewhere;
    elsewhere[0x00100000] = std::vector<std::uint8_t>(32, 0x5A);
    const test::TempFile outside(hex::write(elsewhere));
    const std::string missing = good.path() + ".missing";
    const std::string path = "\\\\?\\hid#vid_04d8&pid_003c#soak#0";

    constexpr std::size_t kRounds = 20;
    const std::size_t n = cases().size();
    std::size_t updates = 0, succeeded = 0;
    // The console trace of 300 updates stays out of the test log; so would
    // gtest's own messages, so what goes wrong is collected and reported after.
    std::vector<std::string> wrong;
    ::testing::internal::CaptureStdout();
    for (std::size_t round = 0; round < kRounds && wrong.empty(); ++round) {
        for (std::size_t k = 0; k < n && wrong.empty(); ++k) {
            // Every case once per round, in an order that changes from round to round.
            const SoakCase& c = cases()[(k * 7 + round * 3) % n];
            // Polling in 1 ms steps: the watchdog cases take 20,000 cycles, not a million.
            sim::SimPlatform os{std::make_unique<sim::VirtualClock>(1000)};
            const sim::ScopedPlatform installed{os};
            std::shared_ptr<sim::SimDevice> device = os.addBootloader(test::twoRegionDevice(), path);
            c.arrange(os, *device);
            const std::string& file = c.file == File::Firmware    ? good.path()
                                      : c.file == File::Missing   ? missing
                                      : c.file == File::Malformed ? malformed.path()
                                                                  : outside.path();

            const bool result = PerformFirmwareUpdate(file.c_str());
            ++updates;
            succeeded += result;
            const std::string what = std::string(c.name) + ", update " + std::to_string(updates) + ": ";
            if (result != c.result) wrong.push_back(what + "result " + std::to_string(result));
            const Error& error = host::contract().session.lastError;
            if (error.kind != c.error) wrong.push_back(what + "error " + kindName(error.kind) + ": " + error.message);
            if (os.openChannels() || os.openEvents())
                wrong.push_back(what + "left open: " + std::to_string(os.openChannels()) + " channels, " +
                                std::to_string(os.openEvents()) + " events");
            if (result)
                for (const auto& [at, bytes] : firmware())
                    for (std::size_t j = 0; j < bytes.size(); ++j)
                        if (device->model().readByte(at + j) != bytes[j])
                            wrong.push_back(what + "device byte " + std::to_string(at + j));
        }
    }
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
    EXPECT_EQ(updates, kRounds * n);
    EXPECT_EQ(succeeded, kRounds);
    RecordProperty("updates", static_cast<int>(updates));
    std::printf("soak: %zu updates, %zu succeeded\n", updates, succeeded);
}

}  // namespace
}  // namespace qm
