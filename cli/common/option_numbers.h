#pragma once
// Numbers on the command line: every numeric option is taken as text and
// checked here, so that a negative, NaN, infinite or oversized value is a
// usage error with a sentence, never a cast with undefined behaviour or a
// silent default.

#include <cstdint>
#include <string>

namespace qm::cli {

// A whole number, decimal or 0x-prefixed hexadecimal, from `min` to `max`, as
// qm::parseWholeNumber() reads it everywhere (common/numbers.h). On failure
// `error` receives "--OPTION takes ..., not 'TEXT'".
bool parseWhole(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max,
                std::uint64_t& out, std::string& error);

// A finite number of seconds above `min` (or equal to it, when
// `minIncluded`), at most `max`; `out` in whole milliseconds, rounded up so
// that a positive bound never becomes 0.
bool parseSeconds(const std::string& option, const std::string& text, double min, bool minIncluded, double max,
                  std::uint32_t& outMs, std::string& error);

}  // namespace qm::cli
