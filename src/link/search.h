#pragma once

#include <cstdint>

#include "link/device_link.h"

namespace qm {

// The bootloader's USB vendor and product id: what the host looks for.
inline constexpr std::uint16_t kBootloaderVendorId = 0x04D8;
inline constexpr std::uint16_t kBootloaderProductId = 0x003C;

// The contract's device search on the link's platform: the first attached
// interface of the bootloader (on Windows the SetupAPI search of record, whose
// first failing step ends it). True with its path in the link; a search that
// finds nothing leaves the path as it was.
bool tryToFindHidDeviceFromVidPid(DeviceLink& link);

}  // namespace qm
