#pragma once
// Text from outside (device strings, file names given on the command line)
// made safe to show: on a terminal, in a log line and in JSON.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::cli {

// `text` with every byte that is not part of valid UTF-8, and every control
// character (C0, DEL, C1), written as \xNN. Valid UTF-8 without controls is
// returned as it is, so that printable(printable(s)) == printable(s).
std::string printable(const std::string& text);

// `n` bytes as lower-case hexadecimal digits, two per byte (a digest as logs show it).
std::string lowerHex(const std::uint8_t* bytes, std::size_t n);

// "1 record", "3 records": `n` and the noun, in the plural unless n is 1.
std::string countOf(std::uint64_t n, const std::string& noun);

// "2.0 s", "42 s", "2 min 30 s".
std::string durationText(double seconds);
// A stage's progress after `seconds` of it: "19.4 of 43.0 KiB, 12.3 KiB/s,
// 2.0 s left" (the rate and the time left once it has run for a moment).
std::string progressText(std::uint64_t done, std::uint64_t total, double seconds);

}  // namespace qm::cli
