/*
 * Decides whether a parsed HEX file may be programmed into a device, comparing the loader's report
 * with the device's memory map. judgeLoad gathers findings as sentences, then either fills in a
 * refusal with its exit status or lets the file pass; the findings become warnings in both cases.
 * The helpers above it turn addresses, ranges and capped lists into text and test whether the file
 * touches program memory.
 */
#include "findings.h"

#include <algorithm>
#include <cstdio>

#include "exit_codes.h"
#include "text.h"

namespace qm::cli {

// The digits argument is a minimum width: 0x400 with 4 gives 0x0400, and longer values are not cut
// to it.
std::string hexAddress(std::uint64_t v, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

std::string rangesText(const qm_byte_range* ranges, std::uint32_t count) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        // The end is exclusive, so 0x400 to 0x10000 prints as 0x0400-0xFFFF. Both bounds share one
        // width, chosen by the end.
        const int digits = ranges[i].end > 0x10000 ? 6 : 4;
        out += hexAddress(ranges[i].first, digits) + "-" + hexAddress(ranges[i].end - 1, digits);
    }
    return out;
}

namespace {

std::string firstOf(const std::uint64_t* values, std::uint64_t count, bool lines) {
    std::string out;
    // The count may exceed the entries kept, so reading stops at QM_HEX_FIRST and an ellipsis
    // marks the rest.
    const std::uint64_t n = std::min<std::uint64_t>(count, QM_HEX_FIRST);
    for (std::uint64_t i = 0; i < n; ++i) out += (i ? ", " : "") + (lines ? std::to_string(values[i]) : hexAddress(values[i], 4));
    if (count > n) out += ", ...";
    return out;
}

// Whether a placed byte lies in a region that is not a configuration region.
bool landsInProgramMemory(const qm_hex_report& r, const qm_memory_map& map) {
    if (r.placed_bytes_beyond) return true;  // more ranges than the report keeps: assume so
    // Regions are in address units but placed ranges in bytes: at two bytes per address, address
    // 0x400 with size 0x5400 covers bytes 0x800 up to 0xB000. Widening to 64 bits before
    // multiplying keeps large regions from wrapping.
    const std::uint64_t b = map.bytes_per_address;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& g = map.regions[i];
        // Configuration words alone do not count, so a file holding nothing else is judged to be
        // for another device.
        if (g.type == QM_REGION_UNVERIFIED) continue;
        const std::uint64_t first = std::uint64_t{g.address} * b, end = first + std::uint64_t{g.size} * b;
        for (std::uint32_t k = 0; k < r.placed_range_count; ++k)
            if (r.placed[k].first < end && first < r.placed[k].end) return true;
    }
    return false;
}

}  // namespace

Judgement judgeLoad(const qm_hex_report& r, const qm_memory_map& map, const std::string& path, JudgeRules rules) {
    Judgement j;
    const std::string file = printable(path);
    // Sums every region, configuration included, as the yardstick for dropped bytes below.
    std::uint64_t deviceBytes = 0;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i)
        deviceBytes += std::uint64_t{map.regions[i].size} * map.bytes_per_address;

    // Order matters: under --strict the first entry becomes the refusal's text.
    std::vector<std::pair<std::string, std::string>> findings;  // status, sentence
    if (r.bytes_dropped) {
        std::string text = std::to_string(r.bytes_dropped) + " bytes at " + rangesText(r.dropped, r.dropped_range_count);
        if (r.dropped_ranges_beyond) text += " and " + std::to_string(r.dropped_ranges_beyond) + " more ranges";
        findings.emplace_back("outside the device", text + " lie outside the device's memory and will not be programmed");
    }
    // The loader can flag a conflict without counting bytes; this wording covers that case and
    // excludes the counted one below.
    if (r.conflicting_data && !r.conflicting_bytes)
        findings.emplace_back("conflicting data", "bytes are given twice with different values (the last one is kept)");
    if (r.conflicting_bytes)
        findings.emplace_back("conflicting data", std::to_string(r.conflicting_bytes) +
                                                      " bytes are given twice with different values (the last one is kept), first at " +
                                                      firstOf(r.first_conflicts, r.conflicting_bytes, false));
    if (!r.conflict_check_complete && r.bytes_placed)
        findings.emplace_back("conflict check incomplete", "memory ran out while looking for addresses given twice; conflicts may be missing");
    if (r.unknown_records)
        findings.emplace_back("unknown records", std::to_string(r.unknown_records) +
                                                     " records of an unknown type were skipped, on line " +
                                                     firstOf(r.first_unknown_lines, r.unknown_records, true));
    if (r.filler_data_bytes)
        findings.emplace_back("filler data", std::to_string(r.filler_data_bytes) +
                                                 " non-zero bytes lie where the device stores nothing (the high byte of an odd address) "
                                                 "and will not be programmed, first at " +
                                                 firstOf(r.first_filler_data, r.filler_data_bytes, false));

    const bool elsewhere = !landsInProgramMemory(r, map);
    // Strictly more: a device of 43008 program and 24 configuration bytes tolerates 43032 dropped
    // bytes here, and 43033 is too much.
    const bool tooMuchOutside = r.bytes_dropped > deviceBytes;
    // This test precedes the strict one, so its reason wins when both apply. Force skips only this
    // branch; with --strict also set, a finding still refuses the file.
    if ((elsewhere || tooMuchOutside) && !rules.force) {
        j.exit = kExitBadInput;
        j.status = "another device";
        j.refusal = "the HEX file " + file +
                    (elsewhere ? " places nothing in this device's program memory"
                               : " has more bytes outside this device (" + std::to_string(r.bytes_dropped) +
                                     ") than the whole device holds (" + std::to_string(deviceBytes) + ")") +
                    ": it looks built for another device; nothing was erased (--force programs it anyway)";
    } else if (rules.strict && !findings.empty()) {
        j.exit = kExitBadInput;
        j.status = "strict";
        j.refusal = findings.front().second + " (refused: --strict); nothing was erased";
    }
    // Moving the sentences out must come after the refusal has copied the first one.
    for (auto& f : findings) j.warnings.push_back(std::move(f.second));
    if (j.exit == 0 && (elsewhere || tooMuchOutside))
        j.warnings.push_back("the file looks built for another device; programming it anyway (--force)");
    return j;
}

}  // namespace qm::cli
