#pragma once

#include "link/device_link.h"

namespace qm {

// The contract's device search on the link's platform: the first attached
// interface of the bootloader (on Windows the SetupAPI search of record, whose
// first failing step ends it). True with its path in the link; a search that
// finds nothing leaves the path as it was.
bool TryToFindHIDDeviceFromVIDPID(DeviceLink& link);

}  // namespace qm
