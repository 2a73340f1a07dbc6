#pragma once
// The one layer between the library and the operating system, at the level of
// HID devices: list the attached HID interfaces, open a channel on one, move
// one 65-byte report with a time limit, start and test pipelined transfers,
// wait for them, and tell the time. Every backend speaks its own system
// inside (Win32, Linux hidraw, the simulated device); nothing above this
// header sees a HANDLE, an OVERLAPPED, a file descriptor or errno. Handles are
// opaque integers and failures are codes of the backend's own code space
// (codeSpace()), 0 meaning success.
//
// A backend may be used by several sessions from several threads at once;
// one channel or transfer is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wire.h"

namespace qm::platform {

using Handle = std::uintptr_t;  // channel or event
inline constexpr Handle kInvalidHandle = ~static_cast<std::uintptr_t>(0);

enum class Access { Write, Read };
enum class ChannelMode { Blocking, Overlapped };

// One attached HID interface. Serial number and port path are read only when
// asked for (listHidInterfaces with details) and stay empty where the system
// gives none.
struct HidInterface {
    std::string path;  // UTF-8; what openChannel takes
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool hasRevision = false;
    std::uint16_t revision = 0;
    std::string serialNumber;
    std::string portPath;  // where on the USB the device sits (hub ports), for telling devices apart
};

// One pipelined transfer of one report. The caller owns it; from a start
// until it reads as complete it belongs to the platform, and so does its
// buffer. `error` is the transfer's outcome once complete: 0, or a code of the
// backend (a transfer abandoned because its channel closed completes with one).
struct Transfer {
    // Fresh: not in flight (reads as complete), no error, the given event.
    void prepare(Handle slotEvent) {
        std::memset(system, 0, sizeof system);
        event = slotEvent;
        channel = kInvalidHandle;
        buffer = nullptr;
        isRead = false;
        inFlight = false;
        error = 0;
    }

    // The backend's own record (an OVERLAPPED on Windows).
    alignas(8) unsigned char system[32] = {};
    Handle event = kInvalidHandle;
    Handle channel = kInvalidHandle;
    std::uint8_t* buffer = nullptr;
    bool isRead = false;
    bool inFlight = false;
    std::uint32_t error = 0;
};

// Bound of every blocking report write and read of the library. The device
// answers a query or accepts a packet within a few USB frames; a transfer
// still outstanding after this long is given up and reported as a failed
// transfer (ERROR_TIMEOUT on Windows and in the simulation, ETIMEDOUT on Linux).
inline constexpr std::uint32_t kReportTransferTimeoutMs = 5000;

class Platform {
public:
    virtual ~Platform() = default;

    // --- Devices ----------------------------------------------------------
    // The attached HID interfaces, in the system's stable order. With
    // `details`, serial numbers and port paths too (they cost the system more).
    virtual std::uint32_t listHidInterfaces(std::vector<HidInterface>& out, bool details) = 0;
    // The first attached interface with this vendor and product id. Backends
    // whose system has its own search of record keep it (Windows: SetupAPI);
    // the default takes the first listed interface with the ids. False when
    // there is none or a step of the search failed.
    virtual bool findFirstInterface(std::uint16_t vendorId, std::uint16_t productId, std::string& path);
    // Who is behind an open channel: vendor/product id, serial number and port
    // path, as far as the system tells. 0 or a code.
    virtual std::uint32_t identify(Handle channel, HidInterface& out) = 0;
    // How long ago the node at `path` appeared, where the system can tell.
    virtual std::optional<std::uint32_t> nodeAgeMs(const std::string& path) = 0;
    // Whether `code` says the system refused access (the node may still be
    // getting its permissions).
    virtual bool isPermissionDenied(std::uint32_t code) const = 0;

    // --- Channels ----------------------------------------------------------
    // Each returns the code right after the call: 0 is success. `out` receives
    // the handle, or kInvalidHandle when the opening failed.
    virtual std::uint32_t openChannel(const std::string& path, Access access, ChannelMode mode, Handle& out) = 0;
    // One 65-byte report, the report id in byte 0, within `timeoutMs`.
    virtual std::uint32_t writeReport(Handle channel, const std::uint8_t* report, std::uint32_t timeoutMs) = 0;
    virtual std::uint32_t readReport(Handle channel, std::uint8_t* report, std::uint32_t timeoutMs) = 0;
    // Closes a channel or releases an event. kInvalidHandle is ignored.
    // Transfers still in flight on a closed channel complete with an error.
    virtual void closeHandle(Handle handle) = 0;

    // --- Pipelined transfers (read-back) ------------------------------------------
    // Manual-reset event, created signalled. kInvalidHandle when none.
    virtual Handle createEvent() = 0;
    virtual void setEvent(Handle event) = 0;
    // Start a 65-byte write or read on an overlapped channel. Returns 0 when the
    // transfer completed at once, kInFlight when it is under way, and any other
    // code when it failed to start (nothing is in flight then). Neither start
    // nor test ever blocks, also while the device takes no report: a backend
    // whose system blocks in its write (hidraw) writes on a thread of its own.
    static constexpr std::uint32_t kInFlight = 0xFFFFFFFFu;
    virtual std::uint32_t startWrite(Handle channel, const std::uint8_t* report, Transfer& transfer) = 0;
    virtual std::uint32_t startRead(Handle channel, std::uint8_t* report, Transfer& transfer) = 0;
    // Never blocks: true when the transfer is no longer in flight.
    virtual bool isComplete(Transfer& transfer) = 0;
    // Waits until one of the transfers in flight completes, or `timeoutMs`
    // passes; returns at once when one already has (since it was last tested).
    // Transfers not in flight are passed over; with none in flight it waits
    // the whole time (nothing will happen before it ends).
    virtual void waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) = 0;
    // Gives up one transfer without waiting on the device: when it returns the
    // transfer reads as complete (with an error, unless it completed first)
    // and the platform no longer touches its buffer or record. True when it
    // was a write the system still carries, which may yet reach the device
    // (a USB node's write in the kernel). The default waits for the
    // completion, for backends whose transfers never outlast a slice.
    virtual bool abandon(Transfer& transfer);

    // --- Timing ---------------------------------------------------------------
    virtual void sleep(std::uint32_t ms) = 0;
    virtual std::uint32_t tickCount() = 0;

    // Text of a code, for messages to people, and which system's codes this
    // platform speaks.
    virtual std::string describeError(std::uint32_t code) = 0;
    virtual CodeSpace codeSpace() const = 0;
};

// The platform the contract's exports run over. Defaults to the build's
// native backend (Win32 on Windows, hidraw on Linux); tests and host programs
// may install another one, such as the simulated device. Passing null
// restores the default.
Platform& current();
void install(Platform* platform);
// The build's native backend.
Platform& nativePlatform();

}  // namespace qm::platform
