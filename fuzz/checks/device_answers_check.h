#pragma once
// One whole firmware update against a simulated device whose answers come from
// a fuzz input, with its invariants checked.
//
// The input gives the device's query answer (built from fields, or 64 raw
// bytes), the firmware to load, device memory bytes that go bad after
// programming, answer delays, error completions of overlapped reads and
// writes, and then a script that rewrites, drops, duplicates or adds answers
// one by one. The update runs on a virtual clock. Checked: the update ends
// within its fixed waits plus a bound, and within a bounded number of polling
// cycles; no channel, event or device-information set stays open; a device
// is never erased by an update that stops before programming; and an update
// that returns true took every region the answer lists and leaves the device
// memory of every verified region equal to its image (filler bytes aside),
// every byte of it having been read back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::fuzz {

// The invariants the run broke, in words; empty when all held.
std::vector<std::string> CheckDeviceAnswersInput(const std::uint8_t* data, std::size_t size);

}  // namespace qm::fuzz
