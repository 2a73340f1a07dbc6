// The session API (include/quillmere/session.h) over the library's sessions.
// Nothing thrown inside leaves a call: every failure is a status, with its
// sentence kept in the session or copied to the caller's buffer.

#include "quillmere/session.h"
#include "quillmere/version.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "host/simulated.h"
#include "host/steps.h"
#include "image/hex_writer.h"
#include "link/channels.h"
#include "link/search.h"
#include "platform/file.h"
#include "protocol/answers.h"
#include "protocol/commands.h"
#include "protocol/program.h"
#include "protocol/query.h"
#include "protocol/readback.h"
#include "protocol/ready.h"

static_assert(QM_MAX_REGIONS == qm::kMemoryRegionSlots);
// qm_cancel() stores into it from any thread or a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(QM_REGION_UNVERIFIED == qm::REGION_UNVERIFIED);
// Enumerations a caller fills in are read as the int they are stored as.
static_assert(sizeof(qm_waits) == sizeof(int) && sizeof(qm_status) == sizeof(int));
static_assert(QM_HEX_ACCEPT_NO_END_RECORD == qm::host::kAcceptNoEndRecord &&
              QM_HEX_REFUSE_CONFLICTS == qm::host::kRefuseConflicts &&
              QM_HEX_REFUSE_UNKNOWN == qm::host::kRefuseUnknownRecords &&
              QM_HEX_REFUSE_FILLER_DATA == qm::host::kRefuseFillerData &&
              QM_HEX_REFUSE_OUTSIDE == qm::host::kRefuseOutside &&
              QM_HEX_LEAVE_OUT_UNVERIFIED == qm::host::kLeaveOutUnverified &&
              (QM_HEX_STRICT & QM_HEX_LEAVE_OUT_UNVERIFIED) == 0 &&
              (QM_HEX_STRICT | QM_HEX_ACCEPT_NO_END_RECORD | QM_HEX_LEAVE_OUT_UNVERIFIED) == qm::host::kLoadFlags);
static_assert(QM_HEX_NO_END_RECORD == static_cast<int>(qm::host::Refusal::NoEndRecord) &&
              QM_HEX_CONFLICT == static_cast<int>(qm::host::Refusal::Conflict) &&
              QM_HEX_UNKNOWN_RECORD == static_cast<int>(qm::host::Refusal::UnknownRecord) &&
              QM_HEX_FILLER_DATA == static_cast<int>(qm::host::Refusal::FillerData) &&
              QM_HEX_OUTSIDE_DEVICE == static_cast<int>(qm::host::Refusal::OutsideDevice));

namespace {

using qm::Error;
using qm::ErrorKind;
using qm::Session;

constexpr std::uint32_t kMaxReadyBoundMs = 3'600'000;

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

qm_code_space spaceOf(qm::CodeSpace space) {
    switch (space) {
    case qm::CodeSpace::None: return QM_CODE_NONE;
    case qm::CodeSpace::Win32: return QM_CODE_WIN32;
    case qm::CodeSpace::Errno: return QM_CODE_ERRNO;
    case qm::CodeSpace::Device: return QM_CODE_DEVICE;
    case qm::CodeSpace::HexFile: return QM_CODE_HEX_FILE;
    }
    return QM_CODE_NONE;
}

qm_stage stageOf(qm::Stage stage) {
    switch (stage) {
    case qm::Stage::Query: return QM_STAGE_QUERY;
    case qm::Stage::Erase: return QM_STAGE_ERASE;
    case qm::Stage::Program: return QM_STAGE_PROGRAM;
    case qm::Stage::Verify: return QM_STAGE_VERIFY;
    case qm::Stage::Read: return QM_STAGE_READ;
    case qm::Stage::Reset: return QM_STAGE_RESET;
    case qm::Stage::WaitForDevice: return QM_STAGE_WAIT;
    }
    return QM_STAGE_WAIT;
}

// --- Structs that carry their size --------------------------------------------------------

// A struct the caller hands in: NULL gives the defaults (zero); a size below
// the struct of 1.0 is refused; a larger one is read as far as this library
// knows it.
template <typename T>
bool takeIn(const T* from, T& to) {
    std::memset(&to, 0, sizeof to);
    to.struct_size = sizeof(T);
    if (!from) return true;
    if (from->struct_size < sizeof(T)) return false;
    std::memcpy(&to, from, sizeof(T));
    return true;
}

// A struct the library fills: NULL (where allowed) or a size of at least 1.0's.
template <typename T>
bool fillable(const T* to) {
    return !to || to->struct_size >= sizeof(T);
}

// Fills the fields this library knows; the caller's struct_size and any
// field beyond them stay as they are.
template <typename T>
void giveOut(T* to, const T& from) {
    if (!to) return;
    const std::uint32_t size = to->struct_size;
    std::memcpy(to, &from, sizeof(T));
    to->struct_size = size;
}

int intOf(const qm_waits& value) {
    int out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// --- Messages ---------------------------------------------------------------------------

// Copies `message` into the caller's buffer, cut at a whole UTF-8 character.
void copyMessage(const std::string& message, char* error, std::size_t size) {
    if (!error || size == 0) return;
    std::size_t n = message.size() < size - 1 ? message.size() : size - 1;
    if (n < message.size())
        while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
}

qm_status failBefore(const Error& e, char* error, std::size_t size) {
    copyMessage(e.message, error, size);
    return statusOf(e.kind);
}

qm_status failBefore(ErrorKind kind, const std::string& message, char* error, std::size_t size) {
    Error e;
    e.kind = kind;
    e.message = message;
    return failBefore(e, error, size);
}

// Runs a call made before any session exists: exceptions become statuses.
template <typename F>
qm_status guarded(char* error, std::size_t size, F&& call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return failBefore(ErrorKind::NoMemory, "out of memory", error, size);
    } catch (...) {
        return failBefore(ErrorKind::Internal, "internal error", error, size);
    }
}

// --- HEX reports --------------------------------------------------------------------------

qm_hex_error hexErrorOf(qm::HexError e) {
    switch (e) {
    case qm::HexError::None: return QM_HEX_OK;
    case qm::HexError::OpenFailed: return QM_HEX_OPEN_FAILED;
    case qm::HexError::NoColon: return QM_HEX_NO_COLON;
    case qm::HexError::TooShort: return QM_HEX_TOO_SHORT;
    case qm::HexError::BadChecksum: return QM_HEX_BAD_CHECKSUM;
    case qm::HexError::ReadFailed: return QM_HEX_READ_FAILED;
    case qm::HexError::BadCharacter: return QM_HEX_BAD_CHARACTER;
    case qm::HexError::MixedAddressing: return QM_HEX_MIXED_ADDRESSING;
    case qm::HexError::SegmentOverrun: return QM_HEX_SEGMENT_OVERRUN;
    case qm::HexError::AddressOverrun: return QM_HEX_ADDRESS_OVERRUN;
    }
    return QM_HEX_READ_FAILED;
}

static_assert(QM_HEX_RANGES == qm::kDroppedRangesKept && QM_HEX_RANGES == qm::kPlacedRangesKept);
static_assert(QM_HEX_FIRST == qm::kFindingsKept);

// The report of a load; a refusal the options asked for is its error.
void fillReport(const qm::HexLoadReport& from, qm::host::Refusal refusal, qm_hex_report* out) {
    if (!out) return;
    qm_hex_report to;
    std::memset(&to, 0, sizeof to);
    to.error = refusal != qm::host::Refusal::None ? static_cast<qm_hex_error>(refusal) : hexErrorOf(from.error);
    to.error_line = from.error == qm::HexError::None ? 0 : from.line;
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

// The HEX text of a load: a file by its UTF-8 path, or text in memory.
struct HexInput {
    const char* path = nullptr;
    const void* text = nullptr;
    std::size_t size = 0;
    std::string name() const { return path ? std::string(path) : std::string("(in memory)"); }
};

bool loadInto(qm::MemoryMap& map, const HexInput& in, qm::HexLoadReport& report) {
    if (in.path) return qm::OpenHexFile(map, in.path, report, true, qm::HexHashing::HelperThreads);
    return qm::LoadHexFromMemory(map, in.text, in.size, report, qm::HexHashing::HelperThreads);
}

// --- The session ---------------------------------------------------------------------------

class ProgressToHost final : public qm::ProgressSink {
public:
    void progress(qm::Stage stage, std::uint64_t done, std::uint64_t total) override {
        if (callback) callback(context, stageOf(stage), done, total);
    }
    qm_progress_fn callback = nullptr;
    void* context = nullptr;
};

struct Identity {
    std::string path, serial, port;
    qm::platform::HidInterface hid;
    bool simulated = false;
};

}  // namespace

struct qm_session {
    std::shared_ptr<qm::sim::SimPlatform> simulated;  // keeps the simulated system of a sim: path alive
    Session s;
    std::atomic<bool> cancel{false};
    std::string message;
    ProgressToHost progress;
    qm_log_fn logCallback = nullptr;
    void* logContext = nullptr;
    int logLevel = QM_LOG_INFO;
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    bool queried = false;  // the images follow a usable memory map
    std::uint32_t leftOut = 0;  // regions the last load left out (bit i: region i); programming skips them
    Identity identity;

    bool logs(qm_log_level level) const { return logCallback && static_cast<int>(level) <= logLevel; }
    void log(qm_log_level level, const std::string& text) const {
        if (logs(level)) logCallback(logContext, level, text.c_str());
    }
};

struct qm_device_list {
    struct Item {
        std::string path, serial, port;
        qm_device_info info{};
    };
    std::vector<Item> items;
};

namespace {

// What the session's device state says, for sentences.
const char* stateSentence(qm_device_state state) {
    switch (state) {
    case QM_DEVICE_UNTOUCHED: return "the device was not erased";
    case QM_DEVICE_ERASED: return "the device is erased, no program report reached it";
    case QM_DEVICE_PARTLY_PROGRAMMED: return "the device is partly programmed";
    case QM_DEVICE_PROGRAMMED: return "the device is programmed, not verified";
    case QM_DEVICE_VERIFIED: return "the device is programmed and verified";
    case QM_DEVICE_VERIFY_FAILED: return "the device is programmed and differs from the firmware";
    case QM_DEVICE_RESET: return "the device is verified and reset";
    }
    return "";
}

// Runs one call on a session: its error becomes the status and the sentence,
// logged as an error. A cancel request made before the call ends it at once.
template <typename F>
qm_status run(qm_session* q, F&& call) {
    if (!q) return QM_ERR_INVALID_ARGUMENT;
    Session& s = q->s;
    s.lastError = Error{};
    try {
        if (s.cancelled())
            s.failCancelled();
        else
            call(*q);
    } catch (const std::bad_alloc&) {
        s.fail(ErrorKind::NoMemory, "out of memory");
    } catch (...) {
        s.fail(ErrorKind::Internal, "internal error");
    }
    if (s.lastError.kind == ErrorKind::Unplugged) s.lastError.message += std::string("; ") + stateSentence(q->state);
    const qm_status status = statusOf(s.lastError.kind);
    q->message = s.lastError.message;
    // A request made while the call ran is used up when the call fails,
    // because of it or of anything else; one that came too late to stop a
    // call that succeeded ends the next call, so that a host's next step
    // never runs after its user asked to stop.
    if (status != QM_OK) q->cancel.store(false);
    if (status != QM_OK) q->log(QM_LOG_ERROR, q->message);
    return status;
}

bool needsQuery(qm_session& q) {
    if (q.queried) return true;
    return q.s.fail(ErrorKind::WrongState, "the device's memory map is not known yet: query it first");
}

// A query from a fresh memory map; true when the map and geometry can be used.
bool query(qm_session& q) {
    Session& s = q.s;
    q.queried = false;
    q.leftOut = 0;
    if (q.logs(QM_LOG_INFO)) q.log(QM_LOG_INFO, "querying the device's memory map at " + s.pathText());
    if (!s.map.resetMemoryMap()) return s.fail(ErrorKind::NoMemory, "no memory for the memory map");
    s.map.bytesPerAddress = 0;
    QueryDevice(s);
    if (s.lastError) return false;
    if (!qm::host::queryUsable(s)) return false;
    q.queried = true;
    return true;
}

// Loads into the session's images; refusals as `flags` ask.
bool load(qm_session& q, const HexInput& in, std::uint32_t flags, qm_hex_report* report) {
    Session& s = q.s;
    if (!in.path && !in.text) return s.fail(ErrorKind::InvalidArgument, "no HEX file given");
    if (!needsQuery(q)) return false;
    const std::string name = in.name();
    if (q.logs(QM_LOG_INFO)) q.log(QM_LOG_INFO, "loading the HEX file " + name);
    // Blank images: nothing of an earlier load or read stays. The query's
    // images are blanked where they are (a fresh allocation would take every
    // page from the system again).
    if (s.map.memoryMapUsable())
        qm::host::blankImages(s.map);
    else
        s.map.rebuildMemoryRegions();
    if (!s.map.memoryMapUsable()) return s.fail(ErrorKind::NoMemory, "no memory for the region images");
    s.hexReport = qm::HexLoadReport{};
    q.leftOut = 0;
    bool ok = in.path ? qm::host::loadFirmware(s, in.path, true, qm::HexHashing::HelperThreads) : qm::host::loadFirmwareFromMemory(s, in.text, in.size);
    if (ok && (flags & qm::host::kLeaveOutUnverified)) q.leftOut = qm::host::blankUnverified(s.map);
    qm::host::Refusal refusal = qm::host::Refusal::None;
    if (ok) {
        refusal = qm::host::refuseFindings(s, s.hexReport, flags, name);
        ok = refusal == qm::host::Refusal::None && qm::host::somethingToProgram(s, name.c_str(), q.leftOut);
    }
    if (ok && q.logs(QM_LOG_WARNING))
        for (const std::string& warning : qm::host::loadWarnings(s.hexReport, name)) q.log(QM_LOG_WARNING, warning);
    fillReport(s.hexReport, refusal, report);
    return ok;
}

void resetKeepingTheError(Session& s) {
    const Error why = s.lastError;
    ResetDevice(s);
    s.lastError = why;
}

// A wait of the contract's sequence, in pieces that look at the cancel request.
bool fixedWait(qm_session& q, std::uint32_t ms) {
    Session& s = q.s;
    if (q.logs(QM_LOG_DEBUG)) q.log(QM_LOG_DEBUG, "waiting " + std::to_string(ms) + " ms");
    s.report(qm::Stage::WaitForDevice, 0, 1);
    qm::link::sleepFor(s.link, ms);
    if (s.cancelled()) return s.failCancelled();
    s.report(qm::Stage::WaitForDevice, 1, 1);
    return true;
}

bool erase(qm_session& q) {
    Session& s = q.s;
    q.log(QM_LOG_INFO, "erasing the device");
    s.report(qm::Stage::Erase, 0, 1);
    EraseDevice(s);
    if (s.eraseResult != qm::RESULT_SUCCESS) {
        // Given up while the system still carried it (a cancel while the node
        // held the write): it may yet reach the device.
        if (s.link.writeLeftInFlight) {
            q.state = QM_DEVICE_ERASED;
            s.lastError.message += "; the erase report may still reach the device";
        }
        return false;
    }
    q.state = QM_DEVICE_ERASED;  // the erase report reached the device
    s.report(qm::Stage::Erase, 1, 1);
    return true;
}

bool waitReady(qm_session& q, std::uint32_t boundMs) {
    if (q.logs(QM_LOG_INFO))
        q.log(QM_LOG_INFO, "waiting for the device to be ready (at most " + std::to_string(boundMs) + " ms)");
    return WaitUntilReady(q.s, boundMs);
}

bool wasProgrammed(qm_device_state state) {
    return state == QM_DEVICE_PROGRAMMED || state == QM_DEVICE_VERIFIED || state == QM_DEVICE_VERIFY_FAILED;
}

bool verify(qm_session& q, std::uint8_t only = qm::kNoRegion) {
    if (q.logs(QM_LOG_INFO))
        q.log(QM_LOG_INFO, only == qm::kNoRegion ? std::string("verifying the device")
                                                 : "verifying region " + std::to_string(only));
    // A device verified and reset is in its bootloader again to be verified:
    // a difference found now is a failed verify, a match changes nothing.
    const bool was = wasProgrammed(q.state) || q.state == QM_DEVICE_RESET;
    const bool ok = only == qm::kNoRegion ? qm::VerifyDevice(q.s) : qm::VerifyRegion(q.s, only);
    if (ok && was && only == qm::kNoRegion && q.state != QM_DEVICE_RESET) q.state = QM_DEVICE_VERIFIED;
    if (!ok && q.s.lastError.kind == ErrorKind::Verify && was) q.state = QM_DEVICE_VERIFY_FAILED;
    return ok;
}

// While programming leaves regions out, the map lists only the others (with
// their images), so that no report addresses a region left out, not even the
// end marker of its blank packets; the whole map is back afterwards, and a
// failure's region is named by its index in it.
class WithoutRegions {
public:
    WithoutRegions(Session& s, std::uint32_t mask) : s_(s), m_(s.map), mask_(mask) {
        if (!mask_ || !m_.memoryRegions) return;
        count_ = m_.memoryRegionsDetected < qm::kMemoryRegionSlots ? m_.memoryRegionsDetected
                                                                   : static_cast<std::uint8_t>(qm::kMemoryRegionSlots);
        for (std::uint8_t i = 0; i < count_; ++i) {
            saved_[i] = m_.memoryRegions[i];
            images_[i] = m_.getMemoryRegion(i);
        }
        for (std::uint8_t i = 0; i < count_; ++i)
            if (!(mask_ & (1u << i))) {
                m_.memoryRegions[kept_] = saved_[i];
                m_.setMemoryRegion(kept_, images_[i]);
                original_[kept_++] = i;
            }
        for (std::uint8_t i = kept_; i < count_; ++i) m_.setMemoryRegion(i, nullptr);
        m_.memoryRegionsDetected = kept_;
        active_ = true;
    }
    ~WithoutRegions() {
        if (!active_) return;
        for (std::uint8_t i = 0; i < count_; ++i) {
            m_.memoryRegions[i] = saved_[i];
            m_.setMemoryRegion(i, images_[i]);
        }
        m_.memoryRegionsDetected = count_;
        if (s_.lastError && s_.lastError.region < kept_) s_.lastError.region = original_[s_.lastError.region];
    }
    WithoutRegions(const WithoutRegions&) = delete;
    WithoutRegions& operator=(const WithoutRegions&) = delete;

private:
    Session& s_;
    qm::MemoryMap& m_;
    std::uint32_t mask_;
    bool active_ = false;
    std::uint8_t count_ = 0, kept_ = 0;
    qm::MemoryRegion saved_[qm::kMemoryRegionSlots]{};
    std::uint8_t* images_[qm::kMemoryRegionSlots]{};
    std::uint8_t original_[qm::kMemoryRegionSlots]{};
};

bool program(qm_session& q) {
    q.log(QM_LOG_INFO, "programming the device");
    bool ok = false;
    {
        WithoutRegions only(q.s, q.leftOut);
        ok = qm::SendImages(q.s);
    }
    if (ok)
        q.state = QM_DEVICE_PROGRAMMED;
    else if (q.s.programReportsWritten > 0)
        q.state = QM_DEVICE_PARTLY_PROGRAMMED;  // some program report reached the device
    return ok;
}

bool reset(qm_session& q) {
    q.log(QM_LOG_INFO, "resetting the device");
    q.s.report(qm::Stage::Reset, 0, 1);
    ResetDevice(q.s);
    if (q.s.resetResult != qm::RESULT_SUCCESS) return false;
    if (q.state == QM_DEVICE_VERIFIED) q.state = QM_DEVICE_RESET;
    q.s.report(qm::Stage::Reset, 1, 1);
    return true;
}

bool read(qm_session& q, std::uint8_t only = qm::kNoRegion) {
    if (q.logs(QM_LOG_INFO))
        q.log(QM_LOG_INFO, only == qm::kNoRegion ? std::string("reading the device's memory")
                                                 : "reading region " + std::to_string(only));
    // What is read is the device's: programming sends it again, left out or not.
    if (only != qm::kNoRegion) {
        q.leftOut &= ~(1u << only);
        return qm::ReadRegion(q.s, only);
    }
    q.leftOut = 0;
    ReadDevice(q.s);
    return !q.s.lastError;
}

bool regionIndex(qm_session& q, uint32_t index) {
    if (!needsQuery(q)) return false;
    if (index >= q.s.map.memoryRegionsDetected)
        return q.s.fail(ErrorKind::InvalidArgument, "the memory map has no region " + std::to_string(index) + " (it has " +
                                                        std::to_string(q.s.map.memoryRegionsDetected) + ")");
    return true;
}

// A whole-file write that did not happen, as the session's error (its errno,
// where there is one, in the detail).
bool writeFailed(Session& s, const char* path, const qm::platform::WriteResult& r) {
    const std::string file = std::string("the HEX file ") + path;
    s.fail(ErrorKind::OutputFile, r.fault == qm::platform::WriteFault::Exists
                                      ? file + " exists; it is replaced only when asked (QM_WRITE_REPLACE)"
                                      : file + " could not be written: " + qm::platform::writeFaultText(r));
    if (r.error) {
        s.lastError.space = qm::CodeSpace::Errno;
        s.lastError.code = static_cast<std::uint32_t>(r.error);
    }
    return false;
}

// Writes the images of the regions in `mask` (0: all) as one whole file.
bool writeHex(qm_session& q, const char* path, uint32_t mask, bool replace) {
    Session& s = q.s;
    const qm::MemoryMap& from = s.map;
    // Refused before the text is made: the target is checked again as it is written.
    if (const qm::platform::WriteResult r = qm::platform::checkWholeFileTarget(path, replace); !r)
        return writeFailed(s, path, r);
    if (q.logs(QM_LOG_INFO)) q.log(QM_LOG_INFO, std::string("writing the HEX file ") + path);
    std::string text;
    const std::uint32_t all = (1u << from.memoryRegionsDetected) - 1u;
    if (mask == 0 || mask == all) {
        text = qm::imagesAsHex(from);
    } else {
        // A map of the chosen regions only, with copies of their images.
        qm::MemoryMap chosen;
        if (!chosen.resetMemoryMap()) return s.fail(ErrorKind::NoMemory, "no memory for the HEX file's regions");
        chosen.bytesPerAddress = from.bytesPerAddress;
        chosen.bytesPerPacket = from.bytesPerPacket;
        std::uint8_t n = 0;
        for (std::uint8_t i = 0; i < from.memoryRegionsDetected; ++i)
            if (mask & (1u << i)) chosen.memoryRegions[n++] = from.memoryRegions[i];
        chosen.memoryRegionsDetected = n;
        chosen.rebuildMemoryRegions();
        if (!chosen.memoryMapUsable()) return s.fail(ErrorKind::NoMemory, "no memory for the HEX file's regions");
        n = 0;
        for (std::uint8_t i = 0; i < from.memoryRegionsDetected; ++i)
            if (mask & (1u << i)) {
                std::memcpy(chosen.getMemoryRegion(n), from.getMemoryRegion(i), from.imageBytes(i));
                ++n;
            }
        text = qm::imagesAsHex(chosen);
    }
    const qm::platform::WriteResult r =
        qm::platform::writeWholeFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), replace);
    return r ? true : writeFailed(s, path, r);
}

// A memory map of the caller's for a check without a device.
bool mapFrom(const qm_memory_map& map, qm::MemoryMap& m, Error& e) {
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

qm_status check(const HexInput& in, const qm_memory_map* map, const qm_load_options* options, qm_hex_report* report,
                char* error, std::size_t error_size) {
    qm_memory_map m;
    qm_load_options o;
    if (!map || !takeIn(map, m))
        return failBefore(ErrorKind::InvalidArgument, "no memory map given, or its struct_size is too small", error,
                          error_size);
    if (!takeIn(options, o) || (o.flags & ~qm::host::kLoadFlags) != 0)
        return failBefore(ErrorKind::InvalidArgument, "the load options have a struct_size too small or unknown flags",
                          error, error_size);
    if (!fillable(report))
        return failBefore(ErrorKind::InvalidArgument, "the report's struct_size is too small", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        qm::MemoryMap images;
        Error e;
        if (!mapFrom(m, images, e)) return failBefore(e, error, error_size);
        qm::HexLoadReport loaded;
        const bool ok = loadInto(images, in, loaded);
        const std::string name = in.name();
        const std::uint32_t leftOut =
            ok && (o.flags & qm::host::kLeaveOutUnverified) ? qm::host::blankUnverified(images) : 0u;
        qm::host::Refusal refusal = qm::host::Refusal::None;
        if (ok) refusal = qm::host::refusalOf(loaded, o.flags, name, e);
        fillReport(loaded, refusal, report);
        if (!ok) return failBefore(qm::host::hexFileError(loaded, name.c_str()), error, error_size);
        if (refusal != qm::host::Refusal::None) return failBefore(e, error, error_size);
        if (!qm::host::placesOutside(images, loaded, leftOut))
            return failBefore(ErrorKind::NothingToProgram,
                              "the HEX file " + name +
                                  (loaded.bytesPlaced == 0 ? std::string(" holds no data for this memory map")
                                                           : std::string(" holds data only for the configuration "
                                                                         "regions, which are left out")),
                              error, error_size);
        copyMessage("", error, error_size);
        return QM_OK;
    });
}

// The whole update, from a file or from text.
qm_status update(qm_session* session, const HexInput& in, const qm_update_options* options, qm_hex_report* report) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    qm_update_options o;
    const bool taken = takeIn(options, o);
    if (!options) {
        const qm_waits ready = QM_WAITS_READY;
        o.waits = ready;
    }
    const int waits = intOf(o.waits);
    return run(session, [&](qm_session& q) {
        Session& s = q.s;
        if (!taken || !fillable(report))
            return static_cast<void>(s.fail(ErrorKind::InvalidArgument, "a struct_size smaller than the struct's"));
        if (waits != QM_WAITS_FIXED && waits != QM_WAITS_READY)
            return static_cast<void>(s.fail(ErrorKind::InvalidArgument, "unknown waits " + std::to_string(waits)));
        if (o.ready_bound_ms > kMaxReadyBoundMs)
            return static_cast<void>(s.fail(ErrorKind::InvalidArgument, "the ready bound is at most 3600000 ms"));
        if ((o.load_flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(s.fail(ErrorKind::InvalidArgument, "unknown load flags"));
        const bool fixed = waits == QM_WAITS_FIXED;
        const std::uint32_t bound = o.ready_bound_ms ? o.ready_bound_ms : qm::kReadyBoundMs;

        if (fixed && (!fixedWait(q, 5000) || !fixedWait(q, 2500))) return;
        // Nothing is erased yet: a device that cannot be updated, or a file
        // that cannot be, ends the call with the device told to reset.
        if (!query(q) || !load(q, in, o.load_flags, report)) {
            const ErrorKind why = s.lastError.kind;
            if (why != ErrorKind::Cancelled && why != ErrorKind::DeviceChanged && why != ErrorKind::Unplugged &&
                why != ErrorKind::Identity)
                resetKeepingTheError(s);
            return;
        }
        // From the erase on, a failure leaves the device in its bootloader.
        if (!erase(q)) return;
        if (fixed && !fixedWait(q, 5000)) return;
        if (!waitReady(q, fixed ? qm::platform::kReportTransferTimeoutMs : bound)) return;
        if (!program(q) || !verify(q)) return;
        if (fixed && !fixedWait(q, 5000)) return;
        if (!reset(q) && s.lastError.kind != ErrorKind::Cancelled)
            s.lastError.message = "the device is verified but not reset: " + s.lastError.message;
    });
}

// The listing behind qm_list_devices() and qm_open_match().
bool listInto(uint32_t flags, qm_device_list& out, Error& e) {
    const auto add = [&](const qm::platform::HidInterface& hid, bool simulated) {
        qm_device_list::Item item;
        item.path = hid.path;
        item.serial = hid.serialNumber;
        item.port = hid.portPath;
        item.info.struct_size = sizeof(qm_device_info);
        item.info.vendor_id = hid.vendorId;
        item.info.product_id = hid.productId;
        item.info.has_revision = hid.hasRevision ? 1 : 0;
        item.info.revision = hid.revision;
        item.info.simulated = simulated ? 1 : 0;
        out.items.push_back(std::move(item));
    };
    if (flags & QM_LIST_ATTACHED) {
        qm::platform::Platform& os = qm::platform::nativePlatform();
        std::vector<qm::platform::HidInterface> attached;
        if (const std::uint32_t code = os.listHidInterfaces(attached, true); code != 0) {
            e = Error{};
            e.kind = ErrorKind::NotFound;
            e.message = "the attached HID devices could not be listed: " + qm::withCode(os.describeError(code), code);
            return false;
        }
        for (const auto& hid : attached)
            if (hid.vendorId == qm::kBootloaderVendorId && hid.productId == qm::kBootloaderProductId)
                add(hid, false);
    }
    if (flags & QM_LIST_SIMULATED) {
        for (const auto& sim : qm::host::simulatedDevices()) {
            std::vector<qm::platform::HidInterface> listed;
            sim.system->listHidInterfaces(listed, true);
            for (const auto& hid : listed) add(hid, true);
        }
    }
    for (auto& item : out.items) {  // the strings are in place now
        item.info.path = item.path.c_str();
        item.info.serial_number = item.serial.c_str();
        item.info.port_path = item.port.c_str();
    }
    return true;
}

}  // namespace

extern "C" {

QM_API uint32_t QM_CALL qm_version(void) {
    return (uint32_t{QUILLMERE_VERSION_MAJOR} << 16) | (uint32_t{QUILLMERE_VERSION_MINOR} << 8) |
           uint32_t{QUILLMERE_VERSION_PATCH};
}

QM_API const char* QM_CALL qm_status_name(int status) {
    switch (status) {
    case QM_OK: return "QM_OK";
    case QM_ERR_INVALID_ARGUMENT: return "QM_ERR_INVALID_ARGUMENT";
    case QM_ERR_WRONG_STATE: return "QM_ERR_WRONG_STATE";
    case QM_ERR_NO_MEMORY: return "QM_ERR_NO_MEMORY";
    case QM_ERR_NOT_FOUND: return "QM_ERR_NOT_FOUND";
    case QM_ERR_OPEN: return "QM_ERR_OPEN";
    case QM_ERR_WRITE: return "QM_ERR_WRITE";
    case QM_ERR_READ: return "QM_ERR_READ";
    case QM_ERR_TRANSFER: return "QM_ERR_TRANSFER";
    case QM_ERR_NO_ANSWER: return "QM_ERR_NO_ANSWER";
    case QM_ERR_BAD_ANSWER: return "QM_ERR_BAD_ANSWER";
    case QM_ERR_UNUSABLE_DEVICE: return "QM_ERR_UNUSABLE_DEVICE";
    case QM_ERR_HEX_FILE: return "QM_ERR_HEX_FILE";
    case QM_ERR_NOTHING_TO_PROGRAM: return "QM_ERR_NOTHING_TO_PROGRAM";
    case QM_ERR_VERIFY: return "QM_ERR_VERIFY";
    case QM_ERR_CANCELLED: return "QM_ERR_CANCELLED";
    case QM_ERR_DEVICE_CHANGED: return "QM_ERR_DEVICE_CHANGED";
    case QM_ERR_NOT_READY: return "QM_ERR_NOT_READY";
    case QM_ERR_MAP_CHANGED: return "QM_ERR_MAP_CHANGED";
    case QM_ERR_OUTPUT_FILE: return "QM_ERR_OUTPUT_FILE";
    case QM_ERR_INTERNAL: return "QM_ERR_INTERNAL";
    case QM_ERR_AMBIGUOUS: return "QM_ERR_AMBIGUOUS";
    case QM_ERR_UNPLUGGED: return "QM_ERR_UNPLUGGED";
    case QM_ERR_IDENTITY: return "QM_ERR_IDENTITY";
    default: return "QM_ERR_UNKNOWN";
    }
}

QM_API qm_status QM_CALL qm_list_devices(uint32_t flags, qm_device_list** list, char* error, size_t error_size) {
    if (!list) return failBefore(ErrorKind::InvalidArgument, "no place for the list", error, error_size);
    *list = nullptr;
    if ((flags & ~(QM_LIST_ATTACHED | QM_LIST_SIMULATED)) != 0)
        return failBefore(ErrorKind::InvalidArgument, "unknown listing flags", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        auto out = std::make_unique<qm_device_list>();
        Error e;
        if (!listInto(flags, *out, e)) return failBefore(e, error, error_size);
        *list = out.release();
        return QM_OK;
    });
}

QM_API size_t QM_CALL qm_device_list_count(const qm_device_list* list) { return list ? list->items.size() : 0; }

QM_API const qm_device_info* QM_CALL qm_device_list_item(const qm_device_list* list, size_t index) {
    if (!list || index >= list->items.size()) return nullptr;
    return &list->items[index].info;
}

QM_API void QM_CALL qm_device_list_free(qm_device_list* list) { delete list; }

QM_API qm_status QM_CALL qm_declare_simulated_device(const char* path, char* error, size_t error_size) {
    if (!path) return failBefore(ErrorKind::InvalidArgument, "no path given", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        qm::host::SimulatedDevice device;
        Error e;
        if (!qm::host::simulatedDevice(path, device, e)) return failBefore(e, error, error_size);
        return QM_OK;
    });
}

QM_API qm_status QM_CALL qm_open(const char* path, qm_session** session, char* error, size_t error_size) {
    if (!session) return failBefore(ErrorKind::InvalidArgument, "no place for the session", error, error_size);
    *session = nullptr;
    if (!path || !*path) return failBefore(ErrorKind::InvalidArgument, "no device path given", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        auto q = std::make_unique<qm_session>();
        Session& s = q->s;
        qm::platform::HidInterface identity;
        if (qm::host::isSimulatedPath(path)) {
            qm::host::SimulatedDevice device;
            Error e;
            if (!qm::host::simulatedDevice(path, device, e)) return failBefore(e, error, error_size);
            q->simulated = device.system;
            s.link.bind(*device.system);
            s.link.devicePath = device.path;
            q->identity.simulated = true;
        } else {
            s.link.bind(qm::platform::nativePlatform());
            s.link.devicePath = path;
        }
        // Who the device is: what the listing says of the path.
        std::vector<qm::platform::HidInterface> attached;
        s.link.os().listHidInterfaces(attached, true);
        bool found = false;
        for (const auto& hid : attached)
            if (hid.path == s.link.devicePath && hid.vendorId == qm::kBootloaderVendorId &&
                hid.productId == qm::kBootloaderProductId) {
                identity = hid;
                found = true;
            }
        if (!found)
            return failBefore(ErrorKind::NotFound, std::string("no bootloader device is attached at ") + path, error,
                              error_size);
        s.link.expected = identity;
        s.link.retryPermissionDenied = true;
        s.link.cancelRequested = &q->cancel;
        s.waiting = qm::Waiting::OnPlatform;
        s.cancelRequested = &q->cancel;
        s.progress = &q->progress;
        s.namesUnplug = true;
        s.answersToldApart = true;
        qm::takeOwedAnswers(s);
        q->identity.hid = identity;
        q->identity.path = s.link.devicePath;
        q->identity.serial = identity.serialNumber;
        q->identity.port = identity.portPath;

        // Both channels must open (and lead to this device); nothing is sent.
        qm::platform::Handle write = qm::platform::kInvalidHandle, read = qm::platform::kInvalidHandle;
        if (const std::uint32_t code =
                s.link.open(qm::platform::Access::Write, qm::platform::ChannelMode::Blocking, write);
            code != 0) {
            s.failWithCode(ErrorKind::WriteChannel, "the write channel to " + s.pathText() + " would not open", code);
            return failBefore(s.lastError, error, error_size);
        }
        s.link.os().closeHandle(write);
        if (const std::uint32_t code = s.link.open(qm::platform::Access::Read, qm::platform::ChannelMode::Blocking, read);
            code != 0) {
            s.failWithCode(ErrorKind::ReadChannel, "the read channel to " + s.pathText() + " would not open", code);
            return failBefore(s.lastError, error, error_size);
        }
        s.link.os().closeHandle(read);
        *session = q.release();
        copyMessage("", error, error_size);
        return QM_OK;
    });
}

QM_API qm_status QM_CALL qm_open_match(const qm_match* match, qm_session** session, char* error, size_t error_size) {
    if (!session) return failBefore(ErrorKind::InvalidArgument, "no place for the session", error, error_size);
    *session = nullptr;
    qm_match m;
    if (!takeIn(match, m))
        return failBefore(ErrorKind::InvalidArgument, "the match's struct_size is smaller than the struct's", error,
                          error_size);
    if ((m.flags & ~(QM_LIST_ATTACHED | QM_LIST_SIMULATED)) != 0)
        return failBefore(ErrorKind::InvalidArgument, "unknown flags in the match", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        qm_device_list listed;
        Error e;
        if (!listInto(m.flags ? m.flags : QM_LIST_ATTACHED, listed, e)) return failBefore(e, error, error_size);
        std::vector<const qm_device_list::Item*> fits;
        for (const auto& item : listed.items) {
            if (m.serial_number && item.serial != m.serial_number) continue;
            if (m.port_path && item.port != m.port_path) continue;
            if (m.path && item.path != m.path) continue;
            fits.push_back(&item);
        }
        std::string criteria;
        if (m.serial_number) criteria += " serial number '" + qm::escapeDeviceText(m.serial_number) + "'";
        if (m.port_path) criteria += std::string(criteria.empty() ? "" : ",") + " port '" + qm::escapeDeviceText(m.port_path) + "'";
        if (m.path) criteria += std::string(criteria.empty() ? "" : ",") + " path " + m.path;
        if (fits.empty())
            return failBefore(ErrorKind::NotFound,
                              criteria.empty() ? std::string("no bootloader device is attached")
                                               : "no bootloader device matches" + criteria,
                              error, error_size);
        if (fits.size() > 1) {
            std::string text = std::to_string(fits.size()) + " devices match" +
                               (criteria.empty() ? std::string() : criteria) +
                               "; give a serial number, port or path that tells them apart:";
            for (const auto* item : fits)
                text += " " + item->path + " (serial number '" + qm::escapeDeviceText(item->serial) + "', port '" +
                        qm::escapeDeviceText(item->port) + "');";
            text.pop_back();
            return failBefore(ErrorKind::Ambiguous, text, error, error_size);
        }
        return qm_open(fits.front()->path.c_str(), session, error, error_size);
    });
}

QM_API qm_status QM_CALL qm_get_identity(const qm_session* session, qm_device_info* info) {
    if (!session || !info || !fillable(info)) return QM_ERR_INVALID_ARGUMENT;
    const Identity& id = session->identity;
    qm_device_info out;
    std::memset(&out, 0, sizeof out);
    out.path = id.path.c_str();
    out.serial_number = id.serial.c_str();
    out.port_path = id.port.c_str();
    out.vendor_id = id.hid.vendorId;
    out.product_id = id.hid.productId;
    out.revision = id.hid.revision;
    out.has_revision = id.hid.hasRevision ? 1 : 0;
    out.simulated = id.simulated ? 1 : 0;
    giveOut(info, out);
    return QM_OK;
}

QM_API void QM_CALL qm_close(qm_session* session) {
    if (!session) return;
    // Answers still owed to its requests are not a later session's.
    try {
        qm::keepOwedAnswers(session->s, session->simulated);
    } catch (...) {  // no memory to keep them: a later session may meet them as unasked answers
    }
    delete session;
}

QM_API const char* QM_CALL qm_last_error(const qm_session* session) {
    return session ? session->message.c_str() : "no session";
}

QM_API qm_status QM_CALL qm_last_error_detail(const qm_session* session, qm_error_detail* detail) {
    if (!session || !detail || !fillable(detail)) return QM_ERR_INVALID_ARGUMENT;
    const Error& e = session->s.lastError;
    qm_error_detail out;
    std::memset(&out, 0, sizeof out);
    out.status = statusOf(e.kind);
    out.code_space = spaceOf(e.space);
    out.code = e.code;
    out.at = e.at;
    out.region = e.region;
    giveOut(detail, out);
    return QM_OK;
}

QM_API qm_status QM_CALL qm_set_progress(qm_session* session, qm_progress_fn callback, void* context) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    session->progress.callback = callback;
    session->progress.context = context;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_set_log(qm_session* session, qm_log_fn callback, void* context, int max_level) {
    if (!session || max_level < QM_LOG_ERROR || max_level > QM_LOG_DEBUG) return QM_ERR_INVALID_ARGUMENT;
    session->logCallback = callback;
    session->logContext = context;
    session->logLevel = max_level;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_cancel(qm_session* session) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    session->cancel.store(true);  // lock-free: safe in a signal handler
    return QM_OK;
}

QM_API qm_status QM_CALL qm_get_device_state(const qm_session* session, qm_device_state* state) {
    if (!session || !state) return QM_ERR_INVALID_ARGUMENT;
    *state = session->state;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_query(qm_session* session, qm_memory_map* map) {
    return run(session, [map](qm_session& q) {
        if (!fillable(map))
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "the memory map's struct_size is too small"));
        query(q);
        if (!map) return;
        const qm::MemoryMap& m = q.s.map;
        qm_memory_map out;
        std::memset(&out, 0, sizeof out);
        out.bytes_per_address = m.bytesPerAddress;
        out.bytes_per_packet = m.bytesPerPacket;
        for (std::uint8_t i = 0; m.memoryRegions && i < m.memoryRegionsDetected && i < QM_MAX_REGIONS; ++i) {
            out.regions[i].type = m.memoryRegions[i].type;
            out.regions[i].address = m.memoryRegions[i].address.get();
            out.regions[i].size = m.memoryRegions[i].size.get();
            out.region_count = i + 1u;
        }
        giveOut(map, out);
    });
}

QM_API qm_status QM_CALL qm_load_hex(qm_session* session, const char* hex_path, const qm_load_options* options,
                                     qm_hex_report* report) {
    return run(session, [&](qm_session& q) {
        qm_load_options o;
        if (!takeIn(options, o) || !fillable(report) || (o.flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(
                q.s.fail(ErrorKind::InvalidArgument, "a struct_size smaller than the struct's, or unknown load flags"));
        HexInput in;
        in.path = hex_path;
        load(q, in, o.flags, report);
    });
}

QM_API qm_status QM_CALL qm_load_hex_memory(qm_session* session, const void* text, size_t size,
                                            const qm_load_options* options, qm_hex_report* report) {
    return run(session, [&](qm_session& q) {
        qm_load_options o;
        if (!takeIn(options, o) || !fillable(report) || (o.flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(
                q.s.fail(ErrorKind::InvalidArgument, "a struct_size smaller than the struct's, or unknown load flags"));
        if (!text && size != 0) return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "no HEX text given"));
        static const char empty = 0;
        HexInput in;
        in.text = text ? text : &empty;
        in.size = size;
        load(q, in, o.flags, report);
    });
}

QM_API qm_status QM_CALL qm_check_hex(const char* hex_path, const qm_memory_map* map, const qm_load_options* options,
                                      qm_hex_report* report, char* error, size_t error_size) {
    if (!hex_path) return failBefore(ErrorKind::InvalidArgument, "no HEX file given", error, error_size);
    HexInput in;
    in.path = hex_path;
    return check(in, map, options, report, error, error_size);
}

QM_API qm_status QM_CALL qm_check_hex_memory(const void* text, size_t size, const qm_memory_map* map,
                                             const qm_load_options* options, qm_hex_report* report, char* error,
                                             size_t error_size) {
    if (!text && size != 0) return failBefore(ErrorKind::InvalidArgument, "no HEX text given", error, error_size);
    static const char empty = 0;
    HexInput in;
    in.text = text ? text : &empty;
    in.size = size;
    return check(in, map, options, report, error, error_size);
}

QM_API qm_status QM_CALL qm_erase(qm_session* session) {
    return run(session, [](qm_session& q) { erase(q); });
}

QM_API qm_status QM_CALL qm_wait_ready(qm_session* session, uint32_t bound_ms) {
    return run(session, [bound_ms](qm_session& q) {
        if (bound_ms > kMaxReadyBoundMs)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "the ready bound is at most 3600000 ms"));
        if (!needsQuery(q)) return;
        waitReady(q, bound_ms ? bound_ms : qm::kReadyBoundMs);
    });
}

QM_API qm_status QM_CALL qm_program(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) program(q);
    });
}

QM_API qm_status QM_CALL qm_verify(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) verify(q);
    });
}

QM_API qm_status QM_CALL qm_read(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) read(q);
    });
}

QM_API qm_status QM_CALL qm_read_region(qm_session* session, uint32_t index) {
    return run(session, [index](qm_session& q) {
        if (regionIndex(q, index)) read(q, static_cast<std::uint8_t>(index));
    });
}

QM_API qm_status QM_CALL qm_verify_region(qm_session* session, uint32_t index) {
    return run(session, [index](qm_session& q) {
        if (regionIndex(q, index)) verify(q, static_cast<std::uint8_t>(index));
    });
}

QM_API qm_status QM_CALL qm_write_hex(qm_session* session, const char* hex_path, uint32_t region_mask, uint32_t flags) {
    return run(session, [&](qm_session& q) {
        if (!hex_path) return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "no HEX file given"));
        if ((flags & ~QM_WRITE_REPLACE) != 0)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "unknown write flags"));
        if (!needsQuery(q)) return;
        if (region_mask >> q.s.map.memoryRegionsDetected != 0)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument,
                                              "the region mask names a region the memory map does not have"));
        writeHex(q, hex_path, region_mask, (flags & QM_WRITE_REPLACE) != 0);
    });
}

QM_API qm_status QM_CALL qm_save_hex(qm_session* session, const char* hex_path) {
    return run(session, [hex_path](qm_session& q) {
        if (!hex_path) return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "no HEX file given"));
        if (!needsQuery(q) || !read(q)) return;
        writeHex(q, hex_path, 0, true);
    });
}

QM_API qm_status QM_CALL qm_get_image(const qm_session* session, uint32_t index, const uint8_t** bytes, size_t* size) {
    if (!session || !bytes || !size) return QM_ERR_INVALID_ARGUMENT;
    const qm::MemoryMap& m = session->s.map;
    if (!session->queried) return QM_ERR_WRONG_STATE;
    if (index >= m.memoryRegionsDetected) return QM_ERR_INVALID_ARGUMENT;
    const auto i = static_cast<std::uint8_t>(index);
    *bytes = m.getMemoryRegion(i);
    *size = static_cast<std::size_t>(std::uint64_t{m.memoryRegions[i].size.get()} * m.bytesPerAddress);
    return *bytes ? QM_OK : QM_ERR_WRONG_STATE;
}

QM_API qm_status QM_CALL qm_reset(qm_session* session) {
    return run(session, [](qm_session& q) { reset(q); });
}

QM_API qm_status QM_CALL qm_wait(qm_session* session, uint32_t ms) {
    return run(session, [ms](qm_session& q) {
        if (ms > kMaxReadyBoundMs)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "a wait is at most 3600000 ms"));
        fixedWait(q, ms);
    });
}

QM_API qm_status QM_CALL qm_update(qm_session* session, const char* hex_path, const qm_update_options* options,
                                   qm_hex_report* report) {
    HexInput in;
    in.path = hex_path;
    if (!hex_path && session) {
        return run(session, [](qm_session& q) { q.s.fail(ErrorKind::InvalidArgument, "no HEX file given"); });
    }
    return update(session, in, options, report);
}

QM_API qm_status QM_CALL qm_update_memory(qm_session* session, const void* text, size_t size,
                                          const qm_update_options* options, qm_hex_report* report) {
    if (!text && size != 0 && session)
        return run(session, [](qm_session& q) { q.s.fail(ErrorKind::InvalidArgument, "no HEX text given"); });
    static const char empty = 0;
    HexInput in;
    in.text = text ? text : &empty;
    in.size = size;
    return update(session, in, options, report);
}

}  // extern "C"
