#pragma once
// The HEX input of a command, read whole into memory once: the bytes that are
// hashed are the bytes that are parsed, checked and programmed.

#include <cstdint>
#include <string>

namespace qm::cli {

// The largest HEX text read: about 3 times the largest device memory as
// 16-byte records (a larger input is refused, not held).
inline constexpr std::uint64_t kMaxInputBytes = 512ull << 20;

// Reads the file at the UTF-8 `path` once, to its end. Never blocks in
// open(): a FIFO nobody writes to reads as empty, one with a writer (a shell's
// <(...)) is read until the writer ends. A directory, a file that cannot be
// opened or read, a NUL byte (no HEX text holds one: /dev/zero and binary
// images end there) or more than kMaxInputBytes: 0 is returned with `error`
// set, else the exit status for the failure (66, or 65 for the content).
int readInput(const std::string& path, std::string& text, std::string& error);

}  // namespace qm::cli
