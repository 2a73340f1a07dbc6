#pragma once
// Intel HEX loader: reads the file line by line (streaming) and places data
// records in the region images of the memory map.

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
enum class HexError { None, OpenFailed, NoColon, TooShort, BadChecksum, ReadFailed };
struct HexLoadDiagnostics {
    HexError error = HexError::None;
    std::uint64_t line = 0;         // 1-based line of the error
    std::uint64_t bytesPlaced = 0;  // data bytes stored in any image
    std::uint64_t bytesDropped = 0; // data bytes outside every region or image
};
const HexLoadDiagnostics& hexLoadDiagnostics();

}  // namespace qm
