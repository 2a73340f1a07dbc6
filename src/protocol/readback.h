#pragma once
// The pipelined read-back of device memory: up to 10 CMD_READ_DATA requests in
// flight through two request slots and one response slot, over the overlapped
// channels. The verify pass compares, the plain read-back stores.

#include <cstdint>

namespace qm {

bool VerifyThreadStart();
void ReadDevice();

// What ended the last read-back run, for messages to people.
enum class ReadbackEnd {
    None, Success, WriteChannel, ReadChannel, RequestStart, ReadStart, Watchdog,
    VerifyDifference, BadResponse, ErrorCompletion, UnusableMap
};
struct ReadbackDiagnostics {
    ReadbackEnd end = ReadbackEnd::None;
    std::uint32_t code = 0;      // platform error code, where one applies
    std::uint8_t region = 0;     // memory map entry under way
    std::uint32_t address = 0;   // device address of a differing byte
    std::uint32_t byteIndex = 0; // byte within that address unit
    std::uint8_t expected = 0, actual = 0;
};
const ReadbackDiagnostics& readbackDiagnostics();

}  // namespace qm
