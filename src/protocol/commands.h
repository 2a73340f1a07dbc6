#pragma once

#include "protocol/session.h"

namespace qm {

// Single-shot commands on the write channel; outcome in resetResult /
// eraseResult, the opening's code in ErrorStatusWrite.
void resetDevice(Session& s);
void eraseDevice(Session& s);

}  // namespace qm
