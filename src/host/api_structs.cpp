#include "host/api_structs.h"

#include <cstring>

#include "host/struct_rules.h"

namespace qm::api {

using host::giveOut;
using host::takeIn;

static_assert(QM_HEX_RANGES == kDroppedRangesKept && QM_HEX_RANGES == kPlacedRangesKept);
static_assert(QM_HEX_FIRST == kFindingsKept);

qm_status statusOf(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::None: return QM_OK;
    case ErrorKind::NotFound: return QM_ERR_NOT_FOUND;
    case ErrorKind::WriteChannel:
    case ErrorKind::ReadChannel: return QM_ERR_OPEN;
    case ErrorKind::Write: return QM_ERR_WRITE;
    case ErrorKind::Read: return QM_ERR_READ;
    case ErrorKind::TransferStatus: return QM_ERR_TRANSFER;
    case ErrorKind::Watchdog: return QM_ERR_NO_ANSWER;
    case ErrorKind::BadAnswer: return QM_ERR_BAD_ANSWER;
    case ErrorKind::Verify: return QM_ERR_VERIFY;
    case ErrorKind::UnusableDevice: return QM_ERR_UNUSABLE_DEVICE;
    case ErrorKind::NoMemory: return QM_ERR_NO_MEMORY;
    case ErrorKind::HexFile: return QM_ERR_HEX_FILE;
    case ErrorKind::NothingToProgram: return QM_ERR_NOTHING_TO_PROGRAM;
    case ErrorKind::Cancelled: return QM_ERR_CANCELLED;
    case ErrorKind::DeviceChanged: return QM_ERR_DEVICE_CHANGED;
    case ErrorKind::NotReady: return QM_ERR_NOT_READY;
    case ErrorKind::MapChanged: return QM_ERR_MAP_CHANGED;
    case ErrorKind::OutputFile: return QM_ERR_OUTPUT_FILE;
    case ErrorKind::InvalidArgument: return QM_ERR_INVALID_ARGUMENT;
    case ErrorKind::WrongState: return QM_ERR_WRONG_STATE;
    case ErrorKind::Internal: return QM_ERR_INTERNAL;
    case ErrorKind::Ambiguous: return QM_ERR_AMBIGUOUS;
    case ErrorKind::Unplugged: return QM_ERR_UNPLUGGED;
    case ErrorKind::Identity: return QM_ERR_IDENTITY;
    }
    return QM_ERR_INTERNAL;
}

qm_code_space spaceOf(CodeSpace space) {
    switch (space) {
    case CodeSpace::None: return QM_CODE_NONE;
    case CodeSpace::Win32: return QM_CODE_WIN32;
    case CodeSpace::Errno: return QM_CODE_ERRNO;
    case CodeSpace::Device: return QM_CODE_DEVICE;
    case CodeSpace::HexFile: return QM_CODE_HEX_FILE;
    }
    return QM_CODE_NONE;
}

qm_stage stageOf(Stage stage) {
    switch (stage) {
    case Stage::Query: return QM_STAGE_QUERY;
    case Stage::Erase: return QM_STAGE_ERASE;
    case Stage::Program: return QM_STAGE_PROGRAM;
    case Stage::Verify: return QM_STAGE_VERIFY;
    case Stage::Read: return QM_STAGE_READ;
    case Stage::Reset: return QM_STAGE_RESET;
    case Stage::WaitForDevice: return QM_STAGE_WAIT;
    }
    return QM_STAGE_WAIT;
}

qm_device_state stateOf(Reached reached) {
    switch (reached) {
    case Reached::Untouched: return QM_DEVICE_UNTOUCHED;
    case Reached::Erased: return QM_DEVICE_ERASED;
    case Reached::PartlyProgrammed: return QM_DEVICE_PARTLY_PROGRAMMED;
    case Reached::Programmed: return QM_DEVICE_PROGRAMMED;
    case Reached::Verified: return QM_DEVICE_VERIFIED;
    case Reached::VerifyFailed: return QM_DEVICE_VERIFY_FAILED;
    case Reached::Reset: return QM_DEVICE_RESET;
    }
    return QM_DEVICE_UNTOUCHED;
}

qm_hex_error hexErrorOf(HexError e) {
    switch (e) {
    case HexError::None: return QM_HEX_OK;
    case HexError::OpenFailed: return QM_HEX_OPEN_FAILED;
    case HexError::NoColon: return QM_HEX_NO_COLON;
    case HexError::TooShort: return QM_HEX_TOO_SHORT;
    case HexError::BadChecksum: return QM_HEX_BAD_CHECKSUM;
    case HexError::ReadFailed: return QM_HEX_READ_FAILED;
    case HexError::BadCharacter: return QM_HEX_BAD_CHARACTER;
    case HexError::MixedAddressing: return QM_HEX_MIXED_ADDRESSING;
    case HexError::SegmentOverrun: return QM_HEX_SEGMENT_OVERRUN;
    case HexError::AddressOverrun: return QM_HEX_ADDRESS_OVERRUN;
    }
    return QM_HEX_READ_FAILED;
}

static_assert(QM_HEX_RANGES == kDroppedRangesKept && QM_HEX_RANGES == kPlacedRangesKept);
static_assert(QM_HEX_FIRST == kFindingsKept);

// The report of a load; a refusal the options asked for is its error.
void fillReport(const HexLoadReport& from, host::Refusal refusal, qm_hex_report* out) {
    if (!out) return;
    qm_hex_report to;
    std::memset(&to, 0, sizeof to);
    to.error = refusal != host::Refusal::None ? static_cast<std::int32_t>(refusal) : hexErrorOf(from.error);
    to.error_line = from.error == HexError::None ? 0 : from.line;
    to.end_of_file_record = from.endOfFileRecord ? 1 : 0;
    to.conflicting_data = from.conflictingData || from.conflictingBytes > 0 ? 1 : 0;
    to.bytes_placed = from.bytesPlaced;
    to.bytes_dropped = from.bytesDropped;
    to.placed_range_count = static_cast<uint32_t>(from.placedRangeCount);
    for (std::size_t i = 0; i < from.placedRangeCount && i < QM_HEX_RANGES; ++i)
        to.placed[i] = {from.placedRanges[i].first, from.placedRanges[i].end};
    to.placed_bytes_beyond = from.bytesPlacedBeyond;
    to.dropped_range_count = static_cast<uint32_t>(from.droppedRangeCount);
    for (std::size_t i = 0; i < from.droppedRangeCount && i < QM_HEX_RANGES; ++i)
        to.dropped[i] = {from.droppedRanges[i].first, from.droppedRanges[i].end};
    to.dropped_bytes_beyond = from.bytesDroppedBeyond;
    to.dropped_ranges_beyond = from.rangesDroppedBeyond;
    to.conflicting_bytes = from.conflictingBytes;
    to.unknown_records = from.unknownRecords;
    to.filler_data_bytes = from.fillerDataBytes;
    for (std::size_t k = 0; k < QM_HEX_FIRST; ++k) {
        to.first_conflicts[k] = from.firstConflicts[k];
        to.first_unknown_lines[k] = from.firstUnknownLines[k];
        to.first_filler_data[k] = from.firstFillerData[k];
    }
    to.conflict_check_complete = from.conflictCheckComplete ? 1 : 0;
    to.records = from.records;
    to.lines = from.lines;
    std::memcpy(to.sha256, from.sha256.data(), sizeof to.sha256);
    to.crc32 = from.crc32;
    to.input_bytes = from.inputBytes;
    giveOut(out, to);
}

// Copies `message` into the caller's buffer, cut at a whole UTF-8 character.
void copyMessage(const std::string& message, char* error, std::size_t size) {
    if (!error || size == 0) return;
    std::size_t n = message.size() < size - 1 ? message.size() : size - 1;
    if (n < message.size())
        while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
}

// A memory map of the caller's for a check without a device.
bool mapFrom(const qm_memory_map& map, MemoryMap& m, Error& e) {
    e = Error{};
    e.kind = ErrorKind::InvalidArgument;
    if (map.region_count > QM_MAX_REGIONS) return e.message = "a memory map has at most 6 regions", false;
    e.kind = ErrorKind::NoMemory;
    if (!m.resetMemoryMap()) return e.message = "out of memory", false;
    for (std::uint32_t i = 0; i < map.region_count; ++i) {
        m.memoryRegions[i].type = map.regions[i].type;
        m.memoryRegions[i].address = map.regions[i].address;
        m.memoryRegions[i].size = map.regions[i].size;
    }
    m.memoryRegionsDetected = static_cast<std::uint8_t>(map.region_count);
    m.bytesPerAddress = map.bytes_per_address;
    m.bytesPerPacket = map.bytes_per_packet;
    m.rebuildMemoryRegions();
    e.kind = ErrorKind::UnusableDevice;
    if (!m.memoryMapUsable()) return e.message = "the memory map cannot be used to place a HEX file", false;
    e = Error{};
    return true;
}

void mapToCaller(const MemoryMap& m, qm_memory_map& out) {
    std::memset(&out, 0, sizeof out);
    out.bytes_per_address = m.bytesPerAddress;
    out.bytes_per_packet = m.bytesPerPacket;
    for (std::uint8_t i = 0; m.memoryRegions && i < m.memoryRegionsDetected && i < QM_MAX_REGIONS; ++i) {
        out.regions[i].type = m.memoryRegions[i].type;
        out.regions[i].address = m.memoryRegions[i].address.get();
        out.regions[i].size = m.memoryRegions[i].size.get();
        out.region_count = i + 1u;
    }
}

void errorDetailOf(const Error& e, qm_error_detail& out) {
    std::memset(&out, 0, sizeof out);
    out.status = statusOf(e.kind);
    out.code_space = spaceOf(e.space);
    out.code = e.code;
    out.at = e.at;
    out.region = e.region;
}

qm_device_info deviceInfoOf(const platform::HidInterface& hid, bool simulated) {
    qm_device_info info;
    std::memset(&info, 0, sizeof info);
    info.struct_size = sizeof(qm_device_info);
    info.vendor_id = hid.vendorId;
    info.product_id = hid.productId;
    info.has_revision = hid.hasRevision ? 1 : 0;
    info.revision = hid.revision;
    info.simulated = simulated ? 1 : 0;
    return info;
}

bool takeUpdateOptions(Session& core, const qm_update_options* options, bool load, UpdateSettings& out) {
    qm_update_options o;
    std::string refused;
    if (!takeIn(options, o, refused)) return core.fail(ErrorKind::InvalidArgument, refused);
    if (!options) o = QM_INIT(qm_update_options);
    const int waits = o.waits;
    if (waits != QM_WAITS_FIXED && waits != QM_WAITS_READY)
        return core.fail(ErrorKind::InvalidArgument, "unknown waits " + std::to_string(waits));
    if (o.ready_bound_ms > kMaxReadyBoundMs)
        return core.fail(ErrorKind::InvalidArgument, "the ready bound is at most 3600000 ms");
    if ((o.load_flags & ~host::kLoadFlags) != 0) return core.fail(ErrorKind::InvalidArgument, "unknown load flags");
    if (!load && o.load_flags != 0)
        return core.fail(ErrorKind::InvalidArgument,
                      "load flags belong to the load: this call programs the images the last load left");
    out.fixed = waits == QM_WAITS_FIXED;
    out.readyBoundMs = o.ready_bound_ms;
    out.loadFlags = o.load_flags;
    return true;
}

}  // namespace qm::api
