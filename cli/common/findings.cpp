/*
 * Turns the counts and byte ranges of a HEX load report into the exit status, refusal sentence and
 * warnings that an update acts on. judgeLoad() collects the findings first, then decides whether
 * the file looks built for another device, and only then applies the force and strict rules. Its
 * evidence about the other width comes from a separate checkOtherWidth() run, which the caller
 * makes beforehand or leaves out. The report's ranges are half-open byte addresses while the map's
 * regions are in address units, so regions are scaled by bytes_per_address before the two are
 * compared.
 */
#include "findings.h"

#include <algorithm>
#include <cstdio>

#include "exit_codes.h"
#include "text.h"

namespace qm::cli {

// `digits` is a minimum width: 0x123 with 6 gives 0x000123, and a longer value is printed whole.
// The buffer has room for "0x", 21 digits and the terminator, so `digits` must not exceed 21.
std::string hexAddress(std::uint64_t v, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

// Each `end` is one past the last byte, so it is printed less one and must be above 0: first 0x800
// and end 0xC00 give 0x0800-0x0BFF. A range ending at exactly 0x10000 still takes four digits, as
// its last byte is 0xFFFF.
std::string rangesText(const qm_byte_range* ranges, std::uint32_t count) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        const int digits = ranges[i].end > 0x10000 ? 6 : 4;
        out += hexAddress(ranges[i].first, digits) + "-" + hexAddress(ranges[i].end - 1, digits);
    }
    return out;
}

namespace {

// The first places of a finding: line numbers, or byte addresses with runs
// of consecutive ones as ranges ("0x08FE-0x0901").
std::string firstOf(const std::uint64_t* values, std::uint64_t count, bool lines) {
    std::string out;
    // `count` is the total found, but no more than QM_HEX_FIRST values are read from the array;
    // the closing "..." stands for the rest.
    const std::uint64_t n = std::min<std::uint64_t>(count, QM_HEX_FIRST);
    for (std::uint64_t i = 0; i < n; ++i) {
        // A run grows only within the values read, and only for addresses; line numbers are listed
        // singly. Setting i to `last` at the end of the pass skips the members already printed.
        std::uint64_t last = i;
        while (!lines && last + 1 < n && values[last + 1] == values[last] + 1) ++last;
        out += (i ? ", " : "") + (lines ? std::to_string(values[i]) : hexAddress(values[i], 4));
        if (last > i) out += "-" + hexAddress(values[last], 4);
        i = last;
    }
    if (count > n) out += ", ...";
    return out;
}

// Whether a placed byte lies in a region that is not a configuration region.
bool landsInProgramMemory(const qm_hex_report& r, const qm_memory_map& map) {
    if (r.placed_bytes_beyond) return true;  // more ranges than the report keeps: assume so
    const std::uint64_t b = map.bytes_per_address;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& g = map.regions[i];
        if (g.type == QM_REGION_UNVERIFIED) continue;
        // Widened to 64 bits before scaling, since a 32-bit address times 2 can overflow. Two
        // half-open ranges overlap when each starts before the other ends, so a placed range that
        // begins exactly at the region's end does not count.
        const std::uint64_t first = std::uint64_t{g.address} * b, end = first + std::uint64_t{g.size} * b;
        for (std::uint32_t k = 0; k < r.placed_range_count; ++k)
            if (r.placed[k].first < end && first < r.placed[k].end) return true;
    }
    return false;
}

}  // namespace

// Fewer bytes lost than this are a warning only, whatever the other width
// says: a stray byte or two is no sign of another family's file.
constexpr std::uint64_t kFamilyMinimumLost = 16;

std::uint64_t bytesLost(const qm_hex_report& r) { return r.bytes_dropped + r.filler_data_bytes; }

bool checkOtherWidth(const HexSource& source, const qm_memory_map& map, std::uint32_t loadFlags, qm_hex_report& other) {
    // Only the width changes: region addresses and sizes keep their numbers of units, so the byte
    // ranges they stand for double or halve.
    qm_memory_map flipped = map;
    flipped.bytes_per_address = map.bytes_per_address == 2 ? 1 : 2;
    // A packet has to hold at least one whole address unit.
    if (flipped.bytes_per_packet < flipped.bytes_per_address) return false;
    qm_load_options options = QM_INIT(qm_load_options);
    // Any other flag of the real load is masked out here.
    options.flags = loadFlags & (QM_HEX_ACCEPT_NO_END_RECORD | QM_HEX_LEAVE_OUT_UNVERIFIED);
    other = QM_INIT(qm_hex_report);
    std::string ignored;
    const qm_status st = source.check(flipped, &options, other, ignored);
    // A file that places nothing at this width still counts as a completed check; judgeLoad()
    // rules it out by asking for bytes_placed above 0.
    return st == QM_OK || st == QM_ERR_NOTHING_TO_PROGRAM;
}

namespace {

// Bytes of the placed ranges inside the configuration regions (with more
// ranges than the report keeps, those of the kept ranges).
std::uint64_t configBytes(const qm_hex_report& r, const qm_memory_map& map) {
    const std::uint64_t b = map.bytes_per_address;
    std::uint64_t n = 0;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& g = map.regions[i];
        if (g.type != QM_REGION_UNVERIFIED) continue;
        const std::uint64_t first = std::uint64_t{g.address} * b, end = first + std::uint64_t{g.size} * b;
        for (std::uint32_t k = 0; k < r.placed_range_count; ++k) {
            // Clips the placed range to the region. The values are unsigned, so a < z must hold
            // before subtracting. A region of 0xC units at 0xF80000 with two bytes each spans
            // 0x1F00000 up to 0x1F00018, and a range covering it adds 24.
            const std::uint64_t a = std::max(first, r.placed[k].first), z = std::min(end, r.placed[k].end);
            if (a < z) n += z - a;
        }
    }
    return n;
}

std::string percentOf(std::uint64_t part, std::uint64_t whole) {
    // Adding half of `whole` rounds to the nearest percent: 2 of 3 is (200 + 1) / 3 = 67. A
    // `whole` of 0 gives 0% instead of a division by zero.
    return std::to_string(whole ? (part * 100 + whole / 2) / whole : 0) + "%";
}

}  // namespace

// The same sum as `total` in notProgrammedText(); change both together, or the number and the
// sentence disagree.
std::uint64_t bytesNotProgrammed(const qm_hex_report& r, const qm_memory_map& map, bool leftOut) {
    return bytesLost(r) + (leftOut ? configBytes(r, map) : 0);
}

std::string notProgrammedText(const qm_hex_report& r, const qm_memory_map& map, bool leftOut, bool ahead) {
    const std::uint64_t config = leftOut ? configBytes(r, map) : 0;
    const std::uint64_t total = bytesLost(r) + config;
    if (total == 0) return "";
    std::vector<std::string> parts;
    if (r.bytes_dropped) parts.push_back(std::to_string(r.bytes_dropped) + " outside the device's memory");
    if (r.filler_data_bytes) parts.push_back(std::to_string(r.filler_data_bytes) + " where the device stores nothing");
    if (config) parts.push_back(std::to_string(config) + " in the configuration regions left out (--skip-config)");
    // With 424 bytes dropped and 24 configuration bytes left out, the total is 448 and both parts
    // are listed in the brackets. The verb follows the total, not the single parts.
    std::string text = "; " + countOf(total, "byte") + " of the file " + (ahead ? "would" : total == 1 ? "was" : "were") +
                       (ahead ? " not be programmed (" : " not programmed (");
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text + ")";
}

Judgement judgeLoad(const qm_hex_report& r, const qm_memory_map& map, const std::string& file, JudgeRules rules,
                    const qm_hex_report* otherWidth) {
    Judgement j;
    // The order of the checks below matters: with `strict`, the first finding becomes the refusal
    // sentence.
    std::vector<std::pair<std::string, std::string>> findings;  // status, sentence
    if (r.bytes_dropped) {
        std::string text = countOf(r.bytes_dropped, "byte") + " at " + rangesText(r.dropped, r.dropped_range_count);
        if (r.dropped_ranges_beyond) text += " and " + countOf(r.dropped_ranges_beyond, "more range");
        findings.emplace_back("outside the device", text + (r.bytes_dropped == 1 ? " lies" : " lie") +
                                                        " outside the device's memory and will not be programmed");
    }
    // Covers a report that flags a conflict without counting its bytes; the next check handles
    // counted ones, so at most one of the two is added.
    if (r.conflicting_data && !r.conflicting_bytes)
        findings.emplace_back("conflicting data", "bytes are given twice with different values (the last one is kept)");
    if (r.conflicting_bytes)
        findings.emplace_back("conflicting data", countOf(r.conflicting_bytes, "byte") +
                                                      (r.conflicting_bytes == 1 ? " is" : " are") +
                                                      " given twice with different values (the last one is kept), first at " +
                                                      firstOf(r.first_conflicts, r.conflicting_bytes, false));
    if (!r.conflict_check_complete && r.bytes_placed)
        findings.emplace_back("conflict check incomplete", "memory ran out while looking for addresses given twice; conflicts may be missing");
    if (r.unknown_records)
        findings.emplace_back("unknown records", countOf(r.unknown_records, "record") + " of an unknown type " +
                                                     (r.unknown_records == 1 ? "was" : "were") + " skipped, on line" +
                                                     (r.unknown_records == 1 ? " " : "s ") +
                                                     firstOf(r.first_unknown_lines, r.unknown_records, true));
    if (r.filler_data_bytes)
        findings.emplace_back("filler data", countOf(r.filler_data_bytes, "non-zero byte") +
                                                 (r.filler_data_bytes == 1 ? " lies" : " lie") +
                                                 " where the device stores nothing (the high byte of an odd address) "
                                                 "and will not be programmed, first at " +
                                                 firstOf(r.first_filler_data, r.filler_data_bytes, false));

    const std::uint64_t data = r.bytes_placed + r.bytes_dropped, lost = bytesLost(r);
    const unsigned here = map.bytes_per_address, there = here == 2 ? 1 : 2;
    const auto perAddress = [](unsigned b) { return std::to_string(b) + (b == 1 ? " byte" : " bytes") + " per address"; };
    std::string another;  // why the file looks built for another device: "the HEX file F" + another
    // The reasons are tried in this order and the first that fits supplies the sentence.
    if (!landsInProgramMemory(r, map)) {
        another = " places nothing in this device's program memory: it looks built for another device";
    } else if (lost >= kFamilyMinimumLost && otherWidth && bytesLost(*otherWidth) == 0 && otherWidth->bytes_placed > 0) {
        // Reached only when the other width loses nothing and places something, so a file that
        // fits neither width falls through to the share test below.
        another = " looks built for a device of " + perAddress(there) + ", and this one has " + std::to_string(here) + ": " +
                  std::to_string(lost) + " of its " + countOf(data, "data byte") +
                  " would not be programmed here, while at " + perAddress(there) +
                  " every one of them lands in these memory regions (most likely a file of another family of devices)";
    } else if (lost * 2 > data) {
        // Exactly half is still accepted: 500 lost of 1000 gives 1000 > 1000, which is false,
        // while 501 refuses.
        another = " looks built for another device: " + std::to_string(lost) + " of its " + countOf(data, "data byte") +
                  " (" + percentOf(lost, data) + ") would not be programmed here";
    }
    // `force` lifts only this refusal. With `strict` set as well, the branch below still refuses a
    // file that has findings.
    if (!another.empty() && !rules.force) {
        j.exit = kExitBadInput;
        j.status = "another device";
        j.refusal = "the HEX file " + file + another + "; nothing was erased (--force programs it anyway)";
    } else if (rules.strict && !findings.empty()) {
        j.exit = kExitBadInput;
        j.status = "strict";
        // Copies the sentence, so it has to run before the loop below moves the strings out of
        // `findings`.
        j.refusal = findings.front().second + " (refused: --strict); nothing was erased";
    }
    // Warnings are filled in for a refused file too, so under `strict` the refusing finding
    // appears in both places.
    for (auto& f : findings) j.warnings.push_back(std::move(f.second));
    // An exit of 0 with `another` set can only mean `force` was given.
    if (j.exit == 0 && !another.empty())
        j.warnings.push_back("the HEX file " + file + another + "; programming it anyway (--force)");
    return j;
}

}  // namespace qm::cli
