// Win32 backend: SetupAPI (UTF-16 forms) for the device search and the
// listing, CreateFileW / WriteFile / ReadFile for the report channels.
//
// Every channel is opened with FILE_FLAG_OVERLAPPED. The blocking report write
// and read are built from an overlapped transfer and a bounded wait, because a
// synchronous ReadFile on a device that never answers can only be abandoned from
// another thread, and the library starts none. Callers still see the blocking
// convention: one call, one last-error code, 0 for a complete 65-byte transfer.
//
// Serial numbers, port paths and device attributes are read on the session
// path only, through hid.dll and cfgmgr32.dll loaded when first needed: the
// contract's search never calls them and the DLL imports neither.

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
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/setupapi_search.h"

namespace qm::platform {
namespace {

// The seam's records are handed to the system as they are, so their layout must
// be the system's own, in a 32-bit process (the contract DLL, the 32-bit session
// DLL) and in a 64-bit one (the 64-bit session DLL and quillmere.exe) alike.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
using setupapi::DeviceRecord;
using setupapi::DevInfoSet;
using setupapi::InterfaceRecord;
static_assert(sizeof(setupapi::Guid) == sizeof(GUID));
static_assert(offsetof(GUID, Data1) == offsetof(setupapi::Guid, data1) &&
              offsetof(GUID, Data2) == offsetof(setupapi::Guid, data2) &&
              offsetof(GUID, Data3) == offsetof(setupapi::Guid, data3) &&
              offsetof(GUID, Data4) == offsetof(setupapi::Guid, data4));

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

static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == setupapi::kDetailFixedPartSize);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == setupapi::kDetailPathOffset);
static_assert(setupapi::kDigcfPresent == DIGCF_PRESENT && setupapi::kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE);
static_assert(setupapi::kSpdrpHardwareId == SPDRP_HARDWAREID);

// A transfer's OVERLAPPED lives in the transfer's own storage.
static_assert(sizeof(OVERLAPPED) <= sizeof(Transfer::system) && alignof(OVERLAPPED) <= 8);
OVERLAPPED& overlappedOf(Transfer& t) { return *reinterpret_cast<OVERLAPPED*>(t.system); }

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
static_assert(kShareReadWrite == 3);
static_assert(kReportSize == 65);

HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle fromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }
HDEVINFO toSet(DevInfoSet s) { return reinterpret_cast<HDEVINFO>(s); }
static_assert(kInvalidHandle == static_cast<Handle>(-1), "INVALID_HANDLE_VALUE is all ones");

GUID toGuid(const setupapi::Guid& g) {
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
// `timeoutMs`, cancelled and collected when the bound expires so the system is
// done with `report` before the call returns.
DWORD boundedTransfer(Handle channel, Direction direction, std::uint8_t* report, std::uint32_t timeoutMs) {
    // Never handed to the system: all ones is also the current-process pseudo-handle.
    if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
    const HANDLE h = toHandle(channel);

    const TransferEvent event;
    if (!event.h) return failureCode();

    OVERLAPPED ov{};
    ov.hEvent = event.h;
    SetLastError(0);
    const BOOL started = direction == Direction::Write
                             ? WriteFile(h, report, static_cast<DWORD>(kReportSize), nullptr, &ov)
                             : ReadFile(h, report, static_cast<DWORD>(kReportSize), nullptr, &ov);
    if (!started) {
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) return code ? code : ERROR_GEN_FAILURE;
        if (WaitForSingleObject(event.h, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(h, &ov);
            DWORD late = 0;
            // Waits for the cancellation (or a completion that won the race):
            // only then does the system let go of `report` and `ov`.
            if (GetOverlappedResult(h, &ov, &late, TRUE) && late == kReportSize) return 0;
            return ERROR_TIMEOUT;
        }
    }
    DWORD transferred = 0;
    SetLastError(0);
    if (!GetOverlappedResult(h, &ov, &transferred, FALSE)) return failureCode();
    // A report is all 65 bytes or it is not a report.
    if (transferred != kReportSize) return ERROR_INVALID_DATA;
    return 0;
}

// Judges the start of an overlapped transfer by its return value first: wine
// can leave an older 997 behind a transfer that completed at once.
std::uint32_t startOutcome(BOOL started) {
    if (started) return 0;
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) return Platform::kInFlight;
    return code ? code : ERROR_GEN_FAILURE;
}

// --- The real SetupAPI, for the search of the contract --------------------------------

class SystemSetupApi final : public setupapi::Api {
public:
    DevInfoSet getClassDevs(const setupapi::Guid& classGuid, std::uint32_t flags) override {
        const GUID guid = toGuid(classGuid);
        SetLastError(0);
        const HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
        return set == INVALID_HANDLE_VALUE ? setupapi::kInvalidDevInfoSet : reinterpret_cast<DevInfoSet>(set);
    }
    bool enumDeviceInterfaces(DevInfoSet set, const setupapi::Guid& classGuid, std::uint32_t index,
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
        if (set != setupapi::kInvalidDevInfoSet) SetupDiDestroyDeviceInfoList(toSet(set));
    }
    std::uint32_t lastError() override { return GetLastError(); }
};

// --- Session-path helpers: hid.dll and cfgmgr32.dll, loaded on first use ----------------

struct HiddAttributes {
    ULONG size;
    USHORT vendorId;
    USHORT productId;
    USHORT versionNumber;
};
using GetAttributesFn = BOOLEAN(WINAPI*)(HANDLE, HiddAttributes*);
using GetSerialFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using GetParentFn = DWORD(WINAPI*)(DWORD*, DWORD, ULONG);
using GetDevNodePropertyFn = DWORD(WINAPI*)(DWORD, ULONG, PULONG, PVOID, PULONG, ULONG);
constexpr ULONG kCmDrpLocationPaths = 0x24;  // CM_DRP_LOCATION_PATHS
constexpr DWORD kCrSuccess = 0;

template <typename Fn>
Fn resolve(HMODULE module, const char* name) {
    if (!module) return nullptr;
    // Two steps through void(*)(): the one conversion between unrelated function pointers.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct SessionHelpers {
    GetAttributesFn getAttributes = nullptr;
    GetSerialFn getSerial = nullptr;
    GetParentFn getParent = nullptr;
    GetDevNodePropertyFn getDevNodeProperty = nullptr;
};

// A system DLL from the system folder only: never one planted in the program's
// folder, the current folder or on PATH. (A system without the search flag,
// Windows 7 before its loader update, loads nothing: the session path then
// goes without serial numbers and port paths.)
HMODULE loadSystemDll(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

const SessionHelpers& helpers() {
    static const SessionHelpers loaded = [] {
        SessionHelpers h;
        const HMODULE hid = loadSystemDll(L"hid.dll");
        h.getAttributes = resolve<GetAttributesFn>(hid, "HidD_GetAttributes");
        h.getSerial = resolve<GetSerialFn>(hid, "HidD_GetSerialNumberString");
        const HMODULE cfgmgr = loadSystemDll(L"cfgmgr32.dll");
        h.getParent = resolve<GetParentFn>(cfgmgr, "CM_Get_Parent");
        h.getDevNodeProperty = resolve<GetDevNodePropertyFn>(cfgmgr, "CM_Get_DevNode_Registry_PropertyW");
        return h;
    }();
    return loaded;
}

// The serial number string of the HID device behind `h`; empty when it has none.
std::string serialOf(HANDLE h) {
    const SessionHelpers& api = helpers();
    if (!api.getSerial) return {};
    wchar_t text[128] = {};  // at most 126 characters plus NUL in a USB string descriptor
    if (!api.getSerial(h, text, sizeof text - sizeof(wchar_t))) return {};
    return utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

// The location path of the nearest ancestor of `devInst` that has one (the USB
// device the HID interface belongs to).
std::string portPathOf(DWORD devInst) {
    const SessionHelpers& api = helpers();
    if (!api.getParent || !api.getDevNodeProperty) return {};
    DWORD node = devInst;
    for (int step = 0; step < 4; ++step) {
        DWORD parent = 0;
        if (api.getParent(&parent, node, 0) != kCrSuccess) return {};
        node = parent;
        wchar_t paths[512] = {};
        ULONG type = 0, bytes = sizeof paths - sizeof(wchar_t);
        if (api.getDevNodeProperty(node, kCmDrpLocationPaths, &type, paths, &bytes, 0) == kCrSuccess && paths[0])
            return utf16ToUtf8(reinterpret_cast<const char16_t*>(paths));  // the first of the list
    }
    return {};
}

// "HID\VID_04D8&PID_003C&REV_0001": the four hex digits after `key`, if there.
bool fieldOf(const std::u16string& id, const char16_t* key, std::uint16_t& value) {
    std::u16string upper = id;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    const std::size_t at = upper.find(key);
    if (at == std::u16string::npos) return false;
    const std::size_t from = at + std::char_traits<char16_t>::length(key);
    if (from + 4 > upper.size()) return false;
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
        const char16_t c = upper[i];
        const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (digit < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(digit);
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

class Win32Platform final : public Platform {
public:
    std::uint32_t listHidInterfaces(std::vector<HidInterface>& out, bool details) override;

    bool findFirstInterface(std::uint16_t vendorId, std::uint16_t productId, std::string& path) override {
        SystemSetupApi api;
        std::u16string found;
        if (!setupapi::findFirstInterface(api, vendorId, productId, found)) return false;
        path = utf16ToUtf8(found);
        return true;
    }

    std::uint32_t identify(Handle channel, HidInterface& out) override {
        if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
        const SessionHelpers& api = helpers();
        out = HidInterface{};
        HiddAttributes attributes{sizeof(HiddAttributes), 0, 0, 0};
        if (api.getAttributes && api.getAttributes(toHandle(channel), &attributes)) {
            out.vendorId = attributes.vendorId;
            out.productId = attributes.productId;
            out.hasRevision = true;
            out.revision = attributes.versionNumber;
        }
        out.serialNumber = serialOf(toHandle(channel));
        return 0;
    }

    // The system does not tell when an interface appeared.
    std::optional<std::uint32_t> nodeAgeMs(const std::string&) override { return std::nullopt; }
    bool isPermissionDenied(std::uint32_t code) const override { return code == ERROR_ACCESS_DENIED; }

    std::uint32_t openChannel(const std::string& path, Access access, ChannelMode, Handle& out) override {
        out = kInvalidHandle;
        std::u16string wide;
        for (const char c : path)  // a NUL inside would cut the path short
            if (c == '\0') return ERROR_INVALID_NAME;
        wide = utf8ToUtf16(path);
        // Blocking channels are overlapped underneath too (see the top of this file).
        const DWORD desired = access == Access::Write ? GENERIC_WRITE : GENERIC_READ;
        SetLastError(0);
        const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), desired, kShareReadWrite, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        DWORD code = GetLastError();
        if (h == INVALID_HANDLE_VALUE) return code ? code : ERROR_GEN_FAILURE;
        if (code != 0) {
            // Judged a failure by the last-error code: nobody will use or close it.
            CloseHandle(h);
            SetLastError(code);
            return code;
        }
        out = fromHandle(h);
        return 0;
    }

    std::uint32_t writeReport(Handle channel, const std::uint8_t* report, std::uint32_t timeoutMs) override {
        // WriteFile only reads the buffer; the cast serves the shared transfer code.
        const DWORD code = boundedTransfer(channel, Direction::Write, const_cast<std::uint8_t*>(report), timeoutMs);
        SetLastError(code);
        return code;
    }

    std::uint32_t readReport(Handle channel, std::uint8_t* report, std::uint32_t timeoutMs) override {
        const DWORD code = boundedTransfer(channel, Direction::Read, report, timeoutMs);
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
    std::uint32_t startWrite(Handle channel, const std::uint8_t* report, Transfer& transfer) override {
        if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
        begin(transfer, channel, false);
        DWORD count = 0;  // written only when the transfer completes at once; not examined
        return started(transfer, WriteFile(toHandle(channel), report, static_cast<DWORD>(kReportSize), &count,
                                           &overlappedOf(transfer)));
    }

    std::uint32_t startRead(Handle channel, std::uint8_t* report, Transfer& transfer) override {
        if (channel == kInvalidHandle) return ERROR_INVALID_HANDLE;
        begin(transfer, channel, true);
        DWORD count = 0;
        return started(transfer, ReadFile(toHandle(channel), report, static_cast<DWORD>(kReportSize), &count,
                                          &overlappedOf(transfer)));
    }

    bool isComplete(Transfer& transfer) override {
        // Written by the system when the transfer completes: read afresh each time.
        OVERLAPPED& ov = overlappedOf(transfer);
        const std::uintptr_t status = *static_cast<volatile ULONG_PTR*>(&ov.Internal);
        if (status == STATUS_PENDING) return false;
        if (transfer.inFlight) {
            transfer.inFlight = false;
            transfer.error = status == 0 ? 0 : completionError(transfer);
        }
        return true;
    }

    void waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) override {
        HANDLE events[MAXIMUM_WAIT_OBJECTS];
        DWORD n = 0;
        for (std::size_t i = 0; i < count && n < MAXIMUM_WAIT_OBJECTS; ++i) {
            Transfer& t = *transfers[i];
            if (!t.inFlight) continue;
            if (isComplete(t)) return;  // completed since it was last tested
            if (t.event != kInvalidHandle) events[n++] = toHandle(t.event);
        }
        if (n == 0) {
            Sleep(timeoutMs);
            return;
        }
        WaitForMultipleObjects(n, events, FALSE, timeoutMs);
    }

    // The overlapped write never holds the caller: giving one up cancels it
    // and collects the cancellation, which the system completes without
    // waiting on the device, so that it has let go of the buffer and the
    // record when this returns.
    bool abandon(Transfer& transfer) override {
        if (!transfer.inFlight) return false;
        OVERLAPPED& ov = overlappedOf(transfer);
        const HANDLE h = toHandle(transfer.channel);
        if (*static_cast<volatile ULONG_PTR*>(&ov.Internal) == STATUS_PENDING) CancelIoEx(h, &ov);
        DWORD bytes = 0;
        SetLastError(0);
        const BOOL completed = GetOverlappedResult(h, &ov, &bytes, TRUE);
        transfer.inFlight = false;
        transfer.error = completed ? 0 : failureCode();
        return false;
    }

    void sleep(std::uint32_t ms) override { Sleep(ms); }
    std::uint32_t tickCount() override { return GetTickCount(); }
    CodeSpace codeSpace() const override { return CodeSpace::Win32; }

    std::string describeError(std::uint32_t code) override {
        wchar_t text[512];
        const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                           0, text, static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
        std::size_t length = units;
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
            --length;
        if (length == 0) return "error " + std::to_string(code);
        return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
    }

private:
    static void begin(Transfer& transfer, Handle channel, bool isRead) {
        OVERLAPPED& ov = overlappedOf(transfer);
        ov = OVERLAPPED{};
        ov.hEvent = transfer.event == kInvalidHandle ? nullptr : toHandle(transfer.event);
        transfer.channel = channel;
        transfer.isRead = isRead;
        transfer.error = 0;
    }
    // A transfer that completed at once is still "in flight" until its
    // completion is tested, so that its status is collected like any other's.
    static std::uint32_t started(Transfer& transfer, BOOL result) {
        const std::uint32_t outcome = startOutcome(result);
        transfer.inFlight = outcome == kInFlight || outcome == 0;
        return outcome;
    }
    // The Win32 code of a transfer that completed with an error status.
    static std::uint32_t completionError(Transfer& transfer) {
        DWORD bytes = 0;
        SetLastError(0);
        if (GetOverlappedResult(toHandle(transfer.channel), &overlappedOf(transfer), &bytes, FALSE)) return 0;
        return failureCode();
    }
};

std::uint32_t Win32Platform::listHidInterfaces(std::vector<HidInterface>& out, bool details) {
    out.clear();
    const GUID hidClass = toGuid(setupapi::kHidInterfaceClass);
    SetLastError(0);
    const HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return failureCode();
    std::uint32_t code = 0;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, i, &iface)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) code = failureCode();
            break;
        }
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        DWORD detailBytes = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &detailBytes, nullptr);
        if (detailBytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<std::uint8_t> detail(detailBytes);
        auto* record = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.data());
        record->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, record, detailBytes, nullptr, &device)) continue;

        HidInterface hid;
        const std::size_t pathUnits = (detailBytes - setupapi::kDetailPathOffset) / sizeof(wchar_t);
        std::u16string path(reinterpret_cast<const char16_t*>(detail.data() + setupapi::kDetailPathOffset),
                            pathUnits);
        path.resize(std::char_traits<char16_t>::length(path.c_str()));
        hid.path = utf16ToUtf8(path);

        // Vendor, product and revision as the first hardware id spells them.
        DWORD idBytes = 0;
        SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &idBytes);
        if (idBytes >= sizeof(wchar_t)) {
            std::vector<char16_t> ids(idBytes / sizeof(char16_t) + 1, u'\0');
            if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                                  reinterpret_cast<BYTE*>(ids.data()), idBytes, nullptr)) {
                const std::u16string first(ids.data());
                fieldOf(first, u"VID_", hid.vendorId);
                fieldOf(first, u"PID_", hid.productId);
                hid.hasRevision = fieldOf(first, u"REV_", hid.revision);
            }
        }
        if (details) {
            hid.portPath = portPathOf(device.DevInst);
            // The serial number is asked of the device itself, on a handle that
            // needs no access rights.
            const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), 0, kShareReadWrite, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                hid.serialNumber = serialOf(h);
                CloseHandle(h);
            }
        }
        out.push_back(std::move(hid));
    }
    SetupDiDestroyDeviceInfoList(set);
    return code;
}

}  // namespace

Platform& nativePlatform() {
    static Win32Platform platform;
    return platform;
}

// The real SetupAPI seam, for the backend's own tests.
setupapi::Api& systemSetupApi() {
    static SystemSetupApi api;
    return api;
}

}  // namespace qm::platform
