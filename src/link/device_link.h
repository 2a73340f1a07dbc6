#pragma once
// What a session knows of its device at the link level: the platform it runs
// over, the device path, and (on the session path) who must be behind that
// path at every opening.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace qm {

class DeviceLink {
public:
    // Unbound: bind() before the first operation.
    DeviceLink() = default;
    explicit DeviceLink(platform::Platform& os) : os_(&os) {}
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    platform::Platform& os() const { return *os_; }
    void bind(platform::Platform& os) { os_ = &os; }

    // Opens a channel on the device path. On the session path an opening is
    // also a check that the node is still the session's device (when
    // `expected` is set), and a node refused with a permission error in the
    // first 2 s after it appeared is tried again. The platform's code, 0 when
    // open; a swapped device closes the channel again and sets `swapped`.
    std::uint32_t open(platform::Access access, platform::ChannelMode mode, platform::Handle& out);

    // The device path: the one the last successful search found, or the one
    // the session was opened on. UTF-8.
    std::string devicePath;
    // Session path: who must be behind the path at every opening.
    std::optional<platform::HidInterface> expected;
    bool retryPermissionDenied = false;
    // The last opening found another device behind the path: who.
    bool swapped = false;
    platform::HidInterface found;
    // The last opening could not read who is behind the path (the channel was
    // closed again; nothing was sent).
    bool identityUnreadable = false;
    // Session path: the host's cancel request. When set, every blocking
    // transfer and wait of the link is cut into pieces of at most
    // kCancelSliceMs that look at it (kCancelledCode when it was seen).
    const std::atomic<bool>* cancelRequested = nullptr;
    bool cancelled() const { return cancelRequested && cancelRequested->load(std::memory_order_relaxed); }
    // The last write given up (on a cancel or at its bound) was left with the
    // system, which may still deliver it: its report may reach the device,
    // and an answer to it may come late.
    mutable bool writeLeftInFlight = false;

private:
    bool sameDevice(const platform::HidInterface& now) const;

    platform::Platform* os_ = nullptr;
};

// The code an opening returns when another device is behind the path (with
// `swapped` set); never a code of a system.
inline constexpr std::uint32_t kSwappedDevice = 0xFFFFFFFEu;
// The code a sliced transfer or wait returns when the host cancelled; never a
// code of a system.
inline constexpr std::uint32_t kCancelledCode = 0xFFFFFFFDu;
// The longest piece of a wait or transfer between two looks at the cancel request.
inline constexpr std::uint32_t kCancelSliceMs = 50;

// Whether `code` of `os` says the device has gone (unplugged, or reset out of
// its bootloader): ENODEV / ENOENT, ERROR_DEVICE_NOT_CONNECTED / ERROR_FILE_NOT_FOUND.
bool deviceGone(const platform::Platform& os, std::uint32_t code);
// Whether the device of `link` has gone after a failure with `code`, found by
// looking: a fresh listing no longer holds its path, whatever the code (a
// removal shows on Windows as ERROR_GEN_FAILURE, ERROR_NO_SUCH_DEVICE and
// others too). The code alone decides only when the system cannot list.
bool deviceGone(const DeviceLink& link, std::uint32_t code);
// Whether `code` of `os` says a transfer's bound passed (ETIMEDOUT / ERROR_TIMEOUT).
bool timedOut(const platform::Platform& os, std::uint32_t code);
// The code a blocking transfer of `os` returns when its bound passes, for a
// pipelined transfer given up after the same bound (ETIMEDOUT outside Win32).
std::uint32_t timeoutCode(const platform::Platform& os);

// How long after a node appeared a permission error is taken for the system
// still granting access, and how often the opening is tried again meanwhile.
inline constexpr std::uint32_t kPermissionGraceMs = 2000;
inline constexpr std::uint32_t kPermissionRetryMs = 100;

}  // namespace qm
