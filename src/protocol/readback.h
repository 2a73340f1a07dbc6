#pragma once
// The pipelined read-back of device memory: up to 10 CMD_READ_DATA requests in
// flight through two request slots and one response slot, over the overlapped
// channels. The verify pass compares, the plain read-back stores.

#include "protocol/session.h"

namespace qm {

bool VerifyThreadStart(Session& s);
void ReadDevice(Session& s);

}  // namespace qm
