// The Win32 backend against real Win32 objects (under wine in CI): named pipes
// stand in for a device path, and the device search steps run over the real
// SetupAPI.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/setupapi_search.h"

namespace qm::platform {
// Declared here, outside the unnamed namespace below: inside it the same line would name a
// different function local to this file, and the link would fail.
setupapi::Api& systemSetupApi();
}

namespace qm::platform {
namespace {

using Report = std::array<std::uint8_t, kReportSize>;

// Each byte is one more than the one before, so a report that arrives shifted, cut or padded no
// longer compares equal. The cast wraps the sum at 256: seed 0xFF gives 0xFF, 0x00, 0x01 and so
// on.
Report pattern(std::uint8_t seed) {
    Report r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(seed + i);
    return r;
}

// The server end of a named pipe: the channel under test is its client.
class PipeServer {
public:
    // `inboundBytes` is the pipe's buffer for what the client writes: with 0 a
    // client's write stays in flight until the server reads it.
    explicit PipeServer(DWORD inboundBytes = 4096) {
        static unsigned counter = 0;
        // The process id keeps test programs running side by side apart, the counter keeps servers
        // within one program apart. The third server of process 1234 gets a name ending in 1234-3.
        name_ = "\\\\.\\pipe\\quillmere-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++counter);
        // Message mode keeps every write a separate unit, which the short report test relies on.
        // The 4096 bytes of outbound buffer let send() return before the client reads, which a
        // test running both ends on one thread needs. A failed creation leaves
        // INVALID_HANDLE_VALUE for valid() to report.
        pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, inboundBytes, 0,
                                 nullptr);
    }
    ~PipeServer() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    bool valid() const { return pipe_ != INVALID_HANDLE_VALUE; }
    const std::string& path() const { return name_; }

    // After the client opened: completes the connection on the server side.
    bool accept() { return ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }

    bool send(const std::uint8_t* data, DWORD bytes) {
        DWORD written = 0;
        return WriteFile(pipe_, data, bytes, &written, nullptr) && written == bytes;
    }

    // Whatever the client has written so far; never blocks.
    std::vector<std::uint8_t> takeAvailable() {
        DWORD available = 0;
        // The pipe is in blocking mode, so reading an empty one would hang the test. Peeking first
        // turns "nothing there" into an empty vector.
        if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) || available == 0) return {};
        std::vector<std::uint8_t> data(available);
        DWORD read = 0;
        if (!ReadFile(pipe_, data.data(), available, &read, nullptr)) return {};
        // The peek counts the bytes of all waiting messages, but one read returns a single
        // message. With two 10-byte messages waiting, the buffer starts at 20 bytes and shrinks to
        // the 10 that were read.
        data.resize(read);
        return data;
    }

private:
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

class Win32Backend : public ::testing::Test {
protected:
    Platform& os = nativePlatform();

    // Opens a client channel on `server` and completes the connection.
    Handle connect(PipeServer& server, Access access, ChannelMode mode) {
        Handle channel = kInvalidHandle;
        // The open has to come before accept(): a listening pipe takes a client as soon as it
        // exists, whereas ConnectNamedPipe called first would block this same thread with no
        // client to come. A client that is already there makes it fail with ERROR_PIPE_CONNECTED,
        // which accept() counts as success.
        EXPECT_EQ(os.openChannel(server.path(), access, mode, channel), 0u);
        EXPECT_NE(channel, kInvalidHandle);
        EXPECT_TRUE(server.accept());
        return channel;
    }
};

// --- Blocking transfers ------------------------------------------------------------

struct StaleErrorCase {
    Access access;
    DWORD staleError;  // what the thread's last error held before the transfer
};

class BlockingTransfer : public Win32Backend, public ::testing::WithParamInterface<StaleErrorCase> {};

// Puts a misleading code into the thread's last error and then runs a transfer that can finish.
// Both the returned code and the last error left behind must be zero, so an old code can't be
// taken for the result.
TEST_P(BlockingTransfer, SucceedsWithCodeZeroWhateverTheLastErrorHeldBefore) {
    PipeServer server;
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, GetParam().access, ChannelMode::Blocking);
    const Report sent = pattern(0x40);

    if (GetParam().access == Access::Read) {
        // Sent ahead of the read, so the report is already waiting and the timeout plays no part.
        ASSERT_TRUE(server.send(sent.data(), static_cast<DWORD>(sent.size())));
        Report received{};
        // Set directly before the transfer, because the Win32 calls made earlier may change the
        // last error themselves.
        SetLastError(GetParam().staleError);
        EXPECT_EQ(os.readReport(channel, received.data(), kReportTransferTimeoutMs), 0u);
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(received, sent);
    } else {
        SetLastError(GetParam().staleError);
        EXPECT_EQ(os.writeReport(channel, sent.data(), kReportTransferTimeoutMs), 0u);
        EXPECT_EQ(GetLastError(), 0u);
        const std::vector<std::uint8_t> arrived = server.takeAvailable();
        EXPECT_EQ(arrived, std::vector<std::uint8_t>(sent.begin(), sent.end()));
    }
    os.closeHandle(channel);
}

// ERROR_IO_PENDING is what a transfer still in flight reports and ERROR_TIMEOUT what an expired
// one does, so these leftovers are the easiest to mistake for a real outcome.
INSTANTIATE_TEST_SUITE_P(StaleCodes, BlockingTransfer,
                         ::testing::Values(StaleErrorCase{Access::Read, ERROR_IO_PENDING},
                                           StaleErrorCase{Access::Read, ERROR_TIMEOUT},
                                           StaleErrorCase{Access::Write, ERROR_IO_PENDING},
                                           StaleErrorCase{Access::Write, ERROR_GEN_FAILURE}));

// A peer that never reads or never answers: the transfer gives up at the bound
// with ERROR_TIMEOUT instead of blocking the caller for good.
class SilentPeer : public Win32Backend, public ::testing::WithParamInterface<Access> {};

TEST_P(SilentPeer, ABlockingTransferFailsAtTheBoundAndLetsGoOfItsBuffer) {
    // With the default 4096 bytes the pipe would buffer the report and the write would succeed at
    // once. Zero keeps it waiting for a reader that never comes.
    PipeServer server(/*inboundBytes=*/0);
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, GetParam(), ChannelMode::Blocking);

    Report abandoned;
    // A known fill that differs from the report sent later, so that a late write into this buffer
    // shows up.
    abandoned.fill(0xAA);
    const DWORD start = GetTickCount();
    const std::uint32_t code = GetParam() == Access::Read
                                   ? os.readReport(channel, abandoned.data(), kReportTransferTimeoutMs)
                                   : os.writeReport(channel, abandoned.data(), kReportTransferTimeoutMs);
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, or 32 ms.
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(code, static_cast<std::uint32_t>(ERROR_TIMEOUT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // The tick count moves in steps of roughly 10 to 16 ms, so a full wait can measure a little
    // short. The 32 ms allow for that: against a bound of 500, a measured 470 passes and 460
    // fails.
    EXPECT_GE(elapsed + 32, kReportTransferTimeoutMs) << "gave up before the bound";

    if (GetParam() == Access::Read) {
        // The expired read was cancelled: the next report goes to the next read,
        // never into the buffer of the one that gave up.
        const Report sent = pattern(0x10);
        // Sent only after the first read expired. Were that read still pending, it would take this
        // message, change the abandoned buffer and leave the second read to time out.
        ASSERT_TRUE(server.send(sent.data(), static_cast<DWORD>(sent.size())));
        Report next{};
        EXPECT_EQ(os.readReport(channel, next.data(), kReportTransferTimeoutMs), 0u);
        EXPECT_EQ(next, sent);
        Report untouched;
        untouched.fill(0xAA);
        EXPECT_EQ(abandoned, untouched);
    } else {
        // The expired write was cancelled, not left pending: nothing reaches the peer.
        EXPECT_TRUE(server.takeAvailable().empty());
    }
    os.closeHandle(channel);
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, SilentPeer, ::testing::Values(Access::Read, Access::Write));

TEST_F(Win32Backend, AShortReportIsAFailedRead) {
    PipeServer server;
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, Access::Read, ChannelMode::Blocking);
    const Report sent = pattern(0);
    // Ten bytes form a complete message, so the pipe itself ends the read successfully. The
    // failure has to come from comparing the byte count with the report size.
    ASSERT_TRUE(server.send(sent.data(), 10));
    Report received{};
    EXPECT_NE(os.readReport(channel, received.data(), kReportTransferTimeoutMs), 0u);
    os.closeHandle(channel);
}

TEST_F(Win32Backend, FailedOpeningsAndTransfersOnNoChannelGiveNonZeroCodes) {
    Handle channel = 0;
    // No pipe has this name, so the system's own code for a missing file is expected back
    // unchanged.
    EXPECT_EQ(os.openChannel("\\\\.\\pipe\\quillmere-test-nobody-listens", Access::Write, ChannelMode::Blocking,
                             channel),
              static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(channel, kInvalidHandle);

    Report report{};
    EXPECT_EQ(os.writeReport(kInvalidHandle, report.data(), 100), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(os.readReport(kInvalidHandle, report.data(), 100), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}

// --- Overlapped form -------------------------------------------------------------------

void prepare(Transfer& record, Handle event) { record.prepare(event); }
// Views the record's system storage as the OVERLAPPED the kernel fills in, so tests can check its
// raw fields. The reference is valid only as long as the record.
const OVERLAPPED& overlapped(const Transfer& t) { return *reinterpret_cast<const OVERLAPPED*>(t.system); }

// Polls the record the way the read-back loop does, for at most `ms`.
bool completesWithin(Platform& os, Transfer& record, DWORD ms) {
    // Completion is checked before the deadline, so a record that is already complete succeeds
    // even with a limit of 0.
    const DWORD start = GetTickCount();
    while (!os.isComplete(record)) {
        if (GetTickCount() - start > ms) return false;
        Sleep(1);
    }
    return true;
}

TEST_F(Win32Backend, OverlappedReadIsInFlightUntilTheReportArrives) {
    PipeServer server;
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, Access::Read, ChannelMode::Overlapped);
    const Handle event = os.createEvent();
    ASSERT_NE(event, kInvalidHandle);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(event), 0), WAIT_OBJECT_0) << "created signalled";

    Transfer record{};
    prepare(record, event);
    EXPECT_TRUE(os.isComplete(record)) << "a prepared record reads as completed";

    // The system writes into this buffer and the record while the read is in flight, so both must
    // outlive it.
    Report received{};
    ASSERT_EQ(os.startRead(channel, received.data(), record), Platform::kInFlight);
    // Internal holds the transfer's status, which stays STATUS_PENDING until the system completes
    // it. InternalHigh, checked further down, holds the bytes transferred.
    EXPECT_EQ(overlapped(record).Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_EQ(overlapped(record).hEvent, reinterpret_cast<HANDLE>(event)) << "the slot's own event";
    EXPECT_FALSE(os.isComplete(record));

    const Report sent = pattern(0x70);
    ASSERT_TRUE(server.send(sent.data(), static_cast<DWORD>(sent.size())));
    ASSERT_TRUE(completesWithin(os, record, 5000));
    EXPECT_EQ(record.error, 0u);
    EXPECT_EQ(overlapped(record).InternalHigh, kReportSize);
    EXPECT_EQ(received, sent);

    os.closeHandle(channel);
    os.closeHandle(event);
}

TEST_F(Win32Backend, OverlappedWriteIsJudgedByItsReturnValueNotAStaleCode) {
    PipeServer server;
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, Access::Write, ChannelMode::Overlapped);
    const Handle event = os.createEvent();
    Transfer record{};
    prepare(record, event);

    const Report sent = pattern(0x21);
    // WriteFile need not reset the last error when it succeeds, so a start that looked at the code
    // alone would call a finished write in flight.
    SetLastError(ERROR_IO_PENDING);
    const std::uint32_t started = os.startWrite(channel, sent.data(), record);
    // Either outcome is right: the pipe's buffer may take the report at once, or the write may
    // complete a moment later. The checks below cover both.
    ASSERT_TRUE(started == 0 || started == Platform::kInFlight) << started;
    if (started == 0) {
        EXPECT_TRUE(os.isComplete(record)) << "completed at once";
    }
    ASSERT_TRUE(completesWithin(os, record, 5000));
    EXPECT_EQ(server.takeAvailable(), std::vector<std::uint8_t>(sent.begin(), sent.end()));

    os.closeHandle(channel);
    os.closeHandle(event);
}

TEST_F(Win32Backend, AStartOnNoChannelIsAFailureNotInFlight) {
    const Handle event = os.createEvent();
    Transfer record{};
    prepare(record, event);
    Report report{};
    // The leftover code equals the one for a transfer in flight, so a start that failed to set its
    // own error would show up as pending.
    SetLastError(ERROR_IO_PENDING);
    EXPECT_EQ(os.startRead(kInvalidHandle, report.data(), record), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(os.startWrite(kInvalidHandle, report.data(), record), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    os.closeHandle(event);
}

TEST_F(Win32Backend, WaitingForTransfersEndsWhenOneCompletesOrAtTheBound) {
    PipeServer server;
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, Access::Read, ChannelMode::Overlapped);
    const Handle event = os.createEvent();
    Transfer record{};
    prepare(record, event);
    Report received{};
    ASSERT_EQ(os.startRead(channel, received.data(), record), Platform::kInFlight);
    Transfer* const waitingFor[] = {&record};

    DWORD start = GetTickCount();
    os.waitForTransfers(waitingFor, 1, 200);
    // Allows 32 ms for the coarse tick count: a measured 170 gives 202 and passes, 160 gives 192
    // and fails.
    EXPECT_GE(GetTickCount() - start + 32, 200u) << "nothing arrived: the whole bound";
    EXPECT_FALSE(os.isComplete(record));

    const Report sent = pattern(0x31);
    ASSERT_TRUE(server.send(sent.data(), static_cast<DWORD>(sent.size())));
    start = GetTickCount();
    os.waitForTransfers(waitingFor, 1, 5000);
    // Far below the 5000 ms bound, so passing means that the completion ended the wait and not the
    // timeout.
    EXPECT_LT(GetTickCount() - start, 2000u);
    EXPECT_TRUE(os.isComplete(record));
    EXPECT_EQ(received, sent);

    os.closeHandle(channel);
    os.closeHandle(event);
}

TEST_F(Win32Backend, AReadAbandonedByClosingItsChannelCompletesWithAnError) {
    PipeServer server;
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, Access::Read, ChannelMode::Overlapped);
    const Handle event = os.createEvent();
    Transfer record{};
    prepare(record, event);
    Report received{};
    ASSERT_EQ(os.startRead(channel, received.data(), record), Platform::kInFlight);
    // Closing the channel ends the read still in flight on it. The record, buffer and event must
    // stay alive until that completion has been seen, so the event is closed last.
    os.closeHandle(channel);
    ASSERT_TRUE(completesWithin(os, record, 5000));
    EXPECT_NE(record.error, 0u);
    os.closeHandle(event);
}

// A write the peer does not take (a pipe without room, as a busy device) is
// given up at once: the system lets go of the buffer and the record before
// abandon() returns, the transfer reads as complete with an error, and the
// report never reaches the peer.
TEST_F(Win32Backend, AWriteThePeerDoesNotTakeIsAbandonedAtOnce) {
    PipeServer server(0);
    ASSERT_TRUE(server.valid());
    const Handle channel = connect(server, Access::Write, ChannelMode::Overlapped);
    const Handle event = os.createEvent();
    Transfer record{};
    prepare(record, event);
    const Report sent = pattern(0x30);
    ASSERT_EQ(os.startWrite(channel, sent.data(), record), Platform::kInFlight);
    EXPECT_FALSE(os.isComplete(record));
    const DWORD start = GetTickCount();
    EXPECT_FALSE(os.abandon(record)) << "a cancelled overlapped write is not carried on";
    EXPECT_LT(GetTickCount() - start, 1000u);
    EXPECT_TRUE(os.isComplete(record));
    EXPECT_NE(record.error, 0u);
    EXPECT_NE(overlapped(record).Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_TRUE(server.takeAvailable().empty());
    os.closeHandle(channel);
    os.closeHandle(event);
}

// --- The search's seam over the real SetupAPI --------------------------------------------

TEST_F(Win32Backend, SearchStepsWalkThePresentHidInterfacesUntilNoMoreItems) {
    setupapi::Api& api = systemSetupApi();
    using namespace setupapi;
    const DevInfoSet set = api.getClassDevs(kHidInterfaceClass, kDigcfPresent | kDigcfDeviceInterface);
    ASSERT_NE(set, kInvalidDevInfoSet);
    // Declared outside the loop because the checks after it need to know where the walk stopped.
    std::uint32_t index = 0;
    // The limit keeps an enumeration that never reports its end from looping forever. Stopping at
    // index 3 passes the check below, reaching 64 fails it.
    for (; index < 64; ++index) {
        InterfaceRecord iface{};
        // SetupAPI recognises the structure by this size and rejects the call if it isn't set
        // beforehand. The device record below needs the same.
        iface.cbSize = sizeof iface;
        if (!api.enumDeviceInterfaces(set, kHidInterfaceClass, index, iface)) break;
        EXPECT_EQ(iface.interfaceClassGuid, kHidInterfaceClass);

        DeviceRecord device{};
        device.cbSize = sizeof device;
        ASSERT_TRUE(api.enumDeviceInfo(set, index, device)) << api.lastError();

        std::uint32_t idBytes = 0;
        // With no buffer the call is meant to fail, but it still stores the size needed. The
        // second call then fetches the data into a buffer of that size.
        EXPECT_FALSE(api.getDeviceRegistryProperty(set, device, kSpdrpHardwareId, nullptr, 0, &idBytes));
        // An empty list of UTF-16 strings is just its 2-byte terminator, so more than 2 bytes
        // means at least one id.
        ASSERT_GT(idBytes, 2u);
        std::vector<std::uint8_t> ids(idBytes);
        EXPECT_TRUE(api.getDeviceRegistryProperty(set, device, kSpdrpHardwareId, ids.data(), idBytes, nullptr))
            << api.lastError();

        std::uint32_t detailBytes = 0;
        EXPECT_FALSE(api.getDeviceInterfaceDetail(set, iface, nullptr, 0, &detailBytes));
        ASSERT_GT(detailBytes, kDetailFixedPartSize);
        std::vector<std::uint8_t> detail(detailBytes);
        const std::uint32_t fixedPart = kDetailFixedPartSize;
        // The leading size field must hold the size of the structure's fixed part, not of the
        // whole buffer, or the call is refused.
        std::memcpy(detail.data(), &fixedPart, sizeof fixedPart);
        ASSERT_TRUE(api.getDeviceInterfaceDetail(set, iface, detail.data(), detailBytes, nullptr)) << api.lastError();
        std::u16string prefix(4, u'\0');
        std::memcpy(prefix.data(), detail.data() + kDetailPathOffset, 4 * sizeof(char16_t));
        EXPECT_EQ(prefix, u"\\\\?\\");
    }
    EXPECT_LT(index, 64u);
    // Read before the set is destroyed, since that call may replace the last error. With no HID
    // interface present the loop stops at index 0 and this still holds.
    EXPECT_EQ(api.lastError(), static_cast<std::uint32_t>(ERROR_NO_MORE_ITEMS));
    api.destroyDeviceInfoList(set);
}

TEST_F(Win32Backend, ListingNamesEveryPresentHidInterfaceWithItsIds) {
    std::vector<HidInterface> listed;
    ASSERT_EQ(os.listHidInterfaces(listed, true), 0u);
    for (const HidInterface& hid : listed) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(hid.path.rfind("\\\\?\\", 0), 0u) << hid.path;
        EXPECT_NE(hid.vendorId, 0u) << hid.path;
    }
}

TEST_F(Win32Backend, ErrorTextsHaveNoTrailingLineBreak) {
    const std::string text = os.describeError(ERROR_FILE_NOT_FOUND);
    // Must stop the test on an empty text, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    EXPECT_NE(lower.find("file"), std::string::npos) << text;
}

// A code the system has no text for is shown once, a code with a text with
// its number after it.
TEST_F(Win32Backend, ACodeWithoutATextIsShownOnce) {
    const std::uint32_t unknown = 0x2000FFFFu;  // a customer code no system text describes
    EXPECT_EQ(withCode(os.describeError(unknown), unknown), "error " + std::to_string(unknown));
    const std::string known = withCode(os.describeError(ERROR_FILE_NOT_FOUND), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(known.find("error 2"), known.size() - 8) << known;
    EXPECT_GT(known.size(), 10u) << known;
}

}  // namespace
}  // namespace qm::platform
