#include "image/memory_map.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/wire.h"

namespace qm {
namespace {

// No region image is larger than this. A device that reports a bigger region
// gets the same treatment as an image that cannot be allocated, instead of a
// multi-gigabyte allocation and fill (or, on 32-bit, a wrapped short one).
constexpr std::uint64_t kMaxImageBytes = 64ull * 1024 * 1024;

std::uint64_t imageBytesOf(const MemoryRegion& region, std::uint64_t b) {
    return (static_cast<std::uint64_t>(region.size.get()) + 1) * b;
}

}  // namespace

std::uint8_t* MemoryMap::getMemoryRegion(std::uint8_t region) const {
    return region < kMemoryRegionSlots ? slots_[region] : nullptr;
}

void MemoryMap::setMemoryRegion(std::uint8_t region, std::uint8_t* p) {
    if (region < kMemoryRegionSlots) slots_[region] = p;
}

RegionAtByte MemoryMap::regionHoldingByte(std::uint64_t byteAddress) const {
    const std::uint64_t b = bytesPerAddress;
    const std::uint8_t count =
        memoryRegions ? (memoryRegionsDetected < kMemoryRegionSlots ? memoryRegionsDetected
                                                                    : static_cast<std::uint8_t>(kMemoryRegionSlots))
                      : 0;
    RegionAtByte at{kNoRegion, 0, ~std::uint64_t{0}};
    for (std::uint8_t i = 0; i < count; ++i) {
        const MemoryRegion& r = memoryRegions[i];
        const std::uint64_t start = std::uint64_t{r.address.get()} * b;
        const std::uint64_t end = (std::uint64_t{r.address.get()} + r.size.get()) * b;
        if (start >= end) continue;  // holds nothing
        if (start <= byteAddress && byteAddress < end) {
            at.region = i;
            at.start = start;
            if (end < at.runEnd) at.runEnd = end;
            return at;
        }
        // A region ahead in map order that starts higher up takes over there.
        if (start > byteAddress && start < at.runEnd) at.runEnd = start;
    }
    return at;
}

std::uint64_t MemoryMap::imageBytes(std::uint8_t region) const {
    return memoryRegions && region < kMemoryRegionSlots ? imageBytesOf(memoryRegions[region], bytesPerAddress) : 0;
}

void MemoryMap::releaseMemoryRegions() {
    for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i) {
        if (std::uint8_t* p = getMemoryRegion(i)) {
            if (!imagesBorrowed) std::free(p);
            setMemoryRegion(i, nullptr);
        }
    }
    imagesBorrowed = false;
}

void MemoryMap::rebuildMemoryRegions() {
    releaseMemoryRegions();
    if (deferImages) return;
    const std::uint64_t b = bytesPerAddress;
    const std::uint8_t count = memoryRegions ? memoryRegionsDetected : 0;
    const std::uint8_t slots = count < kMemoryRegionSlots ? count : static_cast<std::uint8_t>(kMemoryRegionSlots);

    for (std::uint8_t i = 0; i < slots; ++i) {
        const std::uint64_t bytes = imageBytesOf(memoryRegions[i], b);
        // One byte at least, so that a zero-width image (unknown family) is not
        // mistaken for a failed allocation; such a map is refused by its users.
        auto* const image = bytes <= kMaxImageBytes
                                ? static_cast<std::uint8_t*>(std::malloc(bytes ? static_cast<std::size_t>(bytes) : 1))
                                : nullptr;
        setMemoryRegion(i, image);
        if (!image) {
            if (trace) QM_TRACE(*trace, "??? malloc failed ???");
            releaseMemoryRegions();
            return;
        }
    }

    // Blank fill. The trailing address unit gets the same pattern, so that a
    // read-back rounded up past the region end compares against blank memory.
    for (std::uint8_t i = 0; i < slots; ++i) {
        std::uint8_t* const image = getMemoryRegion(i);
        const auto total = static_cast<std::size_t>(imageBytesOf(memoryRegions[i], b));
        std::memset(image, 0xFF, total);
        if (b == 2)
            for (std::size_t k = firstFillerOffset(memoryRegions[i].address.get()); k < total; k += 4) image[k] = 0x00;
    }
}

bool MemoryMap::resetMemoryMap() {
    releaseMemoryRegions();
    std::free(memoryRegions);
    memoryRegions = static_cast<MemoryRegion*>(std::malloc(kMemoryRegionSlots * sizeof(MemoryRegion)));
    if (memoryRegions) std::memset(memoryRegions, 0, kMemoryRegionSlots * sizeof(MemoryRegion));
    memoryRegionsDetected = 0;
    for (std::uint8_t i = 0; i < kMemoryRegionSlots; ++i) setMemoryRegion(i, nullptr);
    return memoryRegions != nullptr;
}

void MemoryMap::freeMemoryMap() {
    releaseMemoryRegions();
    std::free(memoryRegions);
    memoryRegions = nullptr;
    memoryRegionsDetected = 0;
}

bool MemoryMap::deviceGeometryUsable() const {
    return (bytesPerAddress == 1 || bytesPerAddress == 2) && bytesPerPacket >= bytesPerAddress &&
           bytesPerPacket <= kReportDataSize;
}

MemoryMapCheck MemoryMap::checkMemoryMap() const {
    if (!deviceGeometryUsable()) return {MemoryMapFault::Geometry};
    if (!memoryRegions) return {MemoryMapFault::NoTable};
    if (memoryRegionsDetected > kMemoryRegionSlots) return {MemoryMapFault::TooManyRegions};
    const std::uint64_t b = bytesPerAddress;
    for (std::uint8_t i = 0; i < memoryRegionsDetected; ++i) {
        const MemoryRegion& r = memoryRegions[i];
        const std::uint64_t end = static_cast<std::uint64_t>(r.address.get()) + r.size.get();
        // Region ends and byte addresses are 32-bit quantities everywhere.
        if (end > 0xFFFFFFFFull || end * b > 0xFFFFFFFFull) return {MemoryMapFault::PastAddressSpace, i};
        if (!getMemoryRegion(i)) return {MemoryMapFault::NoImage, i};
    }
    // A region covers [address, address + size); one of size 0 covers nothing.
    for (std::uint8_t i = 1; i < memoryRegionsDetected; ++i) {
        const std::uint64_t start = memoryRegions[i].address.get();
        const std::uint64_t end = start + memoryRegions[i].size.get();
        for (std::uint8_t k = 0; k < i; ++k) {
            const std::uint64_t otherStart = memoryRegions[k].address.get();
            const std::uint64_t otherEnd = otherStart + memoryRegions[k].size.get();
            if (start < end && otherStart < otherEnd && start < otherEnd && otherStart < end)
                return {MemoryMapFault::Overlap, i, k};
        }
    }
    return {};
}

bool MemoryMap::memoryMapUsable() const { return checkMemoryMap().fault == MemoryMapFault::None; }

}  // namespace qm
