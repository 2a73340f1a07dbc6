#include "inspect.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>
#include <quillmere/session.h>

#include "exit_codes.h"
#include "files.h"
#include "findings.h"
#include "flows.h"
#include "text.h"

namespace qm::cli {

namespace {

using nlohmann::json;

// Data records by their byte count (the file is valid: the loader said so).
std::map<unsigned, std::uint64_t> dataRecordLengths(const std::string& text) {
    std::map<unsigned, std::uint64_t> lengths;
    for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
        if (at + 9 > text.size()) break;
        unsigned count = 0, type = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2x%*4x%2x", &count, &type) == 2 && type == 0) ++lengths[count];
    }
    return lengths;
}

std::vector<qm_byte_range> allRanges(const qm_hex_report& r) {
    std::vector<qm_byte_range> ranges(r.placed, r.placed + r.placed_range_count);
    ranges.insert(ranges.end(), r.dropped, r.dropped + r.dropped_range_count);
    std::sort(ranges.begin(), ranges.end(), [](const qm_byte_range& a, const qm_byte_range& b) { return a.first < b.first; });
    std::vector<qm_byte_range> merged;
    for (const qm_byte_range& x : ranges)
        if (!merged.empty() && x.first <= merged.back().end) merged.back().end = std::max(merged.back().end, x.end);
        else merged.push_back(x);
    return merged;
}

// The memory map of --map FILE (an `info --json` object); false with `error`.
bool mapFromFile(const std::string& path, qm_memory_map& map, int& code, std::string& error) {
    std::string text;
    if ((code = readInput(path, text, error))) return false;
    const json j = json::parse(text, nullptr, false);
    code = kExitBadInput;
    error = "the memory map " + printable(path) + " is not the object `quillmere --json info` writes";
    if (!j.is_object() || !j.contains("regions") || !j["regions"].is_array() || j["regions"].size() > QM_MAX_REGIONS ||
        !j.contains("bytes_per_address") || !j["bytes_per_address"].is_number_unsigned())
        return false;
    map = QM_INIT(qm_memory_map);
    map.bytes_per_address = static_cast<std::uint8_t>(j["bytes_per_address"].get<unsigned>());
    map.bytes_per_packet = static_cast<std::uint8_t>(j.value("bytes_per_packet", 56u));
    for (const json& r : j["regions"]) {
        if (!r.is_object() || !r.contains("type") || !r.contains("address") || !r.contains("size") ||
            !r["type"].is_number_unsigned() || !r["address"].is_number_unsigned() || !r["size"].is_number_unsigned() ||
            r["type"].get<std::uint64_t>() > 254 || r["address"].get<std::uint64_t>() > 0xFFFFFFFFu ||
            r["size"].get<std::uint64_t>() > 0xFFFFFFFFu)
            return false;
        map.regions[map.region_count++] = {static_cast<std::uint8_t>(r["type"].get<unsigned>()),
                                           r["address"].get<std::uint32_t>(), r["size"].get<std::uint32_t>()};
    }
    code = 0;
    error.clear();
    return true;
}

// The map the simulation options describe (the simulated device's defaults).
qm_memory_map mapFromOptions(const Options& o) {
    qm_memory_map map = QM_INIT(qm_memory_map);
    map.bytes_per_address = o.family == 2 ? 2 : 1;
    map.bytes_per_packet = static_cast<std::uint8_t>(o.packetSize);
    std::vector<SimRegion> regions = o.simRegions;
    if (regions.empty()) regions = {{1, 0x400, 0x5400}, {3, 0xF80000, 0xC}};
    for (const SimRegion& r : regions) map.regions[map.region_count++] = {r.type, r.address, r.size};
    return map;
}

std::uint64_t bytesIn(const qm_hex_report& r, std::uint64_t first, std::uint64_t end) {
    std::uint64_t n = 0;
    for (std::uint32_t k = 0; k < r.placed_range_count; ++k) {
        const std::uint64_t a = std::max(first, r.placed[k].first), b = std::min(end, r.placed[k].end);
        if (a < b) n += b - a;
    }
    return n;
}

// What an update would do with the file on a device of `map`.
void withMap(const InputHex& file, const qm_memory_map& map, const Options& o, std::string& text, Outcome& outcome) {
    qm_hex_report r = QM_INIT(qm_hex_report);
    char error[512] = "";
    const qm_status st = qm_check_hex_memory(file.text.data(), file.text.size(), &map, nullptr, &r, error, sizeof error);
    if (st != QM_OK && st != QM_ERR_NOTHING_TO_PROGRAM) {
        outcome.fail(st == QM_ERR_UNUSABLE_DEVICE ? kExitUsage : kExitBadInput, "inspect", printable(error), st);
        return;
    }
    json regions = json::array();
    text += "on a device with this memory map:\n";
    for (std::uint32_t i = 0; i < map.region_count; ++i) {
        const qm_region& g = map.regions[i];
        const std::uint64_t first = std::uint64_t{g.address} * map.bytes_per_address;
        const std::uint64_t end = first + std::uint64_t{g.size} * map.bytes_per_address;
        const std::uint64_t n = bytesIn(r, first, end);
        char line[160];
        std::snprintf(line, sizeof line, "  region %u (type %u, bytes 0x%llX-0x%llX%s): %llu bytes to program\n", i,
                      unsigned{g.type}, static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1),
                      g.type == QM_REGION_UNVERIFIED ? ", not verified" : "", static_cast<unsigned long long>(n));
        text += line;
        regions.push_back({{"index", i}, {"type", g.type}, {"address", g.address}, {"size", g.size}, {"bytes_programmed", n}});
    }
    text += "  dropped: " + (r.bytes_dropped ? std::to_string(r.bytes_dropped) + " bytes at " + rangesText(r.dropped, r.dropped_range_count)
                                             : std::string("nothing")) + "\n";
    const Judgement j = judgeLoad(r, map, file.path, {o.strict, false});
    for (const std::string& w : j.warnings) text += "  warning: " + w + "\n";
    if (st == QM_ERR_NOTHING_TO_PROGRAM) text += "  an update would refuse the file: it holds nothing for this device\n";
    else if (j.exit) text += "  an update would refuse the file: " + j.refusal + "\n";
    outcome.facts["regions"] = regions;
    outcome.facts["bytes_dropped"] = r.bytes_dropped;
    json dropped = json::array();
    for (std::uint32_t k = 0; k < r.dropped_range_count; ++k) dropped.push_back({{"first", r.dropped[k].first}, {"end", r.dropped[k].end}});
    outcome.facts["dropped"] = dropped;
    outcome.facts["warnings"] = j.warnings;
    outcome.facts["update_refusal"] = st == QM_ERR_NOTHING_TO_PROGRAM ? json("nothing for this device") : j.exit ? json(j.refusal) : json(nullptr);
    if (o.strict && j.exit) outcome.fail(j.exit, "inspect", j.refusal, QM_OK, j.status);
}

std::string fileText(const InputHex& file, const std::vector<qm_byte_range>& ranges, const std::map<unsigned, std::uint64_t>& lengths) {
    const qm_hex_report& r = file.report;
    std::string text = "file " + printable(file.path) + ": " + std::to_string(r.input_bytes) + " bytes of text, " +
                       std::to_string(r.lines) + " lines, " + std::to_string(r.records) + " records";
    text += std::string(", end-of-file record: ") + (r.end_of_file_record ? "yes" : "no") + "\n";
    text += "sha256 " + file.sha256 + ", crc32 " + file.crc32 + "\n";
    text += "data records by length:";
    for (const auto& [length, count] : lengths) text += " " + std::to_string(count) + " x " + std::to_string(length);
    text += "\ndata: " + std::to_string(r.bytes_placed + r.bytes_dropped) + " bytes in " +
            std::to_string(ranges.size() + r.dropped_ranges_beyond) + " ranges: " +
            rangesText(ranges.data(), static_cast<std::uint32_t>(ranges.size())) + (r.dropped_ranges_beyond ? ", ..." : "") + "\n";
    text += "conflicting data: " + (r.conflicting_bytes ? std::to_string(r.conflicting_bytes) + " bytes" : std::string("none")) +
            (r.conflict_check_complete ? "" : " (the check did not complete)") + "\n";
    text += "unknown records: " + std::to_string(r.unknown_records) + "\n";
    return text;
}

}  // namespace

void inspectFile(const Options& o, Sink& sink, Outcome& outcome, std::string& text) {
    InputHex file;
    if (readHexInput(o.file, sink, file, outcome)) {
        const qm_hex_report& r = file.report;
        const std::vector<qm_byte_range> ranges = allRanges(r);
        const auto lengths = dataRecordLengths(file.text);
        text = fileText(file, ranges, lengths);
        json lengthsJson = json::object();
        for (const auto& [length, count] : lengths) lengthsJson[std::to_string(length)] = count;
        json rangesJson = json::array();
        for (const qm_byte_range& x : ranges) rangesJson.push_back({{"first", x.first}, {"end", x.end}});
        outcome.facts["inspect"] = {{"lines", r.lines},
                                    {"records", r.records},
                                    {"data_records_by_length", lengthsJson},
                                    {"end_of_file_record", r.end_of_file_record != 0},
                                    {"bytes_data", r.bytes_placed + r.bytes_dropped},
                                    {"ranges", rangesJson},
                                    {"conflicting_bytes", r.conflicting_bytes},
                                    {"unknown_records", r.unknown_records},
                                    {"filler_data_bytes", r.filler_data_bytes}};
        qm_memory_map map{};
        int code = 0;
        std::string error;
        if (!o.mapFile.empty() && !mapFromFile(o.mapFile, map, code, error)) outcome.fail(code, "inspect", error, QM_OK, "map");
        else if (!o.mapFile.empty() || o.simulate || o.simOptions) withMap(file, o.mapFile.empty() ? mapFromOptions(o) : map, o, text, outcome);
    }
}

}  // namespace qm::cli
