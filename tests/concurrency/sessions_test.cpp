// Sessions are independent: two sessions on two devices, driven from two
// threads at once, do not disturb each other. Run under ThreadSanitizer by
// the `tsan` preset (and in every other preset too).
//  - Two simulated devices, through the session API.
//  - Two fake hidraw nodes (pseudo-terminals with a bootloader model answering
//    at the other end), through the library's sessions over one hidraw backend.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "example_device.h"
#include "hex_writer.h"
#include "host/simulated.h"
#include "host/steps.h"
#include "linux/fake_tree.h"
#include "platform/hidraw_platform.h"
#include "protocol/commands.h"
#include "protocol/program.h"
#include "protocol/query.h"
#include "protocol/readback.h"
#include "protocol/ready.h"
#include "quillmere/session.h"
#include "sim/bootloader_model.h"
#include "support/temp_file.h"

namespace qm {
namespace {

const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

bool holdsFirmware(const sim::BootloaderModel& model) {
    for (const auto& [at, bytes] : example::firmwareFor(example::defaultDevice()))
        for (std::size_t k = 0; k < bytes.size(); ++k)
            if (model.readByte(at + k) != bytes[k]) return false;
    return true;
}

// --- Simulated devices, through the API ------------------------------------------------------

TEST(ConcurrentSessions, TwoSimulatedDevicesUpdatedFromTwoThreadsAtOnce) {
    const std::string paths[2] = {"sim:concurrent-a?busy-after-erase=1000", "sim:concurrent-b?family=2&packet=58"};
    qm_status results[2][3] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            qm_session* session = nullptr;
            char error[200];
            if (qm_open(paths[t].c_str(), &session, error, sizeof error) != QM_OK) return;
            for (auto& result : results[t]) result = qm_update(session, exampleFile().path().c_str(), nullptr, nullptr);
            qm_close(session);
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
        for (const qm_status result : results[t]) EXPECT_EQ(result, QM_OK) << paths[t];
        host::SimulatedDevice sim;
        Error e;
        ASSERT_TRUE(host::simulatedDevice(paths[t].substr(0, paths[t].find('?')), sim, e));
        EXPECT_TRUE(holdsFirmware(sim.device->model())) << paths[t];
        EXPECT_EQ(sim.device->model().eraseCount(), 3u);
    }
}

// One copy of the images for several sessions: two devices programmed and
// verified from it on two threads, while the session that loaded it loads a
// device image of its own on a third and a fourth session takes the copy.
TEST(ConcurrentSessions, SharedImagesServeSeveralThreadsWhileTheSourceLoadsAgain) {
    const std::string paths[4] = {"sim:shared-src", "sim:shared-a", "sim:shared-b", "sim:shared-late"};
    qm_session* sessions[4] = {};
    for (int k = 0; k < 4; ++k) {
        char error[200];
        ASSERT_EQ(qm_open(paths[k].c_str(), &sessions[k], error, sizeof error), QM_OK) << error;
    }
    ASSERT_EQ(qm_query(sessions[0], nullptr), QM_OK);
    ASSERT_EQ(qm_load_hex(sessions[0], exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    for (int k = 1; k < 3; ++k) {
        ASSERT_EQ(qm_share_images(sessions[k], sessions[0]), QM_OK);
        ASSERT_EQ(qm_query(sessions[k], nullptr), QM_OK);
    }
    ASSERT_EQ(qm_query(sessions[3], nullptr), QM_OK);
    qm_status results[4] = {QM_ERR_INTERNAL, QM_ERR_INTERNAL, QM_ERR_INTERNAL, QM_ERR_INTERNAL};
    std::vector<std::thread> threads;
    for (int k = 1; k < 3; ++k)
        threads.emplace_back([&, k] { results[k] = qm_update_loaded(sessions[k], nullptr); });
    threads.emplace_back([&] {
        static const char own[] = ":020000040000FA\n:04080000112233444A\n:00000001FF\n";
        results[0] = qm_load_hex_memory(sessions[0], own, sizeof own - 1, nullptr, nullptr);
    });
    threads.emplace_back([&] {
        // Before or after the source's new load: the copy of the example either way, or nothing to share.
        const qm_status shared = qm_share_images(sessions[3], sessions[0]);
        results[3] = shared == QM_OK ? qm_update_loaded(sessions[3], nullptr) : shared;
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(results[0], QM_OK);
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(results[k], QM_OK) << paths[k];
        host::SimulatedDevice sim;
        Error e;
        ASSERT_TRUE(host::simulatedDevice(paths[k], sim, e));
        EXPECT_TRUE(holdsFirmware(sim.device->model())) << paths[k];
    }
    EXPECT_TRUE(results[3] == QM_OK || results[3] == QM_ERR_WRONG_STATE) << qm_status_name(results[3]);
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(qm_get_image(sessions[0], 0, &bytes, &size), QM_OK);
    EXPECT_EQ(bytes[0], 0x11) << "the source holds its own load";
    for (qm_session* s : sessions) qm_close(s);
}

// Every holder of shared images loads a file of its own at once: each first
// takes a copy of the shared images, and whichever lets go last frees them
// (none may take the buffers back while another copies from them).
TEST(ConcurrentSessions, EveryHolderOfSharedImagesLoadsAgainAtOnce) {
    const std::string paths[3] = {"sim:reload-src", "sim:reload-a", "sim:reload-b"};
    qm_session* sessions[3] = {};
    for (int k = 0; k < 3; ++k) {
        char error[200];
        ASSERT_EQ(qm_open(paths[k].c_str(), &sessions[k], error, sizeof error), QM_OK) << error;
    }
    ASSERT_EQ(qm_query(sessions[0], nullptr), QM_OK);
    ASSERT_EQ(qm_load_hex(sessions[0], exampleFile().path().c_str(), nullptr, nullptr), QM_OK);
    for (int k = 1; k < 3; ++k) {
        ASSERT_EQ(qm_share_images(sessions[k], sessions[0]), QM_OK);
        ASSERT_EQ(qm_query(sessions[k], nullptr), QM_OK);
    }
    static const char own[3][64] = {":020000040000FA\n:04080000112233444A\n:00000001FF\n",
                                    ":020000040000FA\n:04080000556677883A\n:00000001FF\n",
                                    ":020000040000FA\n:0408000099AABBCC2A\n:00000001FF\n"};
    qm_status results[3] = {QM_ERR_INTERNAL, QM_ERR_INTERNAL, QM_ERR_INTERNAL};
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k)
        threads.emplace_back([&, k] {
            results[k] = qm_load_hex_memory(sessions[k], own[k], std::strlen(own[k]), nullptr, nullptr);
        });
    for (auto& thread : threads) thread.join();
    const std::uint8_t firsts[3] = {0x11, 0x55, 0x99};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(results[k], QM_OK) << paths[k];
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(qm_get_image(sessions[k], 0, &bytes, &size), QM_OK);
        EXPECT_EQ(bytes[0], firsts[k]) << paths[k] << " holds its own load";
    }
    for (qm_session* s : sessions) qm_close(s);
}

TEST(ConcurrentSessions, CancelFromAnotherThreadEndsARunningUpdate) {
    // Real time, USB full-speed pacing: the update takes a second or more.
    qm_session* session = nullptr;
    char error[200];
    ASSERT_EQ(qm_open("sim:concurrent-cancel?clock=real&pacing=usb-full-speed", &session, error, sizeof error), QM_OK)
        << error;
    std::atomic<bool> started{false};
    qm_set_progress(session, [](void* c, qm_stage stage, uint64_t, uint64_t) {
        if (stage == QM_STAGE_PROGRAM) static_cast<std::atomic<bool>*>(c)->store(true);
    }, &started);
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qm_cancel(session);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qm_update(session, exampleFile().path().c_str(), nullptr, nullptr), QM_ERR_CANCELLED);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    qm_device_state state;
    qm_get_device_state(session, &state);
    EXPECT_EQ(state, QM_DEVICE_PARTLY_PROGRAMMED);
    qm_close(session);
}

// --- Fake hidraw nodes -----------------------------------------------------------------------

// A bootloader at the master side of a pseudo-terminal: it takes the 65-byte
// reports the backend writes to the slave, and answers with 64-byte reports
// (hidraw delivers an unnumbered report without its id byte), one at a time:
// the next only once the slave side has read the one before, as a HID device
// delivers one report per read.
class PtyBootloader {
public:
    explicit PtyBootloader(sim::DeviceConfig config) : model_(std::move(config)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slavePath_ = ptsname(master_);
        termios raw{};
        tcgetattr(master_, &raw);
        cfmakeraw(&raw);
        tcsetattr(master_, TCSANOW, &raw);
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (slave_ >= 0 && ::fstat(slave_, &st) == 0)
            number_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        serve_ = std::thread([this] { serve(); });
    }
    ~PtyBootloader() {
        stop_.store(true);
        if (serve_.joinable()) serve_.join();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    PtyBootloader(const PtyBootloader&) = delete;
    PtyBootloader& operator=(const PtyBootloader&) = delete;

    bool ok() const { return slave_ >= 0 && !number_.empty(); }
    const std::string& slavePath() const { return slavePath_; }
    const std::string& deviceNumber() const { return number_; }
    // After the serving thread stopped.
    const sim::BootloaderModel& model() const { return model_; }
    // Stops serving once every report written so far has been taken.
    void stop() {
        stop_.store(true);
        if (serve_.joinable()) serve_.join();
    }

private:
    void serve() {
        std::vector<std::uint8_t> in;
        std::vector<sim::Report> answers, pending;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            const bool input = ::poll(&p, 1, stop_.load() ? 50 : 1) > 0 && (p.revents & POLLIN);
            if (!input && stop_.load()) return;  // nothing more on its way
            if (input) {
                std::uint8_t chunk[512];
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n > 0) in.insert(in.end(), chunk, chunk + n);
            }
            while (in.size() >= kReportSize) {
                sim::Report report;
                std::copy_n(in.begin(), kReportSize, report.begin());
                in.erase(in.begin(), in.begin() + kReportSize);
                answers.clear();
                model_.receive(report, answers);
                pending.insert(pending.end(), answers.begin(), answers.end());
            }
            // A report written to the master reaches the slave's queue a moment
            // later (when the system pushes it on). The next goes out once the
            // slave side has seen it arrive and has read it.
            if (!pending.empty()) {
                if (::write(master_, pending.front().data() + 1, kReportSize - 1) != static_cast<ssize_t>(kReportSize - 1))
                    continue;
                pending.erase(pending.begin());
                pollfd arrived{slave_, POLLIN, 0};
                ::poll(&arrived, 1, 20);  // woken by the same push that wakes the backend
                const auto since = std::chrono::steady_clock::now();
                int waiting = 0;
                while (!stop_.load() && ::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting > 0 &&
                       std::chrono::steady_clock::now() - since < std::chrono::seconds(5))
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }

    sim::BootloaderModel model_;
    int master_ = -1, slave_ = -1;
    std::string slavePath_, number_;
    std::atomic<bool> stop_{false};
    std::thread serve_;
};

// A small bootloader for the pseudo-terminals: one region of 0x200 units
// (1 KiB), firmware in part of it.
sim::DeviceConfig smallDevice() {
    sim::DeviceConfig c;
    c.familyCode = 2;
    c.packetDataSize = 56;
    c.regions = {{1, 0x400, 0x200}};
    return c;
}

hex::Content smallFirmware() {
    hex::Content c;
    std::vector<std::uint8_t> code(600);
    for (std::size_t k = 0; k < code.size(); ++k) code[k] = (k + 1) % 4 == 0 ? 0 : static_cast<std::uint8_t>(k * 5 + 1);
    c[0x400 * 2 + 64] = code;
    return c;
}

// The steps of an update over a session of the library, as the API runs them.
bool update(Session& s, const std::string& hexFile) {
    if (!s.map.resetMemoryMap()) return false;
    queryDevice(s);
    if (!host::queryUsable(s) || !host::loadFirmware(s, hexFile.c_str(), true)) return false;
    eraseDevice(s);
    if (s.lastError || !waitUntilReady(s) || !sendImages(s) || !verifyDevice(s)) return false;
    resetDevice(s);
    return s.resetResult == RESULT_SUCCESS;
}

TEST(ConcurrentSessions, TwoFakeHidrawNodesUpdatedFromTwoThreadsOverOneBackend) {
    test::TempDir tmp;
    test::FakeSysfs tree(tmp.path());
    PtyBootloader devices[2] = {PtyBootloader(smallDevice()), PtyBootloader(smallDevice())};
    const test::TempFile firmware(hex::write(smallFirmware()));
    for (int t = 0; t < 2; ++t) {
        ASSERT_TRUE(devices[t].ok()) << "no pseudo-terminal";
        const unsigned n = 4 + static_cast<unsigned>(t);
        tree.addNode(n, test::hidUevent("0003:000004D8:0000003C"),
                     test::UsbDevice{"04d8", "003c", "0001", "PTY-" + std::to_string(t)}, devices[t].deviceNumber());
        std::filesystem::create_symlink(devices[t].slavePath(), tree.dev() / ("hidraw" + std::to_string(n)));
    }
    platform::HidrawPlatform os(tree.sys(), tree.dev());
    std::vector<platform::HidInterface> listed;
    ASSERT_EQ(os.listHidInterfaces(listed, true), 0u);
    ASSERT_EQ(listed.size(), 2u);

    bool results[2] = {};
    std::string errors[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            Session s(os);
            s.link.devicePath = listed[static_cast<std::size_t>(t)].path;
            s.link.expected = listed[static_cast<std::size_t>(t)];
            s.waiting = Waiting::OnPlatform;
            results[t] = update(s, firmware.path());
            errors[t] = s.lastError.message;
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
        devices[t].stop();
        EXPECT_TRUE(results[t]) << "node " << t << ": " << errors[t];
        for (const auto& [at, bytes] : smallFirmware())
            for (std::size_t k = 0; k < bytes.size(); ++k)
                ASSERT_EQ(devices[t].model().readByte(at + k), bytes[k]) << "node " << t << ", byte " << at + k;
        EXPECT_EQ(devices[t].model().resetCount(), 1u);
    }
    EXPECT_EQ(os.openChannels(), 0u);
    EXPECT_EQ(os.transfersInFlight(), 0u);
}

}  // namespace
}  // namespace qm
