#include "checks/hex_loader_check.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string_view>

#include "checks/byte_reader.h"
#include "image/hex_loader.h"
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

std::uint32_t digit(char32_t c) {
    if (c >= U'A' && c <= U'F') return c - U'A' + 10;
    if (c >= U'a' && c <= U'f') return c - U'a' + 10;
    return static_cast<std::uint16_t>(c - 48u);
}

// Hexadecimal text by the loader's digit rule: place values wrap to 0 after
// the eighth character from the right.
std::uint32_t hexValue(std::u32string_view s) {
    std::uint32_t value = 0, place = 1;
    for (auto it = s.rbegin(); it != s.rend(); ++it, place *= 16) value += digit(*it) * place;
    return value;
}

struct Expected {
    bool result = true;
    HexError error = HexError::None;
    std::uint64_t line = 0;
    std::uint64_t placed = 0, dropped = 0;
    std::vector<std::vector<std::uint8_t>> images;  // empty vector: no image in the slot
};

void place(Expected& e, const std::vector<Region>& regions, std::uint32_t b, std::uint32_t full,
           const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::uint64_t start = std::uint64_t{regions[i].address} * b;
        const std::uint64_t end = (std::uint64_t{regions[i].address} + regions[i].size) * b;
        if (full < start || full >= end) continue;
        std::vector<std::uint8_t>& image = e.images[i];
        std::uint64_t stored = 0;
        for (std::size_t j = 0; j < bytes.size() && !image.empty(); ++j) {
            const std::uint64_t offset = full - start + j;
            if (offset >= image.size()) break;
            image[static_cast<std::size_t>(offset)] = bytes[j];
            ++stored;
        }
        e.placed += stored;
        e.dropped += bytes.size() - stored;
        return;
    }
    e.dropped += bytes.size();
}

// `readError`: the text ends in a read error instead of at its end.
Expected referenceLoad(const std::u32string& text, bool readError, const std::vector<Region>& regions,
                       std::uint32_t b, std::vector<std::vector<std::uint8_t>> images) {
    Expected e;
    e.images = std::move(images);
    std::uint32_t upper = 0;
    std::uint64_t lineNo = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != U'\r' && text[end] != U'\n') ++end;
        const bool terminated = end < text.size();
        if (readError && !terminated) {
            // The last line never came in whole; only its first character
            // can already have decided the load.
            std::size_t first = at;
            while (first < end && trimmed(text[first])) ++first;
            if (first < end && text[first] != U':') {
                e.result = false;
                e.error = HexError::NoColon;
                e.line = lineNo + 1;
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
            e.line = lineNo;
            return e;
        };
        if (line.front() != U':') return fail(HexError::NoColon);
        line.remove_prefix(1);
        if (line.size() < 2) return fail(HexError::TooShort);
        auto byteAt = [&](std::size_t k) { return hexValue(line.substr(2 * k, 2)); };
        const std::uint32_t count = byteAt(0);
        if (line.size() < 10 + 2 * std::uint64_t{count}) return fail(HexError::TooShort);
        std::uint32_t sum = 0;
        for (std::size_t k = 0; k < count + 4u; ++k) sum += byteAt(k);
        if (((0u - sum) & 0xFFu) != byteAt(count + 4u)) return fail(HexError::BadChecksum);
        const std::uint32_t type = byteAt(3);
        const std::uint32_t address = hexValue(line.substr(2, 4));
        if (type == 0) {
            std::vector<std::uint8_t> bytes(count);
            for (std::size_t j = 0; j < count; ++j) bytes[j] = static_cast<std::uint8_t>(byteAt(4 + j));
            if (count > 0) place(e, regions, b, upper * 65536u + address, bytes);
        } else if (type == 1) {
            return e;
        } else if (type == 4) {
            upper = hexValue(line.substr(8, 2 * std::size_t{count}));
        }
    }
    if (readError) {
        e.result = false;
        e.error = HexError::ReadFailed;
        e.line = lineNo + 1;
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
    const bool result = LoadHexRecords(loaded.map, source, loaded.hexReport);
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
    if (loaded.map.pData != nullptr) report("working image pointer left set");
    return problems;
}

}  // namespace qm::fuzz
