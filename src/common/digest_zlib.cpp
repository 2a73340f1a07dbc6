// CRC-32 from zlib (linked statically into the Windows DLLs).
#include <zlib.h>

#include "common/digest.h"

namespace qm {

std::uint32_t crc32Update(std::uint32_t crc, const std::uint8_t* bytes, std::size_t n) {
    return n == 0 ? crc : static_cast<std::uint32_t>(crc32_z(crc, bytes, n));
}

}  // namespace qm
