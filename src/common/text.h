#pragma once
// UTF-8 and UTF-16 conversions for paths and messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character of UTF-8 at p[0, n), n > 0: its code point and the bytes it
// takes. Ill-formed input is U+FFFD, one per maximal ill-formed part: a byte
// that cannot start a character (0x80-0xC1, 0xF5-0xFF) on its own; otherwise
// the lead and the continuation bytes that fit, with the first byte that does
// not fit (an overlong form, a surrogate, a code point past U+10FFFF, or no
// continuation byte) left to start the next character. A character cut off at
// the end of the bytes at hand takes 0 bytes (the caller supplies more) unless
// `final`, and then is one U+FFFD for what there is. The one decoder of UTF-8
// text: path and message conversion, and the HEX loader's streaming input.
struct Utf8Char {
    char32_t codePoint;
    std::size_t length;  // 0: cut off, more bytes needed
};
inline Utf8Char decodeUtf8Char(const unsigned char* p, std::size_t n, bool final) noexcept {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {lead, 1};
    std::size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the next byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;       // no overlong forms
        else if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;       // no overlong forms
        else if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacementCharacter, 1};
    }
    std::size_t k = 1;
    for (; k <= need && k < n; ++k) {
        const unsigned char next = p[k];
        if (next < lo || next > hi) return {kReplacementCharacter, k};  // the byte that broke it starts the next
        c = (c << 6) | (next & 0x3Fu);
        lo = 0x80;
        hi = 0xBF;
    }
    if (k <= need) return {kReplacementCharacter, final ? k : 0};  // cut off at the end of the bytes at hand
    return {c, need + 1};
}

// Ill-formed input becomes U+FFFD, one per maximal ill-formed part.
std::u16string utf8ToUtf16(std::string_view in);
std::string utf16ToUtf8(std::u16string_view in);
// False (and `out` unchanged) for an unpaired surrogate.
bool utf16ToUtf8Strict(std::u16string_view in, std::string& out);

// Text a device supplies (serial number, names), made safe for a terminal or a
// log: control characters (C0, DEL, C1) become \xNN, ill-formed UTF-8 U+FFFD.
std::string escapeDeviceText(std::string_view in);

}  // namespace qm
