// Native backend of a build that has no device link of its own: it lists no
// HID interface and opens nothing, so a search ends "not found" and every
// channel opening fails. Tests and host programs install the simulated device.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace qm::platform {
namespace {

// Answers every device call with a fixed outcome, while sleeping and the tick count really work.
// Search calls report failure by returning false and leaving a code for lastError, whereas channel
// calls return their errno value directly and leave that stored code alone.
class UnavailablePlatform final : public Platform {
public:
    // Any value but kInvalidDevInfoSet will do: the search then counts as started and ends at its
    // first enumeration with kErrorNoMoreItems.
    DevInfoSet getClassDevs(const Guid&, std::uint32_t) override { return 1; }
    bool enumDeviceInterfaces(DevInfoSet, const Guid&, std::uint32_t, InterfaceRecord&) override {
        error_ = kErrorNoMoreItems;
        return false;
    }
    bool enumDeviceInfo(DevInfoSet, std::uint32_t, DeviceRecord&) override {
        error_ = kErrorNoMoreItems;
        return false;
    }
    bool getDeviceRegistryProperty(DevInfoSet, DeviceRecord&, std::uint32_t, std::uint8_t*, std::uint32_t,
                                   std::uint32_t*) override {
        error_ = kErrorInvalidData;
        return false;
    }
    bool getDeviceInterfaceDetail(DevInfoSet, InterfaceRecord&, std::uint8_t*, std::uint32_t,
                                  std::uint32_t*) override {
        error_ = kErrorInvalidParameter;
        return false;
    }
    void destroyDeviceInfoList(DevInfoSet) override {}
    std::uint32_t lastError() override { return error_; }

    std::uint32_t openChannel(const char16_t*, Access, ChannelMode, Handle& out) override {
        out = kInvalidHandle;
        return ENODEV;
    }
    std::uint32_t writeReport(Handle, const std::uint8_t*) override { return EBADF; }
    std::uint32_t readReport(Handle, std::uint8_t*) override { return EBADF; }
    void closeHandle(Handle) override {}
    Handle createEvent() override { return kInvalidHandle; }
    void setEvent(Handle) override {}
    // EBADF differs from kErrorIoPending, so no transfer is in flight and the record stays
    // untouched.
    std::uint32_t startWrite(Handle, const std::uint8_t*, Overlapped&) override { return EBADF; }
    std::uint32_t startRead(Handle, std::uint8_t*, Overlapped&) override { return EBADF; }
    // No method here writes Internal, so a record preset to kStatusPending reads as incomplete
    // until its owner changes it.
    bool isComplete(Overlapped& record) override { return record.Internal != kStatusPending; }

    void sleep(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::uint32_t tickCount() override {
        using namespace std::chrono;
        // The cast keeps the low 32 bits, so the count wraps about every 49.7 days. Unsigned
        // subtraction survives one wrap: 0x10 - 0xFFFFFFF0 gives 32 ms.
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::string describeError(std::uint32_t code) override { return std::strerror(static_cast<int>(code)); }

private:
    std::uint32_t error_ = 0;
};

}  // namespace

Platform& nativePlatform() {
    // Constructed on the first call, so static initializers elsewhere can use it.
    static UnavailablePlatform platform;
    return platform;
}

}  // namespace qm::platform
