#pragma once
// Ill-formed (and a few well-formed) UTF-8 byte sequences with the code points
// every decoder of UTF-8 text here must make of them: U+FFFD for each maximal
// ill-formed part, the byte that broke a sequence starting the next one. The
// path conversion and the HEX loader both run this table.

#include <string>
#include <vector>

namespace qm::test {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u32string codePoints;
};

inline const std::vector<Utf8Case>& utf8Cases() {
    static const std::vector<Utf8Case> cases = {
        // Well-formed, at the edges of each length and range.
        {"two_bytes", "\xC3\xA9", U"\u00E9"},
        {"three_bytes_lowest", "\xE0\xA0\x80", U"\u0800"},
        {"below_the_surrogates", "\xED\x9F\xBF", U"\uD7FF"},
        {"replacement_character_itself", "\xEF\xBF\xBD", U"\uFFFD"},
        {"four_bytes", "\xF0\x9F\x98\x80", U"\U0001F600"},
        {"highest_code_point", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        // Overlong forms: the lead (C0, C1) or its second byte is refused.
        {"overlong_two_bytes", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"overlong_c1", "\xC1\xBF", U"\uFFFD\uFFFD"},
        {"overlong_three_bytes", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
        {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Surrogates are not characters of UTF-8.
        {"high_surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"low_surrogate", "\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD"},
        {"surrogate_pair_encoded", "\xED\xA0\xBD\xED\xB8\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Above U+10FFFF.
        {"above_10ffff_f4", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"above_10ffff_f5", "\xF5\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead_ff", "\xFF", U"\uFFFD"},
        // Continuation bytes on their own.
        {"lone_continuation", "\x80", U"\uFFFD"},
        {"continuations_after_a_character", "\xC3\xA9\xBF\xBF", U"\u00E9\uFFFD\uFFFD"},
        // Cut short: by the end of the text, by ASCII, by another lead.
        {"truncated_two_of_three_at_end", "\xE2\x82", U"\uFFFD"},
        {"truncated_three_of_four_at_end", "\xF0\x9F\x98", U"\uFFFD"},
        {"truncated_lead_at_end", "\xC3", U"\uFFFD"},
        {"truncated_then_ascii", "\xE2\x82" "A", U"\uFFFDA"},
        {"truncated_then_lead", "\xF0\x9F\x98\xE2\x82\xAC", U"\uFFFD\u20AC"},
        {"truncated_then_line_end", "\xF0\x9F\n", U"\uFFFD\n"},
    };
    return cases;
}

}  // namespace qm::test
