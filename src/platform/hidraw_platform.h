#pragma once
// Linux backend of the platform layer, over the kernel's hidraw interface.
//
// Listing: every `hidraw<N>` node under `<sys>/class/hidraw`, in ascending N,
// whose HID device's uevent carries a well-formed HID_ID, is one attached HID
// interface, with path `<dev>/hidraw<N>`. Its revision is the bcdDevice of the
// USB device it belongs to (when the bus is USB and the ids agree), and, when
// asked for, its serial number and port path are that USB device's `serial`
// attribute and its kernel name (bus-port.port..., as in "1-4.2"). A node
// without a readable, well-formed HID_ID is not listed: it cannot be the
// bootloader, and it must not hide one listed after it.
//
// Channels: two separate opens of the node (write-only and read-only, both
// close-on-exec and non-blocking; the bounded waits are done with poll). The
// layers above always move 65-byte reports with the report id 0 in byte 0;
// hidraw expects that id byte on write and delivers the 64 bytes of an
// unnumbered report without it on read, so the conversion happens here, once.
// Every code returned is the errno of the failing call, 0 on success.
//
// Pipelined transfers. A read is performed at once when a report is there
// and otherwise recorded as in flight; isComplete polls without waiting and
// performs it when one has come. A write is handed to the channel's writer, a
// thread of the backend started at the channel's first pipelined write: a
// USB node's write() is synchronous in the kernel whatever O_NONBLOCK says,
// and holds its caller while the device takes no report (up to the kernel's
// own 5 s bound), so it never runs on the caller's thread. The writer keeps a
// copy of each report and writes them in order; waitForTransfers polls the
// read nodes and the writer's completion signal (an eventfd). Abandoning a
// transfer, or closing its channel, ends it at once (ECANCELED): a report the
// kernel is carrying stays with the writer, which closes the descriptor once
// the kernel lets go of it, so no caller's buffer is touched afterwards and
// no descriptor number is reused under a write. Writer threads end with their
// channel; the library does not wait for them.
//
// The blocking report write (the contract's) writes on the caller's thread.
//
// The backend the library runs on (nativePlatform) looks under /sys and /dev,
// or under $QUILLMERE_HIDRAW_ROOT/sys and $QUILLMERE_HIDRAW_ROOT/dev when that
// variable names a folder: the test suite points it at stand-in trees, so that
// tests of the built library never reach a device attached to the machine.
//
// One instance may serve several sessions on several threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qm::platform {

// Environment variable naming another root for the shipped backend's /sys and /dev.
inline constexpr char kHidrawRootVariable[] = "QUILLMERE_HIDRAW_ROOT";

class HidrawPlatform final : public Platform {
public:
    // The shipped roots: /sys and /dev.
    HidrawPlatform();
    // Other roots, for tests.
    HidrawPlatform(std::string sysRoot, std::string devRoot);
    ~HidrawPlatform() override;
    HidrawPlatform(const HidrawPlatform&) = delete;
    HidrawPlatform& operator=(const HidrawPlatform&) = delete;

    std::uint32_t listHidInterfaces(std::vector<HidInterface>& out, bool details) override;
    std::uint32_t identify(Handle channel, HidInterface& out) override;
    std::optional<std::uint32_t> nodeAgeMs(const std::string& path) override;
    bool isPermissionDenied(std::uint32_t code) const override;

    std::uint32_t openChannel(const std::string& path, Access access, ChannelMode mode, Handle& out) override;
    std::uint32_t writeReport(Handle channel, const std::uint8_t* report, std::uint32_t timeoutMs) override;
    std::uint32_t readReport(Handle channel, std::uint8_t* report, std::uint32_t timeoutMs) override;
    void closeHandle(Handle handle) override;

    Handle createEvent() override;
    void setEvent(Handle event) override;
    std::uint32_t startWrite(Handle channel, const std::uint8_t* report, Transfer& transfer) override;
    std::uint32_t startRead(Handle channel, std::uint8_t* report, Transfer& transfer) override;
    bool isComplete(Transfer& transfer) override;
    void waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) override;
    bool abandon(Transfer& transfer) override;

    void sleep(std::uint32_t ms) override;
    std::uint32_t tickCount() override;
    std::string describeError(std::uint32_t code) override;
    CodeSpace codeSpace() const override { return CodeSpace::Errno; }

    // Bookkeeping, so tests can see that nothing is left behind.
    std::size_t openChannels() const;
    std::size_t openEvents() const;
    std::size_t transfersInFlight() const;
    // File descriptor behind a channel handle, -1 for anything else.
    int descriptorOf(Handle channel) const;

    // Writer threads still carrying a report for a closed channel.
    static std::size_t writersLeftBehind();

    struct Writer;

private:
    std::uint32_t start(Transfer& transfer);
    std::uint32_t queueWrite(Transfer& transfer);

    std::string sysRoot_;
    std::string devRoot_;
    mutable std::mutex mutex_;  // guards what follows
    Handle nextEvent_;
    std::set<Handle> channels_;  // a channel's handle is its file descriptor
    std::set<Handle> events_;
    std::set<Transfer*> inFlight_;
    std::map<Handle, std::shared_ptr<Writer>> writers_;  // write channels that have a writer
};

}  // namespace qm::platform
