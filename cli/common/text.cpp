/*
 * Turns raw strings, bytes, counts and times into the short texts that the commands print and log.
 * printable() decodes one character at a time and escapes what a terminal could act on, while the
 * progress line is put together from the smaller number formatters. The functions share no state
 * and can be called in any order.
 */
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <cstdint>
#include <cstdio>

#include "common/text.h"

namespace qm::cli {

namespace {

void escape(std::string& out, unsigned char byte) {
    // Five bytes hold the four characters of one escape and its NUL: 0x1B gives \x1B.
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    out += text;
}

}  // namespace

// A backslash is copied as it is, which keeps a second pass from changing anything; the price is
// that an escape cannot be told from the same four characters in the input.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decodeUtf8Char(bytes + i, text.size() - i, true);
        // U+FFFD stands for ill-formed bytes unless the text spells it (EF BF BD).
        const bool valid = c.codePoint != kReplacementCharacter || text.compare(i, 3, "\xEF\xBF\xBD") == 0;
        const char32_t cp = c.codePoint;
        // U+0085, for one, comes as C2 85 and leaves as \xC2\x85.
        if (!valid || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            // An invalid byte alone; a control character with all of its bytes.
            const std::size_t take = valid ? c.length : 1;
            for (std::size_t k = 0; k < take; ++k) escape(out, bytes[i + k]);
            i += take;
            continue;
        }
        out.append(text, i, c.length);
        i += c.length;
    }
    return out;
}

std::string lowerHex(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

std::string countOf(std::uint64_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

namespace {

std::string amount(double bytes) {
    char text[32];
    // 1000 gives "1000 bytes", 1536 gives "1.5 KiB".
    if (bytes < 1024) std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    else if (bytes < 1024.0 * 1024) std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    return text;
}

}  // namespace

std::string durationText(double seconds) {
    char text[32];
    if (seconds < 10) std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds < 120) std::snprintf(text, sizeof text, "%.0f s", seconds);
    else std::snprintf(text, sizeof text, "%.0f min %02.0f s", std::floor(seconds / 60), std::fmod(seconds, 60));
    return text;
}

std::string progressText(std::uint64_t done, std::uint64_t total, double seconds) {
    // Keeps total - done below from wrapping when more is reported than was announced.
    done = std::min(done, total);
    std::string text;
    if (total < 1024) text = std::to_string(done) + " of " + std::to_string(total) + (total == 1 ? " byte" : " bytes");
    else {
        // Both in the unit of the whole.
        const bool mebi = total >= 1024 * 1024;
        const double unit = mebi ? 1024.0 * 1024 : 1024.0;
        char both[64];
        std::snprintf(both, sizeof both, "%.1f of %.1f %s", static_cast<double>(done) / unit,
                      static_cast<double>(total) / unit, mebi ? "MiB" : "KiB");
        text = both;
    }
    // A rate needs a moment of the stage behind it to mean anything.
    if (seconds >= 0.5 && done > 0) {
        // With 1024 of 2048 bytes done after 2 s the rate is 512 bytes/s, and the 1024 left make
        // 2.0 s; done > 0 keeps the divisor from being 0.
        const double rate = static_cast<double>(done) / seconds;
        text += ", " + amount(rate) + "/s";
        if (done < total) text += ", " + durationText(static_cast<double>(total - done) / rate) + " left";
    }
    return text;
}

}  // namespace qm::cli
