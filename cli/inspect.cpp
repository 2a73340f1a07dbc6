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
#include "input.h"
#include "text.h"

namespace qm::cli {

namespace {

using nlohmann::json;

struct RecordCounts {
    std::map<unsigned, std::uint64_t> dataLengths;  // data records by their byte count
    std::uint64_t records = 0, lines = 0;
};

// One pass over the text (valid: the loader said so) for what its report
// does not count.
RecordCounts countRecords(const std::string& text) {
    RecordCounts c;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        ++c.lines;
        if (end - at >= 9 && text[at] == ':') {
            ++c.records;
            // Two hex digits each (sscanf would measure the whole rest of the text every time).
            const auto byteAt = [&](std::size_t k) {
                const auto digit = [](char ch) {
                    return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
                };
                const int hi = digit(text[k]), lo = digit(text[k + 1]);
                return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
            };
            const int count = byteAt(at + 1), type = byteAt(at + 7);
            if (count >= 0 && type == 0) ++c.dataLengths[static_cast<unsigned>(count)];
        }
        at = end + 1;
    }
    return c;
}

// A map that places every byte of the file (one region per range, one byte
// per address), so that a check without a device still sees conflicts;
// false when the ranges do not fit (more than the map's regions, or too large).
bool mapOfRanges(const std::vector<qm_byte_range>& ranges, std::uint64_t beyond, qm_memory_map& map) {
    if (ranges.empty() || ranges.size() > QM_MAX_REGIONS || beyond) return false;
    map = QM_INIT(qm_memory_map);
    map.bytes_per_address = 1;
    map.bytes_per_packet = 56;
    std::uint64_t total = 0;
    for (const qm_byte_range& r : ranges) {
        total += r.end - r.first;
        if (r.end > 0xFFFFFFFFull || total > kMaxInputBytes) return false;
        map.regions[map.region_count++] = {1, static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.end - r.first)};
    }
    return true;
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
void withMap(const InputHex& file, const std::string& hexText, const qm_memory_map& map, const Options& o, std::string& text, Outcome& outcome) {
    qm_hex_report r = QM_INIT(qm_hex_report);
    char error[512] = "";
    const qm_status st = qm_check_hex_memory(hexText.data(), hexText.size(), &map, nullptr, &r, error, sizeof error);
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
        std::uint64_t n = bytesIn(r, first, end);
        if (r.placed_bytes_beyond) {
            // More ranges than the report keeps: count this region on its own.
            qm_memory_map one = map;
            one.region_count = 1;
            one.regions[0] = g;
            qm_hex_report alone = QM_INIT(qm_hex_report);
            char ignored[256] = "";
            const qm_status counted =
                qm_check_hex_memory(hexText.data(), hexText.size(), &one, nullptr, &alone, ignored, sizeof ignored);
            if (counted == QM_OK || counted == QM_ERR_NOTHING_TO_PROGRAM) n = alone.bytes_placed;
        }
        char line[160];
        std::snprintf(line, sizeof line, "  region %u (type %u, bytes 0x%llX-0x%llX%s): %llu bytes to program\n", i,
                      unsigned{g.type}, static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1),
                      g.type == QM_REGION_UNVERIFIED ? ", not verified" : "", static_cast<unsigned long long>(n));
        text += line;
        regions.push_back({{"index", i}, {"type", g.type}, {"address", g.address}, {"size", g.size}, {"bytes_programmed", n}});
    }
    text += "  dropped: " + (r.bytes_dropped ? std::to_string(r.bytes_dropped) + " bytes at " + rangesText(r.dropped, r.dropped_range_count)
                                             : std::string("nothing")) + "\n";
    const Judgement j = judgeLoad(r, map, printable(file.path), {o.strict, false});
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

std::string fileText(const InputHex& file, const qm_hex_report& r, const std::vector<qm_byte_range>& ranges,
                     const RecordCounts& counts) {
    const auto& lengths = counts.dataLengths;
    std::string text = "file " + printable(file.path) + ": " + std::to_string(r.input_bytes) + " bytes of text, " +
                       std::to_string(counts.lines) + " lines, " + std::to_string(counts.records) + " records";
    text += std::string(", end-of-file record: ") + (r.end_of_file_record ? "yes" : "no") + "\n";
    text += "sha256 " + file.sha256 + ", crc32 " + file.crc32 + "\n";
    text += "data records by length:";
    for (const auto& [length, count] : lengths) text += " " + std::to_string(count) + " x " + std::to_string(length);
    text += "\ndata: " + std::to_string(r.bytes_placed + r.bytes_dropped) + " bytes in " +
            std::to_string(ranges.size() + r.dropped_ranges_beyond) + " ranges: " +
            rangesText(ranges.data(), static_cast<std::uint32_t>(ranges.size())) + (r.dropped_ranges_beyond ? ", ..." : "") + "\n";
    text += "conflicting data: " + (r.conflicting_bytes ? std::to_string(r.conflicting_bytes) + " bytes"
                                    : r.conflicting_data ? std::string("yes") : std::string("none")) +
            (r.conflict_check_complete ? "" : " (the check did not complete)") + "\n";
    text += "unknown records: " + std::to_string(r.unknown_records) + "\n";
    return text;
}

// inspect counts records by their length, which no load report tells: it
// reads the text into memory (kMaxInputBytes at most) and checks its format
// there, against a one-unit map: unreadable (66), malformed, empty, without
// an end-of-file record or without data (65).
bool readForInspect(const std::string& path, InputHex& input, std::string& hexText, Outcome& outcome) {
    input = InputHex{};
    input.path = path;
    const std::string shown = printable(path);
    outcome.facts["file"] = {{"path", shown}};
    std::string error;
    if (const int code = readInput(path, hexText, error)) {
        outcome.fail(code, "file check", error, QM_OK, code == kExitNoInput ? "unreadable" : "not HEX text");
        return false;
    }
    qm_memory_map probe = QM_INIT(qm_memory_map);
    probe.bytes_per_address = 1;
    probe.bytes_per_packet = 56;
    probe.region_count = 1;
    probe.regions[0] = {1, 0, 1};
    qm_hex_report& report = input.report;
    report = QM_INIT(qm_hex_report);
    qm_load_options options = QM_INIT(qm_load_options);
    options.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    char text[512] = "";
    const qm_status st = qm_check_hex_memory(hexText.data(), hexText.size(), &probe, &options, &report, text, sizeof text);
    input.sha256 = lowerHex(report.sha256, sizeof report.sha256);
    char crc[12];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(report.crc32));
    input.crc32 = crc;
    outcome.facts["file"] = {{"path", shown}, {"sha256", input.sha256}, {"crc32", input.crc32}, {"bytes", report.input_bytes}};
    return !refuseFileFault(input, st, text, outcome);
}

}  // namespace

void inspectFile(const Options& o, Sink& sink, Outcome& outcome, std::string& text) {
    InputHex file;
    std::string hexText;
    if (readForInspect(o.file, file, hexText, outcome)) {
        sink.trace("file " + printable(file.path) + ": " + std::to_string(file.report.input_bytes) + " bytes, sha256 " +
                   file.sha256 + ", crc32 " + file.crc32);
        qm_hex_report r = file.report;
        const std::vector<qm_byte_range> ranges = allRanges(r);
        // The check again, with every byte placed: conflicts are only seen where bytes land.
        qm_memory_map whole{};
        qm_hex_report placed = QM_INIT(qm_hex_report);
        char ignored[256] = "";
        qm_load_options accept = QM_INIT(qm_load_options);
        accept.flags = QM_HEX_ACCEPT_NO_END_RECORD;
        if (mapOfRanges(ranges, r.dropped_ranges_beyond, whole) &&
            qm_check_hex_memory(hexText.data(), hexText.size(), &whole, &accept, &placed, ignored, sizeof ignored) == QM_OK) {
            r.conflicting_data = placed.conflicting_data;
            r.conflicting_bytes = placed.conflicting_bytes;
            r.conflict_check_complete = placed.conflict_check_complete;
        }
        const RecordCounts counts = countRecords(hexText);
        const auto& lengths = counts.dataLengths;
        text = fileText(file, r, ranges, counts);
        json lengthsJson = json::object();
        for (const auto& [length, count] : lengths) lengthsJson[std::to_string(length)] = count;
        json rangesJson = json::array();
        for (const qm_byte_range& x : ranges) rangesJson.push_back({{"first", x.first}, {"end", x.end}});
        outcome.facts["inspect"] = {{"lines", counts.lines},
                                    {"records", counts.records},
                                    {"data_records_by_length", lengthsJson},
                                    {"end_of_file_record", r.end_of_file_record != 0},
                                    {"bytes_data", r.bytes_placed + r.bytes_dropped},
                                    {"ranges", rangesJson},
                                    {"conflicting_data", r.conflicting_data != 0},
                                    {"conflicting_bytes", r.conflicting_bytes},
                                    {"unknown_records", r.unknown_records},
                                    {"filler_data_bytes", r.filler_data_bytes}};
        qm_memory_map map{};
        int code = 0;
        std::string error;
        if (!o.mapFile.empty() && !mapFromFile(o.mapFile, map, code, error)) outcome.fail(code, "inspect", error, QM_OK, "map");
        else if (!o.mapFile.empty() || o.simulate || o.simOptions) withMap(file, hexText, o.mapFile.empty() ? mapFromOptions(o) : map, o, text, outcome);
    }
}

}  // namespace qm::cli
