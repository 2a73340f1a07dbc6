#include "checks/hex_loader_check.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string_view>

#include "checks/byte_reader.h"
#include "common/digest.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"

namespace qm::fuzz {
namespace {

// --- The memory map the input asks for ------------------------------------------------------

struct Region {
    std::uint8_t type;
    std::uint32_t address;
    std::uint32_t size;
};

// Five bytes per region: type, 16 address bits, 8 size bits, and a mode byte
// that picks where the region lies (low, high, at the top of the 32-bit range,
// overlapping or next to the one before) and how large it is (0, small, large,
// or too large for an image).
Region regionFrom(ByteReader& in, const Region* previous) {
    Region r{};
    r.type = in.byte();
    const std::uint16_t a16 = in.u16();
    const std::uint8_t s8 = in.byte();
    const std::uint8_t mode = in.byte();
    const std::uint32_t prevAddress = previous ? previous->address : 0;
    const std::uint32_t prevSize = previous ? previous->size : 0;
    switch (mode & 7) {
    case 0: r.address = a16; break;
    case 1: r.address = std::uint32_t{a16} << 8; break;
    case 2: r.address = 0xFFFF0000u | a16; break;
    case 3: r.address = prevAddress + (a16 & 0xFFu); break;  // overlaps the one before
    case 4: r.address = prevAddress + prevSize; break;        // right behind it
    case 5: r.address = 0x80000000u + a16; break;
    default: r.address = a16 & 0xFFu; break;
    }
    switch ((mode >> 3) & 7) {
    case 0: r.size = 0; break;
    case 1: r.size = s8; break;
    case 2: r.size = std::uint32_t{s8} * 16 + (a16 & 15u); break;
    case 3: r.size = std::uint32_t{s8} * 256; break;
    case 4: r.size = 0x80000000u | s8; break;  // no image for it: the rebuild fails
    case 5: r.size = 0xFFFFFFFFu - s8; break;
    default: r.size = s8 & 0x1Fu; break;
    }
    return r;
}

// --- Reference loader ---------------------------------------------------------------------------
// Written from the file format alone: decode the whole text, split it into
// lines, and judge each line on its own.

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 with one replacement character per maximal ill-formed part.
std::u32string decodeUtf8(const std::uint8_t* p, std::size_t n, bool final) {
    std::u32string out;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b0 = p[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 == 0xE0) len = 3, lo = 0xA0;
        else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
        else if (b0 == 0xED) len = 3, hi = 0x9F;
        else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
        else if (b0 == 0xF0) len = 4, lo = 0x90;
        else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
        else if (b0 == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (i + k >= n) break;
            const std::uint8_t b = p[i + k];
            const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k == len) {
            out.push_back(cp);
            i += len;
        } else if (i + k >= n && !final) {
            break;  // cut off by the end of what has come in so far
        } else {
            out.push_back(kReplacement);
            i += k;
        }
    }
    return out;
}

std::u32string decodeUtf16(const std::uint8_t* p, std::size_t n, bool le, bool final) {
    std::u32string out;
    auto unit = [&](std::size_t at) -> char32_t {
        return le ? char32_t(p[at] | (p[at + 1] << 8)) : char32_t((p[at] << 8) | p[at + 1]);
    };
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 4 > n && !final) return out;
        if (u >= 0xD800 && u <= 0xDBFF && i + 4 <= n) {
            const char32_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
    }
    if (i < n && final) out.push_back(kReplacement);
    return out;
}

std::u32string decodeUtf32(const std::uint8_t* p, std::size_t n, bool le, bool final) {
    std::u32string out;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const char32_t u = le ? char32_t(p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (char32_t(p[i + 3]) << 24))
                              : char32_t((char32_t(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3]);
        out.push_back(u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    if (i < n && final) out.push_back(kReplacement);
    return out;
}

// `final`: the text is complete; otherwise a character cut off at its end has
// not come in yet and is left out.
std::u32string decodeText(const std::uint8_t* p, std::size_t n, bool final) {
    auto starts = [&](std::initializer_list<std::uint8_t> mark) {
        return n >= mark.size() && std::equal(mark.begin(), mark.end(), p);
    };
    if (starts({0x00, 0x00, 0xFE, 0xFF})) return decodeUtf32(p + 4, n - 4, false, final);
    if (starts({0xFF, 0xFE, 0x00, 0x00})) return decodeUtf32(p + 4, n - 4, true, final);
    if (starts({0xFF, 0xFE})) return decodeUtf16(p + 2, n - 2, true, final);
    if (starts({0xFE, 0xFF})) return decodeUtf16(p + 2, n - 2, false, final);
    if (starts({0xEF, 0xBB, 0xBF})) return decodeUtf8(p + 3, n - 3, final);
    return decodeUtf8(p, n, final);
}

bool trimmed(char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); }

bool isHexDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f');
}

std::uint32_t digit(char32_t c) {
    if (c >= U'A' && c <= U'F') return c - U'A' + 10;
    if (c >= U'a' && c <= U'f') return c - U'a' + 10;
    return static_cast<std::uint16_t>(c - 48u);
}

// Hexadecimal text by the loader's digit rule: place values wrap to 0 after
// the eighth character from the right. Only ever given hex digits here.
std::uint32_t hexValue(std::u32string_view s) {
    std::uint32_t value = 0, place = 1;
    for (auto it = s.rbegin(); it != s.rend(); ++it, place *= 16) value += digit(*it) * place;
    return value;
}

constexpr std::size_t kKeptRanges = kDroppedRangesKept;

struct Expected {
    bool result = true;
    HexError error = HexError::None;
    std::uint64_t line = 0;
    std::uint64_t placed = 0, dropped = 0;
    std::vector<std::vector<std::uint8_t>> images;  // empty vector: no image in the slot
    std::vector<std::vector<bool>> given;           // which image bytes a record gave
    std::vector<ByteRange> ranges;                  // kept ranges of dropped bytes
    std::uint64_t beyondBytes = 0, beyondRanges = 0;
    bool beyondAny = false;
    std::uint64_t beyondEnd = 0;
    bool endOfFile = false;
    // Findings, each with its places in file order (all of them).
    std::vector<std::uint64_t> conflicts;  // byte addresses given again with another value
    std::vector<std::uint64_t> unknown;    // lines of records of a type above 5
    std::vector<std::uint64_t> filler;     // byte addresses 4n + 3 given a non-zero byte (two bytes per address)
    std::uint64_t records = 0, lines = 0;
};

// One run of dropped bytes of a record, [first, end).
void dropRun(Expected& e, std::uint64_t first, std::uint64_t end) {
    e.dropped += end - first;
    std::vector<ByteRange> apart;
    ByteRange joined{first, end};
    bool touches = false;
    for (const ByteRange& r : e.ranges) {
        if (r.first <= end && first <= r.end) {
            touches = true;
            joined.first = std::min(joined.first, r.first);
            joined.end = std::max(joined.end, r.end);
        } else {
            apart.push_back(r);
        }
    }
    if (touches || e.ranges.size() < kKeptRanges) {
        apart.push_back(joined);
        std::sort(apart.begin(), apart.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
        e.ranges = apart;
        return;
    }
    e.beyondBytes += end - first;
    if (!e.beyondAny || e.beyondEnd != first) ++e.beyondRanges;
    e.beyondAny = true;
    e.beyondEnd = end;
}

// Byte by byte: the first region in map order whose range holds the byte's own
// address takes it (nothing, when it has no image). A byte in no region that
// follows a byte stored in region r goes to r's trailing address unit if it
// lies there, and still counts as dropped: that unit is never programmed.
void place(Expected& e, const std::vector<Region>& regions, std::uint32_t b, std::uint64_t full,
           const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t last = kNone;  // region that stored the byte before
    std::uint64_t runFirst = 0;
    bool inRun = false;
    // `programmed` is false in a trailing address unit: kept in the image,
    // never sent to the device, so counted as dropped.
    auto store = [&](std::size_t r, std::uint64_t offset, std::uint8_t value, bool programmed) {
        auto& image = e.images[r];
        const std::uint64_t address = std::uint64_t{regions[r].address} * b + offset;
        if (e.given[r][offset] && image[offset] != value) e.conflicts.push_back(address);
        e.given[r][offset] = true;
        image[offset] = value;
        if (programmed) {
            ++e.placed;
            // Two bytes per address unit: the device keeps no high byte of an odd unit.
            if (b == 2 && address % 4 == 3 && value != 0) e.filler.push_back(address);
        }
        last = r;
    };
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        const std::uint64_t a = full + j;
        bool stored = false, trailing = false;
        std::size_t holder = kNone;
        for (std::size_t i = 0; i < regions.size() && holder == kNone; ++i) {
            const std::uint64_t start = std::uint64_t{regions[i].address} * b;
            const std::uint64_t end = (std::uint64_t{regions[i].address} + regions[i].size) * b;
            if (start <= a && a < end) holder = i;
        }
        if (holder != kNone) {
            if (!e.images[holder].empty()) {
                store(holder, a - std::uint64_t{regions[holder].address} * b, bytes[j], true);
                stored = true;
            }
        } else if (last != kNone) {
            const std::uint64_t offset = a - std::uint64_t{regions[last].address} * b;
            if (offset < e.images[last].size()) {
                store(last, offset, bytes[j], false);
                trailing = true;
            }
        }
        if (stored) {
            if (inRun) dropRun(e, runFirst, a);
            inRun = false;
            continue;
        }
        if (!trailing) last = kNone;
        if (!inRun) runFirst = a;
        inRun = true;
    }
    if (inRun) dropRun(e, runFirst, full + bytes.size());
}

// Whether the text of a line after its colon, as far as it came in before a
// read error, already holds a character that cannot be part of its fields: a
// non-digit among the field positions, unless it is white space that may yet
// turn out to trail the line (it does not once another character follows).
bool certainlyBadCharacter(std::u32string_view s) {
    std::uint64_t fieldsEnd = 2;
    bool blank = false;
    for (std::size_t p = 0; p < s.size(); ++p) {
        if (!trimmed(s[p]) && blank) return true;
        if (p < fieldsEnd && !isHexDigit(s[p])) {
            if (!trimmed(s[p])) return true;
            blank = true;
        }
        if (p == 1 && !blank) fieldsEnd = 10 + 2 * std::uint64_t{hexValue(s.substr(0, 2))};
    }
    return false;
}

// `readError`: the text ends in a read error instead of at its end.
Expected referenceLoad(const std::u32string& text, bool readError, const std::vector<Region>& regions,
                       std::uint32_t b, std::vector<std::vector<std::uint8_t>> images) {
    Expected e;
    e.images = std::move(images);
    for (const auto& image : e.images) e.given.emplace_back(image.size(), false);
    // The extended address records so far: the last linear and segment
    // bases, which kind came last, and whether a non-zero one of each kind
    // has been given.
    std::uint32_t linear = 0, segment = 0;
    bool segmentLast = false, anyLinear = false, anySegment = false;
    std::uint64_t lineNo = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != U'\r' && text[end] != U'\n') ++end;
        const bool terminated = end < text.size();
        if (readError && !terminated) {
            // The last line never came in whole; only what is already certain
            // from its first part can have decided the load.
            std::u32string_view part(text.data() + at, end - at);
            while (!part.empty() && trimmed(part.front())) part.remove_prefix(1);
            if (!part.empty() && part.front() != U':') {
                e.result = false;
                e.error = HexError::NoColon;
                e.line = e.lines = lineNo + 1;
                return e;
            }
            if (!part.empty() && certainlyBadCharacter(part.substr(1))) {
                e.result = false;
                e.error = HexError::BadCharacter;
                e.line = e.lines = lineNo + 1;
                return e;
            }
            break;
        }
        std::u32string_view line(text.data() + at, end - at);
        at = end;
        if (terminated) {
            at = end + 1;
            if (text[end] == U'\r' && at < text.size() && text[at] == U'\n') ++at;
        }
        ++lineNo;

        while (!line.empty() && trimmed(line.front())) line.remove_prefix(1);
        while (!line.empty() && trimmed(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        auto fail = [&](HexError error) {
            e.result = false;
            e.error = error;
            e.line = e.lines = lineNo;
            return e;
        };
        if (line.front() != U':') return fail(HexError::NoColon);
        line.remove_prefix(1);
        // Every character from the colon to the end of the checksum field is
        // a digit; where the line is shorter than its fields, every one of it.
        for (std::size_t k = 0; k < std::min<std::size_t>(2, line.size()); ++k)
            if (!isHexDigit(line[k])) return fail(HexError::BadCharacter);
        if (line.size() < 2) return fail(HexError::TooShort);
        auto byteAt = [&](std::size_t k) { return hexValue(line.substr(2 * k, 2)); };
        const std::uint32_t count = byteAt(0);
        const std::uint64_t fieldsEnd = 10 + 2 * std::uint64_t{count};
        for (std::size_t k = 2; k < line.size() && k < fieldsEnd; ++k)
            if (!isHexDigit(line[k])) return fail(HexError::BadCharacter);
        if (line.size() < fieldsEnd) return fail(HexError::TooShort);
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < count + 4u; ++k) sum += byteAt(k);
        if (((0u - sum) & 0xFFu) != byteAt(count + 4u)) return fail(HexError::BadChecksum);
        ++e.records;
        const std::uint32_t type = byteAt(3);
        const std::uint32_t address = hexValue(line.substr(2, 4));
        const std::uint32_t fieldValue = hexValue(line.substr(8, 2 * std::size_t{count}));
        if (type == 0) {
            if (count == 0) continue;
            std::uint32_t full;
            if (segmentLast) {
                // srec_cat takes the last base alone, objcopy adds both; and
                // srec_cat wraps a record at its segment's end, objcopy runs on.
                if (linear != 0) return fail(HexError::MixedAddressing);
                if (address + count > 0x10000) return fail(HexError::SegmentOverrun);
                full = segment * 16 + address;
            } else {
                if (segment != 0) return fail(HexError::MixedAddressing);
                if (std::uint64_t{linear} * 65536u + address + count > 0x100000000ull)
                    return fail(HexError::AddressOverrun);
                full = static_cast<std::uint32_t>(linear * 65536u + address);
            }
            std::vector<std::uint8_t> bytes(count);
            for (std::size_t j = 0; j < count; ++j) bytes[j] = static_cast<std::uint8_t>(byteAt(4 + j));
            place(e, regions, b, full, bytes);
        } else if (type == 1) {
            e.endOfFile = true;
            e.lines = lineNo;
            return e;
        } else if (type == 2) {
            segment = fieldValue & 0xFFFFu;
            segmentLast = true;
            if (segment != 0 && anyLinear) return fail(HexError::MixedAddressing);
            anySegment = anySegment || segment != 0;
        } else if (type == 4) {
            linear = fieldValue & 0xFFFFu;
            segmentLast = false;
            if (linear != 0 && anySegment) return fail(HexError::MixedAddressing);
            anyLinear = anyLinear || linear != 0;
        } else if (type > 5) {
            e.unknown.push_back(lineNo);
        }
    }
    e.lines = lineNo;
    if (readError) {
        e.result = false;
        e.error = HexError::ReadFailed;
        e.line = e.lines = lineNo + 1;
    }
    return e;
}

// --- The loader's side ----------------------------------------------------------------------------

// Hands the text over in pieces of a few bytes (or all at once), and can fail
// after a given number of bytes.
class PieceSource final : public HexByteSource {
public:
    PieceSource(const std::uint8_t* p, std::size_t n, std::uint8_t pieces, bool fails, std::size_t failAt)
        : p_(p), n_(fails ? std::min(n, failAt) : n), pieces_(pieces), fails_(fails) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        got = 0;
        if (at_ == n_) return !fails_;
        std::size_t want = capacity;
        if (pieces_ != 0) want = std::min<std::size_t>(want, 1 + (pieces_ + calls_++ * 7) % ((pieces_ & 0x1Fu) | 1u));
        got = std::min(want, n_ - at_);
        std::memcpy(buffer, p_ + at_, got);
        at_ += got;
        return true;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::uint8_t pieces_;
    bool fails_;
    std::size_t at_ = 0, calls_ = 0;
};

const char* name(HexError e) {
    switch (e) {
    case HexError::None: return "None";
    case HexError::OpenFailed: return "OpenFailed";
    case HexError::NoColon: return "NoColon";
    case HexError::TooShort: return "TooShort";
    case HexError::BadChecksum: return "BadChecksum";
    case HexError::ReadFailed: return "ReadFailed";
    case HexError::BadCharacter: return "BadCharacter";
    case HexError::MixedAddressing: return "MixedAddressing";
    case HexError::SegmentOverrun: return "SegmentOverrun";
    case HexError::AddressOverrun: return "AddressOverrun";
    }
    return "?";
}

}  // namespace

std::vector<std::string> CheckHexLoaderInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> problems;
    ByteReader in(data, size);
    const std::uint8_t control = in.byte();
    const std::uint8_t pieces = in.byte();
    const std::uint8_t failAt = in.byte();
    static constexpr std::uint8_t kWidths[4] = {1, 2, 0, 2};  // 0: a family the library does not know
    const std::uint8_t b = kWidths[control & 3];
    const std::size_t count = ((control >> 2) & 7) % (kMemoryRegionSlots + 1);
    const bool readError = (control & 0x40) != 0;
    const bool inPieces = (control & 0x20) != 0;

    std::vector<Region> regions;
    for (std::size_t i = 0; i < count; ++i) regions.push_back(regionFrom(in, regions.empty() ? nullptr : &regions.back()));
    std::size_t textSize = 0;
    const std::uint8_t* text = in.rest(textSize);

    // The memory map as the query would leave it, with images from the rebuild.
    struct Loaded {
        MemoryMap map;
        HexLoadReport hexReport;
    } loaded;
    if (!loaded.map.resetMemoryMap()) return {"no memory map table"};
    for (std::size_t i = 0; i < count; ++i) {
        loaded.map.memoryRegions[i].type = regions[i].type;
        loaded.map.memoryRegions[i].address = regions[i].address;
        loaded.map.memoryRegions[i].size = regions[i].size;
    }
    loaded.map.memoryRegionsDetected = static_cast<std::uint8_t>(count);
    loaded.map.bytesPerAddress = b;
    loaded.map.rebuildMemoryRegions();

    std::vector<std::vector<std::uint8_t>> blank(count);
    std::vector<bool> hasImage(count);
    for (std::size_t i = 0; i < count; ++i)
        if (const std::uint8_t* image = loaded.map.getMemoryRegion(static_cast<std::uint8_t>(i))) {
            hasImage[i] = true;
            blank[i].assign(image, image + (std::uint64_t{regions[i].size} + 1) * b);
        }

    const std::size_t failPosition = std::size_t{failAt} * 3;
    PieceSource source(text, textSize, inPieces ? pieces : 0, readError, failPosition);
    const bool result = loadHexRecords(loaded.map, source, loaded.hexReport);
    const HexLoadReport got = loaded.hexReport;

    // With a read error the loader sees the bytes before it (all of them when
    // the error comes at the end), and nothing at all when they are too few to
    // tell the byte-order mark.
    std::size_t seen = readError ? std::min(failPosition, textSize) : textSize;
    if (readError && seen < 4) seen = 0;
    const Expected want = referenceLoad(decodeText(text, seen, !readError), readError, regions, b, blank);

    auto report = [&](const std::string& what) { problems.push_back(what); };
    if (result != want.result || got.error != want.error) {
        std::ostringstream s;
        s << "result " << result << " " << name(got.error) << " line " << got.line << ", expected " << want.result
          << " " << name(want.error) << " line " << want.line;
        report(s.str());
    } else if (!result && want.error != HexError::ReadFailed && got.line != want.line) {
        report("error reported on line " + std::to_string(got.line) + ", expected " + std::to_string(want.line));
    }
    if (got.bytesPlaced != want.placed || got.bytesDropped != want.dropped)
        report("placed/dropped " + std::to_string(got.bytesPlaced) + "/" + std::to_string(got.bytesDropped) +
               ", expected " + std::to_string(want.placed) + "/" + std::to_string(want.dropped));
    {
        const std::vector<ByteRange> gotRanges(got.droppedRanges.begin(),
                                               got.droppedRanges.begin() +
                                                   static_cast<std::ptrdiff_t>(std::min(got.droppedRangeCount, kKeptRanges)));
        if (got.droppedRangeCount > kKeptRanges || gotRanges != want.ranges) {
            std::ostringstream s;
            s << std::hex << "dropped ranges";
            for (const ByteRange& r : gotRanges) s << " " << r.first << "-" << r.end;
            s << ", expected";
            for (const ByteRange& r : want.ranges) s << " " << r.first << "-" << r.end;
            report(s.str());
        }
    }
    if (got.bytesDroppedBeyond != want.beyondBytes || got.rangesDroppedBeyond != want.beyondRanges)
        report("dropped beyond the kept ranges " + std::to_string(got.bytesDroppedBeyond) + " bytes in " +
               std::to_string(got.rangesDroppedBeyond) + " ranges, expected " + std::to_string(want.beyondBytes) +
               " in " + std::to_string(want.beyondRanges));
    if (got.endOfFileRecord != want.endOfFile)
        report(std::string("end-of-file record ") + (got.endOfFileRecord ? "" : "not ") + "reported");
    if (got.conflictingData != !want.conflicts.empty() || !got.conflictCheckComplete)
        report(std::string("conflicting data ") + (got.conflictingData ? "" : "not ") + "reported" +
               (got.conflictCheckComplete ? "" : " (check incomplete)"));
    const auto finding = [&](const char* what, std::uint64_t told, const std::array<std::uint64_t, kFindingsKept>& first,
                             const std::vector<std::uint64_t>& expected) {
        const std::size_t keep = std::min<std::size_t>(expected.size(), kFindingsKept);
        if (told != expected.size() ||
            !std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(keep), first.begin())) {
            std::ostringstream s;
            s << what << ": " << told << " reported, first" << std::hex;
            for (std::size_t i = 0; i < std::min<std::uint64_t>(told, kFindingsKept); ++i) s << " " << first[i];
            s << "; expected " << std::dec << expected.size() << ", first" << std::hex;
            for (std::size_t i = 0; i < keep; ++i) s << " " << expected[i];
            report(s.str());
        }
    };
    finding("conflicting bytes", got.conflictingBytes, got.firstConflicts, want.conflicts);
    finding("unknown records", got.unknownRecords, got.firstUnknownLines, want.unknown);
    finding("filler data", got.fillerDataBytes, got.firstFillerData, want.filler);
    if (got.records != want.records || got.lines != want.lines)
        report("records/lines " + std::to_string(got.records) + "/" + std::to_string(got.lines) + ", expected " +
               std::to_string(want.records) + "/" + std::to_string(want.lines));
    // A load that read its input to the end hashed all of it.
    if (result && !readError &&
        (got.inputBytes != textSize || got.crc32 != crc32Update(0, text, textSize)))
        report("input of " + std::to_string(got.inputBytes) + " bytes hashed, expected all " +
               std::to_string(textSize));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* image = loaded.map.getMemoryRegion(static_cast<std::uint8_t>(i));
        if ((image != nullptr) != hasImage[i]) {
            report("image slot " + std::to_string(i) + " changed");
            continue;
        }
        if (!image) continue;
        for (std::size_t k = 0; k < want.images[i].size(); ++k)
            if (image[k] != want.images[i][k]) {
                std::ostringstream s;
                s << "image " << i << " offset " << k << " holds 0x" << std::hex << unsigned{image[k]}
                  << ", expected 0x" << unsigned{want.images[i][k]};
                report(s.str());
                break;
            }
    }
    return problems;
}

}  // namespace qm::fuzz
