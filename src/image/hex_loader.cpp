#include "image/hex_loader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/memory_map.h"
#include "platform/file.h"

namespace qm {
namespace {

// The file is read in chunks of this size. Ahead of each chunk there is room
// for the bytes of a character that the previous chunk cut in two (at most 3).
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kCarryRoom = 4;

constexpr char32_t kReplacement = 0xFFFD;

// White space trimmed from both ends of a line: space, tab, and the ASCII
// control characters LF, VT, FF and CR (CR and LF only ever end a line).
inline bool isTrimmed(char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); }

// Digit value of one character: 10..15 for A-F and a-f, otherwise its code
// minus 48 cut to 16 bits (so '0'..'9' give 0..9, 'G' 23, ' ' 0xFFF0).
struct AsciiDigits {
    std::uint16_t value[128];
    constexpr AsciiDigits() : value() {
        for (unsigned c = 0; c < 128; ++c) value[c] = static_cast<std::uint16_t>(c - 48u);
        for (unsigned c = 0; c < 6; ++c) value['A' + c] = value['a' + c] = static_cast<std::uint16_t>(10 + c);
    }
};
constexpr AsciiDigits kAsciiDigits;

inline std::uint32_t digitValue(char32_t c) {
    if (c < 128) return kAsciiDigits.value[c];
    return static_cast<std::uint16_t>(c - 48u);
}

// Takes the decoded characters of the file one at a time, splits them into
// lines, and judges and acts on each record as soon as its line ends. A line
// is never stored: its fields are summed up while the characters go by, and
// only the data bytes of a data record are kept until its checksum is known.
class RecordReader {
public:
    RecordReader(MemoryMap& map, HexLoadReport& report) : map_(map), report_(report) { data_.reserve(256); }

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
        // character; interior white space is a character like any other.
        const std::uint64_t p = pos_++;
        if (!isTrimmed(c)) trimmedLength_ = pos_;
        if (p < needed_) field(p, digitValue(c));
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
            data_.push_back(static_cast<std::uint8_t>(value));
        } else if (type_ == 4) {
            upperFromRecord_ = upperFromRecord_ * 256 + value;  // the whole data field as one number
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
        case 0: place(); break;
        case 1: return false;  // end-of-file record: nothing after it is looked at
        case 4: upperAddress_ = upperFromRecord_; break;
        default: break;        // other record types change nothing
        }
        return true;
    }

    void nextLine() {
        ++line_;
        started_ = false;
        pos_ = trimmedLength_ = 0;
        needed_ = 2;
        checksumByte_ = ~std::uint64_t{0};
        count_ = sum_ = checksum_ = address_ = type_ = upperFromRecord_ = 0;
        data_.clear();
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
            if (length >= 2) {
                const auto pair = [b](std::size_t at) {
                    return std::uint32_t{kAsciiDigits.value[b[at]]} * 16 + kAsciiDigits.value[b[at + 1]];
                };
                count_ = sum_ = pair(0);
                needed_ = 10 + 2 * std::uint64_t{count_};
                if (length >= needed_) {
                    const std::uint32_t a1 = pair(2), a2 = pair(4);
                    type_ = pair(6);
                    address_ = a1 * 256 + a2;
                    sum_ += a1 + a2 + type_;
                    const std::size_t count = count_;
                    if (type_ == 0) {
                        data_.resize(count);
                        std::uint8_t* out = data_.data();
                        for (std::size_t j = 0; j < count; ++j) {
                            const std::uint32_t v = pair(8 + 2 * j);
                            sum_ += v;
                            out[j] = static_cast<std::uint8_t>(v);
                        }
                    } else {
                        for (std::size_t j = 0; j < count; ++j) {
                            const std::uint32_t v = pair(8 + 2 * j);
                            sum_ += v;
                            upperFromRecord_ = upperFromRecord_ * 256 + v;
                        }
                    }
                    checksum_ = pair(8 + 2 * count);
                }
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
    // A data record goes to the first region whose range holds its first byte,
    // and only to that one: bytes past the end of its image are dropped, never
    // written into a following region. Region bounds are byte addresses and
    // are computed wide, so that a region reaching past 4 GiB is not taken for
    // one at a wrapped-around address.
    void place() {
        const std::uint64_t n = data_.size();
        if (n == 0) return;
        const std::uint32_t full = upperAddress_ * 65536u + address_;
        const std::uint64_t b = map_.bytesPerAddress;
        const std::uint8_t regions =
            map_.memoryRegions ? std::min<std::uint8_t>(map_.memoryRegionsDetected, kMemoryRegionSlots) : 0;
        for (std::uint8_t i = 0; i < regions; ++i) {
            const MemoryRegion& r = map_.memoryRegions[i];
            const std::uint64_t start = std::uint64_t{r.address.get()} * b;
            const std::uint64_t end = (std::uint64_t{r.address.get()} + r.size.get()) * b;
            if (full < start || full >= end) continue;
            map_.pData = map_.getMemoryRegion(i);
            if (!map_.pData) break;  // no image (failed rebuild): the record is dropped
            const std::uint64_t offset = full - start;
            const std::uint64_t imageEnd = (std::uint64_t{r.size.get()} + 1) * b;
            const std::uint64_t kept = std::min(n, imageEnd - offset);
            std::memcpy(map_.pData + offset, data_.data(), static_cast<std::size_t>(kept));
            report_.bytesPlaced += kept;
            report_.bytesDropped += n - kept;
            return;
        }
        report_.bytesDropped += n;
    }

    MemoryMap& map_;
    HexLoadReport& report_;
    std::vector<std::uint8_t> data_;
    std::uint64_t line_ = 1;
    std::uint64_t pos_ = 0;
    std::uint64_t trimmedLength_ = 0;
    std::uint64_t needed_ = 2;  // characters after the colon the line must have
    std::uint64_t checksumByte_ = ~std::uint64_t{0};
    std::uint32_t highDigit_ = 0;
    std::uint32_t count_ = 0, sum_ = 0, checksum_ = 0, address_ = 0, type_ = 0;
    std::uint32_t upperFromRecord_ = 0;
    std::uint32_t upperAddress_ = 0;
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
    } catch (...) {  // only an allocation of a record's data bytes can throw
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
