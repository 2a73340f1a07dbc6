#include "host/steps.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "image/hex_loader.h"

namespace qm::host {

namespace {

// The index is not checked; callers pass one that the memory map check reported. Size and address
// are in the device's address units, which may be more than one byte each.
std::string regionText(const MemoryMap& map, std::uint8_t i) {
    return "region " + std::to_string(i) + " (" + std::to_string(map.memoryRegions[i].size.get()) +
           " address units from " + hexNumber(map.memoryRegions[i].address.get()) + ")";
}

}  // namespace

// True only when the query succeeded and the map check found no fault. Otherwise lastError
// explains why, and the caller must not go on to load or erase.
bool queryUsable(Session& s) {
    if (s.queryResult != RESULT_SUCCESS) return false;  // the query left its own error
    const MemoryMap& map = s.map;
    const MemoryMapCheck check = map.checkMemoryMap();
    switch (check.fault) {
    case MemoryMapFault::None:
        return true;
    case MemoryMapFault::Geometry:
        return s.fail(ErrorKind::UnusableDevice,
                      "the device reported a geometry the updater cannot use (" + std::to_string(map.bytesPerAddress) +
                          " bytes per address, " + std::to_string(map.bytesPerPacket) +
                          " bytes per packet); nothing was erased");
    case MemoryMapFault::NoImage:
        s.fail(ErrorKind::NoMemory, "no memory could be set aside for the device's memory region " +
                                        std::to_string(check.region) + " (" +
                                        std::to_string(map.memoryRegions[check.region].size.get()) +
                                        " address units); nothing was erased");
        // Added once fail() has recorded the error, so a host can find the region without reading
        // the text.
        s.lastError.region = check.region;
        return false;
    case MemoryMapFault::Overlap:
        s.fail(ErrorKind::UnusableDevice, "the device reported memory regions that overlap, " +
                                              regionText(map, check.other) + " and " + regionText(map, check.region) +
                                              ", so no image can be kept for each; nothing was erased");
        // The field has room for one region only; the other of the overlapping pair is named just
        // in the message.
        s.lastError.region = check.region;
        return false;
    // Keeps a fault without a case of its own from passing as a usable map.
    default:
        return s.fail(ErrorKind::UnusableDevice,
                      "the device reported a memory map the updater cannot use; nothing was erased");
    }
}

namespace {

// Why a HEX file could not be opened or read, from the loader's errno value.
std::string systemErrorText(int code) {
    switch (code) {
    case ENOENT: return "there is no such file";
    case EACCES: return "permission denied";
    case EISDIR: return "it is a directory, not a file";
    case ETIMEDOUT: return "nothing arrived from it for 60 s";
    case ENOMEM: return "out of memory";
    case EIO: return "input/output error";
    case EINVAL: return "it is not a file or a pipe";
    default: return "system error " + std::to_string(code);
    }
}

}  // namespace

// Converts the loader's report into an Error: `code` is the numeric HexError, `space` tells which
// set of codes it belongs to, and `at` is the line number. A null path becomes an empty name,
// since building a string from null is undefined behaviour.
Error hexFileError(const HexLoadReport& report, const char* path) {
    const std::string file = path ? path : "";
    Error e;
    e.kind = ErrorKind::HexFile;
    e.space = CodeSpace::HexFile;
    e.code = static_cast<std::uint32_t>(report.error);
    e.at = report.line;
    const std::string at = file + ", line " + std::to_string(report.line) + ": ";
    switch (report.error) {
    case HexError::OpenFailed:
        // The system's reason is added only when the loader recorded one; zero leaves the message
        // without it.
        e.message = "the HEX file " + file + " could not be opened" +
                    (report.systemError ? ": " + systemErrorText(report.systemError) : std::string());
        break;
    case HexError::NoColon: e.message = "the HEX file is malformed at " + at + "a record does not start with ':'"; break;
    case HexError::TooShort:
        e.message = "the HEX file is malformed at " + at + "the record is shorter than its byte count says";
        break;
    case HexError::BadChecksum:
        e.message = "the HEX file is malformed at " + at + "the record's checksum does not match";
        break;
    case HexError::ReadFailed:
        // EFBIG is tested first because here it means the loader's size limit; systemErrorText
        // would show it only as a number.
        e.message = "the HEX file " + file + " could not be read to its end" +
                    (report.systemError == EFBIG ? ": it is larger than any device's memory could need (1 GiB of text)"
                     : report.systemError       ? ": " + systemErrorText(report.systemError)
                                                : std::string());
        break;
    case HexError::BadCharacter:
        e.message = "the HEX file is malformed at " + at + "the record holds a character that is not a hexadecimal digit";
        break;
    case HexError::MixedAddressing:
        e.message = "the HEX file is refused at " + at +
                    "it mixes extended segment and extended linear addresses, which tools place at different addresses";
        break;
    case HexError::SegmentOverrun:
        e.message = "the HEX file is refused at " + at +
                    "a data record runs past the end of its 64 KiB segment, which tools place at different addresses";
        break;
    case HexError::AddressOverrun:
        e.message = "the HEX file is refused at " + at + "a data record runs past the end of the 32-bit address space";
        break;
    // Gives a report with no error code a message too, so the text is not left empty.
    case HexError::None: e.message = "the HEX file " + file + " could not be loaded"; break;
    }
    return e;
}

bool loadFirmware(Session& s, const char* path, bool utf8, HexHashing hashing) {
    if (openHexFile(s.map, path, s.hexReport, utf8, hashing, s.cancelRequested)) return true;
    if (s.hexReport.error == HexError::ReadFailed && s.hexReport.systemError == ECANCELED) return s.failCancelled();
    s.lastError = hexFileError(s.hexReport, path);
    return false;
}

namespace {

// Puts one region's image back to its blank state; a region without an image is skipped.
void blankImage(MemoryMap& map, std::uint8_t i) {
    std::uint8_t* image = map.getMemoryRegion(i);
    if (!image) return;
    const auto total = static_cast<std::size_t>(map.imageBytes(i));
    std::memset(image, 0xFF, total);  // the blank fill of rebuildMemoryRegions()
    // With two bytes per address, one byte in every four is filler and is 0x00 when blank. If the
    // first filler offset is 3, a 12-byte image gets zeros at 3, 7 and 11. The offset is derived
    // from the region's address, because a region need not start at the beginning of such a group
    // of four.
    if (map.bytesPerAddress == 2)
        for (std::size_t k = firstFillerOffset(map.memoryRegions[i].address.get()); k < total; k += 4) image[k] = 0x00;
}

}  // namespace

// The loop stops at once when there is no region table, and is capped at kMemoryRegionSlots so
// that a larger detected count cannot index past it.
void blankImages(MemoryMap& map) {
    for (std::uint8_t i = 0; map.memoryRegions && i < map.memoryRegionsDetected && i < kMemoryRegionSlots; ++i)
        blankImage(map, i);
}

// Blanks the image of each region of type REGION_UNVERIFIED, discarding what a load placed there,
// and returns their set with bit i for region i: regions 1 and 3 give binary 1010, which is 10.
// The mask has the form placesOutside and somethingToProgram take as `leftOut`.
std::uint32_t blankUnverified(MemoryMap& map) {
    std::uint32_t mask = 0;
    for (std::uint8_t i = 0; map.memoryRegions && i < map.memoryRegionsDetected && i < kMemoryRegionSlots; ++i) {
        if (map.memoryRegions[i].type != REGION_UNVERIFIED) continue;
        mask |= 1u << i;
        blankImage(map, i);
    }
    return mask;
}

// Tells whether the file placed data in at least one region that is not in `leftOut`. It compares
// the recorded ranges first and reads the images only when the report could not keep every range.
bool placesOutside(const MemoryMap& map, const HexLoadReport& report, std::uint32_t leftOut) {
    if (report.bytesPlaced == 0) return false;
    // With no region left out, any placed byte is enough, so the ranges need not be looked at.
    if (leftOut == 0) return true;
    const std::uint64_t b = map.bytesPerAddress;
    for (std::uint8_t i = 0; map.memoryRegions && i < map.memoryRegionsDetected && i < kMemoryRegionSlots; ++i) {
        if (leftOut & (1u << i)) continue;
        // Converts address units to byte addresses, widened to 64 bits before multiplying so that
        // a high address cannot wrap. Address 0x1000 and size 0x100 at two bytes per address give
        // 0x2000 up to, but not including, 0x2200.
        const std::uint64_t first = std::uint64_t{map.memoryRegions[i].address.get()} * b;
        const std::uint64_t end = first + std::uint64_t{map.memoryRegions[i].size.get()} * b;
        // Both ranges exclude their end, so touching is not overlapping: data starting at 0x2200
        // is outside a region ending there. The second bound keeps the index inside the array
        // whatever the count says.
        for (std::size_t k = 0; k < report.placedRangeCount && k < report.placedRanges.size(); ++k)
            if (report.placedRanges[k].first < end && first < report.placedRanges[k].end) return true;
    }
    // Every placed range was kept and compared above, so no match means that all data lies in the
    // regions left out.
    if (report.bytesPlacedBeyond == 0) return false;
    // More ranges than the report keeps: whether a kept region's image holds a byte that is not blank.
    for (std::uint8_t i = 0; map.memoryRegions && i < map.memoryRegionsDetected && i < kMemoryRegionSlots; ++i) {
        const std::uint8_t* image = map.getMemoryRegion(i);
        if ((leftOut & (1u << i)) || !image) continue;
        const std::uint64_t first = std::uint64_t{map.memoryRegions[i].address.get()} * b;
        const std::uint64_t bytes = std::uint64_t{map.memoryRegions[i].size.get()} * b;
        // A placed 0xFF looks the same as blank and does not count here. Filler bytes are skipped
        // because their blank value is 0x00, not 0xFF. isFillerByte is given the byte address,
        // first + k, and not the offset in the image.
        for (std::uint64_t k = 0; k < bytes; ++k)
            if (image[k] != 0xFF && !isFillerByte(static_cast<std::uint8_t>(b), first + k)) return true;
    }
    return false;
}

// Stops an update that would erase the device and then have nothing to write. The two messages
// separate a file whose data falls only in regions left out from one with no data for this device
// at all.
bool somethingToProgram(Session& s, const char* path, std::uint32_t leftOut) {
    if (placesOutside(s.map, s.hexReport, leftOut)) return true;
    if (s.hexReport.bytesPlaced > 0)
        return s.fail(ErrorKind::NothingToProgram, std::string("the HEX file ") + (path ? path : "") +
                                                       " holds data only for the configuration regions, which are left "
                                                       "out; nothing was erased");
    return s.fail(ErrorKind::NothingToProgram, std::string("the HEX file ") + (path ? path : "") +
                                                   " holds no data for this device's memory (is it built for another "
                                                   "device?); nothing was erased");
}

namespace {

// Lists the findings that were kept, in hexadecimal for addresses and in decimal for line numbers.
// `count` is the full total and may exceed what the array holds, so it is capped before indexing,
// and ", ..." marks the rest. With both kept, 7 and 9 in decimal read "7, 9".
std::string firstOf(const std::array<std::uint64_t, kFindingsKept>& first, std::uint64_t count, bool hex) {
    std::string out;
    const std::uint64_t kept = count < kFindingsKept ? count : kFindingsKept;
    for (std::uint64_t k = 0; k < kept; ++k) {
        if (k) out += ", ";
        out += hex ? hexNumber(first[k]) : std::to_string(first[k]);
    }
    if (count > kept) out += ", ...";
    return out;
}

// Empty when no dropped range was recorded, so callers can append it without a test.
std::string firstDropped(const HexLoadReport& r) {
    return r.droppedRangeCount > 0 ? " (first at byte address " + hexNumber(r.droppedRanges[0].first) + ")" : "";
}

}  // namespace

bool loadFirmwareFromMemory(Session& s, const void* text, std::size_t size) {
    if (loadHexFromMemory(s.map, text, size, s.hexReport, HexHashing::HelperThreads)) return true;
    s.lastError = hexFileError(s.hexReport, "(in memory)");
    return false;
}

// Tests the findings in a fixed order and returns the first that the flags refuse, so a file with
// several problems reports only one. It does not touch the session, so it can be used on a report
// alone.
Refusal refusalOf(const HexLoadReport& r, std::uint32_t flags, const std::string& name, Error& e) {
    e = Error{};
    e.kind = ErrorKind::HexFile;
    e.space = CodeSpace::HexFile;
    const auto refuse = [&](Refusal why, std::string message, std::uint64_t at) {
        // The code is a Refusal value here, under the same HexFile space that hexFileError uses
        // for HexError. What `at` means depends on the refusal: a line for end-of-file and unknown
        // records, a byte address for the others.
        e.code = static_cast<std::uint32_t>(why);
        e.message = std::move(message);
        e.at = at;
        return why;
    };
    const std::string file = "the HEX file " + name;
    // The one check that is on by default: its flag turns the refusal off, while the flags below
    // turn theirs on.
    if (!r.endOfFileRecord && !(flags & kAcceptNoEndRecord))
        return refuse(Refusal::NoEndRecord,
                      file + " ends without an end-of-file record (it may have been cut short); nothing was erased",
                      r.lines);
    // The report can say that data conflicts without a count. The message then gives no number or
    // address, and `at` is 0.
    if ((flags & kRefuseConflicts) && (r.conflictingData || r.conflictingBytes > 0))
        return refuse(Refusal::Conflict,
                      file + " gives " + (r.conflictingBytes ? std::to_string(r.conflictingBytes) + " bytes" : "bytes") +
                          " two different values" +
                          (r.conflictingBytes ? " (first at byte address " +
                                                    firstOf(r.firstConflicts, r.conflictingBytes, true) + ")"
                                              : std::string()) +
                          "; refused as asked, nothing was erased",
                      r.conflictingBytes ? r.firstConflicts[0] : 0);
    if ((flags & kRefuseUnknownRecords) && r.unknownRecords > 0)
        return refuse(Refusal::UnknownRecord,
                      file + " has " + std::to_string(r.unknownRecords) + " records of an unknown type (line " +
                          firstOf(r.firstUnknownLines, r.unknownRecords, false) +
                          "); refused as asked, nothing was erased",
                      r.firstUnknownLines[0]);
    if ((flags & kRefuseFillerData) && r.fillerDataBytes > 0)
        return refuse(Refusal::FillerData,
                      file + " has " + std::to_string(r.fillerDataBytes) +
                          " non-zero bytes where the device stores nothing (byte address " +
                          firstOf(r.firstFillerData, r.fillerDataBytes, true) + "); refused as asked, nothing was erased",
                      r.firstFillerData[0]);
    // The first dropped range is read only if one was recorded; otherwise `at` is 0.
    if ((flags & kRefuseOutside) && r.bytesDropped > 0)
        return refuse(Refusal::OutsideDevice,
                      file + " has " + std::to_string(r.bytesDropped) + " bytes outside every region of the device" +
                          firstDropped(r) + "; refused as asked, nothing was erased",
                      r.droppedRangeCount > 0 ? r.droppedRanges[0].first : 0);
    // Clears the kind and space set at the top, so an accepted file leaves an empty error.
    e = Error{};
    return Refusal::None;
}

// Writes lastError only on a refusal, so an accepted file does not wipe out an earlier error.
Refusal refuseFindings(Session& s, const HexLoadReport& report, std::uint32_t flags, const std::string& name) {
    Error e;
    const Refusal why = refusalOf(report, flags, name, e);
    if (why != Refusal::None) s.lastError = e;
    return why;
}

// Describes the findings that did not stop the load, one sentence each and in a fixed order; an
// empty list means there is nothing to report. The flags are not consulted, so call refusalOf or
// refuseFindings first if some findings should refuse the file.
std::vector<std::string> loadWarnings(const HexLoadReport& r, const std::string& name) {
    std::vector<std::string> out;
    const std::string file = "the HEX file " + name;
    if (r.bytesDropped > 0)
        out.push_back(std::to_string(r.bytesDropped) + " bytes of " + file +
                      " lie outside every region of the device and will not be programmed" + firstDropped(r));
    // The counted form is preferred; the vaguer warning below is used only when a conflict is
    // known but no bytes were counted.
    if (r.conflictingBytes > 0)
        out.push_back(file + " gives " + std::to_string(r.conflictingBytes) +
                      " bytes two different values; the later ones are programmed (byte address " +
                      firstOf(r.firstConflicts, r.conflictingBytes, true) + ")");
    else if (r.conflictingData)
        out.push_back(file + " gives some bytes two different values; the later ones are programmed");
    if (r.unknownRecords > 0)
        out.push_back(file + " has " + std::to_string(r.unknownRecords) + " records of an unknown type, skipped (line " +
                      firstOf(r.firstUnknownLines, r.unknownRecords, false) + ")");
    if (r.fillerDataBytes > 0)
        out.push_back(file + " has " + std::to_string(r.fillerDataBytes) +
                      " non-zero bytes where the device stores nothing; they will not be programmed (byte address " +
                      firstOf(r.firstFillerData, r.fillerDataBytes, true) + ")");
    // Tells the user that the absence of a conflict warning proves nothing in this case.
    if (!r.conflictCheckComplete)
        out.push_back("the check of " + file + " for bytes given twice is incomplete (out of memory)");
    return out;
}

}  // namespace qm::host
