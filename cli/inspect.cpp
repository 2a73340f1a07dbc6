#include "inspect.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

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

// What inspect tells that no load report counts: data records by their
// length, and where the data lies (for a map that places every byte, so that
// the one load of the file sees its conflicts). Fed the text block by block;
// only the first characters of each line are looked at.
class RecordScan {
public:
    RecordScan() = default;
    RecordScan(const RecordScan&) = delete;
    RecordScan& operator=(const RecordScan&) = delete;
    void feed(const char* data, std::size_t n) {
        for (std::size_t at = 0; at < n;) {
            // The common line, whole in this block: its length follows from its byte count.
            if (head_.empty() && !first_ && n - at >= 13 && data[at] == ':') {
                const int count = byteAt(data + at + 1);
                const std::size_t end = at + 11 + 2 * static_cast<std::size_t>(count < 0 ? 0 : count);
                if (count >= 0 && end + 1 < n && (data[end] == '\n' || (data[end] == '\r' && data[end + 1] == '\n'))) {
                    record(data + at, count);
                    at = end + (data[end] == '\r' ? 2 : 1);
                    continue;
                }
            }
            const char* end = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
            const std::size_t stop = end ? static_cast<std::size_t>(end - data) : n;
            if (head_.size() < kHead) head_.append(data + at, std::min(stop - at, kHead - head_.size()));
            if (!end) break;
            line();
            at = stop + 1;
        }
    }
    void finish() {
        if (!head_.empty()) line();
    }

    // Data records by their byte count.
    std::map<unsigned, std::uint64_t> dataLengths() const {
        std::map<unsigned, std::uint64_t> m;
        for (unsigned k = 0; k < lengths_.size(); ++k)
            if (lengths_[k]) m[k] = lengths_[k];
        return m;
    }
    std::uint64_t dataBytes = 0;
    // Where the data records put their bytes, merged (coalesced across the
    // smallest gaps once there are very many).
    std::map<std::uint64_t, std::uint64_t> spans;  // first -> end

private:
    static constexpr std::size_t kHead = 16;  // ":LLAAAATTDDDD" and white space before it
    static constexpr std::size_t kMaxSpans = 4096;

    static int digit(char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    }
    static int byteAt(const char* p) {
        const int hi = digit(p[0]), lo = digit(p[1]);
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    // A record whose first 13 characters are at `p` (":LLAAAATTDDDD"), with `count` data bytes.
    void record(const char* p, int count) {
        const int a1 = byteAt(p + 3), a2 = byteAt(p + 5), type = byteAt(p + 7);
        if (a1 < 0 || a2 < 0) return;
        const std::uint64_t address = static_cast<std::uint64_t>(a1) * 256 + static_cast<std::uint64_t>(a2);
        if (type == 0) {
            ++lengths_[static_cast<unsigned>(count)];
            dataBytes += static_cast<std::uint64_t>(count);
            const std::uint64_t at = (linear_ ? base_ : base_ * 16) + address;
            if (count > 0 && based_) add(spans, at, at + static_cast<std::uint64_t>(count));
            else if (count > 0) add(unbased, address, address + static_cast<std::uint64_t>(count));
        } else if ((type == 2 || type == 4) && count == 2) {
            const int v1 = byteAt(p + 9), v2 = byteAt(p + 11);
            if (v1 < 0 || v2 < 0) return;
            const std::uint64_t value = static_cast<std::uint64_t>(v1) * 256 + static_cast<std::uint64_t>(v2);
            linear_ = type == 4;
            base_ = linear_ ? value << 16 : value;
            based_ = true;
        }
    }
    // A line gathered in head_ (its first characters): leading white space and a BOM passed over.
    void line() {
        std::size_t colon = 0;
        if (first_ && head_.compare(0, 3, "\xEF\xBB\xBF") == 0) colon = 3;
        first_ = false;
        while (colon < head_.size() && (head_[colon] == ' ' || head_[colon] == '\t')) ++colon;
        if (colon < head_.size() && head_[colon] == ':') {
            head_.erase(0, colon);
            head_.resize(std::max<std::size_t>(head_.size(), 13), '-');  // a short head has no fields past its end
            const int count = byteAt(head_.data() + 1);
            if (count >= 0) record(head_.data(), count);
        }
        head_.clear();
    }
    void add(std::map<std::uint64_t, std::uint64_t>& into, std::uint64_t first, std::uint64_t end) {
        auto& last = &into == &spans ? last_ : lastUnbased_;
        if (last != into.end() && last->second == first) {  // the common case: the next record
            last->second = end;
        } else {
            auto next = into.upper_bound(first);
            auto it = next;
            if (it != into.begin() && std::prev(it)->second >= first) {
                it = std::prev(it);
                it->second = std::max(it->second, end);
            } else {
                it = into.emplace_hint(next, first, end);
            }
            for (next = std::next(it); next != into.end() && next->first <= it->second; next = into.erase(next))
                it->second = std::max(it->second, next->second);
            last = it;
        }
        if (into.size() > kMaxSpans) coalesce(into, kMaxSpans / 2);
    }

public:
    // A scan of a part of the text that begins at a line after the first:
    // its records before a base address record lie at a base it cannot know.
    void startsMidway() {
        first_ = false;
        based_ = false;
    }
    // The scan of the part of the text that follows this one: its counts,
    // its spans, and its records before its first base address record at
    // this part's last base.
    void append(const RecordScan& later) {
        for (std::size_t k = 0; k < lengths_.size(); ++k) lengths_[k] += later.lengths_[k];
        dataBytes += later.dataBytes;
        const std::uint64_t shift = linear_ ? base_ : base_ * 16;
        for (const auto& [first, end] : later.unbased) add(based_ ? spans : unbased, first + (based_ ? shift : 0), end + (based_ ? shift : 0));
        for (const auto& [first, end] : later.spans) add(spans, first, end);
        if (later.based_) {
            linear_ = later.linear_;
            base_ = later.base_;
            based_ = true;
        }
    }
    void coalesce(std::size_t count) { coalesce(spans, count); }

private:
    // Joins neighbouring spans across the smallest gaps until at most `count` are left.
    void coalesce(std::map<std::uint64_t, std::uint64_t>& which, std::size_t count) {
        auto& spans_ = which;
        if (spans_.size() > count && count > 0) {
            std::vector<std::uint64_t> gaps;
            for (auto it = spans_.begin(); std::next(it) != spans_.end(); ++it) gaps.push_back(std::next(it)->first - it->second);
            const std::size_t joins = spans_.size() - count;
            std::vector<std::uint64_t> sorted = gaps;
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(joins - 1), sorted.end());
            const std::uint64_t limit = sorted[joins - 1];
            // Every gap below the limit is joined, and as many at the limit as are still wanted.
            std::size_t atLimit = joins - static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(),
                                                                                  [&](std::uint64_t g) { return g < limit; }));
            auto it = spans_.begin();
            for (std::size_t k = 0; std::next(it) != spans_.end(); ++k) {
                const bool join = gaps[k] < limit || (gaps[k] == limit && atLimit > 0 && atLimit--);
                if (!join) {
                    ++it;
                    continue;
                }
                auto next = std::next(it);
                it->second = next->second;  // the gap after it is unchanged: the next span's
                spans_.erase(next);
            }
        }
        last_ = spans.end();
        lastUnbased_ = unbased.end();
    }

    std::array<std::uint64_t, 256> lengths_{};
    std::string head_;
    bool first_ = true;
    bool linear_ = true;
    bool based_ = true;  // the base of the records is known (the text's start, or a base address record)
    std::uint64_t base_ = 0;
    // Offsets of data records before the first base address record of a part that starts midway.
    std::map<std::uint64_t, std::uint64_t> unbased;
    std::map<std::uint64_t, std::uint64_t>::iterator last_ = spans.end(), lastUnbased_ = unbased.end();
};

// A map that places every byte the scan found (one region per span, one byte
// per address, at most the map's regions: spans joined across the smallest
// gaps), so that the one load of the file sees its conflicts; false when the
// spans joined would need images much larger than the data.
bool mapOfSpans(RecordScan& scan, qm_memory_map& map) {
    if (scan.spans.empty()) return false;
    scan.coalesce(QM_MAX_REGIONS);
    map = QM_INIT(qm_memory_map);
    map.bytes_per_address = 1;
    map.bytes_per_packet = 56;
    std::uint64_t total = 0;
    for (const auto& [first, end] : scan.spans) {
        total += end - first;
        if (end > 0xFFFFFFFFull) return false;
        map.regions[map.region_count++] = {1, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)};
    }
    return total <= kMaxInputBytes && total <= 2 * scan.dataBytes + (1u << 20);
}

// Rebuilds the file's own ranges from a report made against some map. The map's edge can split one
// run of data, for instance into placed {0,1} and dropped {1,16}; sorting and merging give back
// {0,16}.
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
    // The assignment inside the condition is meant: a nonzero code is a read failure, and
    // readInput's code and error go to the caller as they are.
    if ((code = readInput(path, text, error))) return false;
    // With exceptions turned off, malformed text gives a discarded value, which the is_object test
    // below turns away.
    const json j = json::parse(text, nullptr, false);
    // The failure is set up before the checks, so each plain return false below already carries
    // the right code and message. Only the success path at the end clears them.
    code = kExitBadInput;
    error = "the memory map " + printable(path) + " is not the object `quillmere --json info` writes";
    // The limit on the number of regions also bounds region_count in the loop below, which writes
    // to map.regions without a test of its own.
    if (!j.is_object() || !j.contains("regions") || !j["regions"].is_array() || j["regions"].size() > QM_MAX_REGIONS ||
        !j.contains("bytes_per_address") || !j["bytes_per_address"].is_number_unsigned())
        return false;
    map = QM_INIT(qm_memory_map);
    map.bytes_per_address = static_cast<std::uint8_t>(j["bytes_per_address"].get<unsigned>());
    map.bytes_per_packet = static_cast<std::uint8_t>(j.value("bytes_per_packet", 56u));
    for (const json& r : j["regions"]) {
        // The limits make the narrowing below exact: type fits 8 bits, address and size fit 32.
        // They are compared as 64-bit values, since a narrower get would cut the number before the
        // test.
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
    // Addresses of family 2 count units of two bytes. The byte offsets in withMap are products
    // with this number, so it decides where file data lands.
    map.bytes_per_address = o.family == 2 ? 2 : 1;
    map.bytes_per_packet = static_cast<std::uint8_t>(o.packetSize);
    std::vector<SimRegion> regions = o.simRegions;
    // Used only when no region was given in the options; one explicit region replaces both
    // defaults.
    if (regions.empty()) regions = {{1, 0x400, 0x5400}, {3, 0xF80000, 0xC}};
    for (const SimRegion& r : regions) map.regions[map.region_count++] = {r.type, r.address, r.size};
    return map;
}

// Adds up the overlap of [first, end) with each placed range. For a region 0x800-0xB000 and a
// placed range 0x700-0x900 the overlap is 0x800-0x900, which is 256 bytes.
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
    std::string error;
    qm_load_options accept = QM_INIT(qm_load_options);
    accept.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    const qm_status st = file.check(map, &accept, r, error);
    if (st != QM_OK && st != QM_ERR_NOTHING_TO_PROGRAM) {
        outcome.fail(st == QM_ERR_UNUSABLE_DEVICE ? kExitUsage : kExitBadInput, "inspect", error, st);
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
            std::string ignored;
            const qm_status counted = file.check(one, &accept, alone, ignored);
            if (counted == QM_OK || counted == QM_ERR_NOTHING_TO_PROGRAM) n = alone.bytes_placed;
        }
        char line[160];
        std::snprintf(line, sizeof line, "  region %u (type %u, bytes 0x%llX-0x%llX%s): %llu bytes to program\n", i,
                      unsigned{g.type}, static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1),
                      g.type == QM_REGION_UNVERIFIED ? ", not verified" : "", static_cast<unsigned long long>(n));
        text += line;
        regions.push_back({{"index", i}, {"type", g.type}, {"address", g.address}, {"size", g.size}, {"bytes_programmed", n}});
    }
    text += "  dropped: " + (r.bytes_dropped ? countOf(r.bytes_dropped, "byte") + " at " + rangesText(r.dropped, r.dropped_range_count)
                                             : std::string("nothing")) + "\n";
    // The one judgement of an update, the other width included.
    qm_hex_report other = QM_INIT(qm_hex_report);
    const bool otherChecked = bytesLost(r) > 0 && checkOtherWidth(file, map, accept.flags, other);
    const Judgement j = judgeLoad(r, map, file.shown(), {o.strict, false}, otherChecked ? &other : nullptr);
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
                     const RecordScan& scan, bool conflictsChecked) {
    std::string text = "file " + file.shown() + ": " + countOf(r.input_bytes, "byte") + " of text, " + countOf(r.lines, "line") +
                       ", " + countOf(r.records, "record");
    text += std::string(", end-of-file record: ") + (r.end_of_file_record ? "yes" : "no") + "\n";
    text += "sha256 " + file.sha256 + ", crc32 " + file.crc32 + "\n";
    text += "data records by length:";
    for (const auto& [length, count] : scan.dataLengths()) text += " " + std::to_string(count) + " x " + std::to_string(length);
    const std::uint64_t rangeCount = ranges.size() + r.dropped_ranges_beyond;
    text += "\ndata: " + countOf(r.bytes_placed + r.bytes_dropped, "byte") + " in " + countOf(rangeCount, "range") + ": " +
            rangesText(ranges.data(), static_cast<std::uint32_t>(ranges.size())) + (r.dropped_ranges_beyond ? ", ..." : "") + "\n";
    text += "conflicting data: " +
            (!conflictsChecked      ? std::string("not checked (the data lies too far apart to hold at once)")
             : r.conflicting_bytes ? countOf(r.conflicting_bytes, "byte")
             : r.conflicting_data  ? std::string("yes")
                                   : std::string("none")) +
            (conflictsChecked && !r.conflict_check_complete ? " (the check did not complete)" : "") +
            (conflictsChecked && r.bytes_dropped ? " (" + countOf(r.bytes_dropped, "byte") + " not checked)" : "") + "\n";
    text += "unknown records: " + std::to_string(r.unknown_records) + "\n";
    return text;
}

// Where the first line that starts at or after `at` starts (the file's size
// when none does).
std::uint64_t lineStartFrom(std::ifstream& in, std::uint64_t at, std::uint64_t size) {
    if (at == 0 || at >= size) return std::min(at, size);
    char buffer[4096];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at - 1));
    for (std::uint64_t pos = at - 1; pos < size;) {
        in.read(buffer, sizeof buffer);
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (const void* nl = std::memchr(buffer, '\n', n))
            return pos + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buffer) + 1;
        pos += n;
    }
    return size;
}

// Scans bytes [first, end) of the file, a whole number of lines, in blocks of 256 KiB.
bool scanPart(const std::filesystem::path& path, std::uint64_t first, std::uint64_t end, RecordScan& scan) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(first));
    std::vector<char> buffer(std::min<std::uint64_t>(256 << 10, std::max<std::uint64_t>(end - first, 1)));
    for (std::uint64_t at = first; at < end;) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), end - at)));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) return false;
        scan.feed(buffer.data(), n);
        at += n;
    }
    scan.finish();
    return true;
}

// The text scanned: standard input or a pipe from the text held once; a
// regular file from its path (the library then reads it again, from the page
// cache), in parts of whole lines on several threads, which the scan of the
// whole joins in order. 0, or the exit status with `error`.
int scanFile(InputHex& input, RecordScan& scan, std::string& error) {
    if (input.held) {
        scan.feed(input.text.data(), input.text.size());
        scan.finish();
        return 0;
    }
    const std::filesystem::path path = std::filesystem::u8path(input.path);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        error = "cannot open " + input.shown() + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return kExitNoInput;
    }
    // Parts of 4 MiB at least, on at most 4 threads.
    const std::size_t parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(size / (4u << 20), 1, 4));
    std::vector<std::uint64_t> starts;
    for (std::size_t k = 0; k <= parts; ++k) starts.push_back(lineStartFrom(in, size / parts * k + (k == parts ? size % parts : 0), size));
    std::vector<std::unique_ptr<RecordScan>> scans;
    std::vector<std::thread> threads;
    std::vector<char> ok(parts, 0);
    for (std::size_t k = 0; k < parts; ++k) {
        RecordScan& part = k == 0 ? scan : *scans.emplace_back(std::make_unique<RecordScan>());
        if (k > 0) part.startsMidway();
        threads.emplace_back([&, k] { ok[k] = scanPart(path, starts[k], starts[k + 1], part); });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& part : scans) scan.append(*part);
    if (std::count(ok.begin(), ok.end(), 0) != 0) {
        error = "cannot read " + input.shown() + ": " + std::strerror(errno);
        return kExitNoInput;
    }
    return 0;
}

}  // namespace

// inspect reads the file at the loader's cost: one scan of its lines' first
// characters for what no report counts (records by length, where the data
// lies), then one load of the library against a map of where the data lies
// (so that conflicts are seen, as only placed bytes can conflict), whose
// report tells the rest; a memory map given adds the update's load against it.
void inspectFile(const Options& o, Sink& sink, Outcome& outcome, std::string& text) {
    InputHex file;
    if (!checkHexInput(o.file, file, outcome)) return;
    std::string error;
    RecordScan scan;
    int code = file.hold(error);
    if (!code) code = scanFile(file, scan, error);
    if (code) {
        outcome.fail(code, "file check", error, QM_OK, code == kExitNoInput ? "unreadable" : code == kExitInterrupted ? "interrupted" : "not HEX text");
        return;
    }
    // Every byte placed where the data lies; without data (or data too far
    // apart to hold) the format alone, against a one-unit map.
    qm_memory_map whole = QM_INIT(qm_memory_map);
    const bool conflictsChecked = mapOfSpans(scan, whole);
    if (!conflictsChecked) {
        whole.bytes_per_address = 1;
        whole.bytes_per_packet = 56;
        whole.region_count = 1;
        whole.regions[0] = {1, 0, 1};
    }
    qm_load_options accept = QM_INIT(qm_load_options);
    accept.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    qm_hex_report& r = file.report;
    r = QM_INIT(qm_hex_report);
    const qm_status st = file.check(whole, &accept, r, error);
    file.sha256 = lowerHex(r.sha256, sizeof r.sha256);
    char crc[12];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(r.crc32));
    file.crc32 = crc;
    outcome.facts["file"] = {{"path", printable(file.path)}, {"sha256", file.sha256}, {"crc32", file.crc32}, {"bytes", r.input_bytes}};
    if (refuseFileFault(file, st, error, outcome)) return;
    if (st != QM_OK && st != QM_ERR_NOTHING_TO_PROGRAM) {
        outcome.fail(kExitBadInput, "file check", error, st);
        return;
    }
    sink.trace("file " + file.shown() + ": " + std::to_string(r.input_bytes) + " bytes, sha256 " + file.sha256 + ", crc32 " +
               file.crc32);
    const std::vector<qm_byte_range> ranges = allRanges(r);
    text = fileText(file, r, ranges, scan, conflictsChecked);
    json lengthsJson = json::object();
    for (const auto& [length, count] : scan.dataLengths()) lengthsJson[std::to_string(length)] = count;
    json rangesJson = json::array();
    for (const qm_byte_range& x : ranges) rangesJson.push_back({{"first", x.first}, {"end", x.end}});
    outcome.facts["inspect"] = {{"lines", r.lines},
                                {"records", r.records},
                                {"data_records_by_length", lengthsJson},
                                {"end_of_file_record", r.end_of_file_record != 0},
                                {"bytes_data", r.bytes_placed + r.bytes_dropped},
                                {"ranges", rangesJson},
                                {"conflicting_data", r.conflicting_data != 0},
                                {"conflicting_bytes", r.conflicting_bytes},
                                {"unknown_records", r.unknown_records},
                                {"filler_data_bytes", r.filler_data_bytes},
                                {"bytes_not_checked_for_conflicts", conflictsChecked ? r.bytes_dropped : r.bytes_placed + r.bytes_dropped}};
    qm_memory_map map{};
    if (!o.mapFile.empty() && !mapFromFile(o.mapFile, map, code, error)) outcome.fail(code, "inspect", error, QM_OK, "map");
    else if (!o.mapFile.empty() || o.simulate || o.simOptions) withMap(file, o.mapFile.empty() ? mapFromOptions(o) : map, o, text, outcome);
}

}  // namespace qm::cli
