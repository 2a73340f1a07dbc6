// The session API (include/quillmere/session.h) over the library's sessions.
// Nothing thrown inside leaves a call: every failure is a status, with its
// sentence kept in the session or copied to the caller's buffer.

#include "quillmere/session.h"
#include "quillmere/version.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "host/simulated.h"
#include "host/steps.h"
#include "host/struct_rules.h"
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
#include "protocol/sequence.h"

static_assert(QM_MAX_REGIONS == qm::kMemoryRegionSlots);
// qm_cancel() stores into it from any thread or a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(QM_REGION_UNVERIFIED == qm::REGION_UNVERIFIED);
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
using qm::host::fillable;
using qm::host::giveOut;
using qm::host::takeIn;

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
    to.error = refusal != qm::host::Refusal::None ? static_cast<std::int32_t>(refusal) : hexErrorOf(from.error);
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
    if (in.path) return qm::openHexFile(map, in.path, report, true, qm::HexHashing::HelperThreads);
    return qm::loadHexFromMemory(map, in.text, in.size, report, qm::HexHashing::HelperThreads);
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

namespace {

// Region images that several sessions program and verify from (one copy for
// a gang of devices), with the map they were made for and what their load
// left out; freed with the last session that holds them. Never written: a
// session that is to write images makes its own first.
struct SharedImages {
    std::uint8_t* slots[qm::kMemoryRegionSlots] = {};
    qm::MemoryRegion regions[qm::kMemoryRegionSlots] = {};
    std::uint8_t count = 0, bytesPerAddress = 0, bytesPerPacket = 0;
    std::uint32_t leftOut = 0;
    qm::HexLoadReport report;
    // Set for good when another session first takes them (under the lending
    // session's sharedLock, which every taking goes through). Until then the
    // lender may take its buffers back; afterwards every holder copies, and
    // the last one to let go frees them (the reference count's own ordering,
    // not a look at the count, says who is last).
    std::atomic<bool> taken{false};
    SharedImages() = default;
    SharedImages(const SharedImages&) = delete;
    SharedImages& operator=(const SharedImages&) = delete;
    ~SharedImages() {
        for (std::uint8_t* p : slots) std::free(p);
    }
    bool fits(const qm::MemoryMap& m) const {
        if (!m.memoryRegions || m.memoryRegionsDetected != count || m.bytesPerAddress != bytesPerAddress ||
            m.bytesPerPacket != bytesPerPacket)
            return false;
        for (std::uint8_t i = 0; i < count && i < qm::kMemoryRegionSlots; ++i)
            if (m.memoryRegions[i].type != regions[i].type || m.memoryRegions[i].address.get() != regions[i].address.get() ||
                m.memoryRegions[i].size.get() != regions[i].size.get())
                return false;
        return true;
    }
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
    qm::Reached state = qm::Reached::Untouched;
    bool queried = false;  // the images follow a usable memory map
    bool loaded = false;   // the images hold a file loaded since the query, nothing read since
    std::uint32_t leftOut = 0;  // regions the last load left out (bit i: region i); programming skips them
    // The images the map points to, when they are shared: set by the session's
    // own calls, read by qm_share_images() of another session, under sharedLock.
    std::shared_ptr<SharedImages> shared;
    std::mutex sharedLock;
    std::shared_ptr<SharedImages> pending;  // images to take at the next query, when the map agrees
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

qm_device_state stateOf(qm::Reached reached) {
    switch (reached) {
    case qm::Reached::Untouched: return QM_DEVICE_UNTOUCHED;
    case qm::Reached::Erased: return QM_DEVICE_ERASED;
    case qm::Reached::PartlyProgrammed: return QM_DEVICE_PARTLY_PROGRAMMED;
    case qm::Reached::Programmed: return QM_DEVICE_PROGRAMMED;
    case qm::Reached::Verified: return QM_DEVICE_VERIFIED;
    case qm::Reached::VerifyFailed: return QM_DEVICE_VERIFY_FAILED;
    case qm::Reached::Reset: return QM_DEVICE_RESET;
    }
    return QM_DEVICE_UNTOUCHED;
}

// What the session's device state says, for sentences.
const char* stateSentence(qm::Reached state) {
    switch (state) {
    case qm::Reached::Untouched: return "the device was not erased";
    case qm::Reached::Erased: return "the device is erased, no program report reached it";
    case qm::Reached::PartlyProgrammed: return "the device is partly programmed";
    case qm::Reached::Programmed: return "the device is programmed, not verified";
    case qm::Reached::Verified: return "the device is programmed and verified";
    case qm::Reached::VerifyFailed: return "the device is programmed and differs from the firmware";
    case qm::Reached::Reset: return "the device is verified and reset";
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

// Points the session's map at shared images (dropping images of its own):
// it programs and verifies from them as from a load of its own.
void borrow(qm_session& q, const std::shared_ptr<SharedImages>& images) {
    qm::MemoryMap& m = q.s.map;
    m.releaseMemoryRegions();
    for (std::uint8_t i = 0; i < qm::kMemoryRegionSlots; ++i) m.setMemoryRegion(i, i < images->count ? images->slots[i] : nullptr);
    m.imagesBorrowed = true;
    {
        const std::lock_guard<std::mutex> g(q.sharedLock);
        q.shared = images;
    }
    q.leftOut = images->leftOut;
    q.s.hexReport = images->report;
    q.loaded = true;
}

// The session's loaded images, made shareable: a holder takes them over and
// the map borrows them from it (nothing is copied).
std::shared_ptr<SharedImages> lend(qm_session& q) {
    if (q.shared) return q.shared;
    qm::MemoryMap& m = q.s.map;
    auto images = std::make_shared<SharedImages>();
    images->count = m.memoryRegionsDetected < qm::kMemoryRegionSlots ? m.memoryRegionsDetected
                                                                      : static_cast<std::uint8_t>(qm::kMemoryRegionSlots);
    images->bytesPerAddress = m.bytesPerAddress;
    images->bytesPerPacket = m.bytesPerPacket;
    for (std::uint8_t i = 0; i < images->count; ++i) {
        images->regions[i] = m.memoryRegions[i];
        images->slots[i] = m.getMemoryRegion(i);
    }
    images->leftOut = q.leftOut;
    images->report = q.s.hexReport;
    m.imagesBorrowed = true;
    const std::lock_guard<std::mutex> g(q.sharedLock);
    q.shared = images;
    return images;
}

// Before the session writes its images (a load, a read): images of its own,
// holding what the shared ones hold; the shared ones stay as they are for
// the other sessions.
bool ownImages(qm_session& q) {
    if (!q.shared) return true;
    qm::MemoryMap& held = q.s.map;
    std::shared_ptr<SharedImages> images;
    bool neverTaken = false;
    {
        const std::lock_guard<std::mutex> g(q.sharedLock);
        images = std::move(q.shared);
        neverTaken = !images->taken.load(std::memory_order_relaxed);
    }
    if (neverTaken) {  // no other session ever held them (nor can it now): the session's again
        for (std::uint8_t*& p : images->slots) p = nullptr;
        held.imagesBorrowed = false;
        return true;
    }
    qm::MemoryMap& m = q.s.map;
    m.rebuildMemoryRegions();
    if (!m.memoryMapUsable()) return q.s.fail(ErrorKind::NoMemory, "no memory for the region images");
    for (std::uint8_t i = 0; i < images->count; ++i)
        std::memcpy(m.getMemoryRegion(i), images->slots[i], static_cast<std::size_t>(m.imageBytes(i)));
    return true;
}

// A query from a fresh memory map; true when the map and geometry can be used.
bool query(qm_session& q) {
    Session& s = q.s;
    q.queried = false;
    q.loaded = false;
    q.leftOut = 0;
    if (q.logs(QM_LOG_INFO)) q.log(QM_LOG_INFO, "querying the device's memory map at " + s.pathText());
    if (!s.map.resetMemoryMap()) return s.fail(ErrorKind::NoMemory, "no memory for the memory map");
    {
        const std::lock_guard<std::mutex> g(q.sharedLock);
        q.shared.reset();
    }
    s.map.bytesPerAddress = 0;
    // Images to be shared are taken instead of blank ones of the session's own.
    const std::shared_ptr<SharedImages> pending = std::move(q.pending);
    s.map.deferImages = pending != nullptr;
    queryDevice(s);
    s.map.deferImages = false;
    if (pending && !s.lastError && pending->fits(s.map)) borrow(q, pending);
    else if (pending) s.map.rebuildMemoryRegions();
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
    if (!ownImages(q)) return false;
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
    q.loaded = false;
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
    q.loaded = ok;
    if (ok) lend(q);  // shareable (qm_share_images()), at no cost while nobody shares them
    return ok;
}

// The session's log of the update sequence's steps.
class StepLog final : public qm::SequenceObserver {
public:
    explicit StepLog(const qm_session& q) : q_(q) {}
    void starting(qm::UpdateStep step, std::uint32_t value) override {
        switch (step) {
        case qm::UpdateStep::Erase: return q_.log(QM_LOG_INFO, "erasing the device");
        case qm::UpdateStep::Wait:
            if (q_.logs(QM_LOG_DEBUG)) q_.log(QM_LOG_DEBUG, "waiting " + std::to_string(value) + " ms");
            return;
        case qm::UpdateStep::WaitReady:
            if (q_.logs(QM_LOG_INFO))
                q_.log(QM_LOG_INFO, "waiting for the device to be ready (at most " + std::to_string(value) + " ms)");
            return;
        case qm::UpdateStep::Program: return q_.log(QM_LOG_INFO, "programming the device");
        case qm::UpdateStep::Verify:
            if (q_.logs(QM_LOG_INFO))
                q_.log(QM_LOG_INFO, value == qm::kNoRegion ? std::string("verifying the device")
                                                           : "verifying region " + std::to_string(value));
            return;
        case qm::UpdateStep::Reset: return q_.log(QM_LOG_INFO, "resetting the device");
        }
    }

private:
    const qm_session& q_;
};

// One step of the update sequence, with the session's rules (those of the
// ready wait, without fixed waits: a step call waits for nothing else).
template <typename F>
bool sequenceStep(qm_session& q, F&& step) {
    const qm::SequenceRules rules = qm::sessionRules(false, 0, q.leftOut);
    StepLog log(q);
    qm::UpdateSequence sequence(q.s, rules, q.state, &log);
    return step(sequence);
}

// The update sequence from the erase to the reset over the images loaded,
// with the session's rules.
bool eraseToReset(qm_session& q, bool fixedWaits, std::uint32_t readyBoundMs) {
    const qm::SequenceRules rules = qm::sessionRules(fixedWaits, readyBoundMs, q.leftOut);
    StepLog log(q);
    qm::UpdateSequence sequence(q.s, rules, q.state, &log);
    return sequence.run().ok;
}

bool read(qm_session& q, std::uint8_t only = qm::kNoRegion) {
    if (!ownImages(q)) return false;
    if (q.logs(QM_LOG_INFO))
        q.log(QM_LOG_INFO, only == qm::kNoRegion ? std::string("reading the device's memory")
                                                 : "reading region " + std::to_string(only));
    // What is read is the device's: programming sends it again, left out or
    // not, and the images no longer hold the file loaded.
    q.loaded = false;
    if (only != qm::kNoRegion) {
        q.leftOut &= ~(1u << only);
        return qm::readRegion(q.s, only);
    }
    q.leftOut = 0;
    readDevice(q.s);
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
    std::string why;
    if (!map) return failBefore(ErrorKind::InvalidArgument, "no memory map given", error, error_size);
    if (!takeIn(map, m, why) || !takeIn(options, o, why) || !fillable(report, why))
        return failBefore(ErrorKind::InvalidArgument, why, error, error_size);
    if ((o.flags & ~qm::host::kLoadFlags) != 0)
        return failBefore(ErrorKind::InvalidArgument, "unknown load flags", error, error_size);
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

// The update options as a call takes them: NULL is what QM_INIT gives (the
// ready waits). False (and the session's error) for options the library does
// not take; `load`: whether the call loads a file (else load flags have
// nothing to apply to).
struct UpdateSettings {
    bool fixed = false;
    std::uint32_t readyBoundMs = 0;
    std::uint32_t loadFlags = 0;
};

bool takeUpdateOptions(Session& s, const qm_update_options* options, bool load, UpdateSettings& out) {
    qm_update_options o;
    std::string refused;
    if (!takeIn(options, o, refused)) return s.fail(ErrorKind::InvalidArgument, refused);
    if (!options) o = QM_INIT(qm_update_options);
    const int waits = o.waits;
    if (waits != QM_WAITS_FIXED && waits != QM_WAITS_READY)
        return s.fail(ErrorKind::InvalidArgument, "unknown waits " + std::to_string(waits));
    if (o.ready_bound_ms > kMaxReadyBoundMs)
        return s.fail(ErrorKind::InvalidArgument, "the ready bound is at most 3600000 ms");
    if ((o.load_flags & ~qm::host::kLoadFlags) != 0) return s.fail(ErrorKind::InvalidArgument, "unknown load flags");
    if (!load && o.load_flags != 0)
        return s.fail(ErrorKind::InvalidArgument,
                      "load flags belong to the load: this call programs the images the last load left");
    out.fixed = waits == QM_WAITS_FIXED;
    out.readyBoundMs = o.ready_bound_ms;
    out.loadFlags = o.load_flags;
    return true;
}

// The whole update, from a file or from text: the contract's waits before the
// query where asked, the query, the load, then the sequence. A device that
// cannot be updated, or a file that cannot be, ends the call before anything
// is sent to the device beyond the query: nothing is erased, and no reset is
// sent either.
qm_status update(qm_session* session, const HexInput& in, const qm_update_options* options, qm_hex_report* report) {
    return run(session, [&](qm_session& q) {
        Session& s = q.s;
        UpdateSettings o;
        if (!takeUpdateOptions(s, options, true, o)) return;
        std::string refused;
        if (!fillable(report, refused)) return static_cast<void>(s.fail(ErrorKind::InvalidArgument, refused));
        if (o.fixed && !sequenceStep(q, [](qm::UpdateSequence& u) { return u.wait(5000) && u.wait(2500); })) return;
        if (!query(q) || !load(q, in, o.loadFlags, report)) return;
        eraseToReset(q, o.fixed, o.readyBoundMs);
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
    std::string why;
    if (!takeIn(match, m, why)) return failBefore(ErrorKind::InvalidArgument, why, error, error_size);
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
    std::string why;
    if (!session || !info || !fillable(info, why)) return QM_ERR_INVALID_ARGUMENT;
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
    std::string why;
    if (!session || !detail || !fillable(detail, why)) return QM_ERR_INVALID_ARGUMENT;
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
    *state = stateOf(session->state);
    return QM_OK;
}

QM_API qm_status QM_CALL qm_query(qm_session* session, qm_memory_map* map) {
    return run(session, [map](qm_session& q) {
        std::string why;
        if (!fillable(map, why)) return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, why));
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
        std::string why;
        if (!takeIn(options, o, why) || !fillable(report, why))
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, why));
        if ((o.flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "unknown load flags"));
        HexInput in;
        in.path = hex_path;
        load(q, in, o.flags, report);
    });
}

QM_API qm_status QM_CALL qm_load_hex_memory(qm_session* session, const void* text, size_t size,
                                            const qm_load_options* options, qm_hex_report* report) {
    return run(session, [&](qm_session& q) {
        qm_load_options o;
        std::string why;
        if (!takeIn(options, o, why) || !fillable(report, why))
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, why));
        if ((o.flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "unknown load flags"));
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
    return run(session, [](qm_session& q) { sequenceStep(q, [](qm::UpdateSequence& u) { return u.erase(); }); });
}

QM_API qm_status QM_CALL qm_wait_ready(qm_session* session, uint32_t bound_ms) {
    return run(session, [bound_ms](qm_session& q) {
        if (bound_ms > kMaxReadyBoundMs)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "the ready bound is at most 3600000 ms"));
        if (!needsQuery(q)) return;
        // The sentences tell an erase only when this session's erase came just before.
        const bool afterErase = q.state == qm::Reached::Erased;
        sequenceStep(q, [&](qm::UpdateSequence& u) {
            return u.waitReady(bound_ms ? bound_ms : qm::kReadyBoundMs, afterErase);
        });
    });
}

QM_API qm_status QM_CALL qm_program(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) sequenceStep(q, [](qm::UpdateSequence& u) { return u.program(); });
    });
}

QM_API qm_status QM_CALL qm_verify(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) sequenceStep(q, [](qm::UpdateSequence& u) { return u.verify(); });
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
        if (regionIndex(q, index))
            sequenceStep(q, [index](qm::UpdateSequence& u) { return u.verify(static_cast<std::uint8_t>(index)); });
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

QM_API qm_status QM_CALL qm_share_images(qm_session* session, qm_session* source) {
    return run(session, [source](qm_session& q) {
        if (!source || source == &q)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "the source of shared images is another session"));
        std::shared_ptr<SharedImages> images;
        {
            // The source's own calls may run meanwhile: they set this under the same lock.
            const std::lock_guard<std::mutex> g(source->sharedLock);
            images = source->shared;
            if (images) images->taken.store(true, std::memory_order_relaxed);
        }
        if (!images)
            return static_cast<void>(q.s.fail(ErrorKind::WrongState, "the source session holds no loaded file to share"));
        if (!q.queried) {
            q.pending = images;  // taken at the query, when the device answers the same map
            return;
        }
        if (!images->fits(q.s.map))
            return static_cast<void>(
                q.s.fail(ErrorKind::InvalidArgument, "the two sessions' memory maps differ: their images cannot be shared"));
        borrow(q, images);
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
    return run(session, [](qm_session& q) { sequenceStep(q, [](qm::UpdateSequence& u) { return u.reset(); }); });
}

QM_API qm_status QM_CALL qm_wait(qm_session* session, uint32_t ms) {
    return run(session, [ms](qm_session& q) {
        if (ms > kMaxReadyBoundMs)
            return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "a wait is at most 3600000 ms"));
        sequenceStep(q, [ms](qm::UpdateSequence& u) { return u.wait(ms); });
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

QM_API qm_status QM_CALL qm_update_loaded(qm_session* session, const qm_update_options* options) {
    return run(session, [options](qm_session& q) {
        UpdateSettings o;
        if (!takeUpdateOptions(q.s, options, false, o) || !needsQuery(q)) return;
        if (!q.loaded)
            return static_cast<void>(q.s.fail(ErrorKind::WrongState,
                                              "no HEX file is loaded since the last query or read: load one first; "
                                              "nothing was erased"));
        eraseToReset(q, o.fixed, o.readyBoundMs);
    });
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
