#pragma once
// A platform that passes every call on to another one. Observers (the
// command-line host's progress display, test recorders) derive from it and
// override only the calls they watch.

#include "platform/platform.h"

namespace qm::platform {

class ForwardingPlatform : public Platform {
public:
    // Keeps only a reference: `inner` must outlive this object, which does not own it.
    explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

    std::uint32_t listHidInterfaces(std::vector<HidInterface>& out, bool details) override {
        return inner_.listHidInterfaces(out, details);
    }
    bool findFirstInterface(std::uint16_t vendorId, std::uint16_t productId, std::string& path) override {
        return inner_.findFirstInterface(vendorId, productId, path);
    }
    std::uint32_t identify(Handle channel, HidInterface& out) override { return inner_.identify(channel, out); }
    std::optional<std::uint32_t> nodeAgeMs(const std::string& path) override { return inner_.nodeAgeMs(path); }
    bool isPermissionDenied(std::uint32_t code) const override { return inner_.isPermissionDenied(code); }

    std::uint32_t openChannel(const std::string& path, Access a, ChannelMode m, Handle& out) override {
        return inner_.openChannel(path, a, m, out);
    }
    std::uint32_t writeReport(Handle c, const std::uint8_t* report, std::uint32_t timeoutMs) override {
        return inner_.writeReport(c, report, timeoutMs);
    }
    std::uint32_t readReport(Handle c, std::uint8_t* report, std::uint32_t timeoutMs) override {
        return inner_.readReport(c, report, timeoutMs);
    }
    void closeHandle(Handle h) override { inner_.closeHandle(h); }

    Handle createEvent() override { return inner_.createEvent(); }
    void setEvent(Handle e) override { inner_.setEvent(e); }
    std::uint32_t startWrite(Handle c, const std::uint8_t* report, Transfer& t) override {
        return inner_.startWrite(c, report, t);
    }
    std::uint32_t startRead(Handle c, std::uint8_t* report, Transfer& t) override {
        return inner_.startRead(c, report, t);
    }
    bool isComplete(Transfer& t) override { return inner_.isComplete(t); }
    void waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) override {
        inner_.waitForTransfers(transfers, count, timeoutMs);
    }
    bool abandon(Transfer& t) override { return inner_.abandon(t); }

    // A sleep the inner platform calls on itself, as HidrawPlatform::waitForTransfers() does when
    // nothing is in flight, does not pass through here.
    void sleep(std::uint32_t ms) override { inner_.sleep(ms); }
    std::uint32_t tickCount() override { return inner_.tickCount(); }
    std::string describeError(std::uint32_t code) override { return inner_.describeError(code); }
    CodeSpace codeSpace() const override { return inner_.codeSpace(); }

protected:
    Platform& inner() { return inner_; }

private:
    Platform& inner_;
};

}  // namespace qm::platform
