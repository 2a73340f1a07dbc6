// The shipped Quillmere.dll, unmodified, against a device on the real Win32 I/O
// path: its SetupAPI search, CreateFileW openings, bounded blocking transfers,
// overlapped read-back and real Sleep waits, talking to the device stand-in
// (tests/windows/standin) in a thread of this program. The DLL is loaded from
// this program's folder and its two functions are taken by ordinal.
//
// The waits are real: a successful update takes over 17 s. Each test is its
// own CTest test (see tests.cmake), with a bound of its own.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "example_device.h"
#include "hex_writer.h"
#include "common/text.h"
#include "platform/platform.h"
#include "quillmere.h"
#include "sim/sim_platform.h"
#include "standin/device_standin.h"
#include "module_folder.h"
#include "support/temp_file.h"
#include "support/traces.h"

namespace qm::platform {
Platform& nativePlatform();
}

namespace qm {
namespace {

using ResetFn = void(__cdecl*)();
using UpdateFn = bool(__cdecl*)(const char*);

constexpr std::uint8_t kQuery = 0x02, kErase = 0x04, kProgram = 0x05, kReadData = 0x07, kReset = 0x08;

sim::Report command(std::uint8_t code) {
    sim::Report r{};
    r[1] = code;
    return r;
}

std::size_t count(const std::vector<sim::Report>& reports, std::uint8_t code) {
    std::size_t n = 0;
    for (const auto& r : reports) n += r[1] == code;
    return n;
}

std::vector<sim::Report> inDirection(const std::vector<sim::WireEntry>& log, sim::Direction d) {
    std::vector<sim::Report> out;
    for (const auto& e : log)
        if (e.direction == d) out.push_back(e.bytes);
    return out;
}

template <typename Fn>
Fn function(FARPROC proc) {
    // void(*)() is the one function type a FARPROC converts to without a warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// A present HID interface as SetupAPI lists it, with its device's hardware id.
struct Listed {
    std::wstring path;
    bool idReadable = false;
    DWORD idError = 0;
    std::wstring firstId;
};

std::vector<Listed> presentHidInterfaces() {
    static const GUID hidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    std::vector<Listed> out;
    const HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, i, &iface)) break;
        Listed l;
        std::vector<BYTE> detail(4096);
        auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
        d->cbSize = sizeof *d;
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, d, static_cast<DWORD>(detail.size()), nullptr, nullptr))
            l.path = d->DevicePath;
        // The same index in the device list, as the library's search takes it.
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        wchar_t ids[512] = {};
        SetLastError(0);
        if (SetupDiEnumDeviceInfo(set, i, &dev) &&
            SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                              sizeof ids - sizeof(wchar_t), nullptr)) {
            l.idReadable = true;
            l.firstId = ids;
        } else {
            l.idError = GetLastError();
        }
        out.push_back(l);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Standard output of one call, whoever writes it: the DLL prints with the
// system C runtime's printf into the same stdout stream as this program.
template <typename Call>
std::string stdoutOf(Call call) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

class ShippedDll : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module_ = LoadLibraryW((ownFolder() + L"Quillmere.dll").c_str());
        if (!module_) return;
        // By ordinal, as the definition file numbers them; the names must agree.
        const FARPROC one = GetProcAddress(module_, MAKEINTRESOURCEA(1));
        const FARPROC two = GetProcAddress(module_, MAKEINTRESOURCEA(2));
        if (one && one == GetProcAddress(module_, "IssueDeviceReset")) reset_ = function<ResetFn>(one);
        if (two && two == GetProcAddress(module_, "PerformFirmwareUpdate")) update_ = function<UpdateFn>(two);
    }
    static void TearDownTestSuite() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
        reset_ = nullptr;
        update_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(module_, nullptr) << "LoadLibraryW(Quillmere.dll) failed";
        ASSERT_NE(reset_, nullptr) << "ordinal 1 is not IssueDeviceReset";
        ASSERT_NE(update_, nullptr) << "ordinal 2 is not PerformFirmwareUpdate";
    }

    // Runs the DLL's update on `hexPath`; its standard output goes to `trace`.
    bool update(const std::string& hexPath, std::string& trace, ULONGLONG& elapsedMs) {
        bool result = false;
        const ULONGLONG start = GetTickCount64();
        trace = stdoutOf([&] { result = update_(hexPath.c_str()); });
        elapsedMs = GetTickCount64() - start;
        return result;
    }

    static HMODULE module_;
    static ResetFn reset_;
    static UpdateFn update_;
};
HMODULE ShippedDll::module_ = nullptr;
ResetFn ShippedDll::reset_ = nullptr;
UpdateFn ShippedDll::update_ = nullptr;

// Every byte of every region is what the HEX file says, or blank where it says nothing.
void expectMemoryHolds(const sim::BootloaderModel& device, const hex::Content& content) {
    std::map<std::uint64_t, std::uint8_t> expected;
    for (const auto& [at, bytes] : content)
        for (std::size_t k = 0; k < bytes.size(); ++k) expected[at + k] = bytes[k];
    for (const auto& [at, byte] : expected) ASSERT_TRUE(device.inRegion(at)) << "the file places a byte outside";

    std::size_t differences = 0;
    std::string first;
    const std::uint64_t b = device.bytesPerAddress();
    for (const sim::RegionSpec& r : device.config().regions)
        for (std::uint64_t a = r.address * b; a < (r.address + std::uint64_t{r.size}) * b; ++a) {
            const auto it = expected.find(a);
            const std::uint8_t want = it == expected.end() ? device.blankValue(a) : it->second;
            if (device.readByte(a) == want) continue;
            if (differences++ == 0)
                first = "byte address " + std::to_string(a) + ": " + std::to_string(device.readByte(a)) +
                        " instead of " + std::to_string(want);
        }
    EXPECT_EQ(differences, 0u) << "first difference at " << first;
}

void expectSameReports(const std::vector<sim::Report>& overPipe, const std::vector<sim::Report>& simulated,
                       const char* what) {
    EXPECT_EQ(overPipe.size(), simulated.size()) << what;
    for (std::size_t i = 0; i < std::min(overPipe.size(), simulated.size()); ++i)
        if (overPipe[i] != simulated[i]) {
            ADD_FAILURE() << what << ": report " << i << " differs (command " << int{overPipe[i][1]} << " vs "
                          << int{simulated[i][1]} << ")";
            return;
        }
}

// --- The stand-in itself ------------------------------------------------------------

// Listed as present where the search looks, both channels open and carry a
// round trip, more openings than the pool has instances, and nothing is left
// behind once it stops.
TEST(DeviceStandin, IsListedServesReopeningsAndLeavesNothingBehind) {
    standin::DeviceStandin device(standin::Options{example::defaultDevice()});
    ASSERT_TRUE(device.start()) << device.error();

    const auto listed = presentHidInterfaces();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].path, standin::kDevicePath) << "ours must come first in the set";
    EXPECT_TRUE(listed[0].idReadable);
    EXPECT_EQ(listed[0].firstId, L"HID\\VID_04D8&PID_003C&REV_0001");

    auto& os = platform::nativePlatform();
    const std::string path = utf16ToUtf8(reinterpret_cast<const char16_t*>(standin::kDevicePath));
    const sim::Report query = command(kQuery);
    constexpr int kRounds = 40;  // beyond the 16 instances: each must be re-armed
    for (int round = 0; round < kRounds; ++round) {
        platform::Handle write = platform::kInvalidHandle, read = platform::kInvalidHandle;
        ASSERT_EQ(os.openChannel(path, platform::Access::Write, platform::ChannelMode::Blocking, write), 0u);
        ASSERT_EQ(os.openChannel(path, platform::Access::Read, platform::ChannelMode::Blocking, read), 0u);
        sim::Report answer{};
        EXPECT_EQ(os.writeReport(write, query.data(), 5000), 0u) << "round " << round;
        EXPECT_EQ(os.readReport(read, answer.data(), 5000), 0u) << "round " << round;
        EXPECT_EQ(answer, device.model().queryResponse()) << "round " << round;
        os.closeHandle(write);
        os.closeHandle(read);
    }
    EXPECT_EQ(device.received().size(), std::size_t{kRounds});
    EXPECT_EQ(device.answersSent().size(), std::size_t{kRounds});
    EXPECT_EQ(device.connections(), std::size_t{2 * kRounds});
    EXPECT_EQ(device.malformedMessages(), 0u);
    EXPECT_EQ(device.failedAnswerWrites(), 0u);
    EXPECT_EQ(device.serveError(), "");

    device.stop();
    for (const auto& key : standin::registryKeys(false)) {
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
        if (h) RegCloseKey(h);
    }
    for (const auto& l : presentHidInterfaces()) EXPECT_NE(l.path, standin::kDevicePath);
    platform::Handle gone = platform::kInvalidHandle;
    EXPECT_NE(os.openChannel(path, platform::Access::Write, platform::ChannelMode::Blocking, gone), 0u);
    EXPECT_EQ(gone, platform::kInvalidHandle);
}

// --- The DLL over the real I/O path ------------------------------------------------------

TEST_F(ShippedDll, ResetSendsExactlyOneResetReport) {
    standin::DeviceStandin device(standin::Options{example::defaultDevice()});
    ASSERT_TRUE(device.start()) << device.error();

    const std::string trace = stdoutOf([] { reset_(); });
    device.stop();

    EXPECT_EQ(trace, "inside the firmware update dll - IssueDeviceReset");
    const auto received = device.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], command(kReset));  // 0x00 0x08 and 63 zero bytes
    EXPECT_EQ(device.answersSent().size(), 0u);
    EXPECT_EQ(device.connections(), 1u) << "one write channel, nothing else";
    EXPECT_EQ(device.model().resetCount(), 1u);
    EXPECT_EQ(device.serveError(), "");
}

// The whole update on a two-region device (two bytes per address, a
// configuration region that is not read back, sparse program memory), and the
// same scenario over the simulated platform in this process: the reports in
// each direction must be the same, one for one.
TEST_F(ShippedDll, UpdateProgramsTheDeviceAndMatchesTheSimulatedWire) {
    const sim::DeviceConfig config = example::defaultDevice();
    const hex::Content content = example::firmwareFor(config);
    const test::TempFile file(hex::write(content, 16));

    standin::DeviceStandin device(standin::Options{config});
    ASSERT_TRUE(device.start()) << device.error();
    std::string trace;
    ULONGLONG elapsed = 0;
    const bool ok = update(file.path(), trace, elapsed);
    device.stop();
    std::fprintf(stderr, "update over the pipe: %llu ms, %zu reports to the device, %zu answers\n", elapsed,
                 device.received().size(), device.answersSent().size());

    EXPECT_TRUE(ok);
    EXPECT_EQ(trace, test::kTraceSuccess);
    expectMemoryHolds(device.model(), content);
    EXPECT_EQ(device.malformedMessages(), 0u);
    EXPECT_EQ(device.failedAnswerWrites(), 0u);
    EXPECT_EQ(device.serveError(), "");

    // The same over the simulated platform, on a virtual clock.
    sim::SimPlatform os;
    std::shared_ptr<sim::SimDevice> simulated;
    bool simOk = false;
    std::string simTrace;
    {
        const sim::ScopedPlatform installed(os);
        simulated = os.addBootloader(config);
        simTrace = stdoutOf([&] { simOk = ::PerformFirmwareUpdate(file.path().c_str()); });
    }
    ASSERT_TRUE(simOk);
    EXPECT_EQ(simTrace, test::kTraceSuccess);

    const auto received = device.received();
    const auto simReceived = inDirection(simulated->wireLog(), sim::Direction::ToDevice);
    expectSameReports(received, simReceived, "reports to the device");
    expectSameReports(device.answersSent(), inDirection(simulated->wireLog(), sim::Direction::FromDevice),
                      "answers");
    // Not a trivial scenario: a query, the erase and its handshake, packets of
    // both regions, the read-back of program memory, the reset at the end.
    EXPECT_EQ(count(received, kQuery), 2u);
    EXPECT_EQ(count(received, kErase), 1u);
    EXPECT_GT(count(received, kProgram), 90u);
    EXPECT_EQ(count(received, kReadData), 768u);  // 0x5400 address units, 28 per request
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), command(kReset));
}

// The device answers the query and the erase handshake, then half the
// read-back, then nothing. The overlapped reads never complete: the read-back's
// watchdog must end the update with false, within its bounds.
TEST_F(ShippedDll, DeviceFallingSilentInTheReadBackFailsTheUpdateInTime) {
    const sim::DeviceConfig config = example::defaultDevice();
    const hex::Content content = example::firmwareFor(config);
    const test::TempFile file(hex::write(content, 16));
    constexpr std::size_t kAnswers = 2 + 768 / 2;

    standin::Options options{config};
    options.answerLimit = kAnswers;
    standin::DeviceStandin device(options);
    ASSERT_TRUE(device.start()) << device.error();
    std::string trace;
    ULONGLONG elapsed = 0;
    const bool ok = update(file.path(), trace, elapsed);
    device.stop();
    std::fprintf(stderr, "silent device: false after %llu ms\n", elapsed);

    EXPECT_FALSE(ok);
    EXPECT_EQ(trace, test::kTraceUpToProgramming);
    EXPECT_EQ(device.answersSent().size(), kAnswers);
    const auto received = device.received();
    EXPECT_GT(count(received, kReadData), kAnswers - 2) << "requests go on after the last answer";
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), command(kReset)) << "the failed update still resets the device";
    // Search wait 5 s, query wait 2.5 s, erase wait 5 s, the watchdog's 10 to
    // 20 s, at most 5 s for cancelled transfers, the 10 s wait before the reset;
    // a few seconds more for the transfers themselves and coarse ticks.
    EXPECT_GE(elapsed, 32500u - 100u);
    EXPECT_LE(elapsed, 60000u);
}

// The device is listed but its path leads nowhere: both openings fail, the
// update ends there, and nothing reaches any pipe instance.
TEST_F(ShippedDll, UnlinkedPathFailsTheOpeningAndSendsNothing) {
    standin::Options options{example::defaultDevice()};
    options.linkPath = false;
    standin::DeviceStandin device(options);
    ASSERT_TRUE(device.start()) << device.error();
    const test::TempFile file(hex::write(example::firmwareFor(options.device), 16));

    std::string trace;
    ULONGLONG elapsed = 0;
    const bool ok = update(file.path(), trace, elapsed);
    device.stop();

    EXPECT_FALSE(ok);
    EXPECT_EQ(trace, test::kTraceUpToOpening);
    EXPECT_EQ(device.connections(), 0u);
    EXPECT_TRUE(device.received().empty());
}

// Ahead of ours in the set, a device whose hardware id cannot be read: the
// search passes over it and finds ours right behind it; the update programs it.
TEST_F(ShippedDll, UnreadableHardwareIdAheadIsPassedOver) {
    standin::Options options{example::defaultDevice()};
    options.brokenDeviceAhead = true;
    standin::DeviceStandin device(options);
    ASSERT_TRUE(device.start()) << device.error();
    const hex::Content content = example::firmwareFor(options.device);
    const test::TempFile file(hex::write(content, 16));

    const auto listed = presentHidInterfaces();
    ASSERT_GE(listed.size(), 2u);
    EXPECT_FALSE(listed[0].idReadable);
    EXPECT_EQ(listed[0].idError, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(listed[1].path, standin::kDevicePath);
    EXPECT_TRUE(listed[1].idReadable);

    std::string trace;
    ULONGLONG elapsed = 0;
    const bool ok = update(file.path(), trace, elapsed);
    device.stop();

    EXPECT_TRUE(ok);
    EXPECT_EQ(trace, test::kTraceSuccess);
    expectMemoryHolds(device.model(), content);
    const auto received = device.received();
    EXPECT_EQ(count(received, kErase), 1u);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), command(kReset));
    EXPECT_EQ(device.serveError(), "");
}

// A HEX file whose name holds letters beyond ASCII (Latin-1's i and a with
// diaeresis), made by its UTF-16 name. `ansi` is its path in the system's ANSI
// code page, as a Windows C string holds it; `utf8` the same path in UTF-8.
class AnsiNamedFile {
public:
    explicit AnsiNamedFile(const std::string& content) {
        wchar_t folder[MAX_PATH + 1] = {};
        const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
        wide_ = std::wstring(folder, n) + L"f\u00EFrmw\u00E4re-" + std::to_wstring(GetCurrentProcessId()) + L".hex";
        BOOL lost = FALSE;
        const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide_.c_str(), -1, nullptr, 0, nullptr, &lost);
        if (size <= 0 || lost) return;
        ansi_.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide_.c_str(), -1, ansi_.data(), size, nullptr, &lost);
        ansi_.resize(static_cast<std::size_t>(size - 1));
        const int u = WideCharToMultiByte(CP_UTF8, 0, wide_.c_str(), -1, nullptr, 0, nullptr, nullptr);
        utf8_.resize(static_cast<std::size_t>(u));
        WideCharToMultiByte(CP_UTF8, 0, wide_.c_str(), -1, utf8_.data(), u, nullptr, nullptr);
        utf8_.resize(static_cast<std::size_t>(u - 1));
        const HANDLE h = CreateFileW(wide_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        made_ = h != INVALID_HANDLE_VALUE &&
                WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                written == content.size();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    ~AnsiNamedFile() { DeleteFileW(wide_.c_str()); }
    AnsiNamedFile(const AnsiNamedFile&) = delete;
    AnsiNamedFile& operator=(const AnsiNamedFile&) = delete;
    bool made() const { return made_; }
    const std::string& ansi() const { return ansi_; }
    const std::string& utf8() const { return utf8_; }

private:
    std::wstring wide_;
    std::string ansi_, utf8_;
    bool made_ = false;
};

// The contract's file name is a Windows C string in the ANSI code page: a
// Latin-1 name in that form is the file, and the update programs the device
// from it. Its UTF-8 bytes name another file there (the contract never takes
// UTF-8): nothing is erased then.
TEST_F(ShippedDll, LatinOneNameIsTakenInTheAnsiCodePage) {
    const sim::DeviceConfig config = example::defaultDevice();
    const hex::Content content = example::firmwareFor(config);
    const AnsiNamedFile file(hex::write(content, 16));
    if (file.ansi().empty()) GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no Latin-1 letters";
    ASSERT_TRUE(file.made());
    std::fprintf(stderr, "ANSI code page %u\n", GetACP());

    standin::DeviceStandin device(standin::Options{config});
    ASSERT_TRUE(device.start()) << device.error();
    std::string trace;
    ULONGLONG elapsed = 0;
    const bool ok = update(file.ansi(), trace, elapsed);
    device.stop();
    EXPECT_TRUE(ok) << trace;
    EXPECT_EQ(trace, test::kTraceSuccess);
    expectMemoryHolds(device.model(), content);

    if (GetACP() == CP_UTF8) return;  // the two forms are one there
    ASSERT_NE(file.ansi(), file.utf8());
    sim::SimPlatform os;
    std::shared_ptr<sim::SimDevice> simulated;
    bool simOk = true;
    {
        const sim::ScopedPlatform installed(os);
        simulated = os.addBootloader(config);
        stdoutOf([&] { simOk = ::PerformFirmwareUpdate(file.utf8().c_str()); });
    }
    EXPECT_FALSE(simOk);
    EXPECT_EQ(count(inDirection(simulated->wireLog(), sim::Direction::ToDevice), kErase), 0u);
}

}  // namespace
}  // namespace qm
