#pragma once

#include "protocol/session.h"

namespace qm {

// Erases the device, programs every region from its image and runs the verify
// pass. True when everything was sent and the device's memory matches.
bool ProgramDevice(Session& s);

// Sends every region from its image, as programming does after its handshake
// (unverified regions first, blank packets left out, an end marker after each
// region), on a write channel of its own; no erase, no verify pass.
bool SendImages(Session& s);

}  // namespace qm
