// The hidraw backend's channels, against stand-in device nodes: the slave side
// of a pseudo-terminal in raw mode (a character device that moves bytes both
// ways), and a FIFO where a node must stop taking reports (its writes are
// all-or-nothing, as hidraw's are).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/session.h"
#include "link/search.h"
#include "linux/fake_tree.h"
#include "platform/hidraw_platform.h"
#include "protocol/commands.h"
#include "common/wire.h"
#include "sim/sim_platform.h"
#include "support/sim_fixture.h"

namespace qm {
namespace {

using platform::Access;
using platform::ChannelMode;
using platform::Handle;
using platform::HidrawPlatform;
using platform::kInvalidHandle;
using Report = std::array<std::uint8_t, kReportSize>;
using Payload = std::array<std::uint8_t, kReportSize - 1>;

// Milliseconds handed to the blocking transfers. It serves as a lower limit where a transfer must
// wait its full time, and as an upper limit where testing a record must not wait at all.
constexpr std::uint32_t kBoundMs = 200;

// Fills the 64 payload bytes in steps of three from the seed: pattern(1) gives 1, 4, 7 and so on
// up to 190. No two bytes are equal, so a payload that arrives shifted, cut or reordered fails the
// comparison.
Payload pattern(std::uint8_t seed) {
    Payload p;
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + i * 3);
    return p;
}

// Gives a buffer one known value throughout. Tests prefill with 0xAA and compare the whole report
// afterwards, which shows that a failed or unfinished read wrote nothing to it.
Report filled(std::uint8_t value) {
    Report r;
    r.fill(value);
    return r;
}

// False covers a timeout, a poll error and a hang-up with no data left. Callers use it both to
// wait for bytes and, with a short limit, to show that none come.
bool waitReadable(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Reads exactly `n` bytes from `fd`, waiting up to two seconds for them.
std::vector<std::uint8_t> readExactly(int fd, std::size_t n) {
    std::vector<std::uint8_t> out;
    // The two seconds start anew for each chunk. A timeout or end of data ends the loop with fewer
    // than n bytes, which callers notice as a size or content mismatch.
    while (out.size() < n && waitReadable(fd)) {
        std::uint8_t chunk[256];
        // The cap keeps bytes beyond n in the descriptor, so a following report is not swallowed
        // by the read for this one.
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), chunk, chunk + got);
    }
    return out;
}

// Tests the record until it completes (a pseudo-terminal hands bytes on a
// moment after they are written), for up to two seconds.
bool completesSoon(HidrawPlatform& os, platform::Transfer& record) {
    for (int i = 0; i < 2000; ++i) {
        if (os.isComplete(record)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A pseudo-terminal pair: the test is the device at the master side, the
// backend opens the slave through <dev>/hidraw<N>.
class PtyDevice {
public:
    // The slave can be opened only after grantpt and unlockpt. A failure on the way leaves slave_
    // at -1, which ok() reports, since a constructor cannot make a fatal assertion.
    PtyDevice() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slavePath_ = ptsname(master_);
        termios raw{};
        tcgetattr(master_, &raw);
        // Raw mode switches off echo, line buffering and character translation. Without it, report
        // bytes that happen to be control characters or line ends would be changed, held back or
        // echoed to the master as if the host had sent them.
        cfmakeraw(&raw);
        tcsetattr(master_, TCSANOW, &raw);
        // Held open for the whole test, so the pair lives on when the backend
        // closes its channels.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyDevice() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    // Plays the device delivering a report. A failed assertion here returns only from this method
    // and not from the calling test, which goes on with the failure recorded.
    void send(const std::uint8_t* bytes, std::size_t n) const {
        ASSERT_EQ(::write(master_, bytes, n), static_cast<ssize_t>(n));
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// Joins a fake device tree, a pseudo-terminal and the backend. Members are built in declaration
// order, because the backend needs the tree's paths, and destroyed in reverse, so the backend goes
// before the terminal and the directory it works on.
class HidrawChannels : public ::testing::Test {
protected:
    HidrawChannels() { test::resetContractState(); }
    // Runs after the test body has ended, so each test must have closed its handles by then, and
    // sessions local to the body are already destroyed. A leaked channel or transfer fails the
    // test that left it.
    ~HidrawChannels() override {
        EXPECT_EQ(os.openChannels(), 0u) << "every channel is closed";
        EXPECT_EQ(os.transfersInFlight(), 0u);
        test::resetContractState();
    }
    void SetUp() override {
        ASSERT_TRUE(device.ok()) << "no pseudo-terminal";
        // The backend is given the name hidraw4 and reaches the slave through this link. No sysfs
        // entry is made here; tests that search for or identify the device add node 4 themselves.
        std::filesystem::create_symlink(device.slavePath(), tree.dev() / "hidraw4");
    }

    // A failed opening is recorded without ending the test, so a test that cannot go on without
    // the channel has to check the handle itself.
    Handle open(Access access, ChannelMode mode = ChannelMode::Blocking) {
        Handle h = kInvalidHandle;
        EXPECT_EQ(os.openChannel(node, access, mode, h), 0u);
        return h;
    }

    test::TempDir tmp;
    test::FakeSysfs tree{tmp.path()};
    PtyDevice device;
    HidrawPlatform os{tree.sys(), tree.dev()};
    std::string node = (tree.dev() / "hidraw4").string();
};

TEST_F(HidrawChannels, TwoSeparateOpensWriteOnlyAndReadOnlyCloseOnExec) {
    const Handle w = open(Access::Write);
    const Handle r = open(Access::Read);
    ASSERT_NE(w, kInvalidHandle);
    ASSERT_NE(r, kInvalidHandle);
    EXPECT_NE(w, r);
    EXPECT_EQ(os.openChannels(), 2u);
    // The descriptors are fetched while the channels are open, so that the one behind w can still
    // be probed by number after its handle is closed.
    const int wfd = os.descriptorOf(w), rfd = os.descriptorOf(r);
    EXPECT_EQ(fcntl(wfd, F_GETFL) & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(fcntl(rfd, F_GETFL) & O_ACCMODE, O_RDONLY);
    for (const int fd : {wfd, rfd}) {
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "transfers are bounded with poll, never left blocking";
    }
    os.closeHandle(w);
    os.closeHandle(r);
    // fcntl fails on a number that is no longer open. This holds only while nothing has opened
    // another descriptor since the close, as the number could be given out again.
    EXPECT_EQ(fcntl(wfd, F_GETFD), -1) << "the descriptor is closed";
}

TEST_F(HidrawChannels, WriteHandsHidrawTheReportIdByteAndThe64Bytes) {
    const Handle w = open(Access::Write);
    // Byte 0 stays zero as the report id and the payload takes bytes 1 to 64, so 65 bytes are
    // expected at the master.
    Report report{};
    const Payload body = pattern(1);
    std::memcpy(report.data() + 1, body.data(), body.size());
    EXPECT_EQ(os.writeReport(w, report.data(), kBoundMs), 0u);
    const auto wire = readExactly(device.master(), kReportSize);
    EXPECT_EQ(wire, std::vector<std::uint8_t>(report.begin(), report.end()));
    os.closeHandle(w);
}

TEST_F(HidrawChannels, ReadPutsTheReportIdInFrontOfThe64BytesHidrawDelivers) {
    const Handle r = open(Access::Read);
    const Payload body = pattern(7);
    device.send(body.data(), body.size());
    // With the buffer prefilled, the zero expected in byte 0 can only have been put there by
    // readReport; the device sends just the 64 payload bytes.
    Report report = filled(0xAA);
    EXPECT_EQ(os.readReport(r, report.data(), kBoundMs), 0u);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(std::memcmp(report.data() + 1, body.data(), body.size()), 0);
    os.closeHandle(r);
}

struct BadRead {
    const char* name;
    std::size_t bytes;  // what the device delivers; 0: nothing at all
    std::uint32_t code;
};
void PrintTo(const BadRead& c, std::ostream* out) { *out << c.name; }

// Runs one body for each row of the table, with the channel fixture set up afresh every time, so
// bytes left unread by one case cannot reach the next.
class HidrawBadRead : public HidrawChannels, public ::testing::WithParamInterface<BadRead> {};

TEST_P(HidrawBadRead, FailsAndLeavesTheBufferAlone) {
    const BadRead& c = GetParam();
    const Handle r = open(Access::Read);
    const std::vector<std::uint8_t> bytes(c.bytes, 0x55);
    if (c.bytes) {
        device.send(bytes.data(), bytes.size());
        // The bytes reach the slave a moment after the write to the master. Waiting here makes the
        // case test a report of the wrong size and not a late one.
        ASSERT_TRUE(waitReadable(device.slave()));
    }
    Report report = filled(0xAA);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os.readReport(r, report.data(), kBoundMs), c.code);
    if (!c.bytes) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs))
            << "a silent device is waited for up to the bound";
    }
    EXPECT_EQ(report, filled(0xAA));
    os.closeHandle(r);
}

INSTANTIATE_TEST_SUITE_P(Channels, HidrawBadRead,
                         ::testing::Values(BadRead{"SilentDeviceTimesOut", 0, ETIMEDOUT},
                                           BadRead{"ShortReport", 10, EIO},
                                           BadRead{"LongerReport", 65, EMSGSIZE}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(HidrawChannels, NodeThatNamesNothingFailsAndSoDoTransfersOnIt) {
    // Starts from a value that is not the invalid handle, so the check below proves that a failed
    // opening overwrites the caller's variable.
    Handle h = 12345;
    const std::string missing = (tree.dev() / "hidraw99").string();
    EXPECT_EQ(os.openChannel(missing, Access::Write, ChannelMode::Blocking, h), static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(h, kInvalidHandle);
    EXPECT_NE(os.openChannel("", Access::Read, ChannelMode::Blocking, h), 0u);
    // The part before the NUL names a node that exists. If the path were passed on as a plain C
    // string it would end there, and the opening would succeed on hidraw4.
    EXPECT_NE(os.openChannel(node + std::string(1, '\0') + "x", Access::Read, ChannelMode::Overlapped, h), 0u)
        << "a path with a NUL inside is not cut short";
    Report report{};
    // From here on h stands for a channel that was never opened. All four kinds of transfer must
    // refuse it with an error of their own, and the overlapped ones must not report it as in
    // flight.
    EXPECT_EQ(os.writeReport(h, report.data(), kBoundMs), static_cast<std::uint32_t>(EBADF));
    EXPECT_EQ(os.readReport(h, report.data(), kBoundMs), static_cast<std::uint32_t>(EBADF));
    platform::Transfer record{};
    EXPECT_EQ(os.startWrite(h, report.data(), record), static_cast<std::uint32_t>(EBADF));
    EXPECT_EQ(os.startRead(h, report.data(), record), static_cast<std::uint32_t>(EBADF));

    // The channel's direction is the opening's: a read channel takes no write.
    const Handle r = open(Access::Read);
    EXPECT_EQ(os.writeReport(r, report.data(), kBoundMs), static_cast<std::uint32_t>(EBADF));
    os.closeHandle(r);
}

TEST_F(HidrawChannels, SearchThenResetPutsTheResetCommandOnTheWire) {
    // The ids in this entry are what the search matches, and its number 4 leads to the node linked
    // in SetUp. It is added before the search, which lists the tree.
    tree.addNode(4, test::hidUevent("0003:000004D8:0000003C"), test::UsbDevice{"04d8", "003c", "0001"});
    Session session(os);
    ASSERT_TRUE(tryToFindHidDeviceFromVidPid(session.link));
    resetDevice(session);
    EXPECT_EQ(session.ErrorStatusWrite, 0u);
    EXPECT_EQ(session.resetResult, RESULT_SUCCESS);
    // A reset is the command in byte 1 after the zero report id, with the remaining bytes zero;
    // comparing all of them catches leftovers in the session's buffer.
    Report expected{};
    expected[1] = CMD_RESET;
    const auto wire = readExactly(device.master(), kReportSize);
    EXPECT_EQ(wire, std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

// --- Overlapped form ------------------------------------------------------------------------

TEST_F(HidrawChannels, ReadIsInFlightUntilAReportArrivesAndTestingNeverWaits) {
    const Handle r = open(Access::Read, ChannelMode::Overlapped);
    Report report = filled(0xAA);
    platform::Transfer record{};
    EXPECT_EQ(os.startRead(r, report.data(), record), platform::Platform::kInFlight);
    EXPECT_TRUE(record.inFlight);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(os.isComplete(record));
    // A test that waited for data would take time here, as nothing has been sent yet.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
    EXPECT_EQ(report, filled(0xAA)) << "nothing arrived, nothing written";

    const Payload body = pattern(9);
    device.send(body.data(), body.size());
    EXPECT_TRUE(completesSoon(os, record));
    EXPECT_EQ(record.error, 0u);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(std::memcmp(report.data() + 1, body.data(), body.size()), 0);
    os.closeHandle(r);
}

TEST_F(HidrawChannels, ReadOfAWaitingReportCompletesAtOnce) {
    const Handle r = open(Access::Read, ChannelMode::Overlapped);
    const Payload body = pattern(3);
    device.send(body.data(), body.size());
    // Makes sure the report is already waiting at the slave. Started any earlier, the read could
    // rightly be in flight, and the result of 0 expected below would depend on timing.
    ASSERT_TRUE(waitReadable(device.slave()));
    Report report = filled(0xAA);
    platform::Transfer record{};
    // A stale flag from an earlier use of the record. startRead has to clear it when it completes
    // at once, or isComplete could take the finished read for a pending one.
    record.inFlight = true;
    EXPECT_EQ(os.startRead(r, report.data(), record), 0u);
    EXPECT_EQ(record.error, 0u);
    EXPECT_TRUE(os.isComplete(record));
    EXPECT_EQ(std::memcmp(report.data() + 1, body.data(), body.size()), 0);
    os.closeHandle(r);
}

TEST_F(HidrawChannels, ReadThatCompletesWithAShortReportCompletesWithAnErrorStatus) {
    const Handle r = open(Access::Read, ChannelMode::Overlapped);
    Report report = filled(0xAA);
    platform::Transfer record{};
    ASSERT_EQ(os.startRead(r, report.data(), record), platform::Platform::kInFlight);
    const std::uint8_t shortReport[10] = {};
    device.send(shortReport, sizeof shortReport);
    // Completion and success are separate: the read is over once the 10 bytes arrive, and only
    // record.error tells that they were not a whole report.
    EXPECT_TRUE(completesSoon(os, record));
    EXPECT_EQ(record.error, static_cast<std::uint32_t>(EIO));
    EXPECT_EQ(report, filled(0xAA));
    os.closeHandle(r);
}

TEST_F(HidrawChannels, ClosingTheChannelAbandonsItsPendingRead) {
    const Handle r = open(Access::Read, ChannelMode::Overlapped);
    Report report = filled(0xAA);
    platform::Transfer record{};
    ASSERT_EQ(os.startRead(r, report.data(), record), platform::Platform::kInFlight);
    os.closeHandle(r);
    EXPECT_EQ(os.transfersInFlight(), 0u);
    EXPECT_EQ(record.error, static_cast<std::uint32_t>(ECANCELED));
    // The record is the caller's and outlives the channel, so it must still answer as complete
    // after the handle is gone.
    EXPECT_TRUE(os.isComplete(record));

    // A report that arrives afterwards goes nowhere near the buffer.
    const Handle other = open(Access::Read, ChannelMode::Overlapped);
    const Payload body = pattern(5);
    device.send(body.data(), body.size());
    ASSERT_TRUE(waitReadable(device.slave()));
    // The bytes are known to have arrived by now and nobody has read them. Testing the old record
    // once more is the moment at which a read still attached to it would fill the buffer.
    EXPECT_TRUE(os.isComplete(record));
    EXPECT_EQ(report, filled(0xAA));
    os.closeHandle(other);
}

// A pipelined write goes to the channel's writer thread: it is in flight at
// its start, and the wait for transfers wakes when the writer is done.
TEST_F(HidrawChannels, WriteThatTheNodeTakesCompletesOnTheWritersThread) {
    const Handle w = open(Access::Write, ChannelMode::Overlapped);
    Report report{};
    report[1] = CMD_READ_DATA;
    platform::Transfer record{};
    ASSERT_EQ(os.startWrite(w, report.data(), record), platform::Platform::kInFlight);
    // Spoils the caller's buffer straight after the start. The master must still see zeros after
    // the command byte; 0x55 there would mean the writer read the buffer late.
    report.fill(0x55);  // the writer carries its own copy
    platform::Transfer* const waitingFor[] = {&record};
    const auto start = std::chrono::steady_clock::now();
    while (!os.isComplete(record) && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
        os.waitForTransfers(waitingFor, 1, 1000);
    ASSERT_FALSE(record.inFlight);
    EXPECT_EQ(record.error, 0u);
    // Each wait may last 1000 ms, so a finish under 500 ms shows that the writer's completion
    // ended the wait. Had the wake-up been missed, the first wait alone would have gone past this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "woken, not timed out";
    Report sent{};
    sent[1] = CMD_READ_DATA;
    EXPECT_EQ(readExactly(device.master(), kReportSize), std::vector<std::uint8_t>(sent.begin(), sent.end()));
    os.closeHandle(w);
}

TEST_F(HidrawChannels, WaitingForATransferReturnsWhenItsReportArrives) {
    const Handle r = open(Access::Read, ChannelMode::Overlapped);
    Report report = filled(0xAA);
    platform::Transfer record{};
    ASSERT_EQ(os.startRead(r, report.data(), record), platform::Platform::kInFlight);
    platform::Transfer* const waitingFor[] = {&record};

    // Nothing arrives: the wait takes its whole time and the read stays in flight.
    auto start = std::chrono::steady_clock::now();
    os.waitForTransfers(waitingFor, 1, 100);
    // Ten milliseconds under the requested 100, which leaves room for timer rounding while still
    // catching a wait that returns early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_FALSE(os.isComplete(record));

    // A report arrives meanwhile: the wait ends well before its bound.
    const Payload body = pattern(4);
    // The thread uses body and device by reference, so it must be joined before they go out of
    // scope. No fatal assertion may stand between here and the join, since leaving the test with a
    // joinable thread ends the process.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.send(body.data(), body.size());
    });
    start = std::chrono::steady_clock::now();
    os.waitForTransfers(waitingFor, 1, 5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    sender.join();
    EXPECT_TRUE(completesSoon(os, record));
    EXPECT_EQ(std::memcmp(report.data() + 1, body.data(), body.size()), 0);
    os.closeHandle(r);
}

// The node's identity, read for what is really open: the sysfs node whose
// device number is the descriptor's.
class HidrawIdentity : public HidrawChannels {
protected:
    // Takes the number from st_rdev, which names the terminal itself, and not from st_dev, which
    // names the file system holding it. Written as major:minor, for example 136:3, it goes into
    // the node's dev file, where the backend can match it to an open descriptor.
    void SetUp() override {
        HidrawChannels::SetUp();
        struct stat st {};
        ASSERT_EQ(::stat(device.slavePath().c_str(), &st), 0);
        number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        tree.addNode(4, test::hidUevent("0003:000004D8:0000003C"), test::UsbDevice{"04d8", "003c", "0001", "BL-7"},
                     number);
    }
    std::string number;
};

TEST_F(HidrawIdentity, AnOpenChannelTellsTheDeviceBehindIt) {
    const Handle r = open(Access::Read);
    platform::HidInterface who;
    ASSERT_EQ(os.identify(r, who), 0u);
    EXPECT_EQ(who.vendorId, 0x04D8);
    EXPECT_EQ(who.productId, 0x003C);
    EXPECT_EQ(who.serialNumber, "BL-7");
    EXPECT_EQ(who.portPath, "1-4");
    os.closeHandle(r);
    // The same handle value no longer names a channel once closed, so identify must fail and not
    // answer from what it found earlier.
    EXPECT_EQ(os.identify(r, who), static_cast<std::uint32_t>(EBADF));
}

TEST_F(HidrawIdentity, ASessionRefusesANodeThatIsNowAnotherDevice) {
    Session session(os);
    session.link.devicePath = node;
    std::vector<platform::HidInterface> listed;
    ASSERT_EQ(os.listHidInterfaces(listed, true), 0u);
    ASSERT_EQ(listed.size(), 1u);
    // Sets who the session expects to the device as listed now, with serial BL-7. The first reset
    // passes on this match, and the second is measured against the same record.
    session.link.expected = listed[0];
    resetDevice(session);
    EXPECT_EQ(session.resetResult, RESULT_SUCCESS);
    // Also empties the wire. Otherwise the first reset's bytes would still be waiting at the
    // master and the closing check for silence would fail.
    EXPECT_EQ(readExactly(device.master(), kReportSize).size(), kReportSize);

    // The node number now belongs to another bootloader (another serial number).
    test::writeFile(tmp.path() / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/serial", "BL-8\n");
    // Path, port and device number all stay the same and only the serial file changes, so the
    // refusal must come from reading the identity again.
    resetDevice(session);
    EXPECT_EQ(session.resetResult, RESULT_WRITE_ERROR);
    EXPECT_EQ(session.lastError.kind, ErrorKind::DeviceChanged) << session.lastError.message;
    EXPECT_NE(session.lastError.message.find("BL-8"), std::string::npos) << session.lastError.message;
    EXPECT_FALSE(waitReadable(device.master(), 100)) << "nothing reached the other device";
}

// --- A node that takes no more reports (a full FIFO) ----------------------------------------------------

class HidrawFullNode : public ::testing::Test {
protected:
    // Builds a node whose writes cannot proceed. Opening the FIFO for both reading and writing
    // does not block for lack of a peer, and it gives the backend's non-blocking write-only
    // opening the reader it needs to succeed.
    void SetUp() override {
        const auto fifo = tree.dev() / "hidraw6";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The device's end; it reads nothing until the test says so.
        device_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(device_, 0);
        const std::vector<std::uint8_t> chunk(4096, 0xEE);
        // A non-blocking write of up to 4096 bytes to a Linux pipe goes in whole or not at all.
        // The large chunks therefore stop while some room may be left, and the single bytes after
        // them use up the rest.
        while (::write(device_, chunk.data(), chunk.size()) > 0) {
        }
        while (::write(device_, chunk.data(), 1) > 0) {
        }
        Handle h = kInvalidHandle;
        ASSERT_EQ(os.openChannel(node, Access::Write, ChannelMode::Overlapped, h), 0u);
        channel_ = h;
    }
    // Runs even when SetUp failed, and after a test that closed the channel itself, so channel_
    // may be the invalid handle and device_ may be -1 here.
    void TearDown() override {
        os.closeHandle(channel_);
        EXPECT_EQ(os.openChannels(), 0u);
        if (device_ >= 0) ::close(device_);
    }
    // Everything the node holds, in order.
    std::vector<std::uint8_t> drain() {
        // Relies on device_ being non-blocking: the read fails once the FIFO is empty and so ends
        // the loop, where a blocking descriptor would hang.
        std::vector<std::uint8_t> all;
        std::uint8_t chunk[4096];
        ssize_t n;
        while ((n = ::read(device_, chunk, sizeof chunk)) > 0) all.insert(all.end(), chunk, chunk + n);
        return all;
    }

    test::TempDir tmp;
    test::FakeSysfs tree{tmp.path()};
    HidrawPlatform os{tree.sys(), tree.dev()};
    std::string node = (tree.dev() / "hidraw6").string();
    int device_ = -1;
    Handle channel_ = kInvalidHandle;
};

TEST_F(HidrawFullNode, BlockingWriteGivesUpAfterTheBound) {
    const Report report = filled(0x11);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os.writeReport(channel_, report.data(), kBoundMs), static_cast<std::uint32_t>(ETIMEDOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
    const auto held = drain();
    ASSERT_GE(held.size(), report.size());
    // The filler is 0xEE and a report would be appended behind it, so the last byte held tells
    // whether any of it got in.
    EXPECT_NE(held.back(), 0x11) << "nothing of the report was written";
}

TEST_F(HidrawFullNode, OverlappedWriteIsInFlightUntilTheNodeTakesIt) {
    Report report = filled(0x22);
    report[0] = 0;
    platform::Transfer record{};
    EXPECT_EQ(os.startWrite(channel_, report.data(), record), platform::Platform::kInFlight);
    EXPECT_TRUE(record.inFlight);
    EXPECT_FALSE(os.isComplete(record));
    EXPECT_EQ(os.transfersInFlight(), 1u);

    std::uint8_t room[4096];
    // Taking 4096 bytes of filler out frees room for the 65-byte report, which the waiting writer
    // can then put in.
    ASSERT_EQ(::read(device_, room, sizeof room), static_cast<ssize_t>(sizeof room));
    platform::Transfer* const waitingFor[] = {&record};
    for (int i = 0; i < 20 && !os.isComplete(record); ++i) os.waitForTransfers(waitingFor, 1, 100);
    EXPECT_FALSE(record.inFlight);
    EXPECT_EQ(record.error, 0u);
    const auto held = drain();
    ASSERT_GE(held.size(), report.size());
    // A FIFO keeps its order, so the report must be the last 65 bytes, behind the remaining filler
    // and unbroken.
    EXPECT_TRUE(std::equal(report.begin(), report.end(), held.end() - static_cast<std::ptrdiff_t>(report.size())));
}

// A write the node holds is given up at once, by abandoning it or by closing
// its channel: the caller never waits on the node. What the writer carries
// stays with it; the descriptor is closed only once the node has let go.
TEST_F(HidrawFullNode, AHeldWriteIsGivenUpWithoutWaitingOnTheNode) {
    // Abandoning comes first because it leaves the channel open for the second round, which ends
    // by closing it. The FIFO is full during both, so no write can complete by itself.
    for (const bool byClosing : {false, true}) {
        SCOPED_TRACE(byClosing ? "closing the channel" : "abandoning the transfer");
        Report report = filled(0x33);
        report[0] = 0;
        platform::Transfer record{};
        ASSERT_EQ(os.startWrite(channel_, report.data(), record), platform::Platform::kInFlight);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer is in its write by now
        // Checked before the write is given up, so the count already includes a writer that is
        // still held in its write. It is a static member and is asked without a platform object.
        EXPECT_GE(HidrawPlatform::writersLeftBehind(), 1u);
        const auto start = std::chrono::steady_clock::now();
        if (byClosing) {
            os.closeHandle(channel_);
            channel_ = kInvalidHandle;
        } else {
            os.abandon(record);
        }
        // The device reads nothing until after the loop, so a call that waited for the node would
        // not return within this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_TRUE(os.isComplete(record));
        EXPECT_EQ(record.error, static_cast<std::uint32_t>(ECANCELED));
        EXPECT_EQ(os.transfersInFlight(), 0u);
        if (!byClosing) {
            // The channel stays usable; its next write waits behind the held one.
            platform::Transfer next{};
            ASSERT_EQ(os.startWrite(channel_, report.data(), next), platform::Platform::kInFlight);
            os.abandon(next);
        }
    }
    // The node takes the held report at last: the writer ends and closes the descriptor.
    std::uint8_t room[4096];
    // Frees 4096 bytes, room enough for the reports still held, so the writers can finish. The
    // count is then polled for up to six seconds, since they end on their own threads.
    ASSERT_EQ(::read(device_, room, sizeof room), static_cast<ssize_t>(sizeof room));
    const auto start = std::chrono::steady_clock::now();
    while (HidrawPlatform::writersLeftBehind() != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(HidrawPlatform::writersLeftBehind(), 0u);
}

// --- Events, timing -------------------------------------------------------------------------------------

TEST(HidrawPlatform, EventsAreCountedTokensAndForeignHandlesAreLeftAlone) {
    // The directories do not exist, which shows that events need neither a sysfs tree nor a device
    // node.
    HidrawPlatform os("/nonexistent-sys", "/nonexistent-dev");
    const Handle a = os.createEvent(), b = os.createEvent(), c = os.createEvent();
    EXPECT_NE(a, kInvalidHandle);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(os.openEvents(), 3u);
    os.setEvent(a);
    for (const Handle h : {a, b, c}) os.closeHandle(h);
    EXPECT_EQ(os.openEvents(), 0u);

    // A descriptor the backend did not open is never closed by it.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor's number is passed as if it were a handle. A backend that handed unknown
    // values on to close would shut a file belonging to the rest of the program, and the fcntl
    // below would fail.
    os.closeHandle(static_cast<Handle>(fd));
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

TEST(HidrawPlatform, SleepLetsTimePassOnTheMillisecondTickCount) {
    HidrawPlatform os("/nonexistent-sys", "/nonexistent-dev");
    const std::uint32_t before = os.tickCount();
    os.sleep(0);
    os.sleep(30);
    // The difference is taken in unsigned 32-bit arithmetic, so it stays right when the count
    // wraps: from 0xFFFFFFF0 to 0x10 it gives 32.
    EXPECT_GE(os.tickCount() - before, 30u);
    EXPECT_EQ(os.describeError(ENOENT), std::strerror(ENOENT));
}

}  // namespace
}  // namespace qm
