#include "link/channels.h"

namespace qm::link {
namespace {

std::uint32_t open(const DeviceLink& link, ScopedHandle& channel, platform::Access access,
                   platform::ChannelMode mode) {
    const std::u16string path = link.devicePath();
    return link.os().openChannel(path.c_str(), access, mode, channel.out(link.os()));
}

}  // namespace

void ScopedHandle::close() {
    if (handle_ != platform::kInvalidHandle && os_) os_->closeHandle(handle_);
    handle_ = platform::kInvalidHandle;
}

std::uint32_t openWriteChannel(const DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Write, platform::ChannelMode::Blocking);
}
std::uint32_t openReadChannel(const DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Read, platform::ChannelMode::Blocking);
}
std::uint32_t openOverlappedWriteChannel(const DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Write, platform::ChannelMode::Overlapped);
}
std::uint32_t openOverlappedReadChannel(const DeviceLink& link, ScopedHandle& channel) {
    return open(link, channel, platform::Access::Read, platform::ChannelMode::Overlapped);
}

std::uint32_t writeReport(const DeviceLink& link, const ScopedHandle& channel, const BootloaderCommand& report) {
    return link.os().writeReport(channel.get(), report.bytes());
}
std::uint32_t readReport(const DeviceLink& link, const ScopedHandle& channel, BootloaderCommand& report) {
    return link.os().readReport(channel.get(), report.bytes());
}

}  // namespace qm::link
