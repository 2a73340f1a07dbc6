#pragma once
// Placement and findings: the data bytes of each record stored in the region
// images of the memory map, and the report's account of them (what was placed
// and dropped, and where; bytes given again with other values; non-zero
// bytes where a two-byte device stores nothing; other findings by place).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>

#include "image/hex_loader.h"
#include "image/memory_map.h"

namespace qm {

// One finding into its count and its first kFindingsKept places.
inline void noteFinding(std::uint64_t& count, std::array<std::uint64_t, kFindingsKept>& first, std::uint64_t where) {
    if (count < kFindingsKept) first[static_cast<std::size_t>(count)] = where;
    ++count;
}

// The image bytes of one region that records gave so far, as merged ranges of
// image offsets (apart and not touching), so that a new run is compared with
// the image only where it overlaps bytes given before: the cost follows the
// number of ranges, not the image size. A file of very many scattered ranges
// (more than one per 1024 image bytes, and more than 4096) would make the
// ranges cost nearly as much as one bit per image byte: the record then moves
// to such a bitmap, so that its memory stays below an eighth of the image
// whatever the file. Without memory for it the check is given up (incomplete).
class GivenBytes {
public:
    // Before `n` bytes are stored at image offset `first`: calls
    // differs(offset) for every byte given before whose image value is not the
    // new one, and records the run as given. False when the check was given up.
    template <typename Differs>
    bool add(std::uint64_t imageBytes, const std::uint8_t* image, std::uint64_t first, const std::uint8_t* bytes,
             std::uint64_t n, Differs&& differs) {
        if (gaveUp_) return false;
        const std::uint64_t end = first + n;
        if (bits_) return addBits(image, first, bytes, n, differs);
        // The usual file: each record continues the last range touched.
        if (last_ != ranges_.end() && last_->first <= first && first <= last_->second) {
            if (end < nextFirst_) {
                compare(image, first, std::min(end, last_->second), first, bytes, differs);
                last_->second = std::max(last_->second, end);
                return true;
            }
        }
        auto it = ranges_.upper_bound(first);  // the first range starting after `first`
        if (it != ranges_.begin() && std::prev(it)->second >= first) --it;
        std::uint64_t joinedFirst = first, joinedEnd = end;
        while (it != ranges_.end() && it->first <= end) {
            compare(image, std::max(first, it->first), std::min(end, it->second), first, bytes, differs);
            joinedFirst = std::min(joinedFirst, it->first);
            joinedEnd = std::max(joinedEnd, it->second);
            it = ranges_.erase(it);
        }
        last_ = ranges_.emplace_hint(it, joinedFirst, joinedEnd);
        nextFirst_ = it == ranges_.end() ? ~std::uint64_t{0} : it->first;
        if (ranges_.size() > std::max<std::uint64_t>(4096, imageBytes / 1024)) toBits(imageBytes);
        return !gaveUp_;
    }

private:
    // Bytes [from, to) of the run that starts at `first` against the image.
    template <typename Differs>
    static void compare(const std::uint8_t* image, std::uint64_t from, std::uint64_t to, std::uint64_t first,
                        const std::uint8_t* bytes, Differs& differs) {
        if (from >= to || std::memcmp(image + from, bytes + (from - first), static_cast<std::size_t>(to - from)) == 0)
            return;
        for (std::uint64_t i = from; i < to; ++i)
            if (image[i] != bytes[i - first]) differs(i);
    }

    void toBits(std::uint64_t imageBytes) {
        const std::uint64_t words = (imageBytes + 63) / 64;
        bits_.reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(words)]());
        if (bits_) {
            for (const auto& [first, end] : ranges_)
                for (std::uint64_t i = first; i < end; ++i) bits_[i / 64] |= std::uint64_t{1} << (i % 64);
        } else {
            gaveUp_ = true;
        }
        ranges_.clear();
        last_ = ranges_.end();
    }

    // One bit per image byte, 64 to a word: a word's bits are tested one by
    // one only when some of them were given before.
    template <typename Differs>
    bool addBits(const std::uint8_t* image, std::uint64_t offset, const std::uint8_t* bytes, std::uint64_t n,
                 Differs& differs) {
        for (std::uint64_t k = 0; k < n;) {
            const std::uint64_t at = offset + k;
            const auto shift = static_cast<unsigned>(at % 64);
            const std::uint64_t take = std::min<std::uint64_t>(64 - shift, n - k);
            const std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1) << shift;
            std::uint64_t& word = bits_[at / 64];
            for (std::uint64_t again = word & mask; again != 0; again &= again - 1) {
                const std::uint64_t i = at - shift + static_cast<unsigned>(std::countr_zero(again));
                if (image[i] != bytes[i - offset]) differs(i);
            }
            word |= mask;
            k += take;
        }
        return true;
    }

    std::map<std::uint64_t, std::uint64_t> ranges_;  // first offset -> end offset
    std::map<std::uint64_t, std::uint64_t>::iterator last_ = ranges_.end();
    std::uint64_t nextFirst_ = 0;  // where the range after last_ starts (all ones: none)
    std::unique_ptr<std::uint64_t[]> bits_;
    bool gaveUp_ = false;
};

// Stores data bytes in the region images: each byte in the image of the region
// whose range holds its own address (regionHoldingByte), and keeps in the
// report what was placed, what was dropped, the image bytes given again with
// other values, and non-zero bytes where a two-byte device stores nothing.
class HexImageWriter {
public:
    HexImageWriter(MemoryMap& map, HexLoadReport& report);

    // `n` data bytes of one record from byte address `first` on.
    void place(std::uint64_t first, const std::uint8_t* bytes, std::size_t n);

private:
    RegionAtByte regionAt(std::uint64_t a);
    void store(std::uint8_t region, std::uint8_t* image, std::uint64_t offset, const std::uint8_t* bytes,
               std::size_t n, bool programmed = true);
    void fillerData(std::uint64_t first, const std::uint8_t* bytes, std::size_t n);
    void placedRun(std::uint64_t first, std::uint64_t n);
    void drop(std::uint64_t first, std::uint64_t n);

    MemoryMap& map_;
    HexLoadReport& report_;
    RegionAtByte cached_{kNoRegion, 0, 0};
    std::uint64_t cachedFrom_ = 1;
    std::uint8_t* cachedImage_ = nullptr;
    std::uint64_t imageBytes_[kMemoryRegionSlots] = {};
    std::uint64_t regionStart_[kMemoryRegionSlots] = {};
    std::size_t lastPlaced_ = 0;  // the placed range the last run went to
    GivenBytes given_[kMemoryRegionSlots];
    bool beyondSeen_ = false, placedBeyondSeen_ = false;
    std::uint64_t beyondEnd_ = 0, placedBeyondEnd_ = 0;
};

}  // namespace qm
