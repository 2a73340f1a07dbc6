/*
 * One atomic pointer holds the installed platform, and the native backend answers while it is
 * null; the base-class defaults here are built from the virtual calls that backends supply.
 */
#include "platform/platform.h"

#include <atomic>

namespace qm::platform {

namespace {
std::atomic<Platform*> installed{nullptr};
}

Platform& current() {
    Platform* p = installed.load();
    return p ? *p : nativePlatform();
}

void install(Platform* platform) { installed.store(platform); }

bool Platform::findFirstInterface(std::uint16_t vendorId, std::uint16_t productId, std::string& path) {
    std::vector<HidInterface> attached;
    if (listHidInterfaces(attached, false) != 0) return false;
    for (const HidInterface& hid : attached)
        if (hid.vendorId == vendorId && hid.productId == productId) {
            path = hid.path;
            return true;
        }
    return false;
}

}  // namespace qm::platform

namespace qm::platform {

bool Platform::abandon(Transfer& transfer) {
    // Each wait lasts at most 5000 ms, and the loop has no bound of its own; false is returned
    // because nothing is still carried.
    Transfer* const one[] = {&transfer};
    while (!isComplete(transfer)) waitForTransfers(one, 1, kReportTransferTimeoutMs);
    return false;
}

}  // namespace qm::platform
