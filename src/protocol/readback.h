#pragma once
// The pipelined read-back of device memory: up to 10 CMD_READ_DATA requests in
// flight through two request slots and one response slot, over the overlapped
// channels. The verify pass compares, the plain read-back stores.

#include <cstdint>

#include "protocol/session.h"

namespace qm {

// The whole memory map: every region but the unverified ones compared with its
// image, or every region read into its image. True when the run completed (and,
// for the verify, nothing differed); a failure leaves its Error.
bool verifyDevice(Session& s);
bool readDevice(Session& s);

// One region of the memory map only (any type): read into its image, or read
// and compared with it. One read request per packet of the region.
bool readRegion(Session& s, std::uint8_t index);
bool verifyRegion(Session& s, std::uint8_t index);

}  // namespace qm
