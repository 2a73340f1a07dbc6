#include "link/channels.h"

namespace qm::link {
namespace {

std::uint32_t open(DeviceLink& link, ScopedHandle& channel, platform::Access access, platform::ChannelMode mode) {
    return link.open(access, mode, channel.out(link.os()));
}

}  // namespace

void ScopedHandle::close() {
    if (handle_ != platform::kInvalidHandle && os_) os_->closeHandle(handle_);
    handle_ = platform::kInvalidHandle;
}

std::uint32_t openWriteChannel(DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Write, platform::ChannelMode::Blocking);
}
std::uint32_t openReadChannel(DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Read, platform::ChannelMode::Blocking);
}
std::uint32_t openOverlappedWriteChannel(DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Write, platform::ChannelMode::Overlapped);
}
std::uint32_t openOverlappedReadChannel(DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Read, platform::ChannelMode::Overlapped);
}

namespace {

// One transfer within `timeoutMs`. On the session path (a cancel request to
// look at) it is made of pieces of at most kCancelSliceMs: a piece whose bound
// passed moved nothing, so the next piece simply tries again, until the whole
// bound has passed (the transfer's timeout code then) or the host cancelled.
template <typename Transfer>
std::uint32_t sliced(const DeviceLink& link, std::uint32_t timeoutMs, Transfer&& transfer) {
    if (!link.cancelRequested) return transfer(timeoutMs);
    platform::Platform& os = link.os();
    const std::uint32_t start = os.tickCount();
    for (;;) {
        if (link.cancelled()) return kCancelledCode;
        const std::uint32_t spent = os.tickCount() - start;
        const std::uint32_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
        const std::uint32_t code = transfer(left < kCancelSliceMs ? left : kCancelSliceMs);
        if (code == 0 || !timedOut(os, code) || left <= kCancelSliceMs) return code;
    }
}

}  // namespace

namespace {

// The session path's write: started as a pipelined transfer, which never
// blocks, and waited for in pieces that look at the cancel request. A node
// whose write blocks while the device is busy (a USB hidraw node holds the
// writer in the kernel up to its own 5 s bound) thus never holds the caller:
// on a cancel, or when the bound passes, the write is given up where it
// stands and the call goes on. A write the system had already taken may
// still reach the device; its answer, if any, comes late (the callers tell
// it apart by its command and address).
std::uint32_t cancellableWrite(const DeviceLink& link, const ScopedHandle& channel, const BootloaderCommand& report,
                               std::uint32_t timeoutMs) {
    platform::Platform& os = link.os();
    link.writeLeftInFlight = false;
    if (link.cancelled()) return kCancelledCode;
    const ScopedHandle event(os, os.createEvent());
    platform::Transfer transfer;
    transfer.prepare(event.get());
    const std::uint32_t start = os.tickCount();
    const std::uint32_t started = os.startWrite(channel.get(), report.bytes(), transfer);
    if (started != 0 && started != platform::Platform::kInFlight) return started;
    platform::Transfer* const one[] = {&transfer};
    for (;;) {
        if (os.isComplete(transfer)) return transfer.error;
        const std::uint32_t spent = os.tickCount() - start;
        if (link.cancelled() || spent >= timeoutMs) {
            link.writeLeftInFlight = os.abandon(transfer);
            // One that completed while it was given up counts as written.
            if (transfer.error == 0) return 0;
            return link.cancelled() ? kCancelledCode : timeoutCode(os);
        }
        const std::uint32_t left = timeoutMs - spent;
        os.waitForTransfers(one, 1, left < kCancelSliceMs ? left : kCancelSliceMs);
    }
}

}  // namespace

std::uint32_t writeReport(const DeviceLink& link, const ScopedHandle& channel, const BootloaderCommand& report,
                          std::uint32_t timeoutMs) {
    if (link.cancelRequested) return cancellableWrite(link, channel, report, timeoutMs);
    return link.os().writeReport(channel.get(), report.bytes(), timeoutMs);
}
std::uint32_t readReport(const DeviceLink& link, const ScopedHandle& channel, BootloaderCommand& report,
                         std::uint32_t timeoutMs) {
    return sliced(link, timeoutMs, [&](std::uint32_t ms) { return link.os().readReport(channel.get(), report.bytes(), ms); });
}

void sleepFor(const DeviceLink& link, std::uint32_t ms) {
    platform::Platform& os = link.os();
    if (!link.cancelRequested) return os.sleep(ms);
    const std::uint32_t start = os.tickCount();
    for (;;) {
        if (link.cancelled()) return;
        const std::uint32_t spent = os.tickCount() - start;
        if (spent >= ms) return;
        const std::uint32_t left = ms - spent;
        os.sleep(left < kCancelSliceMs ? left : kCancelSliceMs);
    }
}

}  // namespace qm::link
