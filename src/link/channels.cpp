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

std::uint32_t writeReport(const DeviceLink& link, const ScopedHandle& channel, const BootloaderCommand& report,
                          std::uint32_t timeoutMs) {
    return link.os().writeReport(channel.get(), report.bytes(), timeoutMs);
}
std::uint32_t readReport(const DeviceLink& link, const ScopedHandle& channel, BootloaderCommand& report,
                         std::uint32_t timeoutMs) {
    return link.os().readReport(channel.get(), report.bytes(), timeoutMs);
}

}  // namespace qm::link
