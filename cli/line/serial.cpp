/*
 * Turns a serial number into device bytes and into the HEX records that place them. A caller
 * checks the rule with ruleFault() and its place with placementFault(), gets the bytes from
 * encode(), and passes them through valueRecords() and withRecords() into the firmware text.
 * byteAddresses() is the one place that decides which byte addresses a value occupies, and the
 * region checks and the record writer both use it. The functions keep no state; encode() and
 * regionOf() rely on the two checks having passed.
 */
#include "serial.h"

#include <algorithm>
#include <cstdio>

namespace qm::line {

const char* formatName(SerialFormat format) {
    switch (format) {
    case SerialFormat::Binary: return "binary";
    case SerialFormat::Decimal: return "decimal";
    case SerialFormat::Hex: return "hex";
    case SerialFormat::Mac: return "mac";
    }
    return "?";
}

namespace {

// The largest value `digits` digits of `base` hold, saturated at 2^64 - 1.
std::uint64_t largestOf(unsigned digits, unsigned base) {
    std::uint64_t v = 1;
    for (unsigned i = 0; i < digits; ++i) {
        // Compares before multiplying, so v cannot wrap. Twenty decimal digits: after 19 rounds v
        // is 10^19, above UINT64_MAX / 10, so the result saturates. Sixteen hex digits saturate
        // too, at 2^64 - 1, which is exactly their largest value.
        if (v > UINT64_MAX / base) return UINT64_MAX;
        v *= base;
    }
    return v - 1;
}

std::uint64_t largestValue(const SerialRule& rule) {
    switch (rule.format) {
    // Width 8 is taken apart because shifting a 64-bit value by 64 is undefined; width 2 gives
    // 2^16 - 1 = 65535.
    case SerialFormat::Binary: return rule.width >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * rule.width)) - 1;
    case SerialFormat::Decimal: return largestOf(rule.width, 10);
    case SerialFormat::Hex: return largestOf(rule.width, 16);
    case SerialFormat::Mac: return 0xFFFFFFFFFFFFull;
    }
    return 0;
}

std::string number(std::uint64_t v) { return std::to_string(v); }

// Bytes above 0x7E fail on either kind of char: where char is signed, 0x80 and up are negative and
// fall below 0x20.
bool printableAscii(const std::string& s) {
    for (const char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

// The order matters: the width is checked before largestValue() computes with it, and the MAC base
// is held to 48 bits before the range check subtracts it. The first fault found is the one
// returned.
std::string ruleFault(const SerialRule& rule) {
    switch (rule.format) {
    case SerialFormat::Binary:
        if (rule.width < 1 || rule.width > 8)
            return "a binary counter is 1 to 8 bytes wide, the job gives " + number(rule.width);
        break;
    case SerialFormat::Decimal:
    case SerialFormat::Hex:
        if (rule.width < 1 || rule.width > 20)
            return std::string("a ") + formatName(rule.format) + " serial number is 1 to 20 digits wide, the job gives " +
                   number(rule.width);
        if (!printableAscii(rule.prefix)) return "the serial number's prefix holds characters that are not printable ASCII";
        if (rule.prefix.size() > 32) return "the serial number's prefix is longer than 32 characters";
        break;
    case SerialFormat::Mac:
        if (rule.width != 6) return "a MAC address is 6 bytes wide";
        if (rule.macBase > 0xFFFFFFFFFFFFull) return "the MAC base address is wider than 48 bits";
        // Bits 40 to 47 are the first octet, and its lowest bit marks a group address: a first
        // octet of 0x01 is refused, 0x02 passes.
        if ((rule.macBase >> 40) & 1u)
            return "the MAC base address has the group (multicast) bit of its first octet set; a device address must not";
        break;
    }
    // Equal ends are allowed and give a range of one number. The default rule (first 1, last 0)
    // fails here, so a job has to set its range.
    if (rule.first > rule.last)
        return "the serial range starts at " + number(rule.first) + " after its end " + number(rule.last);
    // This applies to every form, so an 8-byte counter also ends at 2^63 - 2 although its width
    // could hold more.
    if (rule.last > kLargestNumber)
        return "the serial range ends at " + number(rule.last) + ", beyond the largest number the store keeps (" +
               number(kLargestNumber) + ")";
    if (rule.format == SerialFormat::Mac) {
        // Written as a subtraction so that base + last is never formed and cannot overflow; the
        // base is known to be at most 48 bits here.
        if (rule.last > 0xFFFFFFFFFFFFull - rule.macBase)
            return "the MAC range (base + " + number(rule.last) + ") runs past ff:ff:ff:ff:ff:ff";
    } else if (rule.last > largestValue(rule)) {
        return "the serial range ends at " + number(rule.last) + ", which a " + formatName(rule.format) + " value " +
               number(rule.width) + (rule.format == SerialFormat::Binary ? " bytes" : " digits") +
               " wide cannot hold (at most " + number(largestValue(rule)) + ")";
    }
    if (rule.series.empty() || rule.series.size() > 64 || !printableAscii(rule.series))
        return "the serial series name must be 1 to 64 printable ASCII characters";
    return "";
}

// The size depends on the rule alone and not on the number, so placement can be checked before a
// number exists. A prefix of 3 characters and a width of 5 give 8 bytes.
std::size_t valueSize(const SerialRule& rule) {
    switch (rule.format) {
    case SerialFormat::Binary: return rule.width;
    case SerialFormat::Decimal:
    case SerialFormat::Hex: return rule.prefix.size() + rule.width;
    case SerialFormat::Mac: return 6;
    }
    return 0;
}

std::vector<std::uint8_t> encode(const SerialRule& rule, std::uint64_t n) {
    std::vector<std::uint8_t> out;
    switch (rule.format) {
    case SerialFormat::Binary:
        // Lowest byte first, then turned round for big endian: 258 with width 4 gives 02 01 00 00,
        // or 00 00 01 02.
        for (unsigned i = 0; i < rule.width; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        if (rule.bigEndian) std::reverse(out.begin(), out.end());
        break;
    case SerialFormat::Decimal:
    case SerialFormat::Hex: {
        const unsigned base = rule.format == SerialFormat::Decimal ? 10 : 16;
        const char* digits = rule.lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string text(rule.width, '0');
        // Fills from the right and stops when n reaches 0, leaving the leading zeros: 255 as hex
        // with width 6 gives "0000FF". A number too wide would lose its high digits here, which is
        // why ruleFault() compares the range with the width.
        for (unsigned i = rule.width; i-- > 0 && n != 0; n /= base) text[i] = digits[n % base];
        out.assign(rule.prefix.begin(), rule.prefix.end());
        out.insert(out.end(), text.begin(), text.end());
        break;
    }
    case SerialFormat::Mac: {
        // The number is added to the whole 48-bit base, so it carries across octets: base
        // 02:00:00:00:00:ff and number 1 give 02:00:00:00:01:00.
        const std::uint64_t v = rule.macBase + n;
        for (int i = 5; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        break;
    }
    }
    return out;
}

std::string valueText(const SerialRule& rule, const std::vector<std::uint8_t>& value) {
    switch (rule.format) {
    case SerialFormat::Binary: {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Walks from the most significant byte whichever way the value is stored.
            // Little-endian 02 01 00 00 is read at indexes 3, 2, 1, 0 and gives 258, the reverse
            // of encode().
            const std::size_t k = rule.bigEndian ? i : value.size() - 1 - i;
            v = (v << 8) | value[k];
        }
        return std::to_string(v);
    }
    case SerialFormat::Decimal:
    case SerialFormat::Hex: return std::string(value.begin(), value.end());
    case SerialFormat::Mac: {
        std::string text;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Room for a colon, two hex digits and the terminating zero.
            char b[4];
            std::snprintf(b, sizeof b, "%s%02x", i ? ":" : "", value[i]);
            text += b;
        }
        return text;
    }
    }
    return "";
}

// All bytes 0xFF mean blank. For a binary counter or a MAC address anything else counts as
// carried, since any bytes form such a value; decimal and hex text must also match the prefix and
// the digits. The number is not compared with the rule's range, so a value from an earlier range
// is carried too.
Existing judgeExisting(const SerialRule& rule, const std::vector<std::uint8_t>& bytes) {
    Existing e;
    bool blank = true;
    for (const std::uint8_t b : bytes) blank = blank && b == 0xFF;
    if (blank) return e;
    if (rule.format == SerialFormat::Decimal || rule.format == SerialFormat::Hex) {
        const bool decimal = rule.format == SerialFormat::Decimal;
        const bool prefixed = std::equal(rule.prefix.begin(), rule.prefix.end(), bytes.begin());
        bool digits = prefixed;
        for (std::size_t i = rule.prefix.size(); digits && i < bytes.size(); ++i) {
            const char c = static_cast<char>(bytes[i]);
            // Hex letters pass in either case, whatever rule.lowercase says, so a device numbered
            // under the other setting is still recognised.
            digits = (c >= '0' && c <= '9') ||
                     (!decimal && ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')));
        }
        if (!digits) {
            e.kind = Existing::Kind::Foreign;
            e.text = std::string("the bytes at the serial address are not a ") + formatName(rule.format) +
                     " serial number of this job" + (rule.prefix.empty() ? "" : " (with its prefix)");
            return e;
        }
    }
    e.kind = Existing::Kind::Carried;
    e.text = valueText(rule, bytes);
    return e;
}

std::vector<std::uint64_t> byteAddresses(std::uint8_t bytesPerAddress, std::uint32_t address, std::size_t count) {
    std::vector<std::uint64_t> out;
    std::uint64_t a = std::uint64_t{address} * bytesPerAddress;
    while (out.size() < count) {
        // With two bytes per address every fourth byte is passed over. Device address 0x100 starts
        // at byte 0x200, and four bytes land at 0x200, 0x201, 0x202 and 0x204.
        if (!(bytesPerAddress == 2 && (a & 3u) == 3u)) out.push_back(a);
        ++a;
    }
    return out;
}

namespace {
constexpr std::uint32_t kNone = UINT32_MAX;

// The region whose content holds every one of `addresses`, or kNone.
std::uint32_t holdingRegion(const qm_memory_map& map, const std::vector<std::uint64_t>& addresses) {
    if (addresses.empty()) return kNone;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const std::uint64_t start = std::uint64_t{map.regions[i].address} * map.bytes_per_address;
        const std::uint64_t end = start + std::uint64_t{map.regions[i].size} * map.bytes_per_address;
        // The first and last address are enough, because the list ascends and a region is one
        // unbroken span; `end` is exclusive.
        if (addresses.front() >= start && addresses.back() < end) return i;
    }
    return kNone;
}
}  // namespace

// Gives UINT32_MAX when no single region holds the value, so placementFault() must have returned
// "" before the result is used as an index.
std::uint32_t regionOf(const SerialRule& rule, const qm_memory_map& map) {
    return holdingRegion(map, byteAddresses(map.bytes_per_address, rule.address, valueSize(rule)));
}

std::string placementFault(const SerialRule& rule, const qm_memory_map& map) {
    const std::vector<std::uint64_t> at = byteAddresses(map.bytes_per_address, rule.address, valueSize(rule));
    char where[96];
    std::snprintf(where, sizeof where, "the serial number's %zu bytes at device address 0x%X", at.size(),
                  static_cast<unsigned>(rule.address));
    const std::uint32_t r = holdingRegion(map, at);
    if (r == kNone) return std::string(where) + " do not lie inside one region of the memory map";
    if (map.regions[r].type == QM_REGION_UNVERIFIED)
        return std::string(where) + " lie in a configuration region (type 3), which is never read back, so the value could not be verified";
    return "";
}

namespace {

// One Intel HEX line: count, offset, type, data and checksum. The checksum is the two's complement
// of the byte sum, so that all bytes of a record add up to 0 modulo 256. Type 02 with data 00 00
// sums to 4 and ends in FC: ":020000020000FC".
std::string record(std::uint16_t offset, std::uint8_t type, const std::uint8_t* data, std::size_t n) {
    std::uint8_t sum = static_cast<std::uint8_t>(n + (offset >> 8) + (offset & 0xFF) + type);
    char b[16];
    std::snprintf(b, sizeof b, ":%02X%04X%02X", static_cast<unsigned>(n & 0xFF), static_cast<unsigned>(offset),
                  static_cast<unsigned>(type));
    std::string line = b;
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", data[i]);
        line += b;
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    std::snprintf(b, sizeof b, "%02X\n", static_cast<std::uint8_t>(0x100 - sum) & 0xFF);
    return line + b;
}

}  // namespace

std::string valueRecords(std::uint8_t bytesPerAddress, std::uint32_t address, const std::vector<std::uint8_t>& value) {
    const std::vector<std::uint64_t> at = byteAddresses(bytesPerAddress, address, value.size());
    // An empty value has no first or last address to build a span from.
    if (at.empty()) return "";
    // The bytes of the span, filler bytes 0x00.
    std::vector<std::uint8_t> span(at.back() - at.front() + 1, 0x00);
    // The offset from the first address leaves a passed-over byte at 0x00: for 0x200, 0x201, 0x202
    // and 0x204 the span is 5 bytes long and index 3 is filler.
    for (std::size_t i = 0; i < at.size(); ++i) span[at[i] - at.front()] = value[i];
    const std::uint8_t zero[2] = {0, 0};
    std::string text = record(0, 0x02, zero, 2);  // no segment base, whatever the file used
    // No address shifted right by 16 equals this, so the first round writes a type 04 record even
    // when the upper half is 0.
    std::uint64_t upper = UINT64_MAX;
    for (std::uint64_t a = at.front(), done = 0; done < span.size();) {
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const std::uint8_t u[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            text += record(0, 0x04, u, 2);
        }
        // A record's offset has 16 bits, so data must stop at a 64 KiB boundary. Ten bytes from
        // 0x1FFFA go out as 6 bytes, a new type 04 record with upper half 2, then 4 bytes at
        // offset 0.
        const std::uint64_t room = 0x10000 - (a & 0xFFFF);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({std::uint64_t{16}, room, std::uint64_t{span.size() - done}}));
        text += record(static_cast<std::uint16_t>(a & 0xFFFF), 0x00, span.data() + done, n);
        a += n;
        done += n;
    }
    return text;
}

std::optional<std::string> withRecords(const std::string& firmware, const std::string& records) {
    // The first end-of-file record (type 01) at the start of a line, after white space.
    std::size_t line = 0;
    while (line < firmware.size()) {
        std::size_t p = line;
        while (p < firmware.size() && (firmware[p] == ' ' || firmware[p] == '\t' || firmware[p] == '\r')) ++p;
        // A UTF-8 byte order mark before the first record would otherwise hide its colon.
        if (line == 0 && firmware.compare(0, 3, "\xEF\xBB\xBF") == 0) p = 3;
        // After the colon come two count digits and four offset digits, so the type stands at p +
        // 7 and p + 8, as in ":00000001FF".
        if (p + 9 <= firmware.size() && firmware[p] == ':' && firmware[p + 7] == '0' && firmware[p + 8] == '1') {
            std::string out = firmware.substr(0, line);
            if (!out.empty() && out.back() != '\n') out += '\n';
            // The records go after all of the firmware's own data and before the end record, where
            // a HEX reader stops.
            return out + records + firmware.substr(line);
        }
        const std::size_t nl = firmware.find('\n', line);
        if (nl == std::string::npos) break;
        line = nl + 1;
    }
    return std::nullopt;
}

}  // namespace qm::line
