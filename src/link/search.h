#pragma once

namespace qm {

// Looks among the present HID interfaces for the first whose device's first
// hardware identifier contains "Vid_04d8&Pid_003c" (any case) and leaves its
// interface-detail record in the device-path holder. An interface whose
// hardware identifier cannot be read is passed over; the end of the list and
// every other failed step (the set, its device elements, memory, the detail)
// end the whole search with false.
bool TryToFindHIDDeviceFromVIDPID();

}  // namespace qm
