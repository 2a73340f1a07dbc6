// Win32 backend: SetupAPI (UTF-16 forms) for the device search, CreateFileW /
// WriteFile / ReadFile for the report channels.
//
// Every channel is opened with FILE_FLAG_OVERLAPPED. The blocking report write
// and read are built from an overlapped transfer and a bounded wait, because a
// synchronous ReadFile on a device that never answers can only be abandoned from
// another thread, and the library starts none. Callers still see the blocking
// convention: one call, one last-error code, 0 for a complete 65-byte transfer.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace qm::platform {
namespace {

// The neutral records are handed to the system as they are, so their layout must
// be the system's own. The library is a 32-bit DLL; these hold for i686 only.
static_assert(sizeof(void*) == 4, "the Win32 backend is built for 32-bit Windows");
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(offsetof(GUID, Data1) == offsetof(Guid, data1) && offsetof(GUID, Data2) == offsetof(Guid, data2) &&
              offsetof(GUID, Data3) == offsetof(Guid, data3) && offsetof(GUID, Data4) == offsetof(Guid, data4));

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == sizeof(InterfaceRecord));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, cbSize) == offsetof(InterfaceRecord, cbSize));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) == offsetof(InterfaceRecord, interfaceClassGuid));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == offsetof(InterfaceRecord, flags));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == offsetof(InterfaceRecord, reserved));

static_assert(sizeof(SP_DEVINFO_DATA) == sizeof(DeviceRecord));
static_assert(offsetof(SP_DEVINFO_DATA, cbSize) == offsetof(DeviceRecord, cbSize));
static_assert(offsetof(SP_DEVINFO_DATA, ClassGuid) == offsetof(DeviceRecord, classGuid));
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == offsetof(DeviceRecord, devInst));
static_assert(offsetof(SP_DEVINFO_DATA, Reserved) == offsetof(DeviceRecord, reserved));

static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == kDetailFixedPartSize);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == kDetailPathOffset);

static_assert(sizeof(OVERLAPPED) == sizeof(Overlapped));
static_assert(offsetof(OVERLAPPED, Internal) == offsetof(Overlapped, Internal));
static_assert(offsetof(OVERLAPPED, InternalHigh) == offsetof(Overlapped, InternalHigh));
static_assert(offsetof(OVERLAPPED, Offset) == offsetof(Overlapped, Offset));
static_assert(offsetof(OVERLAPPED, OffsetHigh) == offsetof(Overlapped, OffsetHigh));
static_assert(offsetof(OVERLAPPED, hEvent) == offsetof(Overlapped, hEvent));
static_assert(sizeof(Overlapped::Internal) == sizeof(std::uint32_t));

static_assert(kDigcfPresent == DIGCF_PRESENT && kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE);
static_assert(kSpdrpHardwareId == SPDRP_HARDWAREID);
static_assert(kErrorIoPending == ERROR_IO_PENDING && kErrorTimeout == ERROR_TIMEOUT &&
              kErrorInvalidHandle == ERROR_INVALID_HANDLE && kErrorNoMoreItems == ERROR_NO_MORE_ITEMS);
static_assert(kStatusPending == STATUS_PENDING);

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
static_assert(kShareReadWrite == 3);

HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle fromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }
HDEVINFO toSet(DevInfoSet s) { return reinterpret_cast<HDEVINFO>(s); }
static_assert(kInvalidHandle == static_cast<Handle>(-1), "INVALID_HANDLE_VALUE is all ones");

GUID toGuid(const Guid& g) {
    GUID out;
    std::memcpy(&out, &g, sizeof out);
    return out;
}

// The code of a failed call; never 0, so a failure can never read as success.
DWORD failureCode() {
    const DWORD code = GetLastError();
    return code ? code : ERROR_GEN_FAILURE;
}

// Closes the event of one bounded transfer on every path.
struct TransferEvent {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TransferEvent() = default;
    TransferEvent(const TransferEvent&) = delete;
    TransferEvent& operator=(const TransferEvent&) = delete;
    ~TransferEvent() {
        if (h) CloseHandle(h);
    }
};

enum class Direction { Write, Read };

// One blocking 65-byte transfer: started overlapped, waited for at most
// kReportTransferTimeoutMs, cancelled and collected when the bound expires so
// the system is done with `report` before the call returns.
DWORD boundedTransfer(Handle channel, Direction direction, std::uint8_t* report) {
    // Never handed to the system: all ones is also the current-process pseudo-handle.
    if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
    const HANDLE h = toHandle(channel);

    const TransferEvent event;
    if (!event.h) return failureCode();

    OVERLAPPED ov{};
    ov.hEvent = event.h;
    SetLastError(0);
    const BOOL started = direction == Direction::Write
                             ? WriteFile(h, report, static_cast<DWORD>(kReportBytes), nullptr, &ov)
                             : ReadFile(h, report, static_cast<DWORD>(kReportBytes), nullptr, &ov);
    if (!started) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) return code ? code : ERROR_GEN_FAILURE;
        if (WaitForSingleObject(event.h, kReportTransferTimeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(h, &ov);
            DWORD late = 0;
            // Waits for the cancellation (or a completion that won the race):
            // only then does the system let go of `report` and `ov`.
            if (GetOverlappedResult(h, &ov, &late, TRUE) && late == kReportBytes) return 0;
            return ERROR_TIMEOUT;
        }
    }
    DWORD transferred = 0;
    SetLastError(0);
    if (!GetOverlappedResult(h, &ov, &transferred, FALSE)) return failureCode();
    // A report is all 65 bytes or it is not a report.
    if (transferred != kReportBytes) return ERROR_INVALID_DATA;
    return 0;
}

// Judges the start of an overlapped transfer by its return value first: wine
// can leave an older 997 behind a transfer that completed at once.
std::uint32_t startOutcome(BOOL started) {
    if (started) return 0;
    const DWORD code = GetLastError();
    return code ? code : ERROR_GEN_FAILURE;
}

class Win32Platform final : public Platform {
public:
    DevInfoSet getClassDevs(const Guid& classGuid, std::uint32_t flags) override {
        const GUID guid = toGuid(classGuid);
        SetLastError(0);
        const HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
        return set == INVALID_HANDLE_VALUE ? kInvalidDevInfoSet : reinterpret_cast<DevInfoSet>(set);
    }

    bool enumDeviceInterfaces(DevInfoSet set, const Guid& classGuid, std::uint32_t index,
                              InterfaceRecord& record) override {
        const GUID guid = toGuid(classGuid);
        SetLastError(0);
        return SetupDiEnumDeviceInterfaces(toSet(set), nullptr, &guid, index,
                                           reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(&record)) != FALSE;
    }

    bool enumDeviceInfo(DevInfoSet set, std::uint32_t index, DeviceRecord& record) override {
        SetLastError(0);
        return SetupDiEnumDeviceInfo(toSet(set), index, reinterpret_cast<SP_DEVINFO_DATA*>(&record)) != FALSE;
    }

    bool getDeviceRegistryProperty(DevInfoSet set, DeviceRecord& record, std::uint32_t property,
                                   std::uint8_t* buffer, std::uint32_t bufferSize,
                                   std::uint32_t* requiredSize) override {
        DWORD required = 0;
        SetLastError(0);
        const BOOL ok = SetupDiGetDeviceRegistryPropertyW(toSet(set), reinterpret_cast<SP_DEVINFO_DATA*>(&record),
                                                          property, nullptr, buffer, bufferSize,
                                                          requiredSize ? &required : nullptr);
        if (requiredSize) *requiredSize = required;
        return ok != FALSE;
    }

    bool getDeviceInterfaceDetail(DevInfoSet set, InterfaceRecord& record, std::uint8_t* detail,
                                  std::uint32_t detailSize, std::uint32_t* requiredSize) override {
        DWORD required = 0;
        SetLastError(0);
        const BOOL ok = SetupDiGetDeviceInterfaceDetailW(
            toSet(set), reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(&record),
            reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail), detailSize,
            requiredSize ? &required : nullptr, nullptr);
        if (requiredSize) *requiredSize = required;
        return ok != FALSE;
    }

    void destroyDeviceInfoList(DevInfoSet set) override {
        if (set != kInvalidDevInfoSet) SetupDiDestroyDeviceInfoList(toSet(set));
    }

    std::uint32_t lastError() override { return GetLastError(); }

    std::uint32_t openChannel(const char16_t* path, Access access, ChannelMode, Handle& out) override {
        // Blocking channels are overlapped underneath too (see the top of this file).
        const DWORD desired = access == Access::Write ? GENERIC_WRITE : GENERIC_READ;
        SetLastError(0);
        const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path), desired, kShareReadWrite, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        DWORD code = GetLastError();
        if (h == INVALID_HANDLE_VALUE) {
            out = kInvalidHandle;
            return code ? code : ERROR_GEN_FAILURE;
        }
        if (code != 0) {
            // Judged a failure by the last-error code: nobody will use or close it.
            CloseHandle(h);
            out = kInvalidHandle;
            SetLastError(code);
            return code;
        }
        out = fromHandle(h);
        return 0;
    }

    std::uint32_t writeReport(Handle channel, const std::uint8_t* report) override {
        // WriteFile only reads the buffer; the cast serves the shared transfer code.
        const DWORD code = boundedTransfer(channel, Direction::Write, const_cast<std::uint8_t*>(report));
        SetLastError(code);
        return code;
    }

    std::uint32_t readReport(Handle channel, std::uint8_t* report) override {
        const DWORD code = boundedTransfer(channel, Direction::Read, report);
        SetLastError(code);
        return code;
    }

    void closeHandle(Handle handle) override {
        if (handle != kInvalidHandle && handle != 0) CloseHandle(toHandle(handle));
    }

    Handle createEvent() override {
        const HANDLE h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        return h ? fromHandle(h) : kInvalidHandle;
    }

    void setEvent(Handle event) override {
        if (event != kInvalidHandle) SetEvent(toHandle(event));
    }

    // A channel whose opening failed is never handed to the system: the all-ones
    // value is also the current-process pseudo-handle.
    std::uint32_t startWrite(Handle channel, const std::uint8_t* report, Overlapped& record) override {
        if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
        DWORD count = 0;  // written only when the transfer completes at once; not examined
        return startOutcome(WriteFile(toHandle(channel), report, static_cast<DWORD>(kReportBytes), &count,
                                      reinterpret_cast<OVERLAPPED*>(&record)));
    }

    std::uint32_t startRead(Handle channel, std::uint8_t* report, Overlapped& record) override {
        if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
        DWORD count = 0;
        return startOutcome(ReadFile(toHandle(channel), report, static_cast<DWORD>(kReportBytes), &count,
                                     reinterpret_cast<OVERLAPPED*>(&record)));
    }

    bool isComplete(Overlapped& record) override {
        // Written by the system when the transfer completes: read afresh each time.
        const std::uint32_t status = static_cast<std::uint32_t>(record.Internal);
        return status != STATUS_PENDING;
    }

    void sleep(std::uint32_t ms) override { Sleep(ms); }
    std::uint32_t tickCount() override { return GetTickCount(); }

    CodeSpace codeSpace() const override { return CodeSpace::Win32; }

    std::string describeError(std::uint32_t code) override {
        wchar_t text[512];
        const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                           0, text, static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
        int length = static_cast<int>(units);
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
            --length;
        if (length == 0) return "error " + std::to_string(code);
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0) return "error " + std::to_string(code);
        std::string out(static_cast<std::size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
        return out;
    }
};

}  // namespace

Platform& nativePlatform() {
    static Win32Platform platform;
    return platform;
}

}  // namespace qm::platform
