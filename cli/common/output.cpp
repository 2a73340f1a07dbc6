/*
 * Hands the bytes to the platform's whole-file writer and turns its fault, if there is one, into
 * text for the caller.
 */
#include "output.h"

#include <cstdint>

#include "platform/file.h"

namespace qm::cli {

bool writeOutputFile(const std::string& path, const std::string& bytes, bool replace, std::string& why) {
    const platform::WriteResult r = platform::writeWholeFile(
        path.c_str(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), replace);
    if (!r) why = platform::writeFaultText(r);
    return bool(r);
}

}  // namespace qm::cli
