#pragma once

#include "protocol/session.h"

namespace qm {

// Erases the device, programs every region from its image and runs the verify
// pass. True when everything was sent and the device's memory matches.
bool ProgramDevice(Session& s);

}  // namespace qm
