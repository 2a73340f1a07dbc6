#pragma once
// The one layer between the library and the operating system.
//
// Every operation the device link, the protocol and the timing code need is a
// member of `Platform`, named and shaped after the Windows call it stands for, so
// the same logic runs over Win32, Linux hidraw and the simulated device. Nothing
// above this header sees a HANDLE, an OVERLAPPED, a file descriptor or errno:
// handles are opaque integers and failures are the platform's last-error codes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace qm::platform {

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

inline bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// HID device interface class {4D1E55B2-F16F-11CF-88CB-001111000030}.
inline constexpr Guid kHidInterfaceClassGuid = {0x4D1E55B2, 0xF16F, 0x11CF,
                                                {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

using Handle = std::uintptr_t;        // channel or event
using DevInfoSet = std::uintptr_t;    // device-information set of a search
inline constexpr Handle kInvalidHandle = ~static_cast<std::uintptr_t>(0);
inline constexpr DevInfoSet kInvalidDevInfoSet = ~static_cast<std::uintptr_t>(0);

// Shape of SP_DEVICE_INTERFACE_DATA / SP_DEVINFO_DATA in a 32-bit process; the
// size field is set to 28 before every enumeration. `reserved` is backend-owned.
struct InterfaceRecord {
    std::uint32_t cbSize;
    Guid interfaceClassGuid;
    std::uint32_t flags;
    std::uint32_t reserved;
};
struct DeviceRecord {
    std::uint32_t cbSize;
    Guid classGuid;
    std::uint32_t devInst;
    std::uint32_t reserved;
};
static_assert(sizeof(InterfaceRecord) == 28 && sizeof(DeviceRecord) == 28);

// Interface-detail record (SP_DEVICE_INTERFACE_DETAIL_DATA_W layout): a 32-bit
// size field followed by the NUL-terminated UTF-16 device path from byte 4 on.
inline constexpr std::uint32_t kDetailFixedPartSize = 6;
inline constexpr std::size_t kDetailPathOffset = 4;

// Shape of OVERLAPPED. `Internal` is the status the system writes when the
// operation completes; it is read afresh at every test.
struct Overlapped {
    volatile std::uintptr_t Internal;
    volatile std::uintptr_t InternalHigh;
    std::uint32_t Offset;
    std::uint32_t OffsetHigh;
    Handle hEvent;
};

inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;
inline constexpr std::uint32_t kSpdrpHardwareId = 1;

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uintptr_t kStatusPending = 0x103;

inline constexpr std::size_t kReportBytes = 65;

// Bound of every blocking report write and read. The device answers a query or
// accepts a packet within a few USB frames; a transfer still outstanding after
// this long is given up and reported as a failed transfer (kErrorTimeout on
// Windows and in the simulation, ETIMEDOUT on Linux).
inline constexpr std::uint32_t kReportTransferTimeoutMs = 5000;

enum class Access { Write, Read };
enum class ChannelMode { Blocking, Overlapped };

class Platform {
public:
    virtual ~Platform() = default;

    // --- Device search (SetupAPI shape) -----------------------------------
    // Returns kInvalidDevInfoSet when no set can be provided.
    virtual DevInfoSet getClassDevs(const Guid& classGuid, std::uint32_t flags) = 0;
    virtual bool enumDeviceInterfaces(DevInfoSet set, const Guid& classGuid, std::uint32_t index,
                                      InterfaceRecord& record) = 0;
    virtual bool enumDeviceInfo(DevInfoSet set, std::uint32_t index, DeviceRecord& record) = 0;
    // `buffer` may be null with `bufferSize` 0 (size query); `requiredSize` may be null.
    virtual bool getDeviceRegistryProperty(DevInfoSet set, DeviceRecord& record, std::uint32_t property,
                                           std::uint8_t* buffer, std::uint32_t bufferSize,
                                           std::uint32_t* requiredSize) = 0;
    // `detail` may be null with `detailSize` 0 (size query); `requiredSize` may be null.
    virtual bool getDeviceInterfaceDetail(DevInfoSet set, InterfaceRecord& record, std::uint8_t* detail,
                                          std::uint32_t detailSize, std::uint32_t* requiredSize) = 0;
    virtual void destroyDeviceInfoList(DevInfoSet set) = 0;
    // Last-error code of the calling thread, as the search steps leave it.
    virtual std::uint32_t lastError() = 0;

    // --- Channels ----------------------------------------------------------
    // Each returns the last-error code right after the call: 0 is success.
    // `out` receives the handle, or kInvalidHandle when the opening failed.
    virtual std::uint32_t openChannel(const char16_t* path, Access access, ChannelMode mode, Handle& out) = 0;
    // Blocking 65-byte transfers, bounded by kReportTransferTimeoutMs.
    virtual std::uint32_t writeReport(Handle channel, const std::uint8_t* report) = 0;
    virtual std::uint32_t readReport(Handle channel, std::uint8_t* report) = 0;
    // Closes a channel or releases an event. kInvalidHandle is ignored.
    virtual void closeHandle(Handle handle) = 0;

    // --- Overlapped form (read-back) ----------------------------------------
    // Manual-reset event, created signalled. kInvalidHandle when none.
    virtual Handle createEvent() = 0;
    virtual void setEvent(Handle event) = 0;
    // Start a 65-byte write or read on an overlapped channel. Returns 0 when the
    // call completed at once, kErrorIoPending when the operation is in flight,
    // and any other last-error code when it failed to start. The buffer and the
    // record belong to the platform until the record reads as completed.
    virtual std::uint32_t startWrite(Handle channel, const std::uint8_t* report, Overlapped& record) = 0;
    virtual std::uint32_t startRead(Handle channel, std::uint8_t* report, Overlapped& record) = 0;
    // Never blocks: true when the record's status is no longer STATUS_PENDING.
    virtual bool isComplete(Overlapped& record) = 0;

    // --- Timing ---------------------------------------------------------------
    virtual void sleep(std::uint32_t ms) = 0;
    virtual std::uint32_t tickCount() = 0;

    // Text of a last-error code, for messages to people, and which system's
    // codes this platform speaks.
    virtual std::string describeError(std::uint32_t code) = 0;
    virtual CodeSpace codeSpace() const = 0;
};

// The platform the library runs over. Defaults to the build's native backend
// (Win32 on Windows, hidraw on Linux); tests and host programs may install
// another one, such as the simulated device. Passing null restores the default.
Platform& current();
void install(Platform* platform);

}  // namespace qm::platform
