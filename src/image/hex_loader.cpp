#include "image/hex_loader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/digest.h"
#include "common/text.h"
#include "image/memory_map.h"
#include "platform/file.h"

namespace qm {
namespace {

// The file is read in chunks of this size. Ahead of each chunk there is room
// for the bytes of a character that the previous chunk cut in two (at most 3).
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kCarryRoom = 4;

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

// Adds the run [first, first + n) to merged ranges kept in address order,
// apart and not touching: the first kKept of them; runs beyond are counted.
// Returns the index of the range that took the run (`count` when counted).
std::size_t addRange(ByteRange* r, std::size_t& count, std::uint64_t& bytesBeyond, std::uint64_t& rangesBeyond,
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
        return i;
    }
    if (count < kDroppedRangesKept) {
        std::copy_backward(r + i, r + count, r + count + 1);
        r[i] = {first, end};
        ++count;
        return i;
    }
    bytesBeyond += n;
    if (!beyondSeen || first != beyondEnd) ++rangesBeyond;
    beyondSeen = true;
    beyondEnd = end;
    return count;
}

// One finding into its count and its first kFindingsKept places.
void noteFinding(std::uint64_t& count, std::array<std::uint64_t, kFindingsKept>& first, std::uint64_t where) {
    if (count < kFindingsKept) first[static_cast<std::size_t>(count)] = where;
    ++count;
}

// The image bytes of one region that records gave so far, as merged ranges of
// image offsets (apart and not touching), so that a new run is compared with
// the image only where it overlaps bytes given before: the cost follows the
// number of ranges, not the image size. A file of very many scattered ranges
// (more than one per 1024 image bytes, and more than 4096) would make the
// ranges cost nearly as much as one bit per image byte: the record then moves
// to such a bitmap, so that its memory stays below an eighth of the image
// whatever the file. Without memory for it the check is given up (incomplete).
class GivenBytes {
public:
    // Before `n` bytes are stored at image offset `first`: calls
    // differs(offset) for every byte given before whose image value is not the
    // new one, and records the run as given. False when the check was given up.
    template <typename Differs>
    bool add(std::uint64_t imageBytes, const std::uint8_t* image, std::uint64_t first, const std::uint8_t* bytes,
             std::uint64_t n, Differs&& differs) {
        if (gaveUp_) return false;
        const std::uint64_t end = first + n;
        if (bits_) return addBits(image, first, bytes, n, differs);
        // The usual file: each record continues the last range touched.
        if (last_ != ranges_.end() && last_->first <= first && first <= last_->second) {
            if (end < nextFirst_) {
                compare(image, first, std::min(end, last_->second), first, bytes, differs);
                last_->second = std::max(last_->second, end);
                return true;
            }
        }
        auto it = ranges_.upper_bound(first);  // the first range starting after `first`
        if (it != ranges_.begin() && std::prev(it)->second >= first) --it;
        std::uint64_t joinedFirst = first, joinedEnd = end;
        while (it != ranges_.end() && it->first <= end) {
            compare(image, std::max(first, it->first), std::min(end, it->second), first, bytes, differs);
            joinedFirst = std::min(joinedFirst, it->first);
            joinedEnd = std::max(joinedEnd, it->second);
            it = ranges_.erase(it);
        }
        last_ = ranges_.emplace_hint(it, joinedFirst, joinedEnd);
        nextFirst_ = it == ranges_.end() ? ~std::uint64_t{0} : it->first;
        if (ranges_.size() > std::max<std::uint64_t>(4096, imageBytes / 1024)) toBits(imageBytes);
        return !gaveUp_;
    }

private:
    // Bytes [from, to) of the run that starts at `first` against the image.
    template <typename Differs>
    static void compare(const std::uint8_t* image, std::uint64_t from, std::uint64_t to, std::uint64_t first,
                        const std::uint8_t* bytes, Differs& differs) {
        if (from >= to || std::memcmp(image + from, bytes + (from - first), static_cast<std::size_t>(to - from)) == 0)
            return;
        for (std::uint64_t i = from; i < to; ++i)
            if (image[i] != bytes[i - first]) differs(i);
    }

    void toBits(std::uint64_t imageBytes) {
        const std::uint64_t words = (imageBytes + 63) / 64;
        bits_.reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(words)]());
        if (bits_) {
            for (const auto& [first, end] : ranges_)
                for (std::uint64_t i = first; i < end; ++i) bits_[i / 64] |= std::uint64_t{1} << (i % 64);
        } else {
            gaveUp_ = true;
        }
        ranges_.clear();
        last_ = ranges_.end();
    }

    // One bit per image byte, 64 to a word: a word's bits are tested one by
    // one only when some of them were given before.
    template <typename Differs>
    bool addBits(const std::uint8_t* image, std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t n,
                 Differs& differs) {
        for (std::uint64_t k = 0; k < n;) {
            const std::uint64_t at = offset + k;
            const auto shift = static_cast<unsigned>(at % 64);
            const std::uint64_t take = std::min<std::uint64_t>(64 - shift, n - k);
            const std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1) << shift;
            std::uint64_t& word = bits_[at / 64];
            for (std::uint64_t again = word & mask; again != 0; again &= again - 1) {
                const std::uint64_t i = at - shift + static_cast<unsigned>(std::countr_zero(again));
                if (image[i] != bytes[i - offset]) differs(i);
            }
            word |= mask;
            k += take;
        }
        return true;
    }

    std::map<std::uint64_t, std::uint64_t> ranges_;  // first offset -> end offset
    std::map<std::uint64_t, std::uint64_t>::iterator last_ = ranges_.end();
    std::uint64_t nextFirst_ = 0;  // where the range after last_ starts (all ones: none)
    std::unique_ptr<std::uint64_t[]> bits_;
    bool gaveUp_ = false;
};

// Stores data bytes in the region images: each byte in the image of the region
// whose range holds its own address (regionHoldingByte), and keeps in the
// report what was placed, what was dropped, the image bytes given again with
// other values, and non-zero bytes where a two-byte device stores nothing.
class ImageWriter {
public:
    ImageWriter(MemoryMap& map, HexLoadReport& report) : map_(map), report_(report) {
        // The memory map does not change during a load.
        for (std::uint8_t i = 0; i < kMemoryRegionSlots && map.memoryRegions && i < map.memoryRegionsDetected; ++i) {
            imageBytes_[i] = map.imageBytes(i);
            regionStart_[i] = std::uint64_t{map.memoryRegions[i].address.get()} * map.bytesPerAddress;
        }
    }

    // `n` data bytes of one record from byte address `first` on.
    void place(std::uint64_t first, const std::uint8_t* bytes, std::size_t n) {
        std::uint8_t previous = kNoRegion;  // the region that stored the byte before
        std::uint64_t previousStart = 0;
        for (std::size_t j = 0; j < n;) {
            const std::uint64_t a = first + j;
            const RegionAtByte at = regionAt(a);
            const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(n - j, at.runEnd - a));
            if (at.region != kNoRegion) {
                if (std::uint8_t* image = cachedImage_) {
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
                    const std::uint64_t imageEnd = previousStart + imageBytes_[previous];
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
            cachedImage_ = cached_.region != kNoRegion ? map_.getMemoryRegion(cached_.region) : nullptr;
        }
        return cached_;
    }

    // `programmed` is false for bytes in an image's trailing address unit,
    // which are kept in the image but never sent to the device.
    void store(std::uint8_t region, std::uint8_t* image, std::uint64_t offset, const std::uint8_t* bytes,
               std::size_t n, bool programmed = true) {
        const std::uint64_t regionStart = regionStart_[region];
        if (report_.conflictCheckComplete) {
            const bool complete =
                given_[region].add(imageBytes_[region], image, offset, bytes, n, [&](std::uint64_t at) {
                    noteFinding(report_.conflictingBytes, report_.firstConflicts, regionStart + at);
                });
            if (!complete) report_.conflictCheckComplete = false;
            report_.conflictingData = report_.conflictingBytes > 0;
        }
        std::memcpy(image + offset, bytes, n);
        if (programmed) {
            report_.bytesPlaced += n;
            if (map_.bytesPerAddress == 2) fillerData(regionStart + offset, bytes, n);
            placedRun(regionStart + offset, n);  // where they went, as the file counts byte addresses
        }
    }

    // Non-zero bytes where a two-byte device stores nothing (isFillerByte):
    // every fourth byte address, from the first filler one of the run on.
    void fillerData(std::uint64_t first, const std::uint8_t* bytes, std::size_t n) {
        std::size_t k = 0;
        while (k < n && !isFillerByte(2, first + k)) ++k;
        for (; k < n; k += 4)
            if (bytes[k] != 0) noteFinding(report_.fillerDataBytes, report_.firstFillerData, first + k);
    }

    void placedRun(std::uint64_t first, std::uint64_t n) {
        // The usual file: the run continues the range the last one went to,
        // and does not reach the next.
        ByteRange* r = report_.placedRanges.data();
        const std::size_t i = lastPlaced_, count = report_.placedRangeCount;
        if (i < count && r[i].first <= first && first <= r[i].end && (i + 1 == count || first + n < r[i + 1].first)) {
            r[i].end = std::max(r[i].end, first + n);
            return;
        }
        lastPlaced_ = addRange(r, report_.placedRangeCount, report_.bytesPlacedBeyond, report_.rangesPlacedBeyond,
                               placedBeyondSeen_, placedBeyondEnd_, first, n);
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
    std::uint8_t* cachedImage_ = nullptr;
    std::uint64_t imageBytes_[kMemoryRegionSlots] = {};
    std::uint64_t regionStart_[kMemoryRegionSlots] = {};
    std::size_t lastPlaced_ = 0;  // the placed range the last run went to
    GivenBytes given_[kMemoryRegionSlots];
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

    // The text ended: the last line needs no line end.
    void endOfText() {
        const bool lastLine = lineHasText_;
        if (endLine()) report_.lines = line_ - (lastLine ? 1 : 2);  // endLine() moved on to the next line
    }

    bool failed() const { return failed_; }
    std::uint64_t line() const { return line_; }

private:
    bool fail(HexError error) {
        failed_ = true;
        report_.error = error;
        report_.line = line_;
        report_.lines = line_;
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

    // The record of the line that just ended, with its fields summed up: the
    // length test, the checksum, and the record's effect. False when the load
    // is decided (a format error, or the end-of-file record).
    bool judgeRecord() {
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
        writer_.place(first, data(), n);
        return true;
    }

    void nextLine() {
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
        if (afterCr_ && n > 0) {
            afterCr_ = false;  // whatever comes next, the CR is behind it
            if (p[0] == '\n') return 1;  // second half of CR LF
        }
        if (const std::size_t used = takePlainRecord(p, n, stop); used != 0 || stop) return used;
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
                            data()[j] = static_cast<std::uint8_t>(v);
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
    // The fastest form, for the line nearly every file is made of: a colon,
    // hex digits exactly as far as its fields go, and a line end. Eight
    // characters at a time are checked and converted in one 64-bit word.
    // Anything else (white space, a short or long line, any other character)
    // returns 0 and is left to the general form, which then decides it.
    std::size_t takePlainRecord(const std::uint8_t* p, std::size_t n, bool& stop) {
        if constexpr (std::endian::native != std::endian::little) {
            return 0;
        } else {
            if (n < 12 || p[0] != ':') return 0;
            const std::uint8_t* digits = p + 1;
            const std::uint32_t count = std::uint32_t{kHexDigits.value[digits[0]]} * 16 + kHexDigits.value[digits[1]];
            if (count > 0xFF) return 0;
            const std::size_t chars = 2 * (std::size_t{count} + 5);  // count, address, type, data, checksum
            if (1 + chars >= n || (digits[chars] != '\r' && digits[chars] != '\n')) return 0;
            std::uint8_t* out = record_.data();
            std::uint64_t lanes = 0;  // byte values summed in four 16-bit lanes: at most 65 x 255 each
            std::size_t k = 0;
            std::uint32_t sum = 0;
#if defined(__SSE2__)
            __m128i sums = _mm_setzero_si128();
            for (; k + 16 <= chars; k += 16)
                if (!hexBlock16(digits + k, out + k / 2, sums)) return 0;
            sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#endif
            for (; k + 8 <= chars; k += 8) {
                std::uint64_t word;
                std::memcpy(&word, digits + k, 8);
                std::uint64_t pairs;
                if (!hexWord(word, pairs)) return 0;
                lanes += pairs;
                const auto four = static_cast<std::uint32_t>(packPairs(pairs));
                std::memcpy(out + k / 2, &four, 4);
            }
            // The lanes' total in the top lane (the partial totals below it stay
            // under 65536, so nothing carries into it; only its low byte counts).
            sum += static_cast<std::uint32_t>((lanes * 0x0001000100010001ull) >> 48);
            for (; k < chars; k += 2) {
                const std::uint32_t v = std::uint32_t{kHexDigits.value[digits[k]]} * 16 + kHexDigits.value[digits[k + 1]];
                if (v > 0xFF) return 0;
                out[k / 2] = static_cast<std::uint8_t>(v);
                sum += v;
            }
            started_ = true;
            trimmedLength_ = pos_ = needed_ = chars;
            count_ = count;
            address_ = std::uint32_t{out[1]} * 256 + out[2];
            type_ = out[3];
            checksum_ = out[4 + count];
            sum_ = sum - checksum_;
            if (type_ == 0) {
                dataSize_ = count;
            } else {
                std::uint32_t value = 0;
                for (std::size_t j = 0; j < count; ++j) value = value * 256 + out[4 + j];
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

    std::size_t badCharacter(bool& stop) {
        fail(HexError::BadCharacter);
        stop = true;
        return 0;
    }

    // The record's bytes as the fast path decodes them: count, address (2),
    // type, the data bytes and the checksum. The data bytes of a data record
    // are kept from offset 4 on by every path.
    static constexpr std::size_t kMaxData = 255;
    std::uint8_t* data() { return record_.data() + 4; }

    HexLoadReport& report_;
    ImageWriter writer_;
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
        const Utf8Char c = decodeUtf8Char(p + i, n - i, final);
        if (c.length == 0) return i;  // the rest of the character comes with the next chunk
        QM_EMIT(c.codePoint);
        i += c.length;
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

std::size_t decodeUtf32(const std::uint8_t* p, std::size_t n, bool final, bool le, RecordReader& out,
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

// Whether this build can start a thread at all. A WebAssembly build without
// shared memory (the browser's engine) has none: there every load hashes on
// the caller's thread, whatever it asks for.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool kThreadsAvailable = false;
#else
constexpr bool kThreadsAvailable = false;
#endif

// Reads the source in chunks and hashes every byte read. The first MiB is
// hashed on the caller's thread; from there on two helper threads, one per
// hash, take each chunk while the caller parses it (all of them only read
// it), and a chunk's buffer is read into again only once both hashed it:
// kSlots buffers take turns. The helpers are joined before the load returns.
class Input {
public:
    static constexpr std::size_t kSlots = 8;
    static constexpr std::uint64_t kInlineChunks = 16;

    Input(HexByteSource& source, HexLoadReport& report, std::uint64_t cap, HexHashing hashing)
        : source_(source), report_(report), cap_(cap), helpers_(kThreadsAvailable && hashing == HexHashing::HelperThreads) {
        slots_[0].reset(new (std::nothrow) std::uint8_t[kCarryRoom + kChunkBytes]);
    }
    ~Input() { stopHasher(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool ready() const { return slots_[0] && sha_.ok(); }

    // The buffer to read the next chunk into, with kCarryRoom bytes in front
    // of it for bytes carried over from the chunk before.
    std::uint8_t* acquire() {
        if (!threaded_) return slots_[0].get() + kCarryRoom;
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [this] { return std::min(hashed_[0], hashed_[1]) + kSlots > given_; });
        return slots_[given_ % kSlots].get() + kCarryRoom;
    }

    // The next chunk into `chunk` (from acquire(); `got` 0 at the end);
    // false on a read error, or when the input runs past the cap.
    bool read(std::uint8_t* chunk, std::size_t& got) {
        got = 0;
        const std::uint64_t room = cap_ - report_.inputBytes;
        std::size_t want = kChunkBytes;
        if (room < want) want = static_cast<std::size_t>(room == 0 ? 1 : room);  // one byte more tells "too long"
        if (!source_.read(chunk, want, got) || got > want) {
            report_.systemError = source_.lastError();
            got = 0;
            return false;
        }
        if (room == 0 && got > 0) {  // past the cap: not taken, not hashed
            report_.systemError = EFBIG;
            got = 0;
            return false;
        }
        report_.inputBytes += got;
        if (got == 0) return true;
        if (threaded_) {
            bool wake;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                pending_[given_ % kSlots] = {chunk, got};
                ++given_;
                // Helpers that caught up and sleep are woken for half the
                // buffers at once, not for every chunk.
                wake = given_ - std::min(hashed_[0], hashed_[1]) >= kSlots / 2;
            }
            if (wake) wake_.notify_all();
        } else {
            sha_.update(chunk, got);
            crc_ = crc32Update(crc_, chunk, got);
            if (++given_ == kInlineChunks && helpers_) startHasher();
        }
        return true;
    }

    void finish() {
        stopHasher();
        report_.crc32 = crc_;
        sha_.finish(report_.sha256);
    }

private:
    struct Piece {
        const std::uint8_t* bytes = nullptr;
        std::size_t n = 0;
    };

    // Without memory for the other buffers, or without a thread, the hashing
    // stays on the caller's thread.
    void startHasher() {
        for (std::size_t i = 1; i < kSlots; ++i) {
            slots_[i].reset(new (std::nothrow) std::uint8_t[kCarryRoom + kChunkBytes]);
            if (!slots_[i]) return;
        }
        hashed_[0] = hashed_[1] = given_;
        try {
            hashers_[0] = std::thread([this] { hashLoop(0); });
        } catch (...) {
            return;
        }
        try {
            hashers_[1] = std::thread([this] { hashLoop(1); });
        } catch (...) {  // only one: it ends at once (nothing is queued), and the hashing stays inline
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                closing_ = true;
            }
            wake_.notify_all();
            hashers_[0].join();
            closing_ = false;
            return;
        }
        threaded_ = true;
    }

    // Helper `which`: 0 the SHA-256, 1 the CRC-32.
    void hashLoop(int which) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::uint64_t& hashed = hashed_[which];
        for (;;) {
            wake_.wait(lock, [&] { return hashed < given_ || closing_; });
            if (hashed == given_) return;  // closing, and everything is hashed
            const Piece piece = pending_[hashed % kSlots];
            lock.unlock();
            if (which == 0) sha_.update(piece.bytes, piece.n);
            else crc_ = crc32Update(crc_, piece.bytes, piece.n);
            lock.lock();
            ++hashed;
            released_.notify_one();
        }
    }

    void stopHasher() {
        if (!threaded_) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : hashers_)
            if (t.joinable()) t.join();
        threaded_ = false;
    }

    HexByteSource& source_;
    HexLoadReport& report_;
    std::uint64_t cap_;
    Sha256 sha_;
    std::uint32_t crc_ = 0;
    std::unique_ptr<std::uint8_t[]> slots_[kSlots];
    // Chunks read (given_) and hashed by each helper (hashed_) so far; while
    // the helpers run, all are changed under the mutex.
    std::uint64_t given_ = 0, hashed_[2] = {0, 0};
    Piece pending_[kSlots];
    const bool helpers_;  // helper threads may be started
    bool threaded_ = false, closing_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, released_;
    std::thread hashers_[2];
};

bool load(MemoryMap& map, HexByteSource& source, HexLoadReport& report, std::uint64_t cap, HexHashing hashing) {
    Input input(source, report, cap, hashing);
    if (!input.ready()) {
        report.error = HexError::ReadFailed;
        report.systemError = ENOMEM;
        return false;
    }
    RecordReader reader(map, report);
    Encoding encoding = Encoding::Utf8;
    bool encodingKnown = false;
    std::uint8_t* chunk = input.acquire();
    std::size_t carried = 0;  // bytes kept just in front of `chunk`

    for (;;) {
        std::size_t got = 0;
        if (!input.read(chunk, got)) {
            report.error = HexError::ReadFailed;
            report.line = report.lines = reader.line();
            input.finish();
            return false;
        }
        const bool final = got == 0;
        const std::uint8_t* begin = chunk - carried;
        std::size_t available = carried + got;
        std::size_t used = 0;
        if (!encodingKnown && available < 4 && !final) {
            // Not enough yet to tell the byte-order mark: all of it carried.
        } else {
            if (!encodingKnown) {
                const std::size_t mark = detectEncoding(begin, available, encoding);
                begin += mark;
                available -= mark;
                encodingKnown = true;
            }
            bool stop = false;
            used = decode(encoding, begin, available, final, reader, stop);
            if (stop) break;
            if (final) {
                reader.endOfText();
                break;
            }
        }
        // At most a character cut in two (3 bytes), or the first bytes before
        // the mark is known, go in front of the next chunk.
        carried = available - used;
        std::uint8_t* next = input.acquire();
        std::memmove(next - carried, begin + used, carried);
        chunk = next;
    }
    if (!reader.failed()) {
        // The rest after the end-of-file record: read and hashed only. A read
        // error or the cap there leaves the load as it was decided.
        std::size_t got = 0;
        while (report.endOfFileRecord && input.read(input.acquire(), got) && got > 0) {
        }
        report.systemError = 0;
    }
    input.finish();
    return !reader.failed();
}

class FileSource final : public HexByteSource {
public:
    bool open(const char* path, bool utf8) { return utf8 ? file_.openUtf8(path) : file_.open(path); }
    void setCancel(const std::atomic<bool>* cancel) { file_.setCancel(cancel); }
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        return file_.read(buffer, capacity, got);
    }
    int lastError() const override { return file_.lastError(); }

private:
    platform::ReadOnlyFile file_;
};

// Text in memory, handed out in the chunks a file would give.
class MemorySource final : public HexByteSource {
public:
    MemorySource(const void* text, std::size_t size) : p_(static_cast<const std::uint8_t*>(text)), left_(size) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        got = std::min(capacity, left_);
        if (got > 0) std::memcpy(buffer, p_, got);
        p_ += got;
        left_ -= got;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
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

bool LoadHexRecords(MemoryMap& map, HexByteSource& source, HexLoadReport& report, std::uint64_t maxInputBytes,
                    HexHashing hashing) {
    report = {};
    bool ok = false;
    try {
        ok = load(map, source, report, maxInputBytes, hashing);
    } catch (...) {  // no memory for the range records; nothing else in the load throws
        report.error = HexError::ReadFailed;
        report.systemError = ENOMEM;
        ok = false;
    }
    report.conflictingData = report.conflictingBytes > 0;
    return ok;
}

bool LoadHexFromMemory(MemoryMap& map, const void* text, std::size_t size, HexLoadReport& report,
                       HexHashing hashing) {
    MemorySource source(text, text ? size : 0);
    return LoadHexRecords(map, source, report, kMaxHexTextBytes, hashing);
}

bool OpenHexFile(MemoryMap& map, const char* hexFileToOpen, HexLoadReport& report, bool utf8, HexHashing hashing,
                 const std::atomic<bool>* cancel) {
    report = {};
    FileSource file;
    file.setCancel(cancel);
    if (!file.open(hexFileToOpen, utf8)) {
        report.error = HexError::OpenFailed;
        report.systemError = file.lastError();
        return false;
    }
    return LoadHexRecords(map, file, report, kMaxHexTextBytes, hashing);
}

}  // namespace qm
