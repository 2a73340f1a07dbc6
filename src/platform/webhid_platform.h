#pragma once
// Browser backend of the platform layer, over WebHID, for the engine compiled
// to WebAssembly (the web build links this file in place of hidraw or Win32;
// nativePlatform() is this backend there).
//
// The page asks the browser for a device (navigator.hid.requestDevice, which
// needs a user's click) and hands it to the bridge (Module.qmHid, in
// web/engine/hid-bridge.js); from then on the library lists it as
// "webhid:<N>" and reaches it only through this file. The bridge is thin: it
// starts sendReport(0, 64 bytes) and tells when it settled, queues the input
// reports that arrive while a read channel is open, notes a disconnect, and
// wakes the engine when any of that happens or a time passes. Every wait of
// this backend is bounded by the time it is given.
//
// Blocking calls are made asynchronous with Asyncify: a wait unwinds the
// engine's stack to the browser's event loop and resumes it when the bridge's
// promise settles, so the page stays responsive and qm_cancel() can be called
// from a click meanwhile.
//
// A report the browser was given is on its way and cannot be called back: a
// blocking write whose bound passes first returns ETIMEDOUT, but its report
// is not given again when the same report is written next (the layers above
// try a write again after a slice of its bound): that write waits for the
// first one instead. Another report written meanwhile first waits, within
// its own bound, for the first one to settle.
//
// Codes are errno values: ENODEV once the device was unplugged, ETIMEDOUT for
// a transfer not done within its bound, EIO for a report the browser refused
// to send, EACCES when the device could not be opened, ECANCELED for a
// transfer abandoned because its channel closed.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qm::platform {

// The device paths of this backend: kWebHidPrefix and the bridge's index.
inline constexpr char kWebHidPrefix[] = "webhid:";

class WebHidPlatform final : public Platform {
public:
    WebHidPlatform() = default;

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

private:
    struct Channel {
        int device;  // the bridge's index
        Access access;
        // A blocking write whose bound passed while the browser still had
        // its report: it may yet reach the device, so it is not sent again.
        int unsettledSend = 0;
        std::array<std::uint8_t, 64> unsettledReport{};
    };
    // What the platform keeps of a transfer in flight (in Transfer::system).
    struct Pending {
        int device;
        int send;  // the bridge's id of a write's sendReport; 0 for a read
    };
    static_assert(sizeof(Pending) <= sizeof(Transfer::system));

    Channel* channel(Handle h, Access access);
    // Ends a transfer with `error` (0: done).
    static void finish(Transfer& t, std::uint32_t error);
    // Tests a transfer without waiting and completes it when it can be.
    bool poll(Transfer& t);

    std::map<Handle, Channel> channels_;
    std::set<Handle> events_;
    std::set<Transfer*> inFlight_;
    Handle next_ = 0x100;
};

}  // namespace qm::platform
