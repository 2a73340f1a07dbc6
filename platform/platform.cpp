#include "platform/platform.h"

namespace qm::platform {

// Defined by the build's native backend.
Platform& nativePlatform();

namespace {
Platform* installed = nullptr;
}

Platform& current() { return installed ? *installed : nativePlatform(); }

void install(Platform* platform) { installed = platform; }

}  // namespace qm::platform
