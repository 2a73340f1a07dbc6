/*
 * Wraps one platform in another: each override hands its arguments unchanged to the inner platform
 * and returns that platform's result, so handles, records and error codes are those of the inner
 * one. No state is kept here besides the reference. A derived class overrides a call, does its own
 * work, and reaches the wrapped platform through inner() or the base method.
 */
#pragma once
// A platform that passes every call on to another one. Observers (the
// command-line host's progress display, test recorders) derive from it and
// override only the calls they watch.

#include "platform/platform.h"

namespace qm::platform {

class ForwardingPlatform : public Platform {
public:
    // The inner platform is borrowed, not owned, so it must outlive this object.
    explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

    DevInfoSet getClassDevs(const Guid& g, std::uint32_t flags) override { return inner_.getClassDevs(g, flags); }
    bool enumDeviceInterfaces(DevInfoSet s, const Guid& g, std::uint32_t i, InterfaceRecord& r) override {
        return inner_.enumDeviceInterfaces(s, g, i, r);
    }
    bool enumDeviceInfo(DevInfoSet s, std::uint32_t i, DeviceRecord& r) override { return inner_.enumDeviceInfo(s, i, r); }
    bool getDeviceRegistryProperty(DevInfoSet s, DeviceRecord& r, std::uint32_t p, std::uint8_t* b, std::uint32_t n,
                                   std::uint32_t* required) override {
        return inner_.getDeviceRegistryProperty(s, r, p, b, n, required);
    }
    bool getDeviceInterfaceDetail(DevInfoSet s, InterfaceRecord& r, std::uint8_t* d, std::uint32_t n,
                                  std::uint32_t* required) override {
        return inner_.getDeviceInterfaceDetail(s, r, d, n, required);
    }
    void destroyDeviceInfoList(DevInfoSet s) override { inner_.destroyDeviceInfoList(s); }
    // Reads the inner platform's error state at the time of the call. An override that makes
    // further calls on inner() may therefore change what its caller reads here.
    std::uint32_t lastError() override { return inner_.lastError(); }

    std::uint32_t openChannel(const char16_t* path, Access a, ChannelMode m, Handle& out) override {
        return inner_.openChannel(path, a, m, out);
    }
    std::uint32_t writeReport(Handle c, const std::uint8_t* report) override { return inner_.writeReport(c, report); }
    std::uint32_t readReport(Handle c, std::uint8_t* report) override { return inner_.readReport(c, report); }
    void closeHandle(Handle h) override { inner_.closeHandle(h); }

    Handle createEvent() override { return inner_.createEvent(); }
    void setEvent(Handle e) override { inner_.setEvent(e); }
    // The record goes through by reference and must keep its address until the transfer ends:
    // HidrawPlatform finds a pending transfer by that address, so a copy would not be recognised
    // by isComplete.
    std::uint32_t startWrite(Handle c, const std::uint8_t* report, Overlapped& r) override {
        return inner_.startWrite(c, report, r);
    }
    std::uint32_t startRead(Handle c, std::uint8_t* report, Overlapped& r) override {
        return inner_.startRead(c, report, r);
    }
    bool isComplete(Overlapped& r) override { return inner_.isComplete(r); }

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
