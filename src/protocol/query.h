#pragma once

#include "protocol/session.h"

namespace qm {

// Asks the device for its memory map and geometry and rebuilds the images.
// Its outcome in queryResult (RESULT_*), the memory map and geometry.
void queryDevice(Session& s);

}  // namespace qm
