#pragma once
// Writes the images of a memory map as Intel HEX text: byte addresses as the
// HEX loader reads them (extended linear address records for the upper 16
// bits), 32 data bytes per record at most, one end-of-file record. Blank
// stretches (0xFF, and 0x00 at the filler bytes of two bytes per address) of
// 16 bytes or more are left out; shorter ones inside content are written. With
// two bytes per address content goes by the four bytes of two units, so a
// unit's filler byte is written with it.

#include <string>

#include "image/memory_map.h"

namespace qm {

std::string imagesAsHex(const MemoryMap& map);

}  // namespace qm
