#include "host/steps.h"

#include <string>

#include "image/hex_loader.h"

namespace qm::host {

namespace {

std::string regionText(const MemoryMap& map, std::uint8_t i) {
    return "region " + std::to_string(i) + " (" + std::to_string(map.memoryRegions[i].size.get()) +
           " address units from " + hexNumber(map.memoryRegions[i].address.get()) + ")";
}

}  // namespace

bool queryUsable(Session& s) {
    if (s.QueryThreadResults != RESULT_SUCCESS) return false;  // the query left its own error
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
        s.lastError.region = check.region;
        return false;
    case MemoryMapFault::Overlap:
        s.fail(ErrorKind::UnusableDevice, "the device reported memory regions that overlap, " +
                                              regionText(map, check.other) + " and " + regionText(map, check.region) +
                                              ", so no image can be kept for each; nothing was erased");
        s.lastError.region = check.region;
        return false;
    default:
        return s.fail(ErrorKind::UnusableDevice,
                      "the device reported a memory map the updater cannot use; nothing was erased");
    }
}

Error hexFileError(const HexLoadReport& report, const char* path) {
    const std::string file = path ? path : "";
    Error e;
    e.kind = ErrorKind::HexFile;
    e.space = CodeSpace::HexFile;
    e.code = static_cast<std::uint32_t>(report.error);
    e.at = report.line;
    const std::string at = file + ", line " + std::to_string(report.line) + ": ";
    switch (report.error) {
    case HexError::OpenFailed: e.message = "the HEX file " + file + " could not be opened"; break;
    case HexError::NoColon: e.message = "the HEX file is malformed at " + at + "a record does not start with ':'"; break;
    case HexError::TooShort:
        e.message = "the HEX file is malformed at " + at + "the record is shorter than its byte count says";
        break;
    case HexError::BadChecksum:
        e.message = "the HEX file is malformed at " + at + "the record's checksum does not match";
        break;
    case HexError::ReadFailed: e.message = "the HEX file " + file + " could not be read to its end"; break;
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
    case HexError::None: e.message = "the HEX file " + file + " could not be loaded"; break;
    }
    return e;
}

bool loadFirmware(Session& s, const char* path, bool utf8) {
    if (OpenHexFile(s.map, path, s.hexReport, utf8)) return true;
    s.lastError = hexFileError(s.hexReport, path);
    return false;
}

bool somethingToProgram(Session& s, const char* path) {
    if (s.hexReport.bytesPlaced > 0) return true;
    return s.fail(ErrorKind::NothingToProgram, std::string("the HEX file ") + (path ? path : "") +
                                                   " holds no data for this device's memory (is it built for another "
                                                   "device?); nothing was erased");
}

}  // namespace qm::host
