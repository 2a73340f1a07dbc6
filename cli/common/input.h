#pragma once
// The HEX input of a command. An update or verify hands the path to the
// library, which reads the file once, in blocks, hashing what it parses;
// checkInput() refuses beforehand what needs no reading. readInput() reads a
// small file whole (a memory file of the simulator, a memory map).

#include <cstdint>
#include <string>

#include <quillmere/session.h>

namespace qm::cli {

// The name that stands for standard input (update, verify, inspect) or
// standard output (read).
inline constexpr const char* kStandardStream = "-";
inline bool isStandardStream(const std::string& path) { return path == kStandardStream; }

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
// What ends a wait for the bytes of a pipe or of standard input (the host's
// Ctrl-C): asked at least every 25 ms; when it says so, readInput() ends with
// 130 and `error` set. None unless set.
void setInputInterruption(bool (*interrupted)());

// What can be told of the HEX file at `path` without reading its text, before
// any device is touched: it opens (never blocking: a FIFO without a writer
// opens), it is not a folder, and a regular file is not empty (66 for the
// first two, 65 for an empty file, with `error` set; 0 otherwise). A device
// such as /dev/zero is looked at for a NUL byte in its first bytes (65) and
// otherwise refused (66): the loader reads files and pipes. `regular`
// receives whether it is a regular file (one that can be read again).
int checkInput(const std::string& path, std::string& error, bool* regular = nullptr);

// Where a command's HEX file comes from. A regular file is read by the
// library from its path, in blocks, as often as a command needs it; standard
// input ("-"), a pipe or a FIFO cannot be read again, so it is read once,
// whole, into `text` (at most kMaxInputBytes) and loaded from there.
struct HexSource {
    std::string path;      // as given; "-" is standard input
    bool regular = false;  // a regular file (checkInput() tells)
    bool held = false;     // `text` holds the input
    std::string text;

    // "standard input", or the path made printable.
    std::string shown() const;
    // Reads an input that is not a regular file into `text`, once: 0, or the
    // exit status with `error` (as readInput()).
    int hold(std::string& error);
    // The library's check and load of the file (from `text` when held). The
    // check's sentence goes to `error`; sentences name the file as shown().
    qm_status check(const qm_memory_map& map, const qm_load_options* options, qm_hex_report& report,
                    std::string& error) const;
    qm_status load(qm_session* session, const qm_load_options* options, qm_hex_report& report) const;
};

// `text` (a sentence of the library about HEX text loaded from memory) with
// the file's own name where the library says "(in memory)".
std::string withSourceName(std::string text, const std::string& shown);

}  // namespace qm::cli
