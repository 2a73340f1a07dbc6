#pragma once
// Text decoding for the HEX loader: UTF-8 unless the text starts with the
// byte-order mark of UTF-16 or UTF-32 (either byte order); a UTF-8 mark is
// passed over. Ill-formed sequences become U+FFFD, one per maximal
// ill-formed part. Each decode function takes what it can of a chunk, hands
// the characters to a sink, returns how many bytes it used, and leaves the
// bytes of a character cut off at the end of the chunk to the next call
// (unless `final`).
//
// A sink has `bool put(char32_t)` (false: stop, the load is decided),
// `bool atLineStart() const`, and `std::size_t takeLine(const std::uint8_t*,
// std::size_t, bool& stop)`: offered the UTF-8 bytes from the start of a
// line on, it may take a whole line at once (see HexRecordDecoder).

#include <cstddef>
#include <cstdint>

#include "common/text.h"

namespace qm {

enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// The encoding that the first bytes of a text name (at least 4 of them, or
// all there are), and the length of its byte-order mark.
std::size_t detectEncoding(const std::uint8_t* p, std::size_t n, TextEncoding& encoding);

#define QM_EMIT(c)                 \
    do {                           \
        if (!out.put(c)) {         \
            stop = true;           \
            return n;              \
        }                          \
    } while (false)

template <typename Sink>
std::size_t decodeUtf8(const std::uint8_t* p, std::size_t n, bool final, Sink& out, bool& stop) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = p[i];
        if (lead == ':' && out.atLineStart()) {
            const std::size_t used = out.takeLine(p + i, n - i, stop);
            if (stop) return n;
            if (used) {
                i += used;
                continue;
            }
        }
        if (lead < 0x80) {
            QM_EMIT(lead);
            ++i;
            continue;
        }
        const Utf8Char c = decodeUtf8Char(p + i, n - i, final);
        if (c.length == 0) return i;  // the rest of the character comes with the next chunk
        QM_EMIT(c.codePoint);
        i += c.length;
    }
    return n;
}

template <typename Sink>
std::size_t decodeUtf16(const std::uint8_t* p, std::size_t n, bool final, bool le, Sink& out,
                        bool& stop) {
    const auto unit = [p, le](std::size_t at) -> char32_t {
        return le ? (p[at] | (char32_t{p[at + 1]} << 8)) : ((char32_t{p[at]} << 8) | p[at + 1]);
    };
    std::size_t i = 0;
    while (i + 1 < n) {
        const char32_t u = unit(i);
        if (u < 0xD800 || u > 0xDFFF) {
            QM_EMIT(u);
            i += 2;
            continue;
        }
        if (u >= 0xDC00) {  // low surrogate on its own
            QM_EMIT(kReplacementCharacter);
            i += 2;
            continue;
        }
        if (i + 3 >= n) {  // high surrogate: its partner may be in the next chunk
            if (!final) return i;
            QM_EMIT(kReplacementCharacter);
            i += 2;
            continue;
        }
        const char32_t u2 = unit(i + 2);
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
            QM_EMIT(0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
            i += 4;
        } else {
            QM_EMIT(kReplacementCharacter);
            i += 2;
        }
    }
    if (i < n) {  // one odd byte
        if (!final) return i;
        QM_EMIT(kReplacementCharacter);
    }
    return n;
}

template <typename Sink>
std::size_t decodeUtf32(const std::uint8_t* p, std::size_t n, bool final, bool le, Sink& out,
                        bool& stop) {
    std::size_t i = 0;
    for (; i + 3 < n; i += 4) {
        const char32_t u = le ? (p[i] | (char32_t{p[i + 1]} << 8) | (char32_t{p[i + 2]} << 16) |
                                 (char32_t{p[i + 3]} << 24))
                              : ((char32_t{p[i]} << 24) | (char32_t{p[i + 1]} << 16) |
                                 (char32_t{p[i + 2]} << 8) | p[i + 3]);
        QM_EMIT(u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? kReplacementCharacter : u);
    }
    if (i < n) {
        if (!final) return i;
        QM_EMIT(kReplacementCharacter);
    }
    return n;
}

#undef QM_EMIT

template <typename Sink>
std::size_t decodeText(TextEncoding e, const std::uint8_t* p, std::size_t n, bool final, Sink& out, bool& stop) {
    switch (e) {
    case TextEncoding::Utf8: return decodeUtf8(p, n, final, out, stop);
    case TextEncoding::Utf16Le: return decodeUtf16(p, n, final, true, out, stop);
    case TextEncoding::Utf16Be: return decodeUtf16(p, n, final, false, out, stop);
    case TextEncoding::Utf32Le: return decodeUtf32(p, n, final, true, out, stop);
    case TextEncoding::Utf32Be: return decodeUtf32(p, n, final, false, out, stop);
    }
    return n;
}

}  // namespace qm
