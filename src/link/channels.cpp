#include "link/channels.h"

#include "link/device_path.h"

namespace qm::link {
namespace {

std::uint32_t open(ScopedHandle& channel, platform::Access access, platform::ChannelMode mode) {
    const std::u16string path = devicePath();
    return platform::current().openChannel(path.c_str(), access, mode, channel.out());
}

}  // namespace

void ScopedHandle::close() {
    if (handle_ != platform::kInvalidHandle) platform::current().closeHandle(handle_);
    handle_ = platform::kInvalidHandle;
}

std::uint32_t openWriteChannel(ScopedHandle& channel) {
    return open(channel, platform::Access::Write, platform::ChannelMode::Blocking);
}
std::uint32_t openReadChannel(ScopedHandle& channel) {
    return open(channel, platform::Access::Read, platform::ChannelMode::Blocking);
}
std::uint32_t openOverlappedWriteChannel(ScopedHandle& channel) {
    return open(channel, platform::Access::Write, platform::ChannelMode::Overlapped);
}
std::uint32_t openOverlappedReadChannel(ScopedHandle& channel) {
    return open(channel, platform::Access::Read, platform::ChannelMode::Overlapped);
}

std::uint32_t writeReport(const ScopedHandle& channel, const _BOOTLOADER_COMMAND& report) {
    return platform::current().writeReport(channel.get(), report.bytes());
}
std::uint32_t readReport(const ScopedHandle& channel, _BOOTLOADER_COMMAND& report) {
    return platform::current().readReport(channel.get(), report.bytes());
}

}  // namespace qm::link
