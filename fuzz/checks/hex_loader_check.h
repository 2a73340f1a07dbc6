#pragma once
// One run of the HEX loader over a fuzz input, with its invariants checked.
//
// Input layout: a control byte (bytes per address, region count, how the
// bytes are handed to the loader), a piece-size byte, a read-error position
// byte, five bytes per region of the memory map, and then the file's bytes.
// The loader's result, diagnostics and every image byte are compared with an
// independent reference loader working on the whole text at once; the images
// are allocated at their exact size, so that the address sanitizer reports any
// write outside an image's content and trailing bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::fuzz {

// The invariants the run broke, in words; empty when all held.
std::vector<std::string> CheckHexLoaderInput(const std::uint8_t* data, std::size_t size);

}  // namespace qm::fuzz
