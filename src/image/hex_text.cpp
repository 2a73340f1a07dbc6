/*
 * Tests a text's first bytes for each byte-order mark in turn, falling back to UTF-8.
 */
#include "image/hex_text.h"

namespace qm {

std::size_t detectEncoding(const std::uint8_t* p, std::size_t n, TextEncoding& encoding) {
    if (n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFE && p[3] == 0xFF) {
        encoding = TextEncoding::Utf32Be;
        return 4;
    }
    // Must come before the UTF-16 test: FF FE 00 00 also begins with FF FE and would pass as a
    // two-byte mark.
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0x00 && p[3] == 0x00) {
        encoding = TextEncoding::Utf32Le;
        return 4;
    }
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        encoding = TextEncoding::Utf16Le;
        return 2;
    }
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        encoding = TextEncoding::Utf16Be;
        return 2;
    }
    encoding = TextEncoding::Utf8;
    // A text too short for a mark ends here too: a lone FF gives UTF-8 and 0.
    return n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

}  // namespace qm
