#pragma once
// Report channels on the device path of the last search. Every opening, write
// and read yields the platform's last-error code right after the call; 0 is
// success, anything else a failure. A transfer on a channel whose opening
// failed fails too, because the platform reports the handle as invalid.

#include <cstdint>
#include <utility>

#include "platform/platform.h"
#include "protocol/report.h"

namespace qm::link {

// Owns one channel or event handle and closes it when it goes out of scope.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(platform::Handle h) : handle_(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, platform::kInvalidHandle)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, platform::kInvalidHandle);
        }
        return *this;
    }
    ~ScopedHandle() { close(); }

    platform::Handle get() const { return handle_; }
    platform::Handle& out() {
        close();
        return handle_;
    }
    void close();

private:
    platform::Handle handle_ = platform::kInvalidHandle;
};

std::uint32_t openWriteChannel(ScopedHandle& channel);
std::uint32_t openReadChannel(ScopedHandle& channel);
std::uint32_t openOverlappedWriteChannel(ScopedHandle& channel);
std::uint32_t openOverlappedReadChannel(ScopedHandle& channel);

std::uint32_t writeReport(const ScopedHandle& channel, const _BOOTLOADER_COMMAND& report);
std::uint32_t readReport(const ScopedHandle& channel, _BOOTLOADER_COMMAND& report);

}  // namespace qm::link
