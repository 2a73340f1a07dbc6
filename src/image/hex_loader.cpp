#include "image/hex_loader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "image/memory_map.h"
#include "platform/file.h"

namespace qm {
namespace {

// The file is read in chunks of this size. Ahead of each chunk there is room
// for the bytes of a character that the previous chunk cut in two (at most 3).
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kCarryRoom = 4;

constexpr char32_t kReplacement = 0xFFFD;

// Load offsets of a data record under a segment address stay below this.
constexpr std::uint32_t kSegmentBytes = 0x10000;

// White space trimmed from both ends of a line: space, tab, and the ASCII
// control characters LF, VT, FF and CR (CR and LF only ever end a line).
inline bool isTrimmed(char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); }

// Digit value of one character by StringToHex's rule: 10..15 for A-F and a-f,
// otherwise its code minus 48 cut to 16 bits (so '0'..'9' give 0..9, 'G' 23,
// ' ' 0xFFF0).
inline std::uint32_t digitValue(char32_t c) {
    if (c >= U'A' && c <= U'F') return c - U'A' + 10;
    if (c >= U'a' && c <= U'f') return c - U'a' + 10;
    return static_cast<std::uint16_t>(c - 48u);
}

// Value of a hexadecimal digit, or kNotHex for any other character. For the
// digits it agrees with digitValue, so a field made of digits has the value
// StringToHex gives it. A byte taken from two characters, high * 16 + low, is
// above 0xFF exactly when one of them is not a digit.
constexpr std::uint32_t kNotHex = 0x100;
struct HexDigits {
    std::uint16_t value[256];
    constexpr HexDigits() : value() {
        for (unsigned c = 0; c < 256; ++c) value[c] = kNotHex;
        for (unsigned c = 0; c < 10; ++c) value['0' + c] = static_cast<std::uint16_t>(c);
        for (unsigned c = 0; c < 6; ++c) value['A' + c] = value['a' + c] = static_cast<std::uint16_t>(10 + c);
    }
};
constexpr HexDigits kHexDigits;

inline std::uint32_t hexDigit(char32_t c) { return c < 256 ? kHexDigits.value[c] : kNotHex; }

// Adds the run [first, first + n) to merged ranges kept in address order,
// apart and not touching: the first kKept of them; runs beyond are counted.
void addRange(ByteRange* r, std::size_t& count, std::uint64_t& bytesBeyond, std::uint64_t& rangesBeyond,
              bool& beyondSeen, std::uint64_t& beyondEnd, std::uint64_t first, std::uint64_t n) {
    const std::uint64_t end = first + n;
    std::size_t i = 0;
    while (i < count && r[i].end < first) ++i;
    if (i < count && r[i].first <= end) {  // overlaps or touches r[i], maybe more after it
        ByteRange merged{std::min(first, r[i].first), end};
        std::size_t k = i;
        for (; k < count && r[k].first <= end; ++k) merged.end = std::max(merged.end, r[k].end);
        r[i] = merged;
        std::copy(r + k, r + count, r + i + 1);
        count -= k - i - 1;
        return;
    }
    if (count < kDroppedRangesKept) {
        std::copy_backward(r + i, r + count, r + count + 1);
        r[i] = {first, end};
        ++count;
        return;
    }
    bytesBeyond += n;
    if (!beyondSeen || first != beyondEnd) ++rangesBeyond;
    beyondSeen = true;
    beyondEnd = end;
}

// Stores data bytes in the region images: each byte in the image of the region
// whose range holds its own address (regionHoldingByte), and keeps in the
// report what was placed, what was dropped, and whether an image byte was
// given twice with different values.
class ImageWriter {
public:
    ImageWriter(MemoryMap& map, HexLoadReport& report) : map_(map), report_(report) {}

    // `n` data bytes of one record from byte address `first` on.
    void place(std::uint64_t first, const std::uint8_t* bytes, std::size_t n) {
        std::uint8_t previous = kNoRegion;  // the region that stored the byte before
        std::uint64_t previousStart = 0;
        for (std::size_t j = 0; j < n;) {
            const std::uint64_t a = first + j;
            const RegionAtByte at = regionAt(a);
            const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(n - j, at.runEnd - a));
            if (at.region != kNoRegion) {
                if (std::uint8_t* image = map_.getMemoryRegion(at.region)) {
                    store(at.region, image, a - at.start, bytes + j, run);
                    previous = at.region;
                    previousStart = at.start;
                } else {  // no image (failed rebuild): the bytes are dropped, no other region tried
                    drop(a, run);
                    previous = kNoRegion;
                }
            } else {
                // In no region. A record that runs out of a region fills the
                // image's trailing address unit on the way, as far as it
                // reaches; a byte that another region holds never gets there.
                // Those bytes are never programmed, so they count as dropped.
                if (previous != kNoRegion) {
                    const std::uint64_t imageEnd = previousStart + map_.imageBytes(previous);
                    if (a < imageEnd) {
                        const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(run, imageEnd - a));
                        store(previous, map_.getMemoryRegion(previous), a - previousStart, bytes + j, kept, false);
                    }
                }
                drop(a, run);
                previous = kNoRegion;
            }
            j += run;
        }
    }

private:
    // regionHoldingByte, remembering its last answer: the memory map does not
    // change during a load, and the answer holds for the whole run.
    RegionAtByte regionAt(std::uint64_t a) {
        if (a < cachedFrom_ || a >= cached_.runEnd) {
            cached_ = map_.regionHoldingByte(a);
            cachedFrom_ = a;
        }
        return cached_;
    }

    // `programmed` is false for bytes in an image's trailing address unit,
    // which are kept in the image but never sent to the device.
    void store(std::uint8_t region, std::uint8_t* image, std::uint64_t offset, const std::uint8_t* bytes,
               std::size_t n, bool programmed = true) {
        map_.pData = image;
        if (std::uint64_t* bits = writtenBits(region)) {
            // One bit per image byte, 64 to a word: a word's bits are tested
            // one by one only when some of them were written before.
            for (std::uint64_t k = 0; k < n;) {
                const std::uint64_t at = offset + k;
                const auto shift = static_cast<unsigned>(at % 64);
                const std::uint64_t take = std::min<std::uint64_t>(64 - shift, n - k);
                const std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1) << shift;
                std::uint64_t& word = bits[at / 64];
                for (std::uint64_t again = word & mask; again != 0 && !report_.conflictingData;
                     again &= again - 1) {
                    const std::uint64_t i = at - shift + static_cast<unsigned>(std::countr_zero(again));
                    if (image[i] != bytes[i - offset]) report_.conflictingData = true;
                }
                word |= mask;
                k += take;
            }
        }
        std::memcpy(image + offset, bytes, n);
        if (programmed) {
            report_.bytesPlaced += n;
            placedRun(region, offset, n);  // where they went, as the file counts byte addresses
        }
    }

    void placedRun(std::uint8_t region, std::uint64_t offset, std::uint64_t n) {
        const std::uint64_t first =
            std::uint64_t{map_.memoryRegions[region].address.get()} * map_.bytesPerAddress + offset;
        addRange(report_.placedRanges.data(), report_.placedRangeCount, report_.bytesPlacedBeyond,
                 report_.rangesPlacedBeyond, placedBeyondSeen_, placedBeyondEnd_, first, n);
    }

    // The record of written bytes of one image, made when the image first
    // receives a byte: (S + 1) * B / 8 bytes, rounded up to whole words.
    std::uint64_t* writtenBits(std::uint8_t region) {
        if (!written_[region] && !noBits_[region]) {
            const std::uint64_t words = (map_.imageBytes(region) + 63) / 64;
            written_[region].reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(words)]());
            if (!written_[region]) {
                noBits_[region] = true;
                report_.conflictCheckComplete = false;
            }
        }
        return written_[region].get();
    }

    // A run of dropped bytes into the report's dropped ranges.
    void drop(std::uint64_t first, std::uint64_t n) {
        if (n == 0) return;
        report_.bytesDropped += n;
        addRange(report_.droppedRanges.data(), report_.droppedRangeCount, report_.bytesDroppedBeyond,
                 report_.rangesDroppedBeyond, beyondSeen_, beyondEnd_, first, n);
    }

    MemoryMap& map_;
    HexLoadReport& report_;
    RegionAtByte cached_{kNoRegion, 0, 0};
    std::uint64_t cachedFrom_ = 1;
    std::unique_ptr<std::uint64_t[]> written_[kMemoryRegionSlots];
    bool noBits_[kMemoryRegionSlots] = {};
    bool beyondSeen_ = false, placedBeyondSeen_ = false;
    std::uint64_t beyondEnd_ = 0, placedBeyondEnd_ = 0;
};

// Takes the decoded characters of the file one at a time, splits them into
// lines, and judges and acts on each record as soon as its line ends. A line
// is never stored: its fields are summed up while the characters go by, and
// only the data bytes of a data record are kept until its checksum is known.
class RecordReader {
public:
    RecordReader(MemoryMap& map, HexLoadReport& report) : report_(report), writer_(map, report) {}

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

    // The text ended: the last line needs no line end.
    void endOfText() { endLine(); }

    bool failed() const { return failed_; }
    std::uint64_t line() const { return line_; }

private:
    bool fail(HexError error) {
        failed_ = true;
        report_.error = error;
        report_.line = line_;
        return false;
    }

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
            if (dataSize_ < data_.size()) data_[dataSize_++] = static_cast<std::uint8_t>(value);
        } else {
            fieldValue_ = fieldValue_ * 256 + value;  // the whole data field as one number
        }
    }

    bool endLine() {
        if (started_ && !judgeRecord()) return false;
        nextLine();
        return true;
    }

    // The record of the line that just ended, with its fields summed up: the
    // length test, the checksum, and the record's effect. False when the load
    // is decided (a format error, or the end-of-file record).
    bool judgeRecord() {
        if (trimmedLength_ < needed_) return fail(HexError::TooShort);
        if (((0u - sum_) & 0xFFu) != checksum_) return fail(HexError::BadChecksum);
        switch (type_) {
        case 0: return placeData();
        case 1:  // end-of-file record: nothing after it is looked at
            report_.endOfFileRecord = true;
            return false;
        case 2: return setSegmentBase(fieldValue_);
        case 4: return setLinearBase(fieldValue_);
        default: return true;  // other record types change nothing
        }
    }

    // Extended linear address: the data field is the upper address word; only
    // its low 16 bits matter, the base being formed in 32 bits.
    bool setLinearBase(std::uint32_t upper) {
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
    bool setSegmentBase(std::uint32_t segment) {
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
    bool placeData() {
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
        writer_.place(first, data_.data(), n);
        return true;
    }

    void nextLine() {
        ++line_;
        started_ = false;
        blankInFields_ = false;
        pos_ = trimmedLength_ = 0;
        needed_ = 2;
        checksumByte_ = ~std::uint64_t{0};
        count_ = sum_ = checksum_ = address_ = type_ = fieldValue_ = 0;
        dataSize_ = 0;
    }

public:
    // Whether a line starts with the next character (so that a whole line may
    // be taken at once by takeAsciiLine).
    bool atLineStart() const { return !started_; }

    // Fast form of put() for the common case: a whole line of ASCII text and
    // its line end within `p[0..n)`, taken at the start of a line. Returns the
    // bytes used (0: not such a line, `scanned` tells how far it is known not
    // to be one), and sets `stop` when the load is decided. Gives the same
    // result as feeding the bytes to put() one at a time.
    std::size_t takeAsciiLine(const std::uint8_t* p, std::size_t n, std::size_t& scanned, bool& stop) {
        if (afterCr_ && n > 0 && p[0] == '\n') {  // second half of CR LF
            afterCr_ = false;
            return 1;
        }
        std::size_t k = 0;
        while (k < n && p[k] != '\r' && p[k] != '\n') {
            if (p[k] >= 0x80) {
                scanned = k + 1;
                return 0;
            }
            ++k;
        }
        if (k == n) {
            scanned = n;
            return 0;
        }
        const std::uint8_t* b = p;
        const std::uint8_t* e = p + k;
        while (b < e && isTrimmed(*b)) ++b;
        if (b < e) {
            if (*b != ':') {
                fail(HexError::NoColon);
                stop = true;
                return 0;
            }
            ++b;
            while (e > b && isTrimmed(e[-1])) --e;
            started_ = true;
            const auto length = static_cast<std::size_t>(e - b);
            trimmedLength_ = pos_ = length;
            const auto pair = [b](std::size_t at) {
                return std::uint32_t{kHexDigits.value[b[at]]} * 16 + kHexDigits.value[b[at + 1]];
            };
            if (length >= 2) {
                const std::uint32_t count = pair(0);
                if (count > 0xFF) return badCharacter(stop);
                count_ = count;
                needed_ = 10 + 2 * std::uint64_t{count};
                if (length >= needed_) {
                    // Every byte value OR-ed together: above 0xFF when a
                    // character among the fields is not a digit.
                    const std::uint32_t a1 = pair(2), a2 = pair(4), type = pair(6);
                    std::uint32_t seen = a1 | a2 | type;
                    std::uint32_t sum = count + a1 + a2 + type;
                    if (type == 0) {
                        for (std::size_t j = 0; j < count; ++j) {
                            const std::uint32_t v = pair(8 + 2 * j);
                            sum += v;
                            seen |= v;
                            data_[j] = static_cast<std::uint8_t>(v);
                        }
                        dataSize_ = count;
                    } else {
                        std::uint32_t value = 0;
                        for (std::size_t j = 0; j < count; ++j) {
                            const std::uint32_t v = pair(8 + 2 * j);
                            sum += v;
                            seen |= v;
                            value = value * 256 + v;
                        }
                        fieldValue_ = value;
                    }
                    const std::uint32_t checksum = pair(8 + 2 * std::size_t{count});
                    if ((seen | checksum) > 0xFF) return badCharacter(stop);
                    type_ = type;
                    address_ = a1 * 256 + a2;
                    sum_ = sum;
                    checksum_ = checksum;
                } else {
                    for (std::size_t j = 2; j < length; ++j)
                        if (kHexDigits.value[b[j]] == kNotHex) return badCharacter(stop);
                }
            } else if (length == 1 && kHexDigits.value[b[0]] == kNotHex) {
                return badCharacter(stop);
            }
            if (!judgeRecord()) {
                stop = true;
                return 0;
            }
        }
        nextLine();
        afterCr_ = p[k] == '\r';
        return k + 1;
    }

private:
    std::size_t badCharacter(bool& stop) {
        fail(HexError::BadCharacter);
        stop = true;
        return 0;
    }

    HexLoadReport& report_;
    ImageWriter writer_;
    std::array<std::uint8_t, 255> data_;  // a data record's bytes (at most 255)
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
    bool afterCr_ = false;
    bool failed_ = false;
};

// --- Decoding ------------------------------------------------------------------------
// UTF-8 unless the text starts with the byte-order mark of UTF-16 or UTF-32
// (either byte order); a UTF-8 mark is passed over. Ill-formed sequences
// become U+FFFD, one per maximal ill-formed part. Each decode function takes
// what it can, returns how many bytes it used, and leaves the bytes of a
// character cut off at the end of the chunk to the next call (unless final).

enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

std::size_t detectEncoding(const std::uint8_t* p, std::size_t n, Encoding& encoding) {
    if (n >= 4 && p[0] == 0x00 && p[1] == 0x00 && p[2] == 0xFE && p[3] == 0xFF) {
        encoding = Encoding::Utf32Be;
        return 4;
    }
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0x00 && p[3] == 0x00) {
        encoding = Encoding::Utf32Le;
        return 4;
    }
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        encoding = Encoding::Utf16Le;
        return 2;
    }
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        encoding = Encoding::Utf16Be;
        return 2;
    }
    encoding = Encoding::Utf8;
    return n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

#define QM_EMIT(c)                 \
    do {                           \
        if (!out.put(c)) {         \
            stop = true;           \
            return n;              \
        }                          \
    } while (false)

std::size_t decodeUtf8(const std::uint8_t* p, std::size_t n, bool final, RecordReader& out, bool& stop) {
    std::size_t i = 0;
    std::size_t noWholeLineBefore = 0;  // no whole ASCII line starts before this (keeps the scan linear)
    while (i < n) {
        const std::uint8_t lead = p[i];
        if (i >= noWholeLineBefore && out.atLineStart()) {
            std::size_t scanned = 0;
            const std::size_t used = out.takeAsciiLine(p + i, n - i, scanned, stop);
            if (stop) return n;
            if (used) {
                i += used;
                continue;
            }
            noWholeLineBefore = i + scanned;
        }
        if (lead < 0x80) {
            QM_EMIT(lead);
            ++i;
            continue;
        }
        std::size_t need;
        char32_t cp;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the next byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            cp = lead & 0x0Fu;
            if (lead == 0xE0) lo = 0xA0;       // no overlong forms
            else if (lead == 0xED) hi = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            cp = lead & 0x07u;
            if (lead == 0xF0) lo = 0x90;       // no overlong forms
            else if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            QM_EMIT(kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        bool bad = false;
        for (; k <= need && i + k < n; ++k) {
            const std::uint8_t next = p[i + k];
            if (next < lo || next > hi) {
                bad = true;
                break;
            }
            cp = (cp << 6) | (next & 0x3Fu);
            lo = 0x80;
            hi = 0xBF;
        }
        if (!bad && k <= need) {  // the sequence runs past the end of the bytes at hand
            if (!final) return i;
            bad = true;
        }
        if (bad) {
            QM_EMIT(kReplacement);
            i += k;  // the byte that broke the sequence starts the next one
            continue;
        }
        QM_EMIT(cp);
        i += need + 1;
    }
    return n;
}

std::size_t decodeUtf16(const std::uint8_t* p, std::size_t n, bool final, bool le, RecordReader& out,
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
            QM_EMIT(kReplacement);
            i += 2;
            continue;
        }
        if (i + 3 >= n) {  // high surrogate: its partner may be in the next chunk
            if (!final) return i;
            QM_EMIT(kReplacement);
            i += 2;
            continue;
        }
        const char32_t u2 = unit(i + 2);
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
            QM_EMIT(0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
            i += 4;
        } else {
            QM_EMIT(kReplacement);
            i += 2;
        }
    }
    if (i < n) {  // one odd byte
        if (!final) return i;
        QM_EMIT(kReplacement);
    }
    return n;
}

std::size_t decodeUtf32(const std::uint8_t* p, std::size_t n, bool final, bool le, RecordReader& out,
                        bool& stop) {
    std::size_t i = 0;
    for (; i + 3 < n; i += 4) {
        const char32_t u = le ? (p[i] | (char32_t{p[i + 1]} << 8) | (char32_t{p[i + 2]} << 16) |
                                 (char32_t{p[i + 3]} << 24))
                              : ((char32_t{p[i]} << 24) | (char32_t{p[i + 1]} << 16) |
                                 (char32_t{p[i + 2]} << 8) | p[i + 3]);
        QM_EMIT(u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    if (i < n) {
        if (!final) return i;
        QM_EMIT(kReplacement);
    }
    return n;
}

#undef QM_EMIT

std::size_t decode(Encoding e, const std::uint8_t* p, std::size_t n, bool final, RecordReader& out, bool& stop) {
    switch (e) {
    case Encoding::Utf8: return decodeUtf8(p, n, final, out, stop);
    case Encoding::Utf16Le: return decodeUtf16(p, n, final, true, out, stop);
    case Encoding::Utf16Be: return decodeUtf16(p, n, final, false, out, stop);
    case Encoding::Utf32Le: return decodeUtf32(p, n, final, true, out, stop);
    case Encoding::Utf32Be: return decodeUtf32(p, n, final, false, out, stop);
    }
    return n;
}

bool load(MemoryMap& map, HexByteSource& source, HexLoadReport& report) {
    const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCarryRoom + kChunkBytes]);
    if (!buffer) {
        report.error = HexError::ReadFailed;
        return false;
    }
    std::uint8_t* const chunk = buffer.get() + kCarryRoom;
    RecordReader reader(map, report);
    Encoding encoding = Encoding::Utf8;
    bool encodingKnown = false;
    std::size_t carried = 0;  // bytes kept just in front of `chunk`

    for (;;) {
        std::size_t got = 0;
        if (!source.read(chunk, kChunkBytes, got) || got > kChunkBytes) {
            report.error = HexError::ReadFailed;
            report.line = reader.line();
            return false;
        }
        const bool final = got == 0;
        const std::uint8_t* begin = chunk - carried;
        std::size_t available = carried + got;
        if (!encodingKnown) {
            if (available < 4 && !final) {  // not enough yet to tell the byte-order mark
                std::memmove(chunk - available, begin, available);
                carried = available;
                continue;
            }
            const std::size_t mark = detectEncoding(begin, available, encoding);
            begin += mark;
            available -= mark;
            encodingKnown = true;
        }
        bool stop = false;
        const std::size_t used = decode(encoding, begin, available, final, reader, stop);
        if (stop) break;
        if (final) {
            reader.endOfText();
            break;
        }
        carried = available - used;
        std::memmove(chunk - carried, begin + used, carried);
    }
    return !reader.failed();
}

class FileSource final : public HexByteSource {
public:
    bool open(const char* path, bool utf8) { return utf8 ? file_.openUtf8(path) : file_.open(path); }
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        return file_.read(buffer, capacity, got);
    }

private:
    platform::ReadOnlyFile file_;
};

}  // namespace

std::uint32_t StringToHex(std::u32string_view s) {
    std::uint32_t result = 0;
    std::uint32_t place = 1;  // 16^k, wrapping to 0 from the ninth character from the right on
    for (std::size_t i = s.size(); i-- > 0;) {
        result += digitValue(s[i]) * place;
        place *= 16;
    }
    return result;
}

bool LoadHexRecords(MemoryMap& map, HexByteSource& source, HexLoadReport& report) {
    report = {};
    bool ok = false;
    try {
        ok = load(map, source, report);
    } catch (...) {  // nothing in the load is meant to throw; none leaves it
        report.error = HexError::ReadFailed;
        ok = false;
    }
    map.pData = nullptr;
    return ok;
}

bool OpenHexFile(MemoryMap& map, const char* hexFileToOpen, HexLoadReport& report, bool utf8) {
    report = {};
    FileSource file;
    if (!file.open(hexFileToOpen, utf8)) {
        report.error = HexError::OpenFailed;
        return false;
    }
    return LoadHexRecords(map, file, report);
}

}  // namespace qm
