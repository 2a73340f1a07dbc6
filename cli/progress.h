#pragma once
// Shows how far programming and verifying have come. It sits between the
// library and the platform it runs over and watches the reports go by, reading
// the memory map the query left; it changes nothing the library prints,
// stores or sends.

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace qm::cli {

class ProgressPlatform final : public platform::Platform {
public:
    ProgressPlatform(platform::Platform& inner, std::FILE* out, bool terminal) : inner_(inner), out_(out), terminal_(terminal) {}
    // Ends a bar left open (a failed update).
    void finish();

    platform::DevInfoSet getClassDevs(const platform::Guid& g, std::uint32_t f) override { return inner_.getClassDevs(g, f); }
    bool enumDeviceInterfaces(platform::DevInfoSet s, const platform::Guid& g, std::uint32_t i,
                              platform::InterfaceRecord& r) override {
        return inner_.enumDeviceInterfaces(s, g, i, r);
    }
    bool enumDeviceInfo(platform::DevInfoSet s, std::uint32_t i, platform::DeviceRecord& r) override {
        return inner_.enumDeviceInfo(s, i, r);
    }
    bool getDeviceRegistryProperty(platform::DevInfoSet s, platform::DeviceRecord& r, std::uint32_t p, std::uint8_t* b,
                                   std::uint32_t n, std::uint32_t* req) override {
        return inner_.getDeviceRegistryProperty(s, r, p, b, n, req);
    }
    bool getDeviceInterfaceDetail(platform::DevInfoSet s, platform::InterfaceRecord& r, std::uint8_t* d,
                                  std::uint32_t n, std::uint32_t* req) override {
        return inner_.getDeviceInterfaceDetail(s, r, d, n, req);
    }
    void destroyDeviceInfoList(platform::DevInfoSet s) override { inner_.destroyDeviceInfoList(s); }
    std::uint32_t lastError() override { return inner_.lastError(); }
    std::uint32_t openChannel(const char16_t* p, platform::Access a, platform::ChannelMode m,
                              platform::Handle& out) override {
        return inner_.openChannel(p, a, m, out);
    }
    std::uint32_t writeReport(platform::Handle c, const std::uint8_t* report) override;
    std::uint32_t readReport(platform::Handle c, std::uint8_t* report) override { return inner_.readReport(c, report); }
    void closeHandle(platform::Handle h) override { inner_.closeHandle(h); }
    platform::Handle createEvent() override { return inner_.createEvent(); }
    void setEvent(platform::Handle e) override { inner_.setEvent(e); }
    std::uint32_t startWrite(platform::Handle c, const std::uint8_t* report, platform::Overlapped& r) override;
    std::uint32_t startRead(platform::Handle c, std::uint8_t* report, platform::Overlapped& r) override {
        return inner_.startRead(c, report, r);
    }
    bool isComplete(platform::Overlapped& r) override { return inner_.isComplete(r); }
    void sleep(std::uint32_t ms) override;
    std::uint32_t tickCount() override { return inner_.tickCount(); }
    std::string describeError(std::uint32_t code) override { return inner_.describeError(code); }

private:
    enum class Phase { Idle, Erasing, Programming, Verifying };
    void observe(const std::uint8_t* report);
    void enter(Phase phase);
    void show(unsigned percent);
    double fractionOf(std::uint32_t address, std::uint32_t units, bool verifying);

    platform::Platform& inner_;
    std::FILE* out_;
    bool terminal_;
    Phase phase_ = Phase::Idle;
    int shown_ = -1;
    bool barOpen_ = false;
    std::uint64_t reached_[6] = {};
};

}  // namespace qm::cli
