#pragma once
// The memory map the device reports, its geometry, and one byte image per region.
//
// Region image of entry i with `size` S and B = bytesPerAddress: (S + 1) * B
// bytes, S * B content bytes followed by B trailing bytes outside the region.
// Device address a lies at image offset (a - address) * B. With B = 2 the
// device does not store the high byte of an odd address: that image byte is a
// filler byte (blank 0x00), decided by isFillerByte() from its device byte
// address, so a region that starts at an odd address has its filler bytes at
// offsets 1, 5, 9, ... and one that starts at an even address at 3, 7, 11, ...

#include <cstddef>
#include <cstdint>

#include "common/filler.h"
#include "common/le32.h"
#include "common/trace.h"

namespace qm {

inline constexpr std::uint8_t REGION_UNVERIFIED = 3;
inline constexpr std::uint8_t REGION_LIST_END = 0xFF;
// Entries of the memory map table, and image slots.
inline constexpr std::size_t kMemoryRegionSlots = 6;

struct MemoryRegion {
    std::uint8_t type;
    LE32 address;  // first device address, in address units
    LE32 size;     // number of address units
};
static_assert(sizeof(MemoryRegion) == 9);

// Which region holds a byte address (one per image byte, as Intel HEX files
// count; region bounds address * B up to (address + size) * B are computed in
// 64 bits): the first in memory-map order whose range holds it, or kNoRegion.
// `start` is that region's first byte address. Every byte address from the one
// asked up to, not including, `runEnd` gets the same answer.
inline constexpr std::uint8_t kNoRegion = 0xFF;
struct RegionAtByte {
    std::uint8_t region;
    std::uint64_t start;
    std::uint64_t runEnd;
};

// What makes the memory map unusable, for messages: the first fault found, and
// the regions it concerns.
enum class MemoryMapFault { None, Geometry, NoTable, TooManyRegions, PastAddressSpace, NoImage, Overlap };
struct MemoryMapCheck {
    MemoryMapFault fault = MemoryMapFault::None;
    std::uint8_t region = 0;  // the region at fault (the later one of an overlapping pair)
    std::uint8_t other = 0;   // Overlap: the earlier region it overlaps
};

// The memory map table and the images live in the C heap and belong to the
// map; the map is not copied.
class MemoryMap {
public:
    MemoryMap() = default;
    ~MemoryMap() { freeMemoryMap(); }
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;

    std::uint8_t* getMemoryRegion(std::uint8_t region) const;
    void setMemoryRegion(std::uint8_t region, std::uint8_t* p);
    RegionAtByte regionHoldingByte(std::uint64_t byteAddress) const;
    void releaseMemoryRegions();
    void rebuildMemoryRegions();
    // Start of an update: a new empty table, count 0, all six slots null. Releases
    // what an earlier update left. False when the table cannot be allocated.
    bool resetMemoryMap();
    // Frees the table and every image.
    void freeMemoryMap();

    // The one judgement of whether the device geometry and memory map can be used
    // by the loader, programming and the read-back: bytesPerAddress is 1 or 2,
    // bytesPerAddress <= bytesPerPacket <= 58, and (for the map) every region of the
    // count has an image whose size did not overflow, and no two regions share an
    // address. Overlapping regions would each be erased, programmed and verified
    // from an image of their own, and the later image would overwrite the earlier
    // one on the device.
    bool deviceGeometryUsable() const;
    bool memoryMapUsable() const;
    MemoryMapCheck checkMemoryMap() const;

    // Bytes of region i's image: its content and its trailing address unit.
    std::uint64_t imageBytes(std::uint8_t region) const;

    // The images belong to a holder shared between sessions: a release drops
    // the pointers and frees nothing (the holder frees them with its last user).
    bool imagesBorrowed = false;
    // The next rebuild only releases: images of another holder are taken instead.
    bool deferImages = false;

    MemoryRegion* memoryRegions = nullptr;   // table with room for kMemoryRegionSlots entries
    std::uint8_t memoryRegionsDetected = 0;  // valid entries
    std::uint8_t bytesPerAddress = 0;        // image bytes per device address unit
    std::uint8_t bytesPerPacket = 0;         // payload bytes per program or read packet
    // Where the rebuild reports an allocation failure (the console trace).
    const Trace* trace = nullptr;

private:
    std::uint8_t* slots_[kMemoryRegionSlots] = {};
};

}  // namespace qm
