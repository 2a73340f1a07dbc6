#pragma once
// Waiting for a device to be ready again after its erase, on the session path.
//
// A device that is erasing takes the next report only when it is done; a
// write to it may block for as long as the system's own bound (about 5 s on
// Linux) and fail. So: write one query; keep reading until the answer comes
// or the bound passes; write the query again only when the write itself
// failed. The answer must describe the memory map the session's query saw.
// The exchange's channels are closed before it returns, so no answer of it is
// left over for what follows.

#include <cstdint>

#include "protocol/session.h"

namespace qm {

inline constexpr std::uint32_t kReadyBoundMs = 30000;

// True once the device answered with the same memory map; otherwise NotReady
// (the bound passed), MapChanged, a channel that would not open, or Cancelled.
// `afterErase`: the wait follows an erase (the sentences say so).
bool waitUntilReady(Session& s, std::uint32_t boundMs = kReadyBoundMs, bool afterErase = true);

// Whether a query answer describes the geometry and memory map that `map`
// holds (as queryDevice took them from the device): the packet size, a
// family the updater knows with the same bytes per address, and every region
// (type, address, size) in the same order. An unknown family never matches.
bool answerMatchesMap(const BootloaderCommand& answer, const MemoryMap& map);

}  // namespace qm
