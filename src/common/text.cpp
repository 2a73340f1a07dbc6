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
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        std::size_t need;
        char32_t c;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the next byte
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0Fu;
            if (b == 0xE0) lo = 0xA0;
            else if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07u;
            if (b == 0xF0) lo = 0x90;
            else if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < in.size(); ++k) {
            const auto next = static_cast<unsigned char>(in[i + k]);
            if (next < lo || next > hi) break;
            c = (c << 6) | (next & 0x3Fu);
            lo = 0x80;
            hi = 0xBF;
        }
        if (k <= need) {  // ill-formed or cut short
            out.push_back(u'\xFFFD');
            i += k;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += need + 1;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view in) {
    std::string out;
    convert(in, out, false);
    return out;
}

bool utf16ToUtf8Strict(std::u16string_view in, std::string& out) {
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
