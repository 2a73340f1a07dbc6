#include "link/device_link.h"

namespace qm {

bool DeviceLink::sameDevice(const platform::HidInterface& now) const {
    const platform::HidInterface& was = *expected;
    // Ids, serial number and port path count where the system gives them.
    const bool idsKnown = now.vendorId != 0 || now.productId != 0;
    if (idsKnown && (now.vendorId != was.vendorId || now.productId != was.productId)) return false;
    if (!was.serialNumber.empty() && now.serialNumber != was.serialNumber) return false;
    if (!was.portPath.empty() && !now.portPath.empty() && now.portPath != was.portPath) return false;
    return true;
}

std::uint32_t DeviceLink::open(platform::Access access, platform::ChannelMode mode, platform::Handle& out) {
    platform::Platform& system = os();
    swapped = false;
    std::uint32_t code = system.openChannel(devicePath, access, mode, out);
    while (code != 0 && retryPermissionDenied && system.isPermissionDenied(code)) {
        const std::optional<std::uint32_t> age = system.nodeAgeMs(devicePath);
        if (!age || *age >= kPermissionGraceMs) break;
        system.sleep(kPermissionRetryMs);
        code = system.openChannel(devicePath, access, mode, out);
    }
    if (code != 0 || !expected) return code;

    platform::HidInterface now;
    const std::uint32_t identified = system.identify(out, now);
    if (identified == 0 && sameDevice(now)) return 0;
    system.closeHandle(out);
    out = platform::kInvalidHandle;
    swapped = true;
    found = identified == 0 ? now : platform::HidInterface{};
    return identified != 0 ? identified : kSwappedDevice;
}

}  // namespace qm
