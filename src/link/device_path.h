#pragma once
// The device-path holder: owns one interface-detail record (C heap) and the
// number of bytes allocated for it, so the path is never read beyond it.

#include <cstdint>
#include <string>

#include "host/library_state.h"

namespace qm::link {

// Takes `record` (from malloc, `bytes` long, may be null), releasing the old one.
void holderTake(InterfaceDetailRecord* record, std::uint32_t bytes);
std::uint32_t holderBytes();

// Copy of the device path of the held record, up to its NUL or the end of the
// allocation; empty when there is no record or no path.
std::u16string devicePath();

}  // namespace qm::link
