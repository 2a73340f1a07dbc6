#include "link/device_link.h"

#include <cstdlib>
#include <cstring>

namespace qm {

DeviceLink::DeviceLink() {
    // The fixed part only: size field 6, no path. The 6 bytes are less than
    // the record type's size, so the size field is written as bytes, not
    // through the record.
    auto* record = static_cast<InterfaceDetailRecord*>(std::malloc(platform::kDetailFixedPartSize));
    if (record) {
        // The path's one code unit is NUL: the record carries no path.
        std::memset(record, 0, platform::kDetailFixedPartSize);
        const std::uint32_t cbSize = platform::kDetailFixedPartSize;
        std::memcpy(record, &cbSize, sizeof cbSize);
        heldBytes_ = platform::kDetailFixedPartSize;
    }
    MyStructureWithDetailedInterfaceDataInIt = record;
}

DeviceLink::DeviceLink(platform::Platform& os) : DeviceLink() { os_ = &os; }

DeviceLink::~DeviceLink() { holderTake(nullptr, 0); }

void DeviceLink::holderTake(InterfaceDetailRecord* record, std::uint32_t bytes) {
    std::free(MyStructureWithDetailedInterfaceDataInIt);
    MyStructureWithDetailedInterfaceDataInIt = record;
    heldBytes_ = record ? bytes : 0;
}

std::u16string DeviceLink::devicePath() const {
    const auto* record = MyStructureWithDetailedInterfaceDataInIt;
    if (!record || heldBytes_ <= platform::kDetailPathOffset) return {};
    const auto* base = reinterpret_cast<const unsigned char*>(record) + platform::kDetailPathOffset;
    const std::size_t units = (heldBytes_ - platform::kDetailPathOffset) / sizeof(char16_t);
    std::u16string path;
    for (std::size_t i = 0; i < units; ++i) {
        char16_t c;
        std::memcpy(&c, base + i * sizeof(char16_t), sizeof c);
        if (c == u'\0') break;
        path.push_back(c);
    }
    return path;
}

}  // namespace qm
