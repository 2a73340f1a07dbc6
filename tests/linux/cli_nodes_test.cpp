// The command-line host over the real Linux backend, against stand-in hidraw
// nodes (QUILLMERE_HIDRAW_ROOT points the backend at a fake sysfs tree whose
// nodes are pseudo-terminals with a bootloader model at the master side): two
// bootloaders attached, a node the user may not open, and a device unplugged in
// the middle of programming. quillmere runs as a process of its own.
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
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "example_device.h"
#include "hex_writer.h"
#include "common/wire.h"
#include "linux/fake_tree.h"
#include "sim/bootloader_model.h"
#include "support/temp_file.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A bootloader at the master side of a pseudo-terminal (hidraw delivers an
// unnumbered report without its id byte), one answer per read of the slave
// side. After `unplugAfter` program reports it closes both sides: the device
// is gone.
class PtyBootloader {
public:
    PtyBootloader(sim::DeviceConfig config, std::size_t unplugAfter = 0)
        : model_(std::move(config)), unplugAfter_(unplugAfter) {
        // O_CLOEXEC keeps the descriptors out of the quillmere process. An inherited copy would
        // hold the pseudo-terminal open after serve() closes its own, and the unplugging would go
        // unnoticed. O_NOCTTY stops it from becoming the controlling terminal of the test.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // A failure here leaves slave_ at -1 and starts no thread; ok() then reports false and the
        // destructor has only the master to close, if it was opened.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slavePath_ = ptsname(master_);
        termios raw{};
        tcgetattr(master_, &raw);
        // Reports are binary. In the default mode the terminal would echo them, translate carriage
        // returns and hold input back until a newline.
        cfmakeraw(&raw);
        tcsetattr(master_, TCSANOW, &raw);
        // Held open for the life of the object: the line does not hang up between two runs of
        // quillmere, and serve() can ask this side how much is still unread.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        // The form of a sysfs `dev` file, such as 136:3 for major 136 and minor 3. attach() writes
        // it into the fake tree, so the entry there carries the number of the real node.
        if (slave_ >= 0 && ::fstat(slave_, &st) == 0)
            number_ = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        // Started last, because the thread uses the descriptors without a lock.
        serve_ = std::thread([this] { serve(); });
    }
    ~PtyBootloader() {
        // The thread must have ended before the descriptors are looked at, since serve() may close
        // them itself and set them to -1.
        stop();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    PtyBootloader(const PtyBootloader&) = delete;
    PtyBootloader& operator=(const PtyBootloader&) = delete;

    // Ask this before a host runs: serve() changes slave_ from its own thread when it unplugs.
    bool ok() const { return slave_ >= 0 && !number_.empty(); }
    const std::string& slavePath() const { return slavePath_; }
    const std::string& deviceNumber() const { return number_; }
    // Can be called more than once, as a joined thread is no longer joinable. Input that is
    // already waiting is still served before the thread ends.
    void stop() {
        stop_.store(true);
        if (serve_.joinable()) serve_.join();
    }
    std::size_t received() const { return received_.load(); }

private:
    // Collects bytes, cuts them into reports, passes those to the model and queues the answers,
    // then hands out at most one answer per turn of the loop.
    void serve() {
        std::vector<std::uint8_t> in;
        std::vector<sim::Report> answers, pending;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            // While running, the wait is 1 ms, so that queued answers are not held up. After
            // stop() it is 50 ms, and the thread leaves only when that time passes without input.
            const bool input = ::poll(&p, 1, stop_.load() ? 50 : 1) > 0 && (p.revents & POLLIN);
            if (!input && stop_.load()) return;
            if (input) {
                std::uint8_t chunk[512];
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n > 0) in.insert(in.end(), chunk, chunk + n);
            }
            // The terminal is a byte stream: one read may bring several reports or part of one. An
            // incomplete rest stays in `in` for the next turn.
            while (in.size() >= kReportSize) {
                sim::Report report;
                std::copy_n(in.begin(), kReportSize, report.begin());
                in.erase(in.begin(), in.begin() + kReportSize);
                answers.clear();
                model_.receive(report, answers);
                pending.insert(pending.end(), answers.begin(), answers.end());
                ++received_;
                // Byte 0 is the report id, so the command is at index 1. The order of the
                // conditions matters: programmed_ counts program reports only, and with
                // unplugAfter_ at 0 the device stays attached. With 40, the 40th program report
                // still reaches the model before both sides close.
                if (unplugAfter_ && report[1] == CMD_PROGRAM && ++programmed_ >= unplugAfter_) {
                    ::close(slave_);
                    ::close(master_);
                    // Keeps the destructor from closing the same numbers again, which may belong
                    // to other files by then.
                    slave_ = master_ = -1;
                    return;
                }
            }
            if (!pending.empty()) {
                // Sent from the second byte on, without the report id. If the write fails, the
                // answer stays at the front and is tried again on the next turn.
                if (::write(master_, pending.front().data() + 1, kReportSize - 1) != static_cast<ssize_t>(kReportSize - 1))
                    continue;
                pending.erase(pending.begin());
                // Bytes written to the master can take a moment to show at the slave. Without this
                // wait FIONREAD could still say 0 and the loop below would end too early.
                pollfd arrived{slave_, POLLIN, 0};
                ::poll(&arrived, 1, 20);
                const auto since = std::chrono::steady_clock::now();
                int waiting = 0;
                // Waits until the host has taken the answer. A second one written earlier could
                // join it in a single read, while hidraw keeps reports apart. The 5 seconds and
                // stop_ bound the wait if the host has stopped reading.
                while (!stop_.load() && ::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting > 0 &&
                       std::chrono::steady_clock::now() - since < std::chrono::seconds(5))
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }

    sim::BootloaderModel model_;
    std::size_t unplugAfter_;
    std::atomic<std::size_t> received_{0};
    std::size_t programmed_ = 0;
    int master_ = -1, slave_ = -1;
    std::string slavePath_, number_;
    std::atomic<bool> stop_{false};
    std::thread serve_;
};

struct Result {
    // Stays -1 when popen() fails, and is -1 too when the shell does not exit normally.
    int exitCode = -1;
    std::string output;  // standard error and standard output
};

// `program` with the backend pointed at `root`; `prefix` runs it through
// another program (setpriv, for another user).
Result run(const fs::path& program, const fs::path& root, const std::string& args, const std::string& prefix = "") {
    const std::string command =
        "QUILLMERE_HIDRAW_ROOT='" + root.string() + "' " + prefix + " '" + program.string() + "' " + args + " 2>&1";
    Result r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The build's quillmere.
Result quillmere(const fs::path& root, const std::string& args) { return run(QM_CLI_PATH, root, args); }

class CliOverHidraw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        // mkdtemp() makes the directory for its owner alone; the run as another user has to pass
        // through it to reach the tree and the firmware.
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    // hidraw<n> for `device`, on USB port 1-<n>.
    void attach(unsigned n, const PtyBootloader& device, const std::string& serial) {
        // The revision given as 0102 is what the listing shows as 0x0102. addNode() comes first,
        // though the link needs only the dev directory made by FakeSysfs.
        tree.addNode(n, test::hidUevent("0003:000004D8:0000003C"), test::UsbDevice{"04d8", "003c", "0102", serial},
                     device.deviceNumber());
        fs::create_symlink(device.slavePath(), tree.dev() / ("hidraw" + std::to_string(n)));
    }
    std::string node(unsigned n) const { return (tree.dev() / ("hidraw" + std::to_string(n))).string(); }

    // Must be declared before `tree`, whose initializer uses its path; it is also destroyed after
    // it.
    test::TempDir tmp;
    test::FakeSysfs tree{tmp.path()};
    const test::TempFile firmware{hex::write(example::firmwareFor(example::defaultDevice()), 16)};
};

TEST_F(CliOverHidraw, TwoBootloadersAreRefusedAndListedThenChosenByPort) {
    PtyBootloader a(example::defaultDevice()), b(example::defaultDevice());
    ASSERT_TRUE(a.ok() && b.ok()) << "no pseudo-terminal";
    // Equal serials leave the port as the only thing that tells the two apart.
    attach(4, a, "SAME");
    attach(5, b, "SAME");

    const Result refused = quillmere(tmp.path(), "update '" + firmware.path() + "'");
    EXPECT_EQ(refused.exitCode, 64) << refused.output;
    EXPECT_NE(refused.output.find("2 bootloaders are attached; choose one"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find(node(4) + " (port 1-4, serial SAME, revision 0x0102)"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find(node(5) + " (port 1-5, serial SAME"), std::string::npos) << refused.output;
    // The refusal has to come before any report is sent, so neither device has been touched.
    EXPECT_EQ(a.received() + b.received(), 0u);

    const Result chosen = quillmere(tmp.path(), "--port 1-5 update '" + firmware.path() + "'");
    EXPECT_EQ(chosen.exitCode, 0) << chosen.output;
    EXPECT_NE(chosen.output.find("found bootloader at " + node(5)), std::string::npos) << chosen.output;
    EXPECT_NE(chosen.output.find("firmware update succeeded"), std::string::npos) << chosen.output;
    EXPECT_EQ(a.received(), 0u);
}

TEST_F(CliOverHidraw, PermissionDeniedNamesTheNodeAndTheUdevRule) {
    PtyBootloader a(example::defaultDevice());
    ASSERT_TRUE(a.ok()) << "no pseudo-terminal";
    attach(6, a, "S1");
    fs::permissions(a.slavePath(), fs::perms::owner_read | fs::perms::owner_write);  // root's alone
    fs::permissions(firmware.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run quillmere as another user";
    // The program is run from a copy in the test's own folder, which the
    // other user can reach wherever the build is (a clone in a 0700 folder).
    const fs::path program = tmp.path() / "quillmere";
    fs::copy_file(QM_CLI_PATH, program);
    const Result denied = run(program, tmp.path(), "update '" + firmware.path() + "'",
                              "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(denied.exitCode, 77) << denied.output;
    EXPECT_NE(denied.output.find("permission to open " + node(6) + " was refused"), std::string::npos) << denied.output;
    // The advice fits the machine: the rule active, or the command that
    // copies it from where the installation put it, or the package; never a
    // file of the source or build tree.
    bool active = false;
    for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"})
        active |= fs::exists(fs::path(dir) / "70-quillmere.rules");
    const std::string advice =
        active ? "is installed: replug the device"
        : fs::exists(QM_UDEV_RULE_INSTALLED)
            ? "sudo cp " QM_UDEV_RULE_INSTALLED " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger"
            : "no udev rule for the device is installed; install the quillmere-udev package (it holds the rule)";
    EXPECT_NE(denied.output.find(advice), std::string::npos) << denied.output;
    EXPECT_EQ(denied.output.find(QM_SOURCE_DIR), std::string::npos) << denied.output;
    EXPECT_EQ(denied.output.find(QM_BINARY_DIR), std::string::npos) << denied.output;
    EXPECT_NE(denied.output.find("not at the local seat"), std::string::npos) << denied.output;
    EXPECT_EQ(a.received(), 0u);
}

TEST_F(CliOverHidraw, UnpluggedMidUpdateSaysWhatStateTheDeviceIsIn) {
    PtyBootloader a(example::defaultDevice(), 40);  // gone after 40 program packets
    ASSERT_TRUE(a.ok()) << "no pseudo-terminal";
    attach(7, a, "S1");
    const Result cut = quillmere(tmp.path(), "update '" + firmware.path() + "'");
    EXPECT_EQ(cut.exitCode, 74) << cut.output;
    // Where the host notices depends on how far the pseudo-terminal's buffer
    // took the program reports: at a program report or in the verify pass.
    const bool programming = cut.output.find("update failed at programming") != std::string::npos;
    // Both stages are accepted, but the advice checked below has to fit the one that was reported.
    EXPECT_TRUE(programming || cut.output.find("update failed at verifying") != std::string::npos) << cut.output;
    EXPECT_NE(cut.output.find(node(7)), std::string::npos) << cut.output;
    EXPECT_NE(cut.output.find(programming ? "the device is partly programmed; it stays in its bootloader: run the update "
                                            "again to program it"
                                          : "the device is programmed but not verified; run verify, or the update again"),
              std::string::npos)
        << cut.output;
    // After a failed update the host must not go on to the reset.
    EXPECT_EQ(cut.output.find("resetting"), std::string::npos) << cut.output;
}

}  // namespace
}  // namespace qm
