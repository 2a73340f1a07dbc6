#pragma once
// Steps of an update that the contract's sequence and the session API share:
// judging what the query left, and loading the HEX file into the images.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/session.h"

namespace qm::host {

// After queryDevice: true when the exchange succeeded and the memory map and
// geometry can be used by the loader, programming and the read-back.
// Otherwise the session's error says why (nothing has been erased yet).
bool queryUsable(Session& s);

// Loads the HEX file into the images; on failure the error names the file
// (and the line and reason of a format error).
// `utf8`: the path is UTF-8 (session API) rather than the ANSI code page
// (contract); `hashing`: whether the load may hash on helper threads (the
// session API) or not (the contract library starts no threads).
bool loadFirmware(Session& s, const char* path, bool utf8 = false, HexHashing hashing = HexHashing::OnCallerThread);

// True when the last load placed at least one byte; otherwise an error:
// the file holds nothing for this device's memory.
// `leftOut`: regions whose bytes do not count (blankUnverified()).
bool somethingToProgram(Session& s, const char* path, std::uint32_t leftOut = 0);

// The error of a HEX load that failed, for `path`.
Error hexFileError(const HexLoadReport& report, const char* path);

// The same load from HEX text in memory (`size` bytes, read once, not kept).
bool loadFirmwareFromMemory(Session& s, const void* text, std::size_t size);

// What a load on the session path accepts (the values of the public QM_HEX_* flags).
inline constexpr std::uint32_t kAcceptNoEndRecord = 0x01;
inline constexpr std::uint32_t kRefuseConflicts = 0x02;
inline constexpr std::uint32_t kRefuseUnknownRecords = 0x04;
inline constexpr std::uint32_t kRefuseFillerData = 0x08;
inline constexpr std::uint32_t kRefuseOutside = 0x10;
inline constexpr std::uint32_t kLeaveOutUnverified = 0x20;
inline constexpr std::uint32_t kLoadFlags = 0x3F;

// Blanks every image the map has, in place (the fill of
// rebuildMemoryRegions(), without giving the memory back and taking it again).
void blankImages(MemoryMap& map);

// Leaving out the regions of type REGION_UNVERIFIED after a load: their
// images are blanked again (whatever the file placed there), and the mask of
// those regions (bit i: region i) is returned, for programming to leave out.
std::uint32_t blankUnverified(MemoryMap& map);
// Whether the load of `report` left a byte to program in a region outside
// `leftOut` (all of them: whether it placed any byte at all).
bool placesOutside(const MemoryMap& map, const HexLoadReport& report, std::uint32_t leftOut);

// Refusals a load asks for, in the public HEX error numbering (10 to 14).
enum class Refusal : std::uint32_t {
    None = 0,
    NoEndRecord = 10,
    Conflict = 11,
    UnknownRecord = 12,
    FillerData = 13,
    OutsideDevice = 14
};

// Session path: after a load that succeeded, the first finding of the report
// that `flags` refuses (a file without an end-of-file record unless accepted),
// as an error naming `name`; Refusal::None and no error when there is none.
Refusal refuseFindings(Session& s, const HexLoadReport& report, std::uint32_t flags, const std::string& name);
// The same, for a load without a session (checking a file).
Refusal refusalOf(const HexLoadReport& report, std::uint32_t flags, const std::string& name, Error& error);

// The warnings a load leaves for the host (bytes that will not be programmed,
// conflicts, unknown records, filler data), one sentence each.
std::vector<std::string> loadWarnings(const HexLoadReport& report, const std::string& name);

}  // namespace qm::host
