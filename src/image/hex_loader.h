#pragma once
// Intel HEX loader: reads the file line by line (streaming) and places data
// records in the region images of the memory map.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/memory_map.h"

namespace qm {

// Value of hexadecimal text, by the device's wrapping digit rule (characters
// that are not hex digits still count, as their code minus 48, 16 bits). The
// loader refuses such characters in a record before any field is converted.
std::uint32_t stringToHex(std::u32string_view s);

// What a load saw: the loader's full report, handed to the caller.
// OpenFailed: the file could not be opened, or is a directory (refused before
// anything is read); `systemError` says why.
// ReadFailed: the file could not be read to its end (a read error, a pipe
// whose writer stayed silent for the read bound, input larger than the size
// cap, or no memory for the load's buffers or its hash); `systemError` says
// which where the system told it (EFBIG for the size cap).
// BadCharacter: a character other than 0-9, A-F, a-f between the colon and
// the end of the checksum field.
// MixedAddressing: the file gives both a non-zero extended segment address
// (record type 2) and a non-zero extended linear address (type 4), or places
// a data record while the base of the kind not given last is non-zero: common
// readers place such data at different addresses.
// SegmentOverrun: a data record read under a segment address (the last
// extended address record was of type 2) runs past the end of its 64 KiB
// segment: some readers wrap it to the segment's start, others run on.
// AddressOverrun: a data record under a linear base runs past byte address
// 0xFFFFFFFF, the end of the 32-bit address space.
enum class HexError {
    None,
    OpenFailed,
    NoColon,
    TooShort,
    BadChecksum,
    ReadFailed,
    BadCharacter,
    MixedAddressing,
    SegmentOverrun,
    AddressOverrun
};

// Byte addresses first up to, not including, end (as the file counts them:
// one per image byte).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};
inline constexpr std::size_t kDroppedRangesKept = 64;
inline constexpr std::size_t kPlacedRangesKept = kDroppedRangesKept;
inline constexpr std::size_t kFindingsKept = 8;

struct HexLoadReport {
    HexError error = HexError::None;
    std::uint64_t line = 0;         // 1-based line of the error
    std::uint64_t bytesPlaced = 0;  // data bytes stored in any image
    std::uint64_t bytesDropped = 0; // data bytes outside every region or image
    // Where the dropped bytes lie. Each record's dropped bytes form runs of
    // consecutive addresses; a run that overlaps or touches a kept range is
    // merged into it (joining ranges it bridges), otherwise it becomes a new
    // range while fewer than kDroppedRangesKept are kept. Kept ranges are in
    // address order. Runs beyond that are only counted: their bytes (as often
    // as they were given), and their number, a run that starts where the
    // previous uncounted one ended counting as part of it.
    std::array<ByteRange, kDroppedRangesKept> droppedRanges{};
    std::size_t droppedRangeCount = 0;
    std::uint64_t bytesDroppedBeyond = 0;
    std::uint64_t rangesDroppedBeyond = 0;
    bool endOfFileRecord = false;  // a valid end-of-file record ended the load
    // An image byte was given twice with different values (later records
    // overwrite earlier ones): conflictingBytes > 0. Bytes that were dropped
    // are not compared. The check keeps the ranges of image bytes given so far
    // and compares only where a record overlaps them; a file of very many
    // scattered ranges moves it to one bit per image byte, and when that
    // cannot be allocated the check is incomplete.
    bool conflictingData = false;
    bool conflictCheckComplete = true;
    // Where the placed bytes lie, kept and counted the same way (bytes stored
    // in an image's trailing address unit are never programmed and count as
    // dropped).
    std::array<ByteRange, kPlacedRangesKept> placedRanges{};
    std::size_t placedRangeCount = 0;
    std::uint64_t bytesPlacedBeyond = 0;
    std::uint64_t rangesPlacedBeyond = 0;

    // Findings that do not stop the load; the caller decides whether to refuse
    // them. Each keeps its count and the first kFindingsKept places, in file
    // order.
    // - conflicting bytes: an image byte given again with a value other than
    //   the one it holds (identical repeats are not findings), by byte address;
    // - unknown records: records of a type other than 0 to 5 (skipped), by line;
    // - filler data: with two bytes per address, a non-zero byte placed where
    //   the device stores nothing (isFillerByte()), by byte address, as often
    //   as it is given.
    std::uint64_t conflictingBytes = 0;
    std::array<std::uint64_t, kFindingsKept> firstConflicts{};
    std::uint64_t unknownRecords = 0;
    std::array<std::uint64_t, kFindingsKept> firstUnknownLines{};
    std::uint64_t fillerDataBytes = 0;
    std::array<std::uint64_t, kFindingsKept> firstFillerData{};
    // What was read: the valid records of every type (the end-of-file record
    // included), the lines up to the one the load ended on (the end-of-file
    // record's, the failing one's, or the last line of the text), and the
    // input itself, hashed exactly as it was read (SHA-256, and CRC-32 with
    // zlib's polynomial), so that a record of the load names the bytes that
    // were parsed and programmed. After the end-of-file record the rest of the
    // input is still read and hashed (not parsed), up to the size cap, so that
    // a whole file's hashes are those of its content (`sha256sum`); a format
    // error ends the reading.
    std::uint64_t records = 0;
    std::uint64_t lines = 0;
    std::uint64_t inputBytes = 0;
    std::array<std::uint8_t, 32> sha256{};
    std::uint32_t crc32 = 0;
    // The system's error number (errno values, also on Windows) of an
    // OpenFailed or ReadFailed: ENOENT, EACCES, EISDIR, ETIMEDOUT, EFBIG, ...;
    // 0 when there is none to tell.
    int systemError = 0;
};

// The most input a load reads: 1 GiB of text. The largest memory a device of
// this bootloader reports is a few tens of MiB; 64 MiB of data in records of
// 16 bytes is 180 MiB of text, and even in records of one byte (13 characters
// per byte) it stays below the cap. Anything longer (a runaway pipe, a device
// file) is refused with ReadFailed and EFBIG instead of being read for ever.
inline constexpr std::uint64_t kMaxHexTextBytes = std::uint64_t{1} << 30;

// Where a load hashes its input (see loadHexRecords).
enum class HexHashing { OnCallerThread, HelperThreads };

// True when the file was read to its end-of-file record, or to its end,
// without a format error. Its only effect on `map` is the bytes written into
// the images; `report` tells what it saw. The path is a narrow string in the
// system's ANSI code page (the contract's form) unless `utf8` says it is UTF-8
// (the session API's form on every system).
// A set `cancel` ends a wait for the bytes of a pipe or device: the load then
// fails to read with ECANCELED.
bool openHexFile(MemoryMap& map, const char* hexFileToOpen, HexLoadReport& report, bool utf8 = false,
                 HexHashing hashing = HexHashing::OnCallerThread, const std::atomic<bool>* cancel = nullptr);

// Where the loader's bytes come from: openHexFile reads a file through one,
// tests and benchmarks may hand in their own.
class HexByteSource {
public:
    virtual ~HexByteSource() = default;
    // Up to `capacity` bytes into `buffer`; false on a read error, true with
    // `got` 0 at the end.
    virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) = 0;
    // The system's error number of the last failed read, 0 if none.
    virtual int lastError() const { return 0; }
};

// The loader behind openHexFile, from the first byte of `source` on (the
// opening step is the caller's). Same result and report. At most
// `maxInputBytes` are read (kMaxHexTextBytes for files). With
// HexHashing::HelperThreads input past its first MiB is hashed by two helper
// threads of the load's own while the caller's thread parses it (they end
// before the load returns); with OnCallerThread (the contract library, which
// starts no threads), and in a build without threads (WebAssembly without
// shared memory), everything happens on the caller's thread.
bool loadHexRecords(MemoryMap& map, HexByteSource& source, HexLoadReport& report,
                    std::uint64_t maxInputBytes = kMaxHexTextBytes, HexHashing hashing = HexHashing::OnCallerThread);

// HEX text held in memory (`size` bytes from `text`), loaded as if it were the
// content of a file: the same result and the same report.
bool loadHexFromMemory(MemoryMap& map, const void* text, std::size_t size, HexLoadReport& report,
                       HexHashing hashing = HexHashing::OnCallerThread);

}  // namespace qm
