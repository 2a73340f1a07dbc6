/*
 * Reads numbers out of text: digitValue gives one character its value, parseWholeNumber
 * accumulates those values and checks the range, and parseRegionText applies it to three parts
 * split at colons.
 */
#include "common/numbers.h"

namespace qm {
namespace {

int digitValue(char c, bool hexadecimal) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hexadecimal) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseWholeNumber(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    // The prefix counts only with something after it: "0x" alone has size 2, is read as decimal
    // and fails at the 'x'.
    const bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hexadecimal ? text.substr(2) : text;
    if (digits.empty()) return false;
    const std::uint64_t base = hexadecimal ? 16 : 10;
    std::uint64_t v = 0;
    for (const char c : digits) {
        const int d = digitValue(c, hexadecimal);
        if (d < 0) return false;
        // Tested before the multiplication, which would wrap silently: for base 10 and d = 6, v
        // may be at most 1844674407370955160.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / base) return false;  // past 64 bits
        v = v * base + static_cast<std::uint64_t>(d);
    }
    if (v < min || v > max) return false;
    out = v;
    return true;
}

bool parseRegionText(std::string_view text, RegionText& out) {
    const std::size_t a = text.find(':');
    if (a == std::string_view::npos) return false;
    const std::size_t b = text.find(':', a + 1);
    if (b == std::string_view::npos) return false;
    std::uint64_t type = 0, address = 0, size = 0;
    if (!parseWholeNumber(text.substr(0, a), 0, 254, type) ||
        !parseWholeNumber(text.substr(a + 1, b - a - 1), 0, 0xFFFFFFFFu, address) ||
        !parseWholeNumber(text.substr(b + 1), 0, 0xFFFFFFFFu, size))
        return false;
    out.type = static_cast<std::uint8_t>(type);
    out.address = static_cast<std::uint32_t>(address);
    out.size = static_cast<std::uint32_t>(size);
    return true;
}

}  // namespace qm
