/*
 * Plays the device side of the bootloader protocol against a memory it keeps itself. receive()
 * decodes the command, address and length and hands on to erase(), program() or queryResponse().
 * The constructor turns the configured regions, given in address units, into sorted, disjoint
 * spans of byte addresses, which spanOf() searches. Single bytes go through readByte() and
 * writeByte(), which deal with blank values, unimplemented bytes and pages not yet taken. runOn_
 * carries the write position from one program packet to the next.
 */
#include "sim/bootloader_model.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sim/example_firmware.h"

namespace qm::sim {
namespace {

// Largest memory page, in bytes.
constexpr std::uint64_t kPageBytes = 1 << 20;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

BootloaderModel::BootloaderModel(DeviceConfig config) : config_(std::move(config)) {
    const std::uint64_t b = bytesPerAddress();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const RegionSpec& r : config_.regions)
        if (r.size != 0) ranges.emplace_back(r.address * b, (std::uint64_t{r.address} + r.size) * b);
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [start, end] : ranges) {
        // Sorting by start means that only the last span can meet the next range. Touching ranges
        // merge too: [0x800, 0xB000) and [0xB000, 0xB010) become [0x800, 0xB010). The max keeps a
        // range that lies wholly inside the span from shortening it.
        if (!spans_.empty() && start <= spans_.back().end) {
            spans_.back().end = std::max(spans_.back().end, end);
            continue;
        }
        spans_.push_back(Span{start, end, {}});
    }
    // Rounds up, so a span of 43008 bytes gets one page entry and one of 1 MiB + 1 byte gets two.
    // The entries start as empty vectors; writeByte() indexes them, so they must exist before the
    // example firmware is loaded.
    for (Span& span : spans_) span.pages.resize(static_cast<std::size_t>((span.end - span.start + kPageBytes - 1) / kPageBytes));
    if (config_.exampleFirmware)
        for (const auto& [start, bytes] : sim::exampleFirmware(config_))
            for (std::size_t k = 0; k < bytes.size(); ++k) writeByte(std::uint64_t{start} + k, bytes[k]);
}

std::uint32_t BootloaderModel::bytesPerAddress() const { return config_.familyCode == 2 ? 2 : 1; }

bool BootloaderModel::phantom(std::uint64_t byteAddress) const {
    return config_.phantomBytes && bytesPerAddress() == 2 && (byteAddress + 1) % 4 == 0;
}

std::uint8_t BootloaderModel::blankValue(std::uint64_t byteAddress) const {
    return phantom(byteAddress) ? 0x00 : 0xFF;
}

const BootloaderModel::Span* BootloaderModel::spanOf(std::uint64_t byteAddress) const {
    const auto it = std::upper_bound(spans_.begin(), spans_.end(), byteAddress,
                                     [](std::uint64_t a, const Span& s) { return a < s.start; });
    // upper_bound gives the first span that starts after the address, so only the one before it
    // can hold the address; at begin() there is none.
    if (it == spans_.begin()) return nullptr;
    const Span& span = *std::prev(it);
    return byteAddress < span.end ? &span : nullptr;
}

bool BootloaderModel::inRegion(std::uint64_t byteAddress) const { return spanOf(byteAddress) != nullptr; }

std::uint8_t BootloaderModel::readByte(std::uint64_t byteAddress) const {
    if (phantom(byteAddress)) return 0x00;
    if (const Span* span = spanOf(byteAddress)) {
        const std::uint64_t offset = byteAddress - span->start;
        const std::vector<std::uint8_t>& page = span->pages[static_cast<std::size_t>(offset / kPageBytes)];
        return page.empty() ? blankValue(byteAddress) : page[static_cast<std::size_t>(offset % kPageBytes)];
    }
    const auto it = outside_.find(byteAddress);
    return it == outside_.end() ? blankValue(byteAddress) : it->second;
}

void BootloaderModel::writeByte(std::uint64_t byteAddress, std::uint8_t value) {
    if (phantom(byteAddress)) return;
    if (const Span* found = spanOf(byteAddress)) {
        Span& span = spans_[static_cast<std::size_t>(found - spans_.data())];
        const std::uint64_t offset = byteAddress - span.start;
        std::vector<std::uint8_t>& page = span.pages[static_cast<std::size_t>(offset / kPageBytes)];
        if (page.empty()) {
            // A blank value changes nothing on an untouched page, so no page is taken for it.
            if (value == blankValue(byteAddress)) return;
            // Dividing first rounds down to the page start: offset 0x123456 lies in the page at
            // offset 0x100000. The last page is cut to the span's end, and the fill goes by real
            // byte addresses so that unimplemented bytes stay 0x00.
            const std::uint64_t first = span.start + offset / kPageBytes * kPageBytes;
            page.resize(static_cast<std::size_t>(std::min(kPageBytes, span.end - first)));
            for (std::size_t k = 0; k < page.size(); ++k) page[k] = blankValue(first + k);
        }
        page[static_cast<std::size_t>(offset % kPageBytes)] = value;
        return;
    }
    if (value == blankValue(byteAddress))
        outside_.erase(byteAddress);
    else
        outside_[byteAddress] = value;
}

std::size_t BootloaderModel::storedBytes() const {
    std::size_t n = outside_.size();
    for (const Span& span : spans_)
        for (const auto& page : span.pages) n += page.size();
    return n;
}

std::vector<std::uint8_t> BootloaderModel::regionBytes(std::size_t region) const {
    const RegionSpec& r = config_.regions.at(region);
    const std::uint64_t b = bytesPerAddress();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(r.size * b));
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = readByte(r.address * b + k);
    return out;
}

void BootloaderModel::erase() {
    ++erases_;
    // Swapping with an empty vector gives the page's memory back, which clear() would not do; an
    // empty page then reads as blank again.
    for (Span& span : spans_)
        for (auto& page : span.pages) std::vector<std::uint8_t>().swap(page);
    outside_.clear();
}

void BootloaderModel::program(const Report& in, std::uint32_t address, std::uint8_t length) {
    ++programs_;
    const std::uint64_t b = bytesPerAddress();
    std::uint64_t at = address * b;
    if (runOn_) {
        // A 56-byte packet at address 0x400 with two bytes per address leaves runOn_ at byte
        // 0x838, so the next packet matches if it names 0x41C. A mismatch is counted, and the data
        // still goes to the run-on position.
        if (*runOn_ / b != address) ++runOnMismatches_;
        at = *runOn_;
    }
    // The data is right-aligned in the report: 56 bytes lie in bytes 9 to 64 of the 65.
    const std::size_t first = kReportSize - length;
    for (std::size_t k = 0; k < length; ++k, ++at) {
        // A byte outside every region is dropped, but the loop still advances the position, so
        // later bytes keep their place.
        if (!inRegion(at)) {
            ++strayWrites_;
            continue;
        }
        writeByte(at, in[first + k]);
    }
    runOn_ = at;
}

Report BootloaderModel::queryResponse() const {
    if (config_.queryResponse) return *config_.queryResponse;
    Report r{};
    r[1] = CMD_QUERY;
    r[2] = config_.packetDataSize;
    r[3] = config_.familyCode;
    std::size_t at = kQueryRegionRecordsOffset;
    for (const RegionSpec& region : config_.regions) {
        if (at + kRegionRecordSize > r.size()) break;
        r[at] = region.type;
        putLe32(&r[at + 1], region.address);
        putLe32(&r[at + 5], region.size);
        at += kRegionRecordSize;
    }
    if (at < r.size()) r[at] = 0xFF;  // end of the region list (REGION_LIST_END)
    return r;
}

void BootloaderModel::receive(const Report& in, std::vector<Report>& answers) {
    const std::uint8_t command = in[1];
    const std::uint32_t address = le32(&in[2]);
    // A length byte above kReportDataSize is cut to it, which keeps the data offset kReportSize -
    // length inside the report, here and in program().
    const std::uint8_t length = std::min<std::uint8_t>(in[6], static_cast<std::uint8_t>(kReportDataSize));
    const std::uint64_t b = bytesPerAddress();
    switch (command) {
    case CMD_QUERY:
        answers.push_back(queryResponse());
        break;
    case CMD_ERASE:
        erase();
        runOn_.reset();
        break;
    case CMD_PROGRAM:
        program(in, address, length);
        break;
    case CMD_PROGRAM_END:
        ++programEnds_;
        runOn_.reset();
        break;
    // Reads and queries leave runOn_ alone, so one sent between two program packets does not break
    // their run.
    case CMD_READ_DATA: {
        Report r{};
        r[1] = CMD_READ_DATA;
        putLe32(&r[2], address);
        r[6] = length;
        const std::size_t first = kReportSize - length;
        for (std::size_t k = 0; k < length; ++k) r[first + k] = readByte(address * b + k);
        answers.push_back(r);
        break;
    }
    case CMD_RESET:
        ++resets_;
        runOn_.reset();
        break;
    default:
        ++unknown_;
        break;
    }
}

}  // namespace qm::sim
