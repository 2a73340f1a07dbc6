#pragma once

#include "link/device_link.h"

namespace qm {

// Looks among the present HID interfaces for the first whose device's first
// hardware identifier contains "Vid_04d8&Pid_003c" (any case) and leaves its
// interface-detail record in the device-path holder. Any failed step ends the
// whole search with false.
bool TryToFindHIDDeviceFromVIDPID(DeviceLink& link);

}  // namespace qm
