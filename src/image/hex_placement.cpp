#include "image/hex_placement.h"

#include <algorithm>

namespace qm {
namespace {

// Adds the run [first, first + n) to merged ranges kept in address order,
// apart and not touching: the first kKept of them; runs beyond are counted.
// Returns the index of the range that took the run (`count` when counted).
std::size_t addRange(ByteRange* r, std::size_t& count, std::uint64_t& bytesBeyond, std::uint64_t& rangesBeyond,
              bool& beyondSeen, std::uint64_t& beyondEnd, std::uint64_t first, std::uint64_t n) {
    const std::uint64_t end = first + n;
    std::size_t i = 0;
    while (i < count && r[i].end < first) ++i;
    if (i < count && r[i].first <= end) {  // overlaps or touches r[i], maybe more after it
        ByteRange merged{std::min(first, r[i].first), end};
        std::size_t k = i;
        for (; k < count && r[k].first <= end; ++k) merged.end = std::max(merged.end, r[k].end);
        r[i] = merged;
        std::copy(r + k, r + count, r + i + 1);
        count -= k - i - 1;
        return i;
    }
    if (count < kDroppedRangesKept) {
        std::copy_backward(r + i, r + count, r + count + 1);
        r[i] = {first, end};
        ++count;
        return i;
    }
    bytesBeyond += n;
    if (!beyondSeen || first != beyondEnd) ++rangesBeyond;
    beyondSeen = true;
    beyondEnd = end;
    return count;
}

}  // namespace

HexImageWriter::HexImageWriter(MemoryMap& map, HexLoadReport& report) : map_(map), report_(report) {
    // The memory map does not change during a load.
    for (std::uint8_t i = 0; i < kMemoryRegionSlots && map.memoryRegions && i < map.memoryRegionsDetected; ++i) {
        imageBytes_[i] = map.imageBytes(i);
        regionStart_[i] = std::uint64_t{map.memoryRegions[i].address.get()} * map.bytesPerAddress;
    }
}

void HexImageWriter::place(std::uint64_t first, const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t previous = kNoRegion;  // the region that stored the byte before
    std::uint64_t previousStart = 0;
    for (std::size_t j = 0; j < n;) {
        const std::uint64_t a = first + j;
        const RegionAtByte at = regionAt(a);
        const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(n - j, at.runEnd - a));
        if (at.region != kNoRegion) {
            if (std::uint8_t* image = cachedImage_) {
                store(at.region, image, a - at.start, bytes + j, run);
                previous = at.region;
                previousStart = at.start;
            } else {  // no image (failed rebuild): the bytes are dropped, no other region tried
                drop(a, run);
                previous = kNoRegion;
            }
        } else {
            // In no region. A record that runs out of a region fills the
            // image's trailing address unit on the way, as far as it
            // reaches; a byte that another region holds never gets there.
            // Those bytes are never programmed, so they count as dropped.
            if (previous != kNoRegion) {
                const std::uint64_t imageEnd = previousStart + imageBytes_[previous];
                if (a < imageEnd) {
                    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(run, imageEnd - a));
                    store(previous, map_.getMemoryRegion(previous), a - previousStart, bytes + j, kept, false);
                }
            }
            drop(a, run);
            previous = kNoRegion;
        }
        j += run;
    }
}

// regionHoldingByte, remembering its last answer: the memory map does not
// change during a load, and the answer holds for the whole run.
RegionAtByte HexImageWriter::regionAt(std::uint64_t a) {
    if (a < cachedFrom_ || a >= cached_.runEnd) {
        cached_ = map_.regionHoldingByte(a);
        cachedFrom_ = a;
        cachedImage_ = cached_.region != kNoRegion ? map_.getMemoryRegion(cached_.region) : nullptr;
    }
    return cached_;
}

// `programmed` is false for bytes in an image's trailing address unit,
// which are kept in the image but never sent to the device.
void HexImageWriter::store(std::uint8_t region, std::uint8_t* image, std::uint64_t offset, const std::uint8_t* bytes,
           std::size_t n, bool programmed) {
    const std::uint64_t regionStart = regionStart_[region];
    if (report_.conflictCheckComplete) {
        const bool complete =
            given_[region].add(imageBytes_[region], image, offset, bytes, n, [&](std::uint64_t at) {
                noteFinding(report_.conflictingBytes, report_.firstConflicts, regionStart + at);
            });
        if (!complete) report_.conflictCheckComplete = false;
        report_.conflictingData = report_.conflictingBytes > 0;
    }
    std::memcpy(image + offset, bytes, n);
    if (programmed) {
        report_.bytesPlaced += n;
        if (map_.bytesPerAddress == 2) fillerData(regionStart + offset, bytes, n);
        placedRun(regionStart + offset, n);  // where they went, as the file counts byte addresses
    }
}

// Non-zero bytes where a two-byte device stores nothing (isFillerByte):
// every fourth byte address, from the first filler one of the run on.
void HexImageWriter::fillerData(std::uint64_t first, const std::uint8_t* bytes, std::size_t n) {
    std::size_t k = 0;
    while (k < n && !isFillerByte(2, first + k)) ++k;
    for (; k < n; k += 4)
        if (bytes[k] != 0) noteFinding(report_.fillerDataBytes, report_.firstFillerData, first + k);
}

void HexImageWriter::placedRun(std::uint64_t first, std::uint64_t n) {
    // The usual file: the run continues the range the last one went to,
    // and does not reach the next.
    ByteRange* r = report_.placedRanges.data();
    const std::size_t i = lastPlaced_, count = report_.placedRangeCount;
    if (i < count && r[i].first <= first && first <= r[i].end && (i + 1 == count || first + n < r[i + 1].first)) {
        r[i].end = std::max(r[i].end, first + n);
        return;
    }
    lastPlaced_ = addRange(r, report_.placedRangeCount, report_.bytesPlacedBeyond, report_.rangesPlacedBeyond,
                           placedBeyondSeen_, placedBeyondEnd_, first, n);
}

// A run of dropped bytes into the report's dropped ranges.
void HexImageWriter::drop(std::uint64_t first, std::uint64_t n) {
    if (n == 0) return;
    report_.bytesDropped += n;
    addRange(report_.droppedRanges.data(), report_.droppedRangeCount, report_.bytesDroppedBeyond,
             report_.rangesDroppedBeyond, beyondSeen_, beyondEnd_, first, n);
}

}  // namespace qm
