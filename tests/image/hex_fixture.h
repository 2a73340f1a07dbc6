#pragma once
// What the HEX loader's tests share: records written out with their checksum,
// the text encodings of a test file, a byte source that hands bytes over in
// pieces, and a fixture that sets up a memory map and reads the images back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "protocol/session.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "support/sim_fixture.h"

namespace qm::test::hex {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex2(unsigned v) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// One well-formed record, checksum included.
inline std::string rec(std::uint16_t address, std::uint8_t type, const Bytes& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string s =
        ":" + hex2(static_cast<unsigned>(data.size())) + hex2(address >> 8) + hex2(address & 0xFF) + hex2(type);
    for (std::uint8_t b : data) {
        s += hex2(b);
        sum += b;
    }
    return s + hex2((0x100 - (sum & 0xFF)) & 0xFF);
}
inline std::string data(std::uint16_t address, const Bytes& bytes) { return rec(address, 0, bytes); }
// Extended linear address (type 4) and extended segment address (type 2).
inline std::string ela(std::uint16_t upper) {
    return rec(0, 4, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
inline std::string esa(std::uint16_t segment) {
    return rec(0, 2, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
inline const std::string kEof = ":00000001FF";

// n bytes first, first + 1, ...
inline Bytes seq(std::uint8_t first, std::size_t n) {
    Bytes b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(first + k);
    return b;
}

// --- Text encodings of a test file ---------------------------------------------------
enum class Enc { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

inline std::u32string codePoints(const std::string& utf8) {  // well-formed UTF-8 only
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        out += cp;
        i += n;
    }
    return out;
}

// The text in `enc`, with a byte-order mark for every encoding but UTF-8.
inline std::string encode(const std::string& utf8, Enc enc) {
    if (enc == Enc::Utf8) return utf8;
    std::string out;
    const auto put16 = [&](unsigned u) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        if (enc == Enc::Utf16Le) out += {lo, hi};
        else out += {hi, lo};
    };
    const auto put32 = [&](char32_t u) {
        for (int i = 0; i < 4; ++i) {
            const int shift = enc == Enc::Utf32Le ? 8 * i : 8 * (3 - i);
            out += static_cast<char>((u >> shift) & 0xFF);
        }
    };
    const bool wide = enc == Enc::Utf32Le || enc == Enc::Utf32Be;
    for (char32_t c : U"\uFEFF" + codePoints(utf8)) {
        if (wide) {
            put32(c);
        } else if (c >= 0x10000) {
            put16(0xD800 + ((c - 0x10000) >> 10));
            put16(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put16(c);
        }
    }
    return out;
}

// Hands the bytes out a few at a time, and fails after `failAfter` bytes.
class PieceSource final : public HexByteSource {
public:
    PieceSource(std::string bytes, std::size_t piece, std::size_t failAfter = SIZE_MAX)
        : bytes_(std::move(bytes)), piece_(piece), failAfter_(failAfter) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        got = 0;
        if (at_ >= failAfter_) return false;
        const std::size_t n = std::min({piece_, capacity, bytes_.size() - at_, failAfter_ - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer);
        at_ += n;
        got = n;
        return true;
    }

private:
    std::string bytes_;
    std::size_t piece_, at_ = 0, failAfter_;
};

// --- Fixture ------------------------------------------------------------------------------
struct Region {
    std::uint32_t address, size;  // address units
};

// Bytes a test expects in an image, from `offset` on.
struct Write {
    std::uint8_t region;
    std::size_t offset;
    Bytes bytes;
};

class HexLoad : public SimTest {
protected:
    void TearDown() override {
        for (const std::string& p : files_) std::remove(p.c_str());
    }

    void setMap(std::uint8_t b, const std::vector<Region>& regions) {
        ASSERT_TRUE(s.map.resetMemoryMap());
        std::vector<sim::RegionSpec> specs;
        for (const Region& r : regions) specs.push_back({1, r.address, r.size});
        setMemoryMap(s.map, b, specs);
        s.map.rebuildMemoryRegions();
    }

    std::size_t imageBytes(std::uint8_t i) const {
        return (std::size_t{s.map.memoryRegions[i].size.get()} + 1) * s.map.bytesPerAddress;
    }
    Bytes image(std::uint8_t i) const {
        const std::uint8_t* p = s.map.getMemoryRegion(i);
        return p ? Bytes(p, p + imageBytes(i)) : Bytes{};
    }
    Bytes blank(std::uint8_t i) const {
        Bytes b(imageBytes(i), 0xFF);
        if (s.map.bytesPerAddress == 2)
            for (std::size_t k = 3; k < b.size(); k += 4) b[k] = 0;
        return b;
    }
    std::vector<Bytes> images() const {
        std::vector<Bytes> out;
        for (std::uint8_t i = 0; i < s.map.memoryRegionsDetected; ++i) out.push_back(image(i));
        return out;
    }
    // Blank images with `writes` applied.
    std::vector<Bytes> expectedImages(const std::vector<Write>& writes) const {
        std::vector<Bytes> out;
        for (std::uint8_t i = 0; i < s.map.memoryRegionsDetected; ++i) out.push_back(blank(i));
        for (const Write& w : writes)
            std::copy(w.bytes.begin(), w.bytes.end(), out.at(w.region).begin() + static_cast<std::ptrdiff_t>(w.offset));
        return out;
    }
    static std::uint64_t bytesIn(const std::vector<Write>& writes) {
        std::uint64_t n = 0;
        for (const Write& w : writes) n += w.bytes.size();
        return n;
    }

    std::string file(const std::string& bytes) {
        // Unique to this process: the same test may run at once in another
        // build (another preset, another checkout) sharing the temporary folder.
        static const std::string process = std::to_string(std::random_device{}()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        const std::string path = ::testing::TempDir() + "qm_hex_" + process + "_" + std::to_string(files_.size()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".hex";
        std::string safe = path;
        std::replace(safe.begin() + static_cast<std::ptrdiff_t>(::testing::TempDir().size()), safe.end(), '/', '_');
        std::ofstream(safe, std::ios::binary) << bytes;
        files_.push_back(safe);
        return safe;
    }
    bool load(const std::string& bytes) { return openHexFile(s.map, file(bytes).c_str(), s.hexReport); }

    // The kept dropped ranges of the last load.
    std::vector<ByteRange> droppedRanges() const {
        const HexLoadReport& d = s.hexReport;
        return {d.droppedRanges.begin(), d.droppedRanges.begin() + static_cast<std::ptrdiff_t>(d.droppedRangeCount)};
    }

private:
    std::vector<std::string> files_;
};

}  // namespace qm::test::hex
