#include "link/search.h"

namespace qm {

bool tryToFindHidDeviceFromVidPid(DeviceLink& link) {
    std::string path;
    if (!link.os().findFirstInterface(kBootloaderVendorId, kBootloaderProductId, path)) return false;
    link.devicePath = std::move(path);
    return true;
}

}  // namespace qm
