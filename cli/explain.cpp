/*
 * Turns the state left by the last update or reset into one sentence for the user.
 * explainUpdateFailure() picks a helper by the stage the update reached, and the helper narrows
 * the cause down from the thread results, the channel error statuses, the HEX diagnostics or the
 * read-back diagnostics. All of these are shared library state, not arguments, so call the
 * functions before another run overwrites it. A cause with no sentence of its own ends in a
 * general one, so the text is never empty.
 */
#include "explain.h"

#include <cstdio>

#include "host/library_state.h"
#include "host/update.h"
#include "image/hex_loader.h"
#include "image/memory_map.h"
#include "protocol/readback.h"

namespace qm::cli {
namespace {

std::string withCode(platform::Platform& os, std::uint32_t code) {
    return os.describeError(code) + " (error " + std::to_string(code) + ")";
}

// Without padding: 31 gives 0x1F and 0 gives 0x0.
std::string hexNumber(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// `i` must index an entry of memoryRegions. Size and address are counted in address units, so with
// two bytes per address a size of 256 means 512 bytes.
std::string regionText(std::uint8_t i) {
    return "region " + std::to_string(i) + " (" + std::to_string(memoryRegions[i].size.get()) +
           " address units from " + hexNumber(memoryRegions[i].address.get()) + ")";
}

std::string notFound() {
    return "the bootloader device was not found: no HID interface with vendor 04d8 and product 003c is present "
           "(is the device in bootloader mode, and may this user open it?)";
}

// Transport failures come first, since the regions can be judged only if the device answered; any
// other result leads to the memory map. A non-zero ErrorStatus value means that the channel did
// not open, while zero means that the transfer itself failed.
std::string queryFailure(platform::Platform& os) {
    switch (QueryThreadResults) {
    case RESULT_WRITE_ERROR:
        return ErrorStatusWrite ? "the device query failed: the write channel would not open: " + withCode(os, ErrorStatusWrite)
                                : "the device query failed: the query report could not be written";
    case RESULT_READ_ERROR:
        return ErrorStatusRead ? "the device query failed: the read channel would not open: " + withCode(os, ErrorStatusRead)
                               : "the device query failed: the device did not answer the query";
    default:
        break;
    }
    // The thread result does not say what is wrong with the map, so the check is run here on the
    // regions the device reported, which must still be in place.
    const MemoryMapCheck map = checkMemoryMap();
    switch (map.fault) {
    case MemoryMapFault::None:
        break;
    case MemoryMapFault::Geometry:
        return "the device reported a geometry the updater cannot use (" + std::to_string(bytesPerAddress) +
               " bytes per address, " + std::to_string(bytesPerPacket) + " bytes per packet); nothing was erased";
    case MemoryMapFault::NoImage:
        return "no memory could be set aside for the device's memory region " + std::to_string(map.region) + " (" +
               std::to_string(memoryRegions[map.region].size.get()) + " address units); nothing was erased";
    case MemoryMapFault::Overlap:
        return "the device reported memory regions that overlap, " + regionText(map.other) + " and " +
               regionText(map.region) + ", so no image can be kept for each; nothing was erased";
    default:
        return "the device reported a memory map the updater cannot use; nothing was erased";
    }
    return "the device query failed";
}

std::string hexFailure(const std::string& file) {
    const HexLoadDiagnostics& d = hexLoadDiagnostics();
    // Used only where a record is at fault; a file that fails to open or to be read through is
    // named without a line.
    const std::string at = file + ", line " + std::to_string(d.line) + ": ";
    switch (d.error) {
    case HexError::OpenFailed: return "the HEX file " + file + " could not be opened";
    case HexError::NoColon: return "the HEX file is malformed at " + at + "a record does not start with ':'";
    case HexError::TooShort: return "the HEX file is malformed at " + at + "the record is shorter than its byte count says";
    case HexError::BadChecksum: return "the HEX file is malformed at " + at + "the record's checksum does not match";
    case HexError::ReadFailed: return "the HEX file " + file + " could not be read to its end";
    case HexError::BadCharacter:
        return "the HEX file is malformed at " + at + "the record holds a character that is not a hexadecimal digit";
    // Here and for SegmentOverrun the records are well formed but their addresses are ambiguous,
    // hence "refused" and not "malformed".
    case HexError::MixedAddressing:
        return "the HEX file is refused at " + at +
               "it mixes extended segment and extended linear addresses, which tools place at different addresses";
    // Example: 16 bytes at offset 0xFFF8 leave 8 past 0xFFFF, which a tool may wrap to the
    // segment's start or carry on into the next 64 KiB.
    case HexError::SegmentOverrun:
        return "the HEX file is refused at " + at +
               "a data record runs past the end of its 64 KiB segment, which tools place at different addresses";
    case HexError::None: break;
    }
    return "the HEX file " + file + " could not be loaded";
}

// The thread result is judged first; the read-back diagnostics are consulted only when it names
// neither a transport failure nor a stop before the erase. The ErrorStatus values are read as in
// queryFailure().
std::string programmingFailure(platform::Platform& os) {
    switch (ProgramThreadResults) {
    case RESULT_WRITE_ERROR:
        if (ErrorStatusWrite) return "programming failed: the write channel would not open: " + withCode(os, ErrorStatusWrite);
        return "programming failed: the device did not accept a report (the device may be left erased or partly programmed)";
    case RESULT_READ_ERROR:
        if (ErrorStatusRead) return "programming failed: the read channel would not open: " + withCode(os, ErrorStatusRead);
        return "programming failed: the device did not answer after the erase";
    case RESULT_ERASING:
        return "programming failed before the erase could start";
    default:
        break;
    }
    const ReadbackDiagnostics& r = readbackDiagnostics();
    switch (r.end) {
    case ReadbackEnd::VerifyDifference:
        return "verify failed: device address " + hexNumber(r.address) + " (byte " + std::to_string(r.byteIndex) +
               ") reads " + hexNumber(r.actual) + " where the firmware has " + hexNumber(r.expected);
    case ReadbackEnd::WriteChannel:
    case ReadbackEnd::ReadChannel:
        return std::string("verify failed: the ") + (r.end == ReadbackEnd::WriteChannel ? "write" : "read") +
               " channel would not open: " + withCode(os, r.code);
    case ReadbackEnd::Watchdog:
        return "verify failed: the device stopped answering read requests in region " + std::to_string(r.region);
    case ReadbackEnd::RequestStart:
    case ReadbackEnd::ReadStart:
        return "verify failed: a read-back transfer could not be started: " + withCode(os, r.code);
    case ReadbackEnd::BadResponse:
        return "verify failed: the device answered a read request with data outside the requested region";
    case ReadbackEnd::ErrorCompletion:
        return "verify failed: a read-back transfer completed with an error (status " + hexNumber(r.code) + ")";
    case ReadbackEnd::UnusableMap:
        return "verify failed: the memory map cannot be read back";
    default:
        break;
    }
    return "programming failed";
}

}  // namespace

// The stage decides which shared state is meaningful: the HEX diagnostics are consulted only at
// HexFile, the query result only at Query. The switch has no default, so a stage added to the enum
// gets the general sentence until it has a case here.
std::string explainUpdateFailure(platform::Platform& os, const std::string& hexFile) {
    switch (lastUpdateStage()) {
    case UpdateStage::NoMemoryMapTable: return "the updater ran out of memory before it started";
    case UpdateStage::DeviceSearch: return notFound();
    case UpdateStage::PresenceCheck:
        if (ErrorStatusWrite) return "the device's write channel would not open: " + withCode(os, ErrorStatusWrite);
        return "the device's read channel would not open: " + withCode(os, ErrorStatusRead);
    case UpdateStage::Query: return queryFailure(os);
    case UpdateStage::HexFile: return hexFailure(hexFile);
    case UpdateStage::NothingToProgram:
        return "the HEX file " + hexFile + " holds no data for this device's memory (is it built for another device?); "
               "nothing was erased";
    case UpdateStage::Programming: return programmingFailure(os);
    case UpdateStage::Fault: return "the updater met an internal error";
    case UpdateStage::NotRun:
    case UpdateStage::Succeeded: break;
    }
    return "the update failed";
}

// Tests in the order a reset depends on: device found, write channel opened, report written. A
// zero Status is taken as no device; the read channel is not consulted.
std::string explainResetFailure(platform::Platform& os) {
    if (!Status) return notFound();
    if (ErrorStatusWrite) return "the device's write channel would not open: " + withCode(os, ErrorStatusWrite);
    return "the reset report could not be written to the device";
}

}  // namespace qm::cli
