/*
 * Opens a channel to the device node and, when an expected identity is set, keeps it only if the
 * device behind it matches. The check runs on the opened handle itself, and swapped,
 * identityUnreadable and found record why a channel was refused. The free functions classify error
 * codes by the platform's code space.
 */
#include "link/device_link.h"

#include <cerrno>

namespace qm {

// Dereferences expected unchecked, so it must be set; open() returns earlier when it is not.
bool DeviceLink::sameDevice(const platform::HidInterface& now) const {
    const platform::HidInterface& was = *expected;
    // Ids, serial number and port path count where the system gives them.
    const bool idsKnown = now.vendorId != 0 || now.productId != 0;
    if (idsKnown && (now.vendorId != was.vendorId || now.productId != was.productId)) return false;
    // Stricter than the port path test: a known serial number that now reads empty counts as a
    // mismatch.
    if (!was.serialNumber.empty() && now.serialNumber != was.serialNumber) return false;
    if (!was.portPath.empty() && !now.portPath.empty() && now.portPath != was.portPath) return false;
    return true;
}

std::uint32_t DeviceLink::open(platform::Access access, platform::ChannelMode mode, platform::Handle& out) {
    platform::Platform& system = os();
    swapped = false;
    identityUnreadable = false;
    if (cancelled()) {
        out = platform::kInvalidHandle;
        return kCancelledCode;
    }
    std::uint32_t code = system.openChannel(devicePath, access, mode, out);
    while (code != 0 && retryPermissionDenied && system.isPermissionDenied(code)) {
        // Retrying ends once the node's age is unknown or reaches kPermissionGraceMs; the refusal
        // code is then returned.
        const std::optional<std::uint32_t> age = system.nodeAgeMs(devicePath);
        if (!age || *age >= kPermissionGraceMs) break;
        // The pause between tries, in pieces that look at the cancel request.
        for (std::uint32_t paused = 0; paused < kPermissionRetryMs; paused += kCancelSliceMs) {
            if (cancelled()) return kCancelledCode;
            system.sleep(cancelRequested ? kCancelSliceMs : kPermissionRetryMs);
            // Without a cancel request the single sleep above already covered the whole pause.
            if (!cancelRequested) break;
        }
        code = system.openChannel(devicePath, access, mode, out);
    }
    if (code != 0 || !expected) return code;

    platform::HidInterface now;
    const std::uint32_t identified = system.identify(out, now);
    if (identified == 0 && sameDevice(now)) return 0;
    system.closeHandle(out);
    // Invalidated so that the owning ScopedHandle does not close the same handle again.
    out = platform::kInvalidHandle;
    if (identified != 0) {
        // Nobody can tell who is behind the node: not the same as another device.
        identityUnreadable = true;
        found = platform::HidInterface{};
        return identified;
    }
    swapped = true;
    found = now;
    return kSwappedDevice;
}

bool deviceGone(const platform::Platform& os, std::uint32_t code) {
    switch (os.codeSpace()) {
    case CodeSpace::Errno: return code == ENODEV || code == ENOENT;
    case CodeSpace::Win32: return code == 1167 /* ERROR_DEVICE_NOT_CONNECTED */ || code == 2 /* ERROR_FILE_NOT_FOUND */;
    default: return false;
    }
}

// In an unlisted code space nothing counts as a timeout, so a sliced transfer ends at its first
// failing piece.
bool timedOut(const platform::Platform& os, std::uint32_t code) {
    switch (os.codeSpace()) {
    case CodeSpace::Errno: return code == ETIMEDOUT;
    case CodeSpace::Win32: return code == 1460 /* ERROR_TIMEOUT */;
    default: return false;
    }
}

std::uint32_t timeoutCode(const platform::Platform& os) {
    switch (os.codeSpace()) {
    case CodeSpace::Win32: return 1460; /* ERROR_TIMEOUT */
    default: return ETIMEDOUT;  // never 0: the caller reports a failure with it
    }
}

}  // namespace qm
