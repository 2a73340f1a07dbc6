/*
 * Converts between a collection of address/byte pairs and Intel HEX text. Encoding walks the bytes
 * in iteration order, cuts them into runs of consecutive addresses and formats each run as one
 * checksummed record, with a linear base record wherever the upper 16 address bits change.
 * Decoding is strict: it carries the current base from line to line, and the first broken rule
 * ends it with a reason and no bytes.
 */
#include "checks/intel_hex.h"

namespace qm::fuzz::ihex {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void putByte(std::string& out, std::uint8_t v) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// `count` has to fit the one-byte length field, so at most 255. `data` is not read when `count` is
// 0.
std::string record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t count) {
    std::string out = ":";
    std::uint8_t sum = 0;
    const auto put = [&](std::uint8_t v) {
        putByte(out, v);
        sum = static_cast<std::uint8_t>(sum + v);
    };
    put(static_cast<std::uint8_t>(count));
    put(static_cast<std::uint8_t>(offset >> 8));
    put(static_cast<std::uint8_t>(offset));
    put(type);
    for (std::size_t i = 0; i < count; ++i) put(data[i]);
    // The two's complement makes all bytes of the record add up to 0 modulo 256: an end-of-file
    // record sums to 01, so its checksum is FF. A sum of 0 gives 0x100, which the cast turns into
    // 00.
    putByte(out, static_cast<std::uint8_t>(0x100 - sum));
    out += "\r\n";
    return out;
}

std::string encode(const Bytes& bytes, std::size_t width) {
    // Width 0 would never advance the loop below, and more than 255 would overrun `data` and the
    // length field.
    if (width == 0 || width > 255) width = 16;
    std::string out;
    // Starts at 0, the base a reader assumes, so data below 0x10000 needs no base record.
    std::uint64_t upper = 0;
    for (auto it = bytes.begin(); it != bytes.end();) {
        const std::uint64_t first = it->first;
        if (first > 0xFFFFFFFFu) break;
        if ((first >> 16) != upper) {
            upper = first >> 16;
            const std::uint8_t base[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            out += record(4, 0, base, 2);
        }
        // A run of consecutive addresses, inside one 64 KiB window.
        std::uint8_t data[255];
        std::size_t n = 0;
        std::uint64_t next = first;
        // Stopping at the window's end keeps the 16-bit offset from wrapping: a run reaching
        // 0x1FFFF ends there, and 0x20000 gets a new base record first.
        while (it != bytes.end() && it->first == next && n < width && (next >> 16) == upper) {
            data[n++] = it->second;
            ++next;
            ++it;
        }
        out += record(0, static_cast<std::uint16_t>(first & 0xFFFF), data, n);
    }
    out += record(1, 0, nullptr, 0);
    return out;
}

Decoded decode(const std::string& text) {
    Decoded d;
    // Drops the bytes gathered so far, so a refused text never yields a partial result.
    const auto refuse = [&](std::size_t line, const std::string& why) {
        d.ok = false;
        d.why = "line " + std::to_string(line) + ": " + why;
        d.bytes.clear();
        return d;
    };
    std::uint64_t base = 0;
    bool segment = false, linear = false, ended = false;
    std::size_t at = 0, line = 0;
    while (at < text.size()) {
        ++line;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return refuse(line, "no line end");
        std::size_t stop = end;
        if (stop > at && text[stop - 1] == '\r') --stop;
        const std::string body = text.substr(at, stop - at);
        at = end + 1;
        if (ended) return refuse(line, "text after the end-of-file record");
        // The shortest record is a colon and five bytes, 11 characters, so `bytes[0]` to
        // `bytes[3]` are set below.
        if (body.size() < 11 || body[0] != ':' || (body.size() - 1) % 2 != 0) return refuse(line, "not a record");
        std::uint8_t bytes[262];
        const std::size_t count = (body.size() - 1) / 2;
        if (count > sizeof bytes) return refuse(line, "too long");
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const int hi = digit(body[1 + 2 * i]), lo = digit(body[2 + 2 * i]);
            if (hi < 0 || lo < 0) return refuse(line, "not a hexadecimal digit");
            bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
            sum = static_cast<std::uint8_t>(sum + bytes[i]);
        }
        const std::size_t length = bytes[0];
        if (count != length + 5) return refuse(line, "byte count does not match the record");
        if (sum != 0) return refuse(line, "checksum");
        const std::uint32_t offset = (std::uint32_t{bytes[1]} << 8) | bytes[2];
        const std::uint8_t* data = bytes + 4;
        switch (bytes[3]) {
        case 0:
            if (offset + length > 0x10000) return refuse(line, "data past its 64 KiB window");
            for (std::size_t i = 0; i < length; ++i) {
                const std::uint64_t address = base + offset + i;
                // `emplace` keeps the first value, so repeating an address with the same byte is
                // accepted.
                const auto [it, fresh] = d.bytes.emplace(address, data[i]);
                if (!fresh && it->second != data[i]) return refuse(line, "an address given twice, differently");
            }
            break;
        case 1:
            if (length != 0 || offset != 0) return refuse(line, "end-of-file record with data or an address");
            ended = true;
            break;
        case 2:
        case 4: {
            if (length != 2 || offset != 0) return refuse(line, "base record of the wrong length");
            const std::uint64_t value = (std::uint64_t{data[0]} << 8) | data[1];
            (bytes[3] == 2 ? segment : linear) = true;
            if (segment && linear) return refuse(line, "segment and linear bases both");
            // 0x1234 becomes 0x12340 as a segment base and 0x12340000 as a linear one.
            base = bytes[3] == 2 ? value << 4 : value << 16;
            break;
        }
        case 3:
        case 5:
            if (length != 4 || offset != 0) return refuse(line, "start record of the wrong length");
            break;
        default: return refuse(line, "record type " + std::to_string(bytes[3]));
        }
    }
    if (!ended) return refuse(line, "no end-of-file record");
    d.ok = true;
    return d;
}

}  // namespace qm::fuzz::ihex
