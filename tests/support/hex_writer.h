#pragma once
// The test fixtures' own Intel HEX writer, written apart from the product's
// (image/hex_writer.h), so that a file a test loads is never made by the code
// under test: data records of a chosen width, every byte given (blank ones
// too), with extended linear address records wherever the upper 16 bits of
// the byte address change.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm::hex {

// Byte address -> run of bytes starting there.
using Content = std::map<std::uint32_t, std::vector<std::uint8_t>>;

std::string record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t count);
std::string write(const Content& content, std::size_t bytesPerRecord = 16, const std::string& lineEnd = "\r\n");

}  // namespace qm::hex
