#pragma once
// The record decoder: takes the decoded characters of a HEX text, splits them
// into lines, and judges and acts on each record as soon as its line ends. A
// line is never stored: its fields are summed up while the characters go by,
// and only the bytes of the record are kept until its checksum is known. Its
// fast path takes a whole line of the form nearly every file is made of at
// once, from the text's bytes, with the same result.

#include <array>
#include <cstddef>
#include <cstdint>

#include "image/hex_loader.h"
#include "image/hex_placement.h"
#include "image/hex_text.h"
#include "image/memory_map.h"

namespace qm {

// White space trimmed from both ends of a line: space, tab, and the ASCII
// control characters LF, VT, FF and CR (CR and LF only ever end a line).
inline bool isTrimmed(char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); }

// Value of a hexadecimal digit, or kNotHex for any other character. For the
// digits it agrees with the device's digit rule (stringToHex), so a field made
// of digits has the value that rule gives it. A byte taken from two
// characters, high * 16 + low, is above 0xFF exactly when one of them is not
// a digit.
inline constexpr std::uint32_t kNotHex = 0x100;
struct HexDigits {
    std::uint16_t value[256];
    constexpr HexDigits() : value() {
        for (unsigned c = 0; c < 256; ++c) value[c] = kNotHex;
        for (unsigned c = 0; c < 10; ++c) value['0' + c] = static_cast<std::uint16_t>(c);
        for (unsigned c = 0; c < 6; ++c) value['A' + c] = value['a' + c] = static_cast<std::uint16_t>(10 + c);
    }
};
inline constexpr HexDigits kHexDigits;

inline std::uint32_t hexDigit(char32_t c) { return c < 256 ? kHexDigits.value[c] : kNotHex; }

class HexRecordDecoder {
public:
    HexRecordDecoder(MemoryMap& map, HexLoadReport& report) : report_(report), writer_(map, report) {}

    // False once the load is decided: a format error, or the end-of-file record.
    bool put(char32_t c) {
        if (c == U'\r') {
            const bool go = endLine();
            afterCr_ = true;
            return go;
        }
        if (c == U'\n') {
            if (afterCr_) {  // second half of CR LF
                afterCr_ = false;
                return true;
            }
            return endLine();
        }
        afterCr_ = false;
        lineHasText_ = true;
        if (!started_) {
            if (isTrimmed(c)) return true;
            if (c != U':') return fail(HexError::NoColon);
            started_ = true;
            return true;
        }
        // Character position p after the colon. Trailing white space is cut
        // from the line, so the line's length is the end of its last other
        // character. White space inside the fields is known to be inside only
        // when another character follows it.
        const std::uint64_t p = pos_++;
        if (!isTrimmed(c)) {
            trimmedLength_ = pos_;
            if (blankInFields_) return fail(HexError::BadCharacter);
        }
        if (p < needed_) {
            const std::uint32_t digit = hexDigit(c);
            if (digit == kNotHex) {
                if (!isTrimmed(c)) return fail(HexError::BadCharacter);
                blankInFields_ = true;
            } else {
                field(p, digit);
            }
        }
        return true;
    }

    // Whether a line starts with the next character, so that takeLine may be
    // offered the bytes from there on.
    bool atLineStart() const { return !started_; }

    // The fast path, at the start of a line: the bytes `p[0..n)` of UTF-8
    // text. When they begin with a whole line made of a colon, hex digits
    // exactly as far as its fields go and a line end, that line is taken at
    // once, with the same result as put() for each of its characters: returns
    // the bytes used, and sets `stop` when the load is decided. Returns 0 for
    // anything else (white space, a short or long line, any other character,
    // the line cut off at `n`), which put() then decides.
    std::size_t takeLine(const std::uint8_t* p, std::size_t n, bool& stop);

    // The characters of `p[0..n)` in `encoding`, through the text decoder
    // (decodeText): returns the bytes used, and sets `stop` when the load is
    // decided.
    std::size_t decode(TextEncoding encoding, const std::uint8_t* p, std::size_t n, bool final, bool& stop);

    // The text ended: the last line needs no line end.
    void endOfText();

    bool failed() const { return failed_; }
    std::uint64_t line() const { return line_; }

private:
    bool fail(HexError error);

    // Every byte of the record is the value of its own two characters.
    void field(std::uint64_t p, std::uint32_t digit) {
        if ((p & 1) == 0) {
            highDigit_ = digit;
            return;
        }
        const std::uint32_t value = highDigit_ * 16 + digit;
        const std::uint64_t byte = p >> 1;
        if (byte == 0) {
            count_ = value;
            sum_ = value;
            needed_ = 10 + 2 * std::uint64_t{value};
            checksumByte_ = 4 + std::uint64_t{value};
            return;
        }
        if (byte == checksumByte_) {
            checksum_ = value;
            return;
        }
        sum_ += value;
        if (byte <= 2) {
            address_ = address_ * 256 + value;  // the address field read as one number
        } else if (byte == 3) {
            type_ = value;
        } else if (type_ == 0) {
            if (dataSize_ < kMaxData) data()[dataSize_++] = static_cast<std::uint8_t>(value);
        } else {
            fieldValue_ = fieldValue_ * 256 + value;  // the whole data field as one number
        }
    }

    bool endLine() {
        if (started_ && !judgeRecord()) return false;
        nextLine();
        return true;
    }

    bool judgeRecord();
    bool setLinearBase(std::uint32_t upper);
    bool setSegmentBase(std::uint32_t segment);
    bool placeData();
    void nextLine();
    bool convertPlainRecord(const std::uint8_t* digits, std::size_t chars, std::uint32_t& sum);

    // The record's bytes as the fast path decodes them: count, address (2),
    // type, the data bytes and the checksum. The data bytes of a data record
    // are kept from offset 4 on by every path.
    static constexpr std::size_t kMaxData = 255;
    std::uint8_t* data() { return record_.data() + 4; }

    HexLoadReport& report_;
    HexImageWriter writer_;
    std::array<std::uint8_t, 5 + kMaxData> record_;
    std::size_t dataSize_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t pos_ = 0;
    std::uint64_t trimmedLength_ = 0;
    std::uint64_t needed_ = 2;  // characters after the colon the line must have
    std::uint64_t checksumByte_ = ~std::uint64_t{0};
    std::uint32_t highDigit_ = 0;
    std::uint32_t count_ = 0, sum_ = 0, checksum_ = 0, address_ = 0, type_ = 0;
    std::uint32_t fieldValue_ = 0;  // data field of a record other than a data record
    // Address bases, in bytes, from the extended address records so far.
    std::uint32_t linearBase_ = 0, segmentBase_ = 0;
    bool segmentMode_ = false;  // the last extended address record was a segment record
    bool linearGiven_ = false, segmentGiven_ = false;  // a non-zero base of that kind was given
    bool blankInFields_ = false;
    bool started_ = false;
    bool lineHasText_ = false;  // a character of the current line came in
    bool afterCr_ = false;
    bool failed_ = false;
};

}  // namespace qm
