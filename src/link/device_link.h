#pragma once
// What a session knows of its device at the link level: the platform it runs
// over and the device-path holder, which owns one interface-detail record (C
// heap) and the number of bytes allocated for it, so that the path is never
// read beyond it.

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace qm {

// Interface-detail record: 32-bit size field, then the UTF-16 device path.
struct InterfaceDetailRecord {
    std::uint32_t cbSize;
    char16_t devicePath[1];
};

class DeviceLink {
public:
    // Unbound: bind() before the first operation.
    DeviceLink();
    explicit DeviceLink(platform::Platform& os);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    platform::Platform& os() const { return *os_; }
    void bind(platform::Platform& os) { os_ = &os; }

    // Takes `record` (from malloc, `bytes` long, may be null), releasing the old one.
    void holderTake(InterfaceDetailRecord* record, std::uint32_t bytes);
    std::uint32_t holderBytes() const { return heldBytes_; }
    // Copy of the device path of the held record, up to its NUL or the end of the
    // allocation; empty when there is no record or no path.
    std::u16string devicePath() const;

    // The holder: first the 6-byte fixed part with no path, then the record of
    // each search that reached a matching interface; null after a failed allocation.
    InterfaceDetailRecord* MyStructureWithDetailedInterfaceDataInIt = nullptr;

private:
    platform::Platform* os_ = nullptr;
    std::uint32_t heldBytes_ = 0;
};

}  // namespace qm
