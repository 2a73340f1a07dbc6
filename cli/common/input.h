#pragma once
// The HEX input of a command. An update or verify hands the path to the
// library, which reads the file once, in blocks, hashing what it parses;
// checkInput() refuses beforehand what needs no reading. readInput() reads a
// small file whole (a memory file of the simulator, a memory map).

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

// What can be told of the HEX file at `path` without reading its text, before
// any device is touched: it opens (never blocking: a FIFO without a writer
// opens), it is not a folder, and a regular file is not empty (66 for the
// first two, 65 for an empty file, with `error` set; 0 otherwise). A device
// such as /dev/zero is looked at for a NUL byte in its first bytes (65) and
// otherwise refused (66): the loader reads files and pipes. `regular`
// receives whether it is a regular file (one that can be read again).
int checkInput(const std::string& path, std::string& error, bool* regular = nullptr);

}  // namespace qm::cli
