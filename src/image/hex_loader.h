#pragma once
// Intel HEX loader: reads the file line by line (streaming) and places data
// records in the region images of the memory map.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

// Value of hexadecimal text, by the device's wrapping digit rule (characters
// that are not hex digits still count, as their code minus 48, 16 bits).
std::uint32_t StringToHex(std::u32string_view s);

// True when the file was read to its end-of-file record, or to its end,
// without a format error. Its only effect is the bytes written into the images.
bool OpenHexFile(const char* hexFileToOpen);

// What the last OpenHexFile saw, for messages to people. Not library state:
// nothing in the library's own sequence depends on it except the count of
// placed bytes.
// ReadFailed: the file could not be read to its end (a read error, or no
// memory for the load's buffers).
enum class HexError { None, OpenFailed, NoColon, TooShort, BadChecksum, ReadFailed };
struct HexLoadDiagnostics {
    HexError error = HexError::None;
    std::uint64_t line = 0;         // 1-based line of the error
    std::uint64_t bytesPlaced = 0;  // data bytes stored in any image
    std::uint64_t bytesDropped = 0; // data bytes outside every region or image
};
const HexLoadDiagnostics& hexLoadDiagnostics();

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
// opening step is the caller's). Same result and diagnostics.
bool LoadHexRecords(HexByteSource& source);

}  // namespace qm
