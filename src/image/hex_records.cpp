#include "image/hex_records.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {
namespace {

// Load offsets of a data record under a segment address stay below this.
constexpr std::uint32_t kSegmentBytes = 0x10000;

// Digit value of one character by the device's rule: 10..15 for A-F and
// a-f, otherwise its code minus 48 cut to 16 bits (so '0'..'9' give 0..9, 'G'
// 23, ' ' 0xFFF0).
std::uint32_t digitValue(char32_t c) {
    if (c >= U'A' && c <= U'F') return c - U'A' + 10;
    if (c >= U'a' && c <= U'f') return c - U'a' + 10;
    return static_cast<std::uint16_t>(c - 48u);
}

// Eight characters in one little-endian word, the first in the lowest byte.
// True when all are hex digits; `pairs` then holds the four bytes they spell,
// each in the low half of its own 16-bit lane.
constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
inline bool hexWord(std::uint64_t x, std::uint64_t& pairs) {
    constexpr std::uint64_t high = kEachByte * 0x80;
    if ((x & high) != 0) return false;  // not ASCII; below, no byte carries into the next
    const std::uint64_t digit = (x + kEachByte * 0x50) & ~(x + kEachByte * 0x46) & high;  // 0x30..0x39
    const std::uint64_t folded = x | (kEachByte * 0x20);  // 'A'..'F' to 'a'..'f'
    const std::uint64_t letter = (folded + kEachByte * 0x1F) & ~(folded + kEachByte * 0x19) & high;  // 0x61..0x66
    if ((digit | letter) != high) return false;
    const std::uint64_t nibbles = (x & (kEachByte * 0x0F)) + (letter >> 7) * 9;
    pairs = ((nibbles & 0x000F000F000F000Full) << 4) | ((nibbles >> 8) & 0x000F000F000F000Full);
    return true;
}

#if defined(__SSE2__)
// Sixteen characters at `p` to the eight bytes they spell, at `out`, their
// values added to the two 64-bit halves of `sum`. False when one of them is
// not a hex digit (nothing is written then).
inline bool hexBlock16(const std::uint8_t* p, std::uint8_t* out, __m128i& sum) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: bytes from 0x80 on are negative and pass neither test.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
    const __m128i nibbles =
        _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each 16-bit lane: the first character's nibble in its low byte, the second's in its high byte.
    const __m128i values = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(nibbles, 4), _mm_set1_epi16(0x00F0)),
                                        _mm_srli_epi16(nibbles, 8));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(values, _mm_setzero_si128()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(values, values));
    return true;
}
#endif

// The four bytes of hexWord's lanes, in text order.
inline std::uint64_t packPairs(std::uint64_t pairs) {
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
    return (pairs | (pairs >> 16)) & 0xFFFFFFFFull;
}

}  // namespace

std::uint32_t stringToHex(std::u32string_view s) {
    std::uint32_t result = 0;
    std::uint32_t place = 1;  // 16^k, wrapping to 0 from the ninth character from the right on
    for (std::size_t i = s.size(); i-- > 0;) {
        result += digitValue(s[i]) * place;
        place *= 16;
    }
    return result;
}

// The text ended: the last line needs no line end.
void HexRecordDecoder::endOfText() {
    const bool lastLine = lineHasText_;
    if (endLine()) report_.lines = line_ - (lastLine ? 1 : 2);  // endLine() moved on to the next line
}


bool HexRecordDecoder::fail(HexError error) {
    failed_ = true;
    report_.error = error;
    report_.line = line_;
    report_.lines = line_;
    return false;
}

// The record of the line that just ended, with its fields summed up: the
// length test, the checksum, and the record's effect. False when the load
// is decided (a format error, or the end-of-file record).
bool HexRecordDecoder::judgeRecord() {
    if (trimmedLength_ < needed_) return fail(HexError::TooShort);
    if (((0u - sum_) & 0xFFu) != checksum_) return fail(HexError::BadChecksum);
    ++report_.records;
    switch (type_) {
    case 0: return placeData();
    case 1:  // end-of-file record: nothing after it is looked at
        report_.endOfFileRecord = true;
        report_.lines = line_;
        return false;
    case 2: return setSegmentBase(fieldValue_);
    case 4: return setLinearBase(fieldValue_);
    case 3:
    case 5: return true;  // start addresses: nothing to place
    default:  // a type this format does not define: skipped, and told
        noteFinding(report_.unknownRecords, report_.firstUnknownLines, line_);
        return true;
    }
}

// Extended linear address: the data field is the upper address word; only
// its low 16 bits matter, the base being formed in 32 bits.
bool HexRecordDecoder::setLinearBase(std::uint32_t upper) {
    linearBase_ = upper * 65536u;
    segmentMode_ = false;
    if (linearBase_ != 0) {
        if (segmentGiven_) return fail(HexError::MixedAddressing);
        linearGiven_ = true;
    }
    return true;
}

// Extended segment address: data addresses are segment * 16 + offset,
// the segment being the low 16 bits of the data field.
bool HexRecordDecoder::setSegmentBase(std::uint32_t segment) {
    segmentBase_ = (segment & 0xFFFFu) * 16u;
    segmentMode_ = true;
    if (segmentBase_ != 0) {
        if (linearGiven_) return fail(HexError::MixedAddressing);
        segmentGiven_ = true;
    }
    return true;
}

// The record's first byte lies at base + load offset, each further byte
// one address higher; under a linear base (the default) a record runs on
// past a 64 KiB boundary. Refused where common readers place the record
// differently: when the base of the kind not given last is non-zero
// (srec_cat and intelhex take the last base alone, objcopy adds both), and
// when a record under a segment base runs past its segment's end (srec_cat
// wraps it to the segment's start, objcopy runs on).
bool HexRecordDecoder::placeData() {
    const std::size_t n = dataSize_;
    if (n == 0) return true;
    std::uint32_t first;
    if (segmentMode_) {
        if (linearBase_ != 0) return fail(HexError::MixedAddressing);
        if (address_ + n > kSegmentBytes) return fail(HexError::SegmentOverrun);
        first = segmentBase_ + address_;
    } else {
        if (segmentBase_ != 0) return fail(HexError::MixedAddressing);
        // Past the 32-bit address space a record has no address at all:
        // refused, as neither wrapping to 0 nor running on is what the file
        // could have meant.
        if (std::uint64_t{linearBase_} + address_ + n > 0x100000000ull) return fail(HexError::AddressOverrun);
        first = linearBase_ + address_;
    }
    writer_.place(first, data(), n);
    return true;
}

void HexRecordDecoder::nextLine() {
    ++line_;
    lineHasText_ = false;
    started_ = false;
    blankInFields_ = false;
    pos_ = trimmedLength_ = 0;
    needed_ = 2;
    checksumByte_ = ~std::uint64_t{0};
    count_ = sum_ = checksum_ = address_ = type_ = fieldValue_ = 0;
    dataSize_ = 0;
}


// The digits of a plain line (`chars` of them, from the count to the checksum)
// into the record's bytes, sixteen or eight characters at a time; `sum` the
// sum of all the bytes. False when one of them is not a hex digit.
inline bool HexRecordDecoder::convertPlainRecord(const std::uint8_t* digits, std::size_t chars, std::uint32_t& sum) {
    std::uint8_t* out = record_.data();
    std::uint64_t lanes = 0;  // byte values summed in four 16-bit lanes: at most 65 x 255 each
    std::size_t k = 0;
    sum = 0;
#if defined(__SSE2__)
    __m128i sums = _mm_setzero_si128();
    for (; k + 16 <= chars; k += 16)
        if (!hexBlock16(digits + k, out + k / 2, sums)) return false;
    sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#endif
    for (; k + 8 <= chars; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, digits + k, 8);
        std::uint64_t pairs;
        if (!hexWord(word, pairs)) return false;
        lanes += pairs;
        const auto four = static_cast<std::uint32_t>(packPairs(pairs));
        std::memcpy(out + k / 2, &four, 4);
    }
    // The lanes' total in the top lane (the partial totals below it stay
    // under 65536, so nothing carries into it; only its low byte counts).
    sum += static_cast<std::uint32_t>((lanes * 0x0001000100010001ull) >> 48);
    for (; k < chars; k += 2) {
        const std::uint32_t v = std::uint32_t{kHexDigits.value[digits[k]]} * 16 + kHexDigits.value[digits[k + 1]];
        if (v > 0xFF) return false;
        out[k / 2] = static_cast<std::uint8_t>(v);
        sum += v;
    }
    return true;
}

inline std::size_t HexRecordDecoder::takeLine(const std::uint8_t* p, std::size_t n, bool& stop) {
    if constexpr (std::endian::native != std::endian::little) {
        return 0;  // the eight-character words are read in little-endian order
    } else {
        if (n < 12 || p[0] != ':') return 0;
        const std::uint8_t* digits = p + 1;
        const std::uint32_t count = std::uint32_t{kHexDigits.value[digits[0]]} * 16 + kHexDigits.value[digits[1]];
        if (count > 0xFF) return 0;
        const std::size_t chars = 2 * (std::size_t{count} + 5);  // count, address, type, data, checksum
        if (1 + chars >= n || (digits[chars] != '\r' && digits[chars] != '\n')) return 0;
        std::uint32_t sum;
        if (!convertPlainRecord(digits, chars, sum)) return 0;
        const std::uint8_t* bytes = record_.data();
        afterCr_ = false;  // a CR that ended the line before is behind this line
        started_ = true;
        trimmedLength_ = pos_ = needed_ = chars;
        count_ = count;
        address_ = std::uint32_t{bytes[1]} * 256 + bytes[2];
        type_ = bytes[3];
        checksum_ = bytes[4 + count];
        sum_ = sum - checksum_;
        if (type_ == 0) {
            dataSize_ = count;
        } else {
            std::uint32_t value = 0;
            for (std::size_t j = 0; j < count; ++j) value = value * 256 + bytes[4 + j];
            fieldValue_ = value;
        }
        if (!judgeRecord()) {
            stop = true;
            return 0;
        }
        nextLine();
        std::size_t used = 1 + chars + 1;
        if (digits[chars] == '\r') {
            if (used < n && p[used] == '\n') ++used;  // the whole CR LF
            else afterCr_ = true;
        }
        return used;
    }
}

std::size_t HexRecordDecoder::decode(TextEncoding encoding, const std::uint8_t* p, std::size_t n, bool final,
                                     bool& stop) {
    return decodeText(encoding, p, n, final, *this, stop);
}

}  // namespace qm
