/*
 * Acts out the device side of the bootloader protocol on a memory image. receive() decodes one
 * command report, changes the image or a counter, and appends any answer to the caller's list. The
 * image is sparse: written_ holds only bytes that differ from their blank value, so an erase just
 * clears it. Reports carry device addresses, while the image is keyed by byte address, which is
 * the device address times bytesPerAddress().
 */
#include "sim/bootloader_model.h"

#include <algorithm>
#include <utility>

namespace qm::sim {
namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

BootloaderModel::BootloaderModel(DeviceConfig config) : config_(std::move(config)) {}

std::uint32_t BootloaderModel::bytesPerAddress() const { return config_.familyCode == 2 ? 2 : 1; }

// With two bytes per address, every fourth byte (3, 7, 11 and so on) has no storage: it reads as
// 0x00 and ignores writes.
bool BootloaderModel::phantom(std::uint64_t byteAddress) const {
    return config_.phantomBytes && bytesPerAddress() == 2 && (byteAddress + 1) % 4 == 0;
}

std::uint8_t BootloaderModel::blankValue(std::uint64_t byteAddress) const {
    return phantom(byteAddress) ? 0x00 : 0xFF;
}

// The arithmetic is 64-bit, so a region reaching the top of the 32-bit address range does not
// wrap. The end is exclusive.
bool BootloaderModel::inRegion(std::uint64_t byteAddress) const {
    const std::uint64_t b = bytesPerAddress();
    for (const RegionSpec& r : config_.regions) {
        const std::uint64_t start = static_cast<std::uint64_t>(r.address) * b;
        if (byteAddress >= start && byteAddress < start + static_cast<std::uint64_t>(r.size) * b) return true;
    }
    return false;
}

std::uint8_t BootloaderModel::readByte(std::uint64_t byteAddress) const {
    if (phantom(byteAddress)) return 0x00;
    const auto it = written_.find(byteAddress);
    return it == written_.end() ? blankValue(byteAddress) : it->second;
}

// A write replaces the old value outright, so no erase is needed first. Writing the blank value
// removes the entry, which keeps the map sparse.
void BootloaderModel::writeByte(std::uint64_t byteAddress, std::uint8_t value) {
    if (phantom(byteAddress)) return;
    if (value == blankValue(byteAddress))
        written_.erase(byteAddress);
    else
        written_[byteAddress] = value;
}

// An index past the last region throws std::out_of_range from at().
std::vector<std::uint8_t> BootloaderModel::regionBytes(std::size_t region) const {
    const RegionSpec& r = config_.regions.at(region);
    const std::uint64_t b = bytesPerAddress();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(r.size * b));
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = readByte(r.address * b + k);
    return out;
}

void BootloaderModel::erase() {
    ++erases_;
    written_.clear();
}

Report BootloaderModel::queryResponse() const {
    // A configured response is sent as it stands, whatever the regions say.
    if (config_.queryResponse) return *config_.queryResponse;
    Report r{};
    r[1] = CMD_QUERY;
    r[2] = config_.packetDataSize;
    r[3] = config_.familyCode;
    std::size_t at = kQueryRegionRecordsOffset;
    for (const RegionSpec& region : config_.regions) {
        // Regions that no longer fit whole are left out, and the end mark is written only if a
        // byte remains for it.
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
    // The clamp keeps the data offset computed from length inside the report's data area.
    const std::uint8_t length = std::min<std::uint8_t>(in[6], static_cast<std::uint8_t>(kReportDataSize));
    const std::uint64_t b = bytesPerAddress();
    switch (command) {
    case CMD_QUERY:
        answers.push_back(queryResponse());
        break;
    case CMD_ERASE:
        erase();
        break;
    case CMD_PROGRAM: {
        ++programs_;
        // Data sits at the end of the report: a length of 4 uses its last four bytes.
        const std::size_t first = kReportSize - length;
        for (std::size_t k = 0; k < length; ++k) {
            const std::uint64_t at = address * b + k;
            if (!inRegion(at)) {
                // A byte outside all regions is counted and dropped, while the rest of the packet
                // is still written.
                ++strayWrites_;
                continue;
            }
            writeByte(at, in[first + k]);
        }
        break;
    }
    case CMD_PROGRAM_END:
        ++programEnds_;
        break;
    case CMD_READ_DATA: {
        Report r{};
        r[1] = CMD_READ_DATA;
        putLe32(&r[2], address);
        r[6] = length;
        const std::size_t first = kReportSize - length;
        // Reads are not limited to regions; an address outside them gives blank values.
        for (std::size_t k = 0; k < length; ++k) r[first + k] = readByte(address * b + k);
        answers.push_back(r);
        break;
    }
    case CMD_RESET:
        ++resets_;
        break;
    default:
        ++unknown_;
        break;
    }
}

}  // namespace qm::sim
