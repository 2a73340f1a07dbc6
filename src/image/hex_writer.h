#pragma once
// Writes the images of a memory map as Intel HEX text: byte addresses as the
// HEX loader reads them (extended linear address records for the upper 16
// bits), 32 data bytes per record at most, blank bytes (0xFF, and 0x00 at the
// filler bytes of two bytes per address) left out, one end-of-file record.

#include <string>

#include "image/memory_map.h"

namespace qm {

std::string imagesAsHex(const MemoryMap& map);

}  // namespace qm
