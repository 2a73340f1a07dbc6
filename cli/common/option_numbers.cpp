/*
 * Turns option text into checked numbers: the parsers return true with `error` cleared, or false
 * with a sentence naming the option, its range and the rejected text.
 */
#include "option_numbers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/numbers.h"

namespace qm::cli {

namespace {

// %g keeps bounds short in the message: 0.5 stays 0.5, where std::to_string would give 0.500000.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

bool parseWhole(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max,
                std::uint64_t& out, std::string& error) {
    if (parseWholeNumber(text, min, max, out)) {
        error.clear();
        return true;
    }
    error = option + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
            text + "'";
    return false;
}

bool parseSeconds(const std::string& option, const std::string& text, double min, bool minIncluded, double max,
                  std::uint32_t& outMs, std::string& error) {
    // Written before the checks so that each early return already has its message; only success
    // clears it.
    error = option + " takes a number of seconds " + (minIncluded ? "from " : "above ") + number(min) + " to " +
            number(max) + ", not '" + text + "'";
    // strtod skips leading blanks and reads empty text as 0 with `end` at the terminator, so
    // neither would be caught as bad text below.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod takes "nan", "inf" and hexadecimal floats: only finite values in range pass.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v) || v > max || v < min || (!minIncluded && v == min))
        return false;
    // Rounding up turns 0.0004 s into 1 ms, not 0.
    const double ms = std::ceil(v * 1000.0);
    outMs = static_cast<std::uint32_t>(ms);  // max is at most a few days: well inside uint32
    error.clear();
    return true;
}

}  // namespace qm::cli
