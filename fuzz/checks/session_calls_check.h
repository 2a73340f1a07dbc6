#pragma once
// A sequence of session API calls on a simulated device, with the faults a
// real device and system bring, and the API's promises checked after each.
//
// Input layout: a geometry byte (family, packet size, busy time after an
// erase), a region count and four bytes per region, firmware blocks (placed
// mostly inside the regions), and then one operation per byte (with operands
// after it): query, load (from a file or memory, whole, cut short, empty or
// missing, with or without the load's flags), erase, wait until ready,
// program, verify, read, save, reset, the whole update (from a file or
// memory), cancel, reopen, or a fault: a pipelined read
// or write that completes with an error, a failed report write or read, the
// node now another device (serial number or port) and back, the device
// unplugged, channels that no longer open, a memory map that changes after the
// erase, a device that stops answering, a flipped memory byte, and a reset
// through the contract's IssueDeviceReset. The path is a sim: path whose keys
// the geometry gives, a new NAME for each input.
//
// Checked after every call: the status is one of the API's, and the session's
// last error and detail agree with it; no channel or event stays open; the
// call ends within a bound of virtual time; only an erase or an update
// erases, an update whose file cannot be loaded does not, and one that fails
// after its erase does not reset the device; a verify that passes leaves
// device memory equal to the images (the bytes the device does not store
// aside), an update that passes leaves the state RESET; a read that passes
// leaves the images equal to device memory; a saved file is strict Intel HEX
// holding exactly the device's bytes that are not blank.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qm::fuzz {

// The invariants the run broke, in words; empty when all held. `reached`, when
// given, receives every status a call returned.
std::vector<std::string> CheckSessionCallsInput(const std::uint8_t* data, std::size_t size,
                                                std::set<int>* reached = nullptr);

}  // namespace qm::fuzz
