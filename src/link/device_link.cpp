/*
 * Opens channels on a session's device path and sorts the failure codes that come back. An opening
 * first outlasts permission errors on a fresh node, then asks the open handle who is behind it and
 * compares that with the expected device, so a channel that fails the check is closed before a
 * caller can use it. The outcome stays in the link's flags until the next opening resets them. The
 * helpers below read a code by the platform's code space, and the link-level check for a vanished
 * device trusts a fresh listing over the code.
 */
#include "link/device_link.h"

#include <cerrno>
#include <string>
#include <vector>

namespace qm {

// Needs `expected` to be set. A serial number known from before must be matched, so a node that
// now reports none is refused, while a port path missing on either side is let pass.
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
    identityUnreadable = false;
    if (cancelled()) {
        out = platform::kInvalidHandle;
        return kCancelledCode;
    }
    std::uint32_t code = system.openChannel(devicePath, access, mode, out);
    while (code != 0 && retryPermissionDenied && system.isPermissionDenied(code)) {
        // The age is read anew each round, which ends the loop: a node 1950 ms old gets one more
        // pause and try, and at 2050 ms the permission error is returned. A node of unknown age is
        // not retried.
        const std::optional<std::uint32_t> age = system.nodeAgeMs(devicePath);
        if (!age || *age >= kPermissionGraceMs) break;
        // The pause between tries, in pieces that look at the cancel request.
        for (std::uint32_t paused = 0; paused < kPermissionRetryMs; paused += kCancelSliceMs) {
            if (cancelled()) return kCancelledCode;
            // With a cancel request the 100 ms pause is two sleeps of 50 ms with a look before
            // each; without one it is a single sleep, and the break below leaves the loop.
            system.sleep(cancelRequested ? kCancelSliceMs : kPermissionRetryMs);
            if (!cancelRequested) break;
        }
        code = system.openChannel(devicePath, access, mode, out);
    }
    if (code != 0 || !expected) return code;

    platform::HidInterface now;
    const std::uint32_t identified = system.identify(out, now);
    if (identified == 0 && sameDevice(now)) return 0;
    system.closeHandle(out);
    // The caller's handle may be closed again by its owner, so it must not keep the closed value.
    out = platform::kInvalidHandle;
    if (identified != 0) {
        // Nobody can tell who is behind the node: not the same as another device.
        identityUnreadable = true;
        // Clears a device left here by an earlier swapped opening.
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

namespace {

bool samePath(const platform::Platform& os, const std::string& a, const std::string& b) {
    if (os.codeSpace() != CodeSpace::Win32) return a == b;
    // Windows device paths are compared without regard to case (ASCII).
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[k]) != lower(b[k])) return false;
    }
    return true;
}

}  // namespace

bool deviceGone(const DeviceLink& link, std::uint32_t code) {
    // Success and the link's own two codes say nothing about a removal, and without a path there
    // is nothing to look for.
    if (code == 0 || code == kCancelledCode || code == kSwappedDevice || link.devicePath.empty()) return false;
    platform::Platform& os = link.os();
    std::vector<platform::HidInterface> listed;
    // Without a listing, the code alone has to decide.
    if (os.listHidInterfaces(listed, true) != 0) return deviceGone(os, code);
    for (const platform::HidInterface& hid : listed) {
        if (samePath(os, hid.path, link.devicePath)) return false;
        // The session's device under another name (a link to the node, say).
        if (const auto& was = link.expected)
            if (hid.vendorId == was->vendorId && hid.productId == was->productId &&
                hid.serialNumber == was->serialNumber && hid.portPath == was->portPath)
                return false;
    }
    return true;
}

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
