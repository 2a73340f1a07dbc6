/*
 * Converts between UTF-8 and UTF-16 and escapes control characters. UTF-8 input is taken apart by
 * decodeUtf8Char; UTF-16 input goes through convert, which joins surrogate pairs and hands each
 * code point to appendUtf8. The lenient and the strict conversion share that loop and differ only
 * in what an unpaired surrogate does.
 */
#include "common/text.h"

namespace qm {
namespace {

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Converts; an unpaired surrogate becomes U+FFFD, or ends the conversion with
// false when `strict`.
bool convert(std::u16string_view in, std::string& out, bool strict) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict) return false;
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return true;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view in) {
    std::u16string out;
    const auto* const p = reinterpret_cast<const unsigned char*>(in.data());
    for (std::size_t i = 0; i < in.size();) {
        // Passing true for `final` makes the length at least 1 even for a character cut off at the
        // end, so the loop always advances.
        const Utf8Char c = decodeUtf8Char(p + i, in.size() - i, true);
        if (c.codePoint >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c.codePoint - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c.codePoint - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c.codePoint));
        }
        i += c.length;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view in) {
    std::string out;
    convert(in, out, false);
    return out;
}

bool utf16ToUtf8Strict(std::u16string_view in, std::string& out) {
    // Converted into a local first, because convert may have appended characters before it meets
    // the bad surrogate.
    std::string converted;
    if (!convert(in, converted, true)) return false;
    out = std::move(converted);
    return true;
}

std::string escapeDeviceText(std::string_view in) {
    const std::u16string wide = utf8ToUtf16(in);
    std::u16string safe;
    safe.reserve(wide.size());
    static const char digits[] = "0123456789ABCDEF";
    for (const char16_t c : wide) {
        // Tested on UTF-16 units, not on UTF-8 bytes: U+0085 becomes \x85, while a byte 0x85
        // inside a longer character is left alone.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            safe += u"\\x";
            safe.push_back(static_cast<char16_t>(digits[(c >> 4) & 0xF]));
            safe.push_back(static_cast<char16_t>(digits[c & 0xF]));
        } else {
            safe.push_back(c);
        }
    }
    return utf16ToUtf8(safe);
}

}  // namespace qm
