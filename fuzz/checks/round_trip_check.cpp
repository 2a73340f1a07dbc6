/*
 * Turns one fuzz input into a simulated device and a HEX text, then drives both through the
 * session API and compares bytes along the way. The leading bytes fix the geometry and the
 * regions; what follows is taken as the text itself or as blocks to encode. Load, erase, program,
 * verify, read, save and reload run in that order on one session, and a failing stage stops the
 * ones behind it, since they build on its result. Images are held per region, in the order the
 * regions were put into the device path, so one index serves both the region table and
 * qm_get_image. Findings collect as sentences in one list, which the caller receives.
 */
#include "checks/round_trip_check.h"

#include <cstdio>
#include <sstream>

#include "checks/byte_reader.h"
#include "checks/intel_hex.h"
#include "checks/scratch_file.h"
#include "checks/sim_device.h"
#include "host/simulated.h"
#include "image/memory_map.h"
#include "quillmere/session.h"

namespace qm::fuzz {
namespace {

// A size byte s gives 1 + s % 160 address units, so a region is never empty: s = 0 gives 1 unit
// and s = 255 gives 96.
constexpr std::uint32_t kMaxRegionUnits = 160;


struct Region {
    std::uint8_t type;
    // Both count device address units; multiply by b_ to get bytes.
    std::uint32_t address, size;
};
using Images = std::vector<std::vector<std::uint8_t>>;

class Run {
public:
    std::vector<std::string> problems;
    void go(ByteReader& in);

private:
    // Records a problem for any status but the wanted one, so QM_OK is itself a finding where an
    // error was expected.
    bool step(const char* what, qm_status st, qm_status want = QM_OK) {
        if (st == want) return true;
        problems.push_back(std::string(what) + ": " + qm_status_name(st) + ", " + qm_last_error(session_));
        return false;
    }
    bool images(Images& out);
    // The first image byte that differs (device-stored bytes only, unless `all`).
    void compare(const char* what, const Images& a, const Images& b, bool all);
    // Widened before multiplying: with two bytes per address, unit 0x80000000 starts at byte
    // 0x100000000, which 32 bits would wrap to 0.
    std::uint64_t start(std::size_t i) const { return std::uint64_t{regions_[i].address} * b_; }

    qm_session* session_ = nullptr;
    std::vector<Region> regions_;
    std::uint8_t b_ = 2;
};

// Copies the bytes instead of keeping the session's pointers, because sets taken at different
// stages are compared later. After false, some entries may still be empty, so the set must not go
// to compare().
bool Run::images(Images& out) {
    out.assign(regions_.size(), {});
    for (std::uint32_t i = 0; i < regions_.size(); ++i) {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (qm_get_image(session_, i, &bytes, &size) != QM_OK || size != std::uint64_t{regions_[i].size} * b_) {
            problems.push_back("region " + std::to_string(i) + " has no image of its size");
            return false;
        }
        out[i].assign(bytes, bytes + size);
    }
    return true;
}

// Indexes b by a's sizes without a bounds check, so both sets must have the same shape. It stops
// at the first difference, which keeps one fault from filling the list.
void Run::compare(const char* what, const Images& a, const Images& b, bool all) {
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t o = 0; o < a[i].size(); ++o) {
            if (!all && isFillerByte(b_, start(i) + o)) continue;
            if (a[i][o] != b[i][o]) {
                std::ostringstream s;
                s << what << ": byte address 0x" << std::hex << start(i) + o << " is 0x" << unsigned{a[i][o]}
                  << " and 0x" << unsigned{b[i][o]};
                problems.push_back(s.str());
                return;
            }
        }
}

void Run::go(ByteReader& in) {
    // Bits 0-1 pick the family, 2-3 the packet size, 4 the input's own text, 5-6 the record width
    // and 7 loading from memory. So 0x94 means family 2, packet 16, own text, loaded from memory.
    const std::uint8_t g = in.byte();
    static constexpr std::uint8_t kFamilies[4] = {2, 1, 3, 2};
    static constexpr std::uint8_t kPackets[4] = {56, 16, 58, 32};
    static constexpr std::size_t kWidths[4] = {16, 32, 1, 255};
    const std::uint8_t family = kFamilies[g & 3];
    b_ = family == 2 ? 2 : 1;
    std::ostringstream p;
    p << "sim:fuzz-round-trip?family=" << unsigned{family} << "&packet=" << unsigned{kPackets[(g >> 2) & 3]}
      << "&serial=RT";
    const std::size_t count = 1 + in.byte() % 3;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t t = in.byte();
        const std::uint16_t gap = in.u16();
        const std::uint8_t s = in.byte();
        static constexpr std::uint8_t kTypes[4] = {1, 1, 2, REGION_UNVERIFIED};
        // Counting from the end of the previous region keeps the regions ascending and free of
        // overlap. Without bit 2 of t only the gap's low byte counts: 0x1234 becomes 0x34.
        const Region r{kTypes[t & 3], next + (t & 4 ? gap : gap & 0xFFu), 1u + s % kMaxRegionUnits};
        next = r.address + r.size;
        regions_.push_back(r);
        p << "&region=" << unsigned{r.type} << ":" << r.address << ":" << r.size;
    }
    std::string text;
    if (g & 0x10) {
        std::size_t n = 0;
        const std::uint8_t* rest = in.rest(n);
        text.assign(reinterpret_cast<const char*>(rest), n);
    } else {
        ihex::Bytes bytes;
        for (std::size_t k = in.byte() % 6; k > 0; --k) {
            const Region& r = regions_[in.byte() % regions_.size()];
            const std::uint16_t offset = in.u16();
            const std::size_t length = in.byte() % 64 + 1;
            const std::uint8_t seed = in.byte();
            // The index comes from the element's position, so r must stay a reference into
            // regions_. A block may start up to 2 * b_ bytes past its region: 10 units of 2 bytes
            // allow offsets 0 to 24.
            const std::uint64_t at = start(static_cast<std::size_t>(&r - regions_.data())) +
                                     offset % (std::uint64_t{r.size} * b_ + 2 * b_ + 1);
            for (std::size_t i = 0; i < length; ++i)
                bytes[at + i] = seed == 0xFF ? 0xFF : static_cast<std::uint8_t>(seed ^ (i * 0x9Du));
        }
        text = ihex::encode(bytes, kWidths[(g >> 5) & 3]);
    }
    // The same NAME for every input, and the device forgotten when the run
    // ends, however it ends: each input has a new device of its own.
    const ForgetSimulatedDevice forget{p.str()};
    const std::string& path = forget.path;
    const std::string input = scratchPath("round-trip-in"), saved = scratchPath("round-trip-saved");
    // The name repeats within a process, so a file left from an earlier input could otherwise be
    // taken for this run's save.
    std::remove(saved.c_str());
    if (!writeFile(input, text)) return problems.push_back("cannot write " + input);

    char error[256];
    if (!step("qm_open", qm_open(path.c_str(), &session_, error, sizeof error))) {
        problems.back() += error;
        return;
    }
    qm_memory_map map = QM_INIT(qm_memory_map);
    Images blank, loaded, readBack, reloaded;
    qm_hex_report report = QM_INIT(qm_hex_report);
    const ihex::Decoded decoded = ihex::decode(text);
    if (step("the query", qm_query(session_, &map)) && images(blank)) {
        // From the file, or from memory.
        const qm_status load = g & 0x80 ? qm_load_hex_memory(session_, text.data(), text.size(), nullptr, &report)
                                        : qm_load_hex(session_, input.c_str(), nullptr, &report);
        // When the strict decoder refuses the text, the load's status is not judged; a text that
        // loads anyway still makes the round trip.
        if (decoded.ok) {
            // The strict decoder's bytes inside the regions.
            std::size_t stored = 0, filler = 0;
            Images expected = blank;
            for (std::size_t i = 0; i < regions_.size(); ++i)
                for (std::size_t o = 0; o < expected[i].size(); ++o)
                    if (const auto it = decoded.bytes.find(start(i) + o); it != decoded.bytes.end()) {
                        expected[i][o] = it->second;
                        // Counted apart because a file that touches only filler bytes is held to
                        // neither outcome below.
                        ++(isFillerByte(b_, start(i) + o) ? filler : stored);
                    }
            if (stored == 0 && filler == 0) step("a file with no byte in the regions", load, QM_ERR_NOTHING_TO_PROGRAM);
            else if (stored != 0 && step("a strict file", load) && images(loaded))
                compare("the load and the strict decoder differ", loaded, expected, false);
        }
        // loaded is still empty if the branch above did not fetch it, for instance when the strict
        // decoder refused the text. An earlier problem ends the run here.
        if (load == QM_OK && (loaded.empty() ? images(loaded) : true) && problems.empty()) {
            if (step("the erase", qm_erase(session_)) && step("the ready wait", qm_wait_ready(session_, 0)) &&
                step("programming", qm_program(session_)) && step("the verify", qm_verify(session_)) &&
                step("the read", qm_read(session_)) && images(readBack)) {
                compare("read back and loaded differ", readBack, loaded, false);
                if (step("the save", qm_save_hex(session_, saved.c_str()))) {
                    const ihex::Decoded file = ihex::decode(readFile(saved));
                    if (!file.ok) {
                        problems.push_back("the saved file is not strict Intel HEX: " + file.why);
                    } else {
                        // Starting from the blank images makes an address the file leaves out
                        // count as blank, which the full comparison below then tests.
                        Images inFile = blank;
                        std::size_t inRegions = 0;
                        for (std::size_t i = 0; i < regions_.size(); ++i)
                            for (std::size_t o = 0; o < inFile[i].size(); ++o)
                                if (const auto it = file.bytes.find(start(i) + o); it != file.bytes.end()) {
                                    inFile[i][o] = it->second;
                                    ++inRegions;
                                }
                        // Regions do not overlap, so a decoded byte is counted at most once and a
                        // shortfall means bytes outside them.
                        if (inRegions != file.bytes.size()) problems.push_back("the saved file has bytes outside the regions");
                        compare("the saved file and the read-back images differ", inFile, readBack, true);
                        // A saved file without data must be refused on reload with
                        // QM_ERR_NOTHING_TO_PROGRAM, and there are then no reloaded images to
                        // compare.
                        const bool empty = file.bytes.empty();
                        if (step("the second query", qm_query(session_, &map)) &&
                            step("loading the saved file", qm_load_hex(session_, saved.c_str(), nullptr, &report),
                                 empty ? QM_ERR_NOTHING_TO_PROGRAM : QM_OK) &&
                            !empty && images(reloaded))
                            compare("the saved file loads differently from the read-back images", reloaded, readBack, true);
                    }
                }
            }
        }
    }
    qm_close(session_);
    std::remove(input.c_str());
    std::remove(saved.c_str());
}

}  // namespace

std::vector<std::string> CheckRoundTripInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    Run run;
    run.go(in);
    return run.problems;
}

}  // namespace qm::fuzz
