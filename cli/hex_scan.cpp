/*
 * Reads Intel HEX text line by line, turns its data records into merged byte ranges, and cuts one
 * set of ranges out of another. scanHex keeps a base address that record types 2 and 4 replace and
 * data records add their offset to. It stops at the first end-of-file record and hands the
 * gathered ranges to merged. A line that does not parse as a record is skipped silently. outside
 * puts its second argument through the same merging before it cuts.
 */
#include "hex_scan.h"

#include <algorithm>
#include <cctype>

namespace qm::cli {

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool byteAt(const std::string& line, std::size_t i, unsigned& out) {
    if (i + 1 >= line.size()) return false;
    const int hi = digit(line[i]), lo = digit(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out = static_cast<unsigned>(hi * 16 + lo);
    return true;
}

std::vector<ByteRange> merged(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges) {
        // Touching ranges join as well as overlapping ones: {0,16} and {16,32} become {0,32}. Only
        // the last output range is compared, which is why the input has to be sorted first.
        if (!out.empty() && r.first <= out.back().end) out.back().end = std::max(out.back().end, r.end);
        else out.push_back(r);
    }
    return out;
}

}  // namespace

HexScan scanHex(const std::string& text) {
    HexScan scan;
    std::vector<ByteRange> ranges;
    std::uint64_t base = 0;
    std::size_t at = 0;
    while (at < text.size() && !scan.endOfFileRecord) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        unsigned count = 0, hi = 0, lo = 0, type = 0;
        if (line.size() < 11 || line[0] != ':' || !byteAt(line, 1, count) || !byteAt(line, 3, hi) || !byteAt(line, 5, lo) ||
            !byteAt(line, 7, type))
            continue;
        const std::uint64_t offset = hi * 256u + lo;
        unsigned a = 0, b = 0;
        switch (type) {
            case 0:
                if (count) ranges.push_back({base + offset, base + offset + count});
                break;
            case 1: scan.endOfFileRecord = true; break;
            case 2:
                // The value is shifted by 4 here, so 0x1000 gives base 0x10000; type 4 shifts by
                // 16, so 0x0800 gives 0x08000000.
                if (byteAt(line, 9, a) && byteAt(line, 11, b)) base = std::uint64_t{a * 256u + b} << 4;
                break;
            case 4:
                if (byteAt(line, 9, a) && byteAt(line, 11, b)) base = std::uint64_t{a * 256u + b} << 16;
                break;
            default: break;
        }
    }
    scan.data = merged(std::move(ranges));
    return scan;
}

std::vector<ByteRange> outside(const std::vector<ByteRange>& data, std::vector<ByteRange> inside) {
    inside = merged(std::move(inside));
    std::vector<ByteRange> out;
    for (ByteRange r : data) {
        for (const ByteRange& in : inside) {
            // Cutting {4,6} from {0,10} emits {0,4} and leaves r as {6,10} for the next cut.
            if (in.end <= r.first || in.first >= r.end) continue;
            if (in.first > r.first) out.push_back({r.first, in.first});
            r.first = std::max(r.first, in.end);
            if (r.first >= r.end) break;
        }
        if (r.first < r.end) out.push_back(r);
    }
    return out;
}

}  // namespace qm::cli
