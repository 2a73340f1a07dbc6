#pragma once
// Intel HEX text for the fuzz checks, written from the record format alone
// (":LLAAAATT<data>CC", the checksum making the record's bytes sum to 0), so
// that the checks do not take the library's reading or writing on trust.
//
// The decoder is strict: it accepts only what no reader may take two ways.
// Every line is one record in upper- or lower-case hexadecimal, ending in LF
// or CR LF; the types are 00 (data), 01 (end of file, which must be last),
// 02 (segment base) or 04 (linear base), never both base kinds, and 03 or 05
// (start address, ignored); a data record stays inside its 64 KiB window; no
// address is given twice with different values. Anything else is refused, with
// the reason.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qm::fuzz::ihex {

// Byte address -> value.
using Bytes = std::map<std::uint64_t, std::uint8_t>;

std::string record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t count);
// Data records of at most `width` bytes (1..255), a linear base record where
// the upper 16 bits change, the end-of-file record.
std::string encode(const Bytes& bytes, std::size_t width = 16);

struct Decoded {
    bool ok = false;
    std::string why;  // when refused: what, and on which line
    Bytes bytes;
};
Decoded decode(const std::string& text);

}  // namespace qm::fuzz::ihex
