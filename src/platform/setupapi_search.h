#pragma once
// The Windows backend's device search of the contract, written over a small
// SetupAPI-shaped seam so that a test can fake every step. Portable C++: the
// Win32 backend gives it the real SetupAPI (win32_platform.cpp), the tests a
// fake one. Nothing outside the Win32 backend and its tests uses it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::platform::setupapi {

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
inline constexpr Guid kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF,
                                            {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

using DevInfoSet = std::uintptr_t;
inline constexpr DevInfoSet kInvalidDevInfoSet = ~static_cast<std::uintptr_t>(0);

// Shape of SP_DEVICE_INTERFACE_DATA / SP_DEVINFO_DATA: 28 bytes in a 32-bit
// process, 32 in a 64-bit one (`reserved` is a ULONG_PTR); the size field is
// set to the record's size before every enumeration. `reserved` is the system's.
struct InterfaceRecord {
    std::uint32_t cbSize;
    Guid interfaceClassGuid;
    std::uint32_t flags;
    std::uintptr_t reserved;
};
struct DeviceRecord {
    std::uint32_t cbSize;
    Guid classGuid;
    std::uint32_t devInst;
    std::uintptr_t reserved;
};
static_assert(sizeof(InterfaceRecord) == (sizeof(void*) == 8 ? 32 : 28) &&
              sizeof(DeviceRecord) == sizeof(InterfaceRecord));

// Interface-detail record (SP_DEVICE_INTERFACE_DETAIL_DATA_W layout): a 32-bit
// size field followed by the NUL-terminated UTF-16 device path from byte 4 on.
// Its size field holds the size of the fixed part: 6 in a 32-bit process, 8 in
// a 64-bit one (the record is padded to its 4-byte alignment there).
inline constexpr std::uint32_t kDetailFixedPartSize = sizeof(void*) == 8 ? 8 : 6;
inline constexpr std::size_t kDetailPathOffset = 4;

inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;
inline constexpr std::uint32_t kSpdrpHardwareId = 1;

// The SetupAPI calls of the search, in their UTF-16 forms, with the last-error
// code of the calling thread as they leave it.
class Api {
public:
    virtual ~Api() = default;
    // kInvalidDevInfoSet when no set can be provided.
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
    virtual std::uint32_t lastError() = 0;
};

// The search: among the present interfaces of the HID class, the first whose
// device's first hardware identifier contains idText() of the ids (any case).
// True with its device path (UTF-16, from the interface-detail record). An
// interface whose hardware identifier cannot be read is passed over; the end of
// the list and every other failed step (the set, its device elements, memory,
// the detail) end the whole search with false, and `path` is left alone.
bool findFirstInterface(Api& api, std::uint16_t vendorId, std::uint16_t productId, std::u16string& path);

// The id text the search looks for, built from the ids ("Vid_04d8&Pid_003c").
std::u16string idText(std::uint16_t vendorId, std::uint16_t productId);

}  // namespace qm::platform::setupapi
