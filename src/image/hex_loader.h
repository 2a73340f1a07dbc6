#pragma once
// Intel HEX loader: reads the file line by line (streaming) and places data
// records in the region images of the memory map.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/memory_map.h"

namespace qm {

// Value of hexadecimal text, by the device's wrapping digit rule (characters
// that are not hex digits still count, as their code minus 48, 16 bits).
std::uint32_t StringToHex(std::u32string_view s);

// What a load saw: the loader's full report, handed to the caller.
// ReadFailed: the file could not be read to its end (a read error, or no
// memory for the load's buffers).
enum class HexError { None, OpenFailed, NoColon, TooShort, BadChecksum, ReadFailed };
struct HexLoadReport {
    HexError error = HexError::None;
    std::uint64_t line = 0;         // 1-based line of the error
    std::uint64_t bytesPlaced = 0;  // data bytes stored in any image
    std::uint64_t bytesDropped = 0; // data bytes outside every region or image
};

// True when the file was read to its end-of-file record, or to its end,
// without a format error. Its only effect on `map` is the bytes written into
// the images; `report` tells what it saw.
// The path is a narrow string in the system's ANSI code page (the contract's
// form) unless `utf8` says it is UTF-8 (the session API's form on every system).
bool OpenHexFile(MemoryMap& map, const char* hexFileToOpen, HexLoadReport& report, bool utf8 = false);

// Where the loader's bytes come from: OpenHexFile reads a file through one,
// tests and benchmarks may hand in their own.
class HexByteSource {
public:
    virtual ~HexByteSource() = default;
    // Up to `capacity` bytes into `buffer`; false on a read error, true with
    // `got` 0 at the end.
    virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) = 0;
};

// The loader behind OpenHexFile, from the first byte of `source` on (the
// opening step is the caller's). Same result and report.
bool LoadHexRecords(MemoryMap& map, HexByteSource& source, HexLoadReport& report);

}  // namespace qm
