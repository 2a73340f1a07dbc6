#pragma once
// Linux backend of the platform layer, over the kernel's hidraw interface.
//
// Device search: every `hidraw<N>` node under `<sys>/class/hidraw`, in
// ascending N, whose HID device's uevent carries a well-formed HID_ID, is one
// present HID interface. Its hardware-id property is built in the form Windows
// gives a HID device ("HID\VID_xxxx&PID_xxxx&REV_xxxx", "HID\VID_xxxx&PID_xxxx")
// and its interface path is `<dev>/hidraw<N>`. A node without a readable,
// well-formed HID_ID is not listed: it cannot be the bootloader, and letting it
// fail the whole search would hide a bootloader behind it.
//
// Channels: two separate opens of the node (write-only and read-only, both
// close-on-exec and non-blocking; the bounded waits are done with poll). The
// layers above always move 65-byte reports with the report id 0 in byte 0;
// hidraw expects that id byte on write and delivers the 64 bytes of an
// unnumbered report without it on read, so the conversion happens here, once.
// Every code returned is the errno of the failing call, 0 on success.
//
// Overlapped form: nothing is ever queued in the kernel. A start performs the
// transfer at once when the node is ready and otherwise records it as in
// flight; isComplete polls without waiting and performs it when the node has
// become ready. Closing a channel abandons what is in flight on it, so no
// buffer is ever written after its channel is gone.
//
// The backend the library runs on (nativePlatform) looks under /sys and /dev,
// or under $QUILLMERE_HIDRAW_ROOT/sys and $QUILLMERE_HIDRAW_ROOT/dev when that
// variable names a folder: the test suite points it at stand-in trees, so that
// tests of the built library never reach a device attached to the machine.
//
// Not thread-safe: calls into the library never overlap.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qm::platform {

// NTSTATUS-shaped completion status of an overlapped transfer that failed:
// error severity, customer flag, the errno in the low bits.
constexpr std::uintptr_t statusFromErrno(int error) {
    return 0xE0000000u | static_cast<std::uintptr_t>(static_cast<unsigned>(error) & 0xFFFFu);
}
// Environment variable naming another root for the shipped backend's /sys and /dev.
inline constexpr char kHidrawRootVariable[] = "QUILLMERE_HIDRAW_ROOT";
// Status of a transfer abandoned because its channel was closed.
inline constexpr std::uintptr_t kStatusCancelled = 0xC0000120;

class HidrawPlatform final : public Platform {
public:
    // The shipped roots: /sys and /dev.
    HidrawPlatform();
    // Other roots and another bound for the blocking transfers, for tests.
    HidrawPlatform(std::string sysRoot, std::string devRoot,
                   std::uint32_t transferTimeoutMs = kReportTransferTimeoutMs);
    ~HidrawPlatform() override;
    HidrawPlatform(const HidrawPlatform&) = delete;
    HidrawPlatform& operator=(const HidrawPlatform&) = delete;

    DevInfoSet getClassDevs(const Guid& classGuid, std::uint32_t flags) override;
    bool enumDeviceInterfaces(DevInfoSet set, const Guid& classGuid, std::uint32_t index,
                              InterfaceRecord& record) override;
    bool enumDeviceInfo(DevInfoSet set, std::uint32_t index, DeviceRecord& record) override;
    bool getDeviceRegistryProperty(DevInfoSet set, DeviceRecord& record, std::uint32_t property,
                                   std::uint8_t* buffer, std::uint32_t bufferSize,
                                   std::uint32_t* requiredSize) override;
    bool getDeviceInterfaceDetail(DevInfoSet set, InterfaceRecord& record, std::uint8_t* detail,
                                  std::uint32_t detailSize, std::uint32_t* requiredSize) override;
    void destroyDeviceInfoList(DevInfoSet set) override;
    std::uint32_t lastError() override { return lastError_; }

    std::uint32_t openChannel(const char16_t* path, Access access, ChannelMode mode, Handle& out) override;
    std::uint32_t writeReport(Handle channel, const std::uint8_t* report) override;
    std::uint32_t readReport(Handle channel, std::uint8_t* report) override;
    void closeHandle(Handle handle) override;

    Handle createEvent() override;
    void setEvent(Handle event) override;
    std::uint32_t startWrite(Handle channel, const std::uint8_t* report, Overlapped& record) override;
    std::uint32_t startRead(Handle channel, std::uint8_t* report, Overlapped& record) override;
    bool isComplete(Overlapped& record) override;

    void sleep(std::uint32_t ms) override;
    std::uint32_t tickCount() override;
    std::string describeError(std::uint32_t code) override;

    // Bookkeeping, so tests can see that nothing is left behind.
    std::size_t openChannels() const { return channels_.size(); }
    std::size_t openEvents() const { return events_.size(); }
    std::size_t openSets() const { return sets_.size(); }
    std::size_t transfersInFlight() const { return inFlight_.size(); }
    // File descriptor behind a channel handle, -1 for anything else.
    int descriptorOf(Handle channel) const;

private:
    struct Interface {
        unsigned long number;            // N of hidraw<N>
        std::u16string path;             // <dev>/hidraw<N>
        std::u16string hardwareIds;      // REG_MULTI_SZ: strings, each NUL-ended, then a NUL
    };
    struct Transfer {
        Handle channel;
        bool isRead;
        std::uint8_t* readBuffer;
        const std::uint8_t* writeBuffer;
    };

    std::vector<Interface> snapshot() const;
    const Interface* interfaceAt(DevInfoSet set, std::uint32_t index);
    static std::uint32_t perform(const Transfer& transfer);
    std::uint32_t start(Overlapped& record, const Transfer& transfer);
    void complete(Overlapped& record, std::uint32_t code);

    std::string sysRoot_;
    std::string devRoot_;
    std::uint32_t transferTimeoutMs_;
    std::uint32_t lastError_ = 0;
    DevInfoSet nextSet_ = 1;
    Handle nextEvent_;
    std::map<DevInfoSet, std::vector<Interface>> sets_;
    std::set<Handle> channels_;  // a channel's handle is its file descriptor
    std::set<Handle> events_;
    std::map<Overlapped*, Transfer> inFlight_;
};

}  // namespace qm::platform
