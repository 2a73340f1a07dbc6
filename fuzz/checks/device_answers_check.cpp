#include "checks/device_answers_check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "checks/byte_reader.h"
#include "hex_writer.h"
#include "protocol/session.h"
#include "host/contract.h"
#include "image/memory_map.h"
#include "protocol/readback.h"
#include "common/wire.h"
#include "quillmere.h"
#include "sim/sim_platform.h"

namespace qm::fuzz {
namespace {

using sim::Report;

// Largest region the harness lets a device report, in address units, short of
// sizes that no image can be made for (those are kept: the library refuses
// them at once). Keeps one update to a few hundred read requests.
constexpr std::uint32_t kMaxRegionUnits = 2048;
constexpr std::uint64_t kUnitsNoImageFits = 0x04000000;  // 64 MiB at one byte per address

// The update's fixed waits at their longest: before the search, before the
// query, after the erase, and before the final reset after a failure.
constexpr std::uint64_t kFixedWaitsUs = (5000 + 2500 + 5000 + 10000) * 1000ull;
// A blocking report read gives up after this; the update makes two (query and
// handshake).
constexpr std::uint64_t kBlockingReadUs = platform::kReportTransferTimeoutMs * 1000ull;
// Between two activities of the read-back (a request issued or an answer
// consumed) the watchdog allows two checks 10 s apart, plus a clock step each.
constexpr std::uint64_t kActivityGapUs = 22'000'000;
constexpr std::uint64_t kPollStepUs = 20;
constexpr std::uint64_t kIdleStepUs = 1'000'000;

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A virtual clock that polls in small steps while an answer is due and jumps
// ahead (up to a second) while nothing is, so that a silent device costs a few
// dozen polling cycles, not a million. It also counts the cycles: past the
// limit the run has stalled, and the clock then moves on by an hour per cycle
// so that any watchdog fires; a run that still does not end is stopped.
class FuzzClock final : public sim::Clock {
public:
    std::uint64_t nowUs() const override { return now_; }
    void waitUntilUs(std::uint64_t us) override { now_ = std::max(now_, us); }
    bool real() const override { return false; }
    // Polling cycles allowed: a base, and more for every answer the device made.
    std::uint64_t limit() const { return base + 64 * (answers ? *answers : 0); }
    void yield() override {
        ++yields_;
        if (yields_ > limit()) {
            stalled_ = true;
            now_ += 3'600'000'000ull;
            if (yields_ > 2 * limit() + 1'000'000) {
                std::fprintf(stderr, "device answers: the update never ends (%llu polling cycles)\n",
                             static_cast<unsigned long long>(yields_));
                std::abort();
            }
            return;
        }
        std::uint64_t step = kIdleStepUs;
        if (device)
            if (const auto due = device->nextAnswerTime()) step = *due > now_ ? std::min(*due - now_, kIdleStepUs) : 0;
        now_ += std::max(step, kPollStepUs);
    }

    sim::SimDevice* device = nullptr;
    std::uint64_t base = 0;
    const std::size_t* answers = nullptr;
    std::uint64_t yields_ = 0;
    bool stalled_ = false;

private:
    std::uint64_t now_ = 0;
};

// --- The device the input describes ---------------------------------------------------------

struct Layout {
    std::uint32_t b = 0;  // 0: a family the library does not know
    std::uint8_t packet = 0;
    std::vector<sim::RegionSpec> regions;  // as the library will read them
};

// Region sizes as the harness allows them (see kMaxRegionUnits).
std::uint32_t clampSize(std::uint32_t size) {
    if (size > kMaxRegionUnits && size <= kUnitsNoImageFits) return size % (kMaxRegionUnits + 1);
    return size;
}

// Whole region records an answer has room for: bytes 4 to 57.
constexpr std::size_t kRecordsInAnswer = 6;

// The regions an answer lists: every whole record up to the first end marker.
Layout readLayout(Report& answer, bool clamp) {
    Layout l;
    const std::uint8_t family = answer[3];
    l.b = family == 1 || family == 3 ? 1 : family == 2 ? 2 : 0;
    l.packet = answer[2];
    for (std::size_t k = 0; k < kRecordsInAnswer; ++k) {
        std::uint8_t* record = &answer[4 + 9 * k];
        if (record[0] == REGION_LIST_END) break;
        if (clamp) putLe32(record + 5, clampSize(le32(record + 5)));
        l.regions.push_back({record[0], le32(record + 1), le32(record + 5)});
    }
    return l;
}

Report structuredAnswer(ByteReader& in) {
    Report r{};
    r[1] = CMD_QUERY;
    static constexpr std::uint8_t kFamilies[8] = {2, 1, 3, 2, 1, 2, 0, 7};
    static constexpr std::uint8_t kPackets[8] = {56, 57, 58, 16, 7, 2, 1, 3};
    r[3] = kFamilies[in.byte() & 7];
    const std::uint8_t p = in.byte();
    r[2] = p & 0x80 ? in.byte() : kPackets[p & 7];
    const std::size_t count = in.byte() % (kRecordsInAnswer + 1);
    std::uint32_t prevAddress = 0, prevSize = 0;
    std::size_t at = 4;
    for (std::size_t i = 0; i < count && at + 9 <= r.size(); ++i, at += 9) {
        const std::uint8_t t = in.byte();
        const std::uint16_t a16 = in.u16();
        const std::uint8_t s8 = in.byte();
        const std::uint8_t mode = in.byte();
        std::uint32_t address = a16, size = s8;
        switch (mode & 7) {
        case 1: address = std::uint32_t{a16} << 8; break;
        case 2: address = 0xFFFFFF00u | (a16 & 0xFFu); break;  // runs past the top of the range
        case 3: address = prevAddress + (a16 & 0x3Fu); break;  // overlaps the one before
        case 4: address = prevAddress + prevSize; break;       // right behind it
        case 5: address = (a16 & 0xFFu) | 1u; break;           // odd
        default: break;
        }
        switch ((mode >> 3) & 7) {
        case 0: size = 0; break;
        case 1: size = s8 & 0x0Fu; break;
        case 2: size = std::uint32_t{s8} * 8; break;
        case 3: size = 0x80000000u | s8; break;  // no image can be made for it
        case 4: size = 0xFFFFFFFFu - s8; break;
        default: break;
        }
        r[at] = t >= 0xF0 ? REGION_LIST_END : (t % 4 == 0 ? REGION_UNVERIFIED : t % 4);
        putLe32(&r[at + 1], address);
        putLe32(&r[at + 5], size);
        prevAddress = address;
        prevSize = size;
    }
    if (at < r.size()) r[at] = REGION_LIST_END;
    return r;
}

// Temporary HEX file, one per process, written for each run and removed after
// it (libFuzzer ends its processes without running static destructors).
const std::string& hexPath() {
    static const std::string path = [] {
        std::error_code ec;
        std::filesystem::path dir = "/dev/shm";
        if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path();
        return (dir / ("quillmere-fuzz-" + std::to_string(::getpid()) + ".hex")).string();
    }();
    return path;
}
bool writeFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Codes a pipelined transfer may complete with (0: success, but no report).
constexpr std::uint32_t kStatuses[6] = {sim::kErrorGenFailure, sim::kErrorInvalidHandle, sim::kErrorOperationAborted,
                                        234 /* more data */, sim::kErrorInvalidParameter, 0};

// --- What the device sent and what its memory holds -------------------------------------------

struct Observed {
    std::set<std::uint64_t> lies;                             // bytes an answer showed wrongly
    std::vector<std::pair<std::uint64_t, std::uint64_t>> read;  // byte ranges answers covered
};

Observed observe(const sim::SimDevice& device, std::uint32_t b) {
    Observed o;
    for (const sim::WireEntry& e : device.wireLog()) {
        if (e.direction != sim::Direction::FromDevice || !e.overlapped) continue;
        const std::uint64_t first = std::uint64_t{le32(&e.bytes[2])} * b;
        const std::uint8_t length = e.bytes[6];
        if (length > kReportDataSize) continue;
        for (std::size_t k = 0; k < length; ++k)
            if (e.bytes[65 - length + k] != device.model().readByte(first + k)) o.lies.insert(first + k);
        o.read.emplace_back(first, first + length);
    }
    std::sort(o.read.begin(), o.read.end());
    return o;
}

bool covered(const Observed& o, std::uint64_t byte) {
    auto it = std::upper_bound(o.read.begin(), o.read.end(), std::make_pair(byte, ~std::uint64_t{0}));
    for (; it != o.read.begin();) {
        --it;
        if (byte < it->second) return true;
        if (it->second + 64 < byte) break;  // no range is longer than 58 bytes
    }
    return false;
}


}  // namespace

std::vector<std::string> CheckDeviceAnswersInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> problems;
    auto report = [&](const std::string& what) { problems.push_back(what); };
    ByteReader in(data, size);

    // The query answer and the device behind it.
    const std::uint8_t control = in.byte();
    Report answer{};
    if ((control & 3) == 3) {
        for (std::size_t k = 1; k < answer.size(); ++k) answer[k] = in.byte();
    } else {
        answer = structuredAnswer(in);
    }
    const Layout layout = readLayout(answer, true);
    sim::DeviceConfig config;
    config.familyCode = answer[3];
    config.packetDataSize = answer[2];
    config.regions = layout.regions;
    config.queryResponse = answer;
    config.phantomBytes = (control & 4) == 0;

    // Firmware: a few runs of bytes, mostly inside the regions.
    hex::Content firmware;
    const std::size_t blocks = in.byte() % 5;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint8_t pick = in.byte();
        const std::uint16_t offset = in.u16();
        const std::size_t length = in.byte() % 60 + 1;
        const std::uint8_t seed = in.byte();
        std::uint32_t at = offset;
        if (!layout.regions.empty() && layout.b != 0) {
            const sim::RegionSpec& r = layout.regions[pick % layout.regions.size()];
            const std::uint64_t span = std::min<std::uint64_t>(std::uint64_t{r.size} * layout.b, 0x10000) + 2 * layout.b + 1;
            at = static_cast<std::uint32_t>(r.address * layout.b + offset % span);
        }
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t k = 0; k < length; ++k)
            bytes[k] = seed == 0xFF ? 0xFF : static_cast<std::uint8_t>(seed ^ (k * 0x9Du));
        firmware[at] = std::move(bytes);
    }
    if (!writeFile(hexPath(), hex::write(firmware))) return {"cannot write the HEX file " + hexPath()};

    // Device memory that goes bad once programming is over.
    struct Fault {
        std::uint8_t region;
        std::uint16_t offset;
        std::uint8_t flip;
    };
    std::vector<Fault> faults((control >> 3) & 3);
    for (Fault& f : faults) f = {in.byte(), in.u16(), static_cast<std::uint8_t>(in.byte() | 1)};

    // Answer delays (by answer number) and error completions.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> delays(in.byte() % 9);
    for (auto& [n, us] : delays) {
        n = in.byte();
        const std::uint8_t v = in.byte();
        us = v >= 0xF0 ? (v - 0xEFull) * 5'000'000 : (v & 0x3Fu) * 250ull;  // up to 80 s
    }
    sim::AnswerBehaviour behaviour;
    for (std::size_t k = in.byte() % 3; k > 0; --k) {
        const std::uint8_t n = in.byte();
        behaviour.readErrorStatus[n] = kStatuses[in.byte() % 6];
    }
    for (std::size_t k = in.byte() % 3; k > 0; --k) {
        const std::uint8_t n = in.byte();
        behaviour.writeErrorStatus[n] = kStatuses[in.byte() % 6];
    }
    if (!delays.empty())
        behaviour.extraLatencyUs = [delays](std::size_t n) {
            for (const auto& [k, us] : delays)
                if (k == n) return us;
            return std::uint64_t{0};
        };

    // The rest of the input rewrites the answers, one action per answer.
    std::size_t scriptSize = 0;
    const std::uint8_t* scriptBytes = in.rest(scriptSize);
    ByteReader script(scriptBytes, scriptSize);

    auto* clock = new FuzzClock;
    sim::SimPlatform os{std::unique_ptr<sim::Clock>(clock)};
    const std::shared_ptr<sim::SimDevice> device = os.addBootloader(config);
    device->behaviour = behaviour;
    clock->device = device.get();

    std::size_t answersMade = 0, passLeft = 0;
    bool memoryWentBad = false, querySeen = false;
    device->behaviour.rewriteAnswers = [&](const Report& received, std::vector<Report>& answers) {
        if (received[1] == CMD_READ_DATA && !memoryWentBad) {
            memoryWentBad = true;
            for (const Fault& f : faults) {
                if (layout.regions.empty() || layout.b == 0) break;
                const sim::RegionSpec& r = layout.regions[f.region % layout.regions.size()];
                const std::uint64_t bytes = std::uint64_t{r.size} * layout.b;
                if (bytes == 0) continue;
                const std::uint64_t at = std::uint64_t{r.address} * layout.b + f.offset % bytes;
                device->model().writeByte(at, device->model().readByte(at) ^ f.flip);
            }
            answers.clear();
            device->model().receive(received, answers);
        }
        // The update's query answer is the one the input gave (with the
        // harness's size limit); the script may drop or repeat it, or send
        // reports after it, but not change it.
        const bool queryAnswer = received[1] == CMD_QUERY && !querySeen;
        querySeen = querySeen || received[1] == CMD_QUERY;
        std::vector<Report> out;
        for (Report a : answers) {
            if (passLeft > 0 || script.left() == 0) {
                passLeft -= passLeft > 0;
                out.push_back(a);
                continue;
            }
            std::uint8_t op = script.byte();
            if (queryAnswer && ((op & 7) == 3 || (op & 7) == 4 || (op & 7) == 5)) op = 0;
            switch (op & 7) {
            case 0: passLeft = op >> 3; out.push_back(a); break;
            case 1: break;  // never answered
            case 2: out.push_back(a); out.push_back(a); break;
            case 3: putLe32(&a[2], le32(&a[2]) + static_cast<std::int8_t>(script.byte())); out.push_back(a); break;
            case 4: a[6] = script.byte(); out.push_back(a); break;
            case 5: {
                const std::size_t at = 1 + script.byte() % 64;
                a[at] = script.byte();
                out.push_back(a);
                break;
            }
            case 6: {  // a second report the device was not asked for
                out.push_back(a);
                putLe32(&a[2], le32(&a[2]) + static_cast<std::int8_t>(script.byte()));
                out.push_back(a);
                break;
            }
            default: {  // a report of the device's own making, ahead of the answer
                Report extra{};
                extra[1] = script.byte();
                putLe32(&extra[2], script.u32());
                extra[6] = script.byte();
                const std::uint8_t fill = script.byte();
                for (std::size_t k = 7; k < extra.size(); ++k) extra[k] = static_cast<std::uint8_t>(fill + k);
                out.push_back(extra);
                out.push_back(a);
                break;
            }
            }
        }
        answers = std::move(out);
        answersMade += answers.size();
    };

    // Read requests the verify pass can issue at most; the polling bound follows.
    std::uint64_t requests = 0;
    if (layout.b != 0 && layout.packet >= layout.b) {
        const std::uint64_t advance = layout.packet / layout.b;
        for (const sim::RegionSpec& r : layout.regions)
            if (r.type != REGION_UNVERIFIED) requests += (std::uint64_t{r.size} + advance - 1) / advance;
    }
    const std::uint64_t activities = 2 * std::min<std::uint64_t>(requests, 1u << 24);
    // Between two activities a few dozen cycles at most (see FuzzClock); each
    // answer the device makes can add some.
    clock->base = 64 * (activities + 8) + 64 * 1024;
    clock->answers = &answersMade;

    host::ContractState& contract = host::contract();
    bool result = false;
    {
        sim::ScopedPlatform installed(os);
        result = PerformFirmwareUpdate(hexPath().c_str());
        std::fflush(stdout);
        std::remove(hexPath().c_str());
    }
    const Error& error = contract.session.lastError;

    if (std::getenv("QM_FUZZ_VERBOSE")) {
        std::fprintf(stderr,
                     "error %s, result %d, %llu us, %llu polling cycles, %zu answers, %zu read requests, %zu writes; "
                     "%s (code %u, region %u)\n",
                     kindName(error.kind), result, static_cast<unsigned long long>(os.nowUs()),
                     static_cast<unsigned long long>(clock->yields_), answersMade, static_cast<std::size_t>(requests),
                     os.reportWrites(), error.message.c_str(), error.code, unsigned{error.region});
    }
    std::ostringstream where;
    where << " (error " << kindName(error.kind) << ", result " << result << ")";
    if (clock->stalled_)
        report("polling went on for " + std::to_string(clock->yields_) + " cycles" + where.str());
    const std::uint64_t boundUs = kFixedWaitsUs + 2 * kBlockingReadUs + (activities + 2) * kActivityGapUs +
                                  kBlockingReadUs + kIdleStepUs;
    if (os.nowUs() > boundUs)
        report("the update took " + std::to_string(os.nowUs()) + " us of virtual time, bound " +
               std::to_string(boundUs) + where.str());
    const std::uint64_t waitsMs = os.sleptMs();
    if (waitsMs * 1000 > kFixedWaitsUs) report("fixed waits of " + std::to_string(waitsMs) + " ms" + where.str());
    if (os.openChannels() || os.openEvents())
        report("left open: " + std::to_string(os.openChannels()) + " channels, " + std::to_string(os.openEvents()) +
               " events" + where.str());
    if (result == static_cast<bool>(error)) report("result and error disagree" + where.str());
    // Programming never began: the update stopped at the query or the HEX file
    // (every failure from the erase on is told as programming's or the verify's).
    const bool stoppedBeforeProgramming = !result && error.message.rfind("programming failed", 0) != 0 &&
                                          error.message.rfind("verify failed", 0) != 0;
    if (stoppedBeforeProgramming && device->model().eraseCount() != 0)
        report("the device was erased by an update that did not program it" + where.str());

    if (result) {
        if (device->model().eraseCount() == 0) report("true without erasing the device" + where.str());
        if (contract.session.map.memoryRegionsDetected != layout.regions.size())
            report("true, but the answer lists " + std::to_string(layout.regions.size()) + " regions and the update took " +
                   std::to_string(contract.session.map.memoryRegionsDetected));
        const std::uint32_t b = contract.session.map.bytesPerAddress;
        const Observed seen = observe(*device, b);
        for (std::uint8_t i = 0; i < contract.session.map.memoryRegionsDetected && problems.empty(); ++i) {
            if (contract.session.map.memoryRegions[i].type == REGION_UNVERIFIED) continue;
            const std::uint8_t* image = contract.session.map.getMemoryRegion(i);
            if (!image) {
                report("true with region " + std::to_string(i) + " without an image");
                break;
            }
            const std::uint64_t start = std::uint64_t{contract.session.map.memoryRegions[i].address.get()} * b;
            const std::uint64_t bytes = std::uint64_t{contract.session.map.memoryRegions[i].size.get()} * b;
            for (std::uint64_t o = 0; o < bytes; ++o) {
                const std::uint64_t at = start + o;
                if (isFillerByte(static_cast<std::uint8_t>(b), at)) continue;
                if (!covered(seen, at)) {
                    report("true, but byte address " + std::to_string(at) + " of region " + std::to_string(i) +
                           " was never read back");
                    break;
                }
                if (!seen.lies.count(at) && device->model().readByte(at) != image[o]) {
                    std::ostringstream s;
                    s << "true, but device byte address " << at << " holds 0x" << std::hex
                      << unsigned{device->model().readByte(at)} << " where region " << std::dec << unsigned{i}
                      << "'s image has 0x" << std::hex << unsigned{image[o]};
                    report(s.str());
                    break;
                }
            }
        }
    }
    contract.session.map.freeMemoryMap();
    return problems;
}

}  // namespace qm::fuzz
