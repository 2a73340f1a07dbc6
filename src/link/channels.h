#pragma once
// Report channels on the device path of the last search. Every opening, write
// and read yields the platform's last-error code right after the call; 0 is
// success, anything else a failure. A transfer on a channel whose opening
// failed fails too, because the platform reports the handle as invalid.

#include <cstdint>
#include <utility>

#include "common/wire.h"
#include "link/device_link.h"
#include "platform/platform.h"

namespace qm::link {

// Owns one channel or event handle and closes it when it goes out of scope.
class ScopedHandle {
public:
    ScopedHandle() = default;
    ScopedHandle(platform::Platform& os, platform::Handle h) : os_(&os), handle_(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept
        : os_(other.os_), handle_(std::exchange(other.handle_, platform::kInvalidHandle)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            close();
            os_ = other.os_;
            handle_ = std::exchange(other.handle_, platform::kInvalidHandle);
        }
        return *this;
    }
    ~ScopedHandle() { close(); }

    platform::Handle get() const { return handle_; }
    // Closes what is held and hands out the place for a new handle of `os`.
    platform::Handle& out(platform::Platform& os) {
        close();
        os_ = &os;
        return handle_;
    }
    void close();

private:
    platform::Platform* os_ = nullptr;
    platform::Handle handle_ = platform::kInvalidHandle;
};

std::uint32_t openWriteChannel(DeviceLink& link, ScopedHandle& channel);
std::uint32_t openReadChannel(DeviceLink& link, ScopedHandle& channel);
std::uint32_t openOverlappedWriteChannel(DeviceLink& link, ScopedHandle& channel);
std::uint32_t openOverlappedReadChannel(DeviceLink& link, ScopedHandle& channel);

// One report, bounded by `timeoutMs` (the library's transfer bound unless a
// step says otherwise).
std::uint32_t writeReport(const DeviceLink& link, const ScopedHandle& channel, const BootloaderCommand& report,
                          std::uint32_t timeoutMs = platform::kReportTransferTimeoutMs);
std::uint32_t readReport(const DeviceLink& link, const ScopedHandle& channel, BootloaderCommand& report,
                         std::uint32_t timeoutMs = platform::kReportTransferTimeoutMs);
// On the session path both look at the cancel request at least every
// kCancelSliceMs (kCancelledCode once it is seen): the read in pieces of a
// blocking read, the write as a pipelined transfer that is given up on a
// cancel or at its bound, so that a write the node holds never holds the
// caller. The contract's transfers are one blocking call each.

// Lets `ms` pass; on the session path in pieces that look at the cancel
// request, returning early once it is seen (the caller looks at it).
void sleepFor(const DeviceLink& link, std::uint32_t ms);

}  // namespace qm::link
