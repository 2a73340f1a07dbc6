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
#include "host/api_structs.h"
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

// The public region limit must equal the internal slot count; changing one without the other stops
// the build here.
static_assert(QM_MAX_REGIONS == qm::kMemoryRegionSlots);
// qm_cancel() stores into it from any thread or a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
// The flag values of a caller are passed on without translation, so the public and internal
// constants have to be the same bits.
static_assert(QM_REGION_UNVERIFIED == qm::REGION_UNVERIFIED);
// Load flags go from the caller's options to qm::host as they are. The last two conditions tie the
// sets together: strict does not include leaving regions out, and the three public names together
// cover exactly kLoadFlags, the mask that unknown flags are tested against. A new flag therefore
// has to be added on both sides.
static_assert(QM_HEX_ACCEPT_NO_END_RECORD == qm::host::kAcceptNoEndRecord &&
              QM_HEX_REFUSE_CONFLICTS == qm::host::kRefuseConflicts &&
              QM_HEX_REFUSE_UNKNOWN == qm::host::kRefuseUnknownRecords &&
              QM_HEX_REFUSE_FILLER_DATA == qm::host::kRefuseFillerData &&
              QM_HEX_REFUSE_OUTSIDE == qm::host::kRefuseOutside &&
              QM_HEX_LEAVE_OUT_UNVERIFIED == qm::host::kLeaveOutUnverified &&
              (QM_HEX_STRICT & QM_HEX_LEAVE_OUT_UNVERIFIED) == 0 &&
              (QM_HEX_STRICT | QM_HEX_ACCEPT_NO_END_RECORD | QM_HEX_LEAVE_OUT_UNVERIFIED) == qm::host::kLoadFlags);
// The refusal numbers are kept equal one by one; a new Refusal value needs its public twin and a
// line here.
static_assert(QM_HEX_NO_END_RECORD == static_cast<int>(qm::host::Refusal::NoEndRecord) &&
              QM_HEX_CONFLICT == static_cast<int>(qm::host::Refusal::Conflict) &&
              QM_HEX_UNKNOWN_RECORD == static_cast<int>(qm::host::Refusal::UnknownRecord) &&
              QM_HEX_FILLER_DATA == static_cast<int>(qm::host::Refusal::FillerData) &&
              QM_HEX_OUTSIDE_DEVICE == static_cast<int>(qm::host::Refusal::OutsideDevice));

namespace {

using qm::Error;
using qm::ErrorKind;
using qm::Session;
using qm::api::copyMessage;
using qm::api::fillReport;
using qm::api::mapFrom;
using qm::api::stageOf;
using qm::api::stateOf;
using qm::api::statusOf;
using qm::api::takeUpdateOptions;
using qm::api::UpdateSettings;
using qm::api::kMaxReadyBoundMs;
using qm::host::fillable;
using qm::host::giveOut;
using qm::host::takeIn;


// --- Messages ---------------------------------------------------------------------------

qm_status failBefore(const Error& e, char* error, std::size_t size) {
    // Before a session exists there is nowhere to keep the sentence for a later qm_last_error(),
    // so it goes straight to the caller's buffer.
    copyMessage(e.message, error, size);
    return statusOf(e.kind);
}

// For failures without a system code: space and code keep their defaults, so the kind and the
// sentence are all there is.
qm_status failBefore(ErrorKind kind, const std::string& message, char* error, std::size_t size) {
    Error e;
    e.kind = kind;
    e.message = message;
    return failBefore(e, error, size);
}

// Runs a call made before any session exists: exceptions become statuses.
template <typename F>
qm_status guarded(char* error, std::size_t size, F&& call) {
    // The callable returns its own failures as statuses; what is caught here is what it threw. An
    // exception must not cross the C interface, so the last handler takes everything that is not
    // bad_alloc.
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return failBefore(ErrorKind::NoMemory, "out of memory", error, size);
    } catch (...) {
        return failBefore(ErrorKind::Internal, "internal error", error, size);
    }
}

// --- HEX reports --------------------------------------------------------------------------

// The HEX text of a load: a file by its UTF-8 path, or text in memory.
struct HexInput {
    // A non-null path wins: name(), loadInto() and load() test it first and look at text and size
    // only without one.
    const char* path = nullptr;
    const void* text = nullptr;
    std::size_t size = 0;
    std::string name() const { return path ? std::string(path) : std::string("(in memory)"); }
};

// Serves the check that has no session. load() hands its Session to qm::host instead of coming
// through here.
bool loadInto(qm::MemoryMap& map, const HexInput& in, qm::HexLoadReport& report) {
    if (in.path) return qm::openHexFile(map, in.path, report, true, qm::HexHashing::HelperThreads);
    return qm::loadHexFromMemory(map, in.text, in.size, report, qm::HexHashing::HelperThreads);
}

// --- The session ---------------------------------------------------------------------------

class ProgressToHost final : public qm::ProgressSink {
public:
    // The sink stays registered with the core for the life of the session, so it has to cope with
    // no callback being set; progress is then dropped.
    void progress(qm::Stage stage, std::uint64_t done, std::uint64_t total) override {
        if (callback) callback(context, stageOf(stage), done, total);
    }
    qm_progress_fn callback = nullptr;
    void* context = nullptr;
};

// Who the device was when the session was opened. qm_get_identity() hands out pointers into these
// strings, so they must not change while the session lives.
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
    // Slots from count on stay null. The buffers are released with std::free, so whatever is put
    // here must come from the malloc family.
    std::uint8_t* slots[qm::kMemoryRegionSlots] = {};
    qm::MemoryRegion regions[qm::kMemoryRegionSlots] = {};
    std::uint8_t count = 0, bytesPerAddress = 0, bytesPerPacket = 0;
    // Travels with the images so that a borrowing session skips the same regions as the one that
    // loaded them.
    std::uint32_t leftOut = 0;
    qm::HexLoadReport report;
    // Set for good when another session first takes them (under the lending
    // session's sharedLock, which every taking goes through). Until then the
    // lender may take its buffers back; afterwards every holder copies, and
    // the last one to let go frees them (the reference count's own ordering,
    // not a look at the count, says who is last).
    std::atomic<bool> taken{false};
    // Copying is ruled out because two holders with the same slots would both free them.
    SharedImages() = default;
    SharedImages(const SharedImages&) = delete;
    SharedImages& operator=(const SharedImages&) = delete;
    ~SharedImages() {
        // free() does nothing with a null pointer, which covers the unused slots and those
        // ownImages() clears when the map takes its buffers back.
        for (std::uint8_t* p : slots) std::free(p);
    }
    // The maps must agree region by region and in the same order, because slot i is used for
    // region i without further lookup. Two devices that list the same two regions in opposite
    // order do not fit, although their total memory is equal.
    bool fits(const qm::MemoryMap& m) const {
        if (!m.memoryRegions || m.memoryRegionsDetected != count || m.bytesPerAddress != bytesPerAddress ||
            m.bytesPerPacket != bytesPerPacket)
            return false;
        // The second bound keeps the loop inside the arrays should count exceed the slots.
        for (std::uint8_t i = 0; i < count && i < qm::kMemoryRegionSlots; ++i)
            if (m.memoryRegions[i].type != regions[i].type || m.memoryRegions[i].address.get() != regions[i].address.get() ||
                m.memoryRegions[i].size.get() != regions[i].size.get())
                return false;
        return true;
    }
};

}  // namespace

// Everything one open device needs between calls. The members are destroyed in reverse order, so
// the simulated system, declared first, outlives the core whose link is bound to it. The core and
// its link hold pointers to cancel and progress in this object, so it has to stay at one address;
// qm_open() creates it on the heap and hands over that same object.
struct qm_session {
    std::shared_ptr<qm::sim::SimPlatform> simulated;  // keeps the simulated system of a sim: path alive
    Session core;  // the library's session with the device
    std::atomic<bool> cancel{false};
    // The sentence of the last call that went through run(). qm_last_error() returns a pointer
    // into it, which the next such call may invalidate.
    std::string message;
    ProgressToHost progress;
    qm_log_fn logCallback = nullptr;
    void* logContext = nullptr;
    int logLevel = QM_LOG_INFO;
    // What the update steps have done to the device so far. A query, a load or a read leaves it as
    // it stands.
    qm::Reached state = qm::Reached::Untouched;
    // Cleared at the start of a query and set at its end, so a query that fails halfway leaves the
    // session without a usable map even if an earlier one had succeeded.
    bool queried = false;  // the images follow a usable memory map
    bool loaded = false;   // the images hold a file loaded since the query, nothing read since
    std::uint32_t leftOut = 0;  // regions the last load left out (bit i: region i); programming skips them
    // The images the map points to, when they are shared: set by the session's
    // own calls, read by qm_share_images() of another session, under sharedLock.
    std::shared_ptr<SharedImages> shared;
    std::mutex sharedLock;
    std::shared_ptr<SharedImages> pending;  // images to take at the next query, when the map agrees
    Identity identity;

    // A higher level means more detail. With the default QM_LOG_INFO an error passes and a debug
    // message does not. Callers that have to put a text together ask this first, to spare the work
    // when nobody listens.
    bool logs(qm_log_level level) const { return logCallback && static_cast<int>(level) <= logLevel; }
    // The text may be a temporary of the calling line, so a host that wants to keep it must copy
    // it inside the callback.
    void log(qm_log_level level, const std::string& text) const {
        if (logs(level)) logCallback(logContext, level, text.c_str());
    }
};

struct qm_device_list {
    struct Item {
        std::string path, serial, port;
        qm_device_info info{};
    };
    // Each item's info points into that item's own strings, so the vector must not grow or be
    // reordered once listInto() has set the pointers.
    std::vector<Item> items;
};

namespace {

// What the session's device state says, for sentences.
const char* stateSentence(qm::Reached state) {
    // run() appends one of these when the device went away during a call, so that the host learns
    // in what condition it was left.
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
qm_status run(qm_session* handle, F&& call) {
    // Without a session there is no place for a sentence either, so the status is all the caller
    // gets.
    if (!handle) return QM_ERR_INVALID_ARGUMENT;
    Session& core = handle->core;
    // The callable's outcome is read from lastError, not from a return value: helpers record a
    // failure there and return false merely to stop their callers. It has to be empty at the
    // start, or an earlier failure would be reported again.
    core.lastError = Error{};
    try {
        if (core.cancelled())
            core.failCancelled();
        else
            call(*handle);
    } catch (const std::bad_alloc&) {
        core.fail(ErrorKind::NoMemory, "out of memory");
    } catch (...) {
        core.fail(ErrorKind::Internal, "internal error");
    }
    // Done before the message is copied, so that qm_last_error() and qm_last_error_detail() tell
    // the same. A device pulled out after its erase ends the sentence with "; the device is
    // erased, no program report reached it".
    if (core.lastError.kind == ErrorKind::Unplugged) core.lastError.message += std::string("; ") + stateSentence(handle->state);
    const qm_status status = statusOf(core.lastError.kind);
    handle->message = core.lastError.message;
    // A request made while the call ran is used up when the call fails,
    // because of it or of anything else; one that came too late to stop a
    // call that succeeded ends the next call, so that a host's next step
    // never runs after its user asked to stop.
    if (status != QM_OK) handle->cancel.store(false);
    // The log callback runs after the flag was cleared, so a cancel request made from inside it is
    // kept for the next call.
    if (status != QM_OK) handle->log(QM_LOG_ERROR, handle->message);
    return status;
}

// fail() records the error and yields false, which lets the checks here be written as one return.
bool needsQuery(qm_session& handle) {
    if (handle.queried) return true;
    return handle.core.fail(ErrorKind::WrongState, "the device's memory map is not known yet: query it first");
}

// Points the session's map at shared images (dropping images of its own):
// it programs and verifies from them as from a load of its own.
void borrow(qm_session& handle, const std::shared_ptr<SharedImages>& images) {
    // The map's own images are released first, as overwriting their pointers would lose them.
    // imagesBorrowed then tells the map that the new pointers belong to someone else.
    qm::MemoryMap& m = handle.core.map;
    m.releaseMemoryRegions();
    // Runs over all slots, not just count, so that no pointer of the earlier images stays behind
    // in a higher slot.
    for (std::uint8_t i = 0; i < qm::kMemoryRegionSlots; ++i) m.setMemoryRegion(i, i < images->count ? images->slots[i] : nullptr);
    m.imagesBorrowed = true;
    {
        // Replacing the holder may free the images held until now, so it comes after the map has
        // stopped pointing at them.
        const std::lock_guard<std::mutex> g(handle.sharedLock);
        handle.shared = images;
    }
    // With the lender's mask, report and loaded flag in place, qm_update_loaded() works here
    // without a load of this session's own.
    handle.leftOut = images->leftOut;
    handle.core.hexReport = images->report;
    handle.loaded = true;
}

// The session's loaded images, made shareable: a holder takes them over and
// the map borrows them from it (nothing is copied).
std::shared_ptr<SharedImages> lend(qm_session& handle) {
    // Read without the lock: only this session's own calls assign shared, and other sessions
    // merely read it.
    if (handle.shared) return handle.shared;
    qm::MemoryMap& m = handle.core.map;
    auto images = std::make_shared<SharedImages>();
    // Bounded by the slots, since the arrays of the holder have no room for more.
    images->count = m.memoryRegionsDetected < qm::kMemoryRegionSlots ? m.memoryRegionsDetected
                                                                      : static_cast<std::uint8_t>(qm::kMemoryRegionSlots);
    images->bytesPerAddress = m.bytesPerAddress;
    images->bytesPerPacket = m.bytesPerPacket;
    // The holder gets the very pointers the map keeps using. From here on there is one owner, the
    // holder, and the map's imagesBorrowed flag has to say so.
    for (std::uint8_t i = 0; i < images->count; ++i) {
        images->regions[i] = m.memoryRegions[i];
        images->slots[i] = m.getMemoryRegion(i);
    }
    images->leftOut = handle.leftOut;
    images->report = handle.core.hexReport;
    m.imagesBorrowed = true;
    // The holder is complete before it is published: as soon as the lock is released, another
    // session may pick it up through qm_share_images().
    const std::lock_guard<std::mutex> g(handle.sharedLock);
    handle.shared = images;
    return images;
}

// Before the session writes its images (a load, a read): images of its own,
// holding what the shared ones hold; the shared ones stay as they are for
// the other sessions.
bool ownImages(qm_session& handle) {
    // Nothing is shared, so the map already owns its images and may be written.
    if (!handle.shared) return true;
    qm::MemoryMap& held = handle.core.map;
    std::shared_ptr<SharedImages> images;
    bool neverTaken = false;
    {
        // Taking the holder out and reading taken happen in one locked step. qm_share_images()
        // finds shared and sets taken under the same lock, so it either came first and is seen
        // here, or comes later and finds nothing. That is also why relaxed ordering is enough for
        // the flag.
        const std::lock_guard<std::mutex> g(handle.sharedLock);
        images = std::move(handle.shared);
        neverTaken = !images->taken.load(std::memory_order_relaxed);
    }
    if (neverTaken) {  // no other session ever held them (nor can it now): the session's again
        // The holder is destroyed when this function returns. Without clearing its slots it would
        // free the buffers the map has just taken back.
        for (std::uint8_t*& p : images->slots) p = nullptr;
        held.imagesBorrowed = false;
        return true;
    }
    qm::MemoryMap& m = handle.core.map;
    // Another session has held these images, so the map gets buffers of its own. The local pointer
    // keeps the old ones alive until they are copied.
    m.rebuildMemoryRegions();
    if (!m.memoryMapUsable()) return handle.core.fail(ErrorKind::NoMemory, "no memory for the region images");
    // The contents matter to a read of a single region: the other regions must still hold what
    // they held before. A full load blanks the copies right after.
    for (std::uint8_t i = 0; i < images->count; ++i)
        std::memcpy(m.getMemoryRegion(i), images->slots[i], static_cast<std::size_t>(m.imageBytes(i)));
    return true;
}

// A query from a fresh memory map; true when the map and geometry can be used.
bool query(qm_session& handle) {
    // The flags fall before anything is asked of the device, so that after a failure neither the
    // old map nor the old images count as usable.
    Session& core = handle.core;
    handle.queried = false;
    handle.loaded = false;
    handle.leftOut = 0;
    if (handle.logs(QM_LOG_INFO)) handle.log(QM_LOG_INFO, "querying the device's memory map at " + core.pathText());
    if (!core.map.resetMemoryMap()) return core.fail(ErrorKind::NoMemory, "no memory for the memory map");
    {
        // The map was reset first. Letting go of the holder may free the images, and the map must
        // not point at them by then.
        const std::lock_guard<std::mutex> g(handle.sharedLock);
        handle.shared.reset();
    }
    // The value of an earlier query must not be taken for an answer to this one.
    core.map.bytesPerAddress = 0;
    // Images to be shared are taken instead of blank ones of the session's own.
    const std::shared_ptr<SharedImages> pending = std::move(handle.pending);
    core.map.deferImages = pending != nullptr;
    queryDevice(core);
    core.map.deferImages = false;
    // Borrowed images count as a loaded file, so a session that took them can go straight to
    // qm_update_loaded(). If the query failed or the maps differ, the images put off above are
    // made now, and the session carries on with images of its own.
    if (pending && !core.lastError && pending->fits(core.map)) borrow(handle, pending);
    else if (pending) core.map.rebuildMemoryRegions();
    // Tested after the images are settled, so that both outcomes leave the map with deferImages
    // off and the pending images dealt with.
    if (core.lastError) return false;
    if (!qm::host::queryUsable(core)) return false;
    handle.queried = true;
    return true;
}

// Loads into the session's images; refusals as `flags` ask.
bool load(qm_session& handle, const HexInput& in, std::uint32_t flags, qm_hex_report* report) {
    Session& core = handle.core;
    // A null path from qm_load_hex() ends up here. The in-memory callers pass a non-null pointer
    // even for an empty text.
    if (!in.path && !in.text) return core.fail(ErrorKind::InvalidArgument, "no HEX file given");
    if (!needsQuery(handle)) return false;
    const std::string name = in.name();
    if (handle.logs(QM_LOG_INFO)) handle.log(QM_LOG_INFO, "loading the HEX file " + name);
    // Has to come before the blanking below, which writes: other sessions may be programming from
    // the shared buffers at this moment.
    if (!ownImages(handle)) return false;
    // Blank images: nothing of an earlier load or read stays. The query's
    // images are blanked where they are (a fresh allocation would take every
    // page from the system again).
    if (core.map.memoryMapUsable())
        qm::host::blankImages(core.map);
    else
        core.map.rebuildMemoryRegions();
    if (!core.map.memoryMapUsable()) return core.fail(ErrorKind::NoMemory, "no memory for the region images");
    // Cleared ahead of the attempt. If the file is then refused, loaded stays false and
    // qm_update_loaded() will not send half-filled images to a device.
    core.hexReport = qm::HexLoadReport{};
    handle.leftOut = 0;
    handle.loaded = false;
    bool ok = in.path ? qm::host::loadFirmware(core, in.path, true, qm::HexHashing::HelperThreads) : qm::host::loadFirmwareFromMemory(core, in.text, in.size);
    // The mask of the blanked regions has to exist before somethingToProgram() is asked, because
    // data in regions that are left out does not count as something to program.
    if (ok && (flags & qm::host::kLeaveOutUnverified)) handle.leftOut = qm::host::blankUnverified(core.map);
    qm::host::Refusal refusal = qm::host::Refusal::None;
    if (ok) {
        // refuseFindings() judges what the load found by the caller's flags; the refusal it
        // returns also goes into the report below.
        refusal = qm::host::refuseFindings(core, core.hexReport, flags, name);
        ok = refusal == qm::host::Refusal::None && qm::host::somethingToProgram(core, name.c_str(), handle.leftOut);
    }
    // Warnings are for loads that went through; a refused one is told by its error instead.
    if (ok && handle.logs(QM_LOG_WARNING))
        for (const std::string& warning : qm::host::loadWarnings(core.hexReport, name)) handle.log(QM_LOG_WARNING, warning);
    // Filled after failures and refusals too, so that the host can show what was found in the
    // file. The early returns above leave the caller's report untouched.
    fillReport(core.hexReport, refusal, report);
    handle.loaded = ok;
    if (ok) lend(handle);  // shareable (qm_share_images()), at no cost while nobody shares them
    return ok;
}

// The session's log of the update sequence's steps.
class StepLog final : public qm::SequenceObserver {
public:
    // Keeps a reference to the session, so it must not outlive the call that made it; both users
    // create it on the stack beside the sequence.
    explicit StepLog(const qm_session& handle) : q_(handle) {}
    // The meaning of value depends on the step: milliseconds for the two waits, a region index or
    // kNoRegion for a verify. The other steps ignore it.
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
bool sequenceStep(qm_session& handle, F&& step) {
    // A sequence is built afresh for each step call. What has to last from one step to the next is
    // kept in handle.state, not in the sequence. The bound of 0 in the rules is no limit for
    // qm_wait_ready(), which passes its own bound to waitReady().
    const qm::SequenceRules rules = qm::sessionRules(false, 0, handle.leftOut);
    StepLog log(handle);
    qm::UpdateSequence sequence(handle.core, rules, handle.state, &log);
    return step(sequence);
}

// The update sequence from the erase to the reset over the images loaded,
// with the session's rules.
bool eraseToReset(qm_session& handle, bool fixedWaits, std::uint32_t readyBoundMs) {
    // The same set-up as for a single step, but run() goes through the whole order itself and the
    // caller's choice of waits and ready bound applies.
    const qm::SequenceRules rules = qm::sessionRules(fixedWaits, readyBoundMs, handle.leftOut);
    StepLog log(handle);
    qm::UpdateSequence sequence(handle.core, rules, handle.state, &log);
    // A failure is already recorded in the core, so callers inside run() may ignore the result.
    return sequence.run().ok;
}

bool read(qm_session& handle, std::uint8_t only = qm::kNoRegion) {
    // Reading overwrites images that other sessions may be programming from, so this one needs its
    // own first.
    if (!ownImages(handle)) return false;
    if (handle.logs(QM_LOG_INFO))
        handle.log(QM_LOG_INFO, only == qm::kNoRegion ? std::string("reading the device's memory")
                                                 : "reading region " + std::to_string(only));
    // What is read is the device's: programming sends it again, left out or
    // not, and the images no longer hold the file loaded.
    handle.loaded = false;
    // Just the bit of the region read is cleared. With leftOut 0b110 and region 1, the mask
    // becomes 0b100: region 1 is programmed again and region 2 is still skipped.
    if (only != qm::kNoRegion) {
        handle.leftOut &= ~(1u << only);
        return qm::readRegion(handle.core, only);
    }
    handle.leftOut = 0;
    readDevice(handle.core);
    // readDevice() is judged by the error it leaves, while readRegion() above gives its result
    // directly.
    return !handle.core.lastError;
}

// The gate for calls that name one region. An index that passes is below the detected count, so
// the casts to std::uint8_t that follow lose nothing. The query is checked first because the count
// means nothing before it.
bool regionIndex(qm_session& handle, uint32_t index) {
    if (!needsQuery(handle)) return false;
    if (index >= handle.core.map.memoryRegionsDetected)
        return handle.core.fail(ErrorKind::InvalidArgument, "the memory map has no region " + std::to_string(index) + " (it has " +
                                                        std::to_string(handle.core.map.memoryRegionsDetected) + ")");
    return true;
}

// A whole-file write that did not happen, as the session's error (its errno,
// where there is one, in the detail).
bool writeFailed(Session& core, const char* path, const qm::platform::WriteResult& r) {
    const std::string file = std::string("the HEX file ") + path;
    // fail() comes first, since the code space and code below are added to the error it makes.
    core.fail(ErrorKind::OutputFile, r.fault == qm::platform::WriteFault::Exists
                                      ? file + " exists; it is replaced only when asked (QM_WRITE_REPLACE)"
                                      : file + " could not be written: " + qm::platform::writeFaultText(r));
    // Zero means that no errno goes with the fault, as when the file exists and may not be
    // replaced; the error then keeps code space None unless fail() said otherwise.
    if (r.error) {
        core.lastError.space = qm::CodeSpace::Errno;
        core.lastError.code = static_cast<std::uint32_t>(r.error);
    }
    return false;
}

// Writes the images of the regions in `mask` (0: all) as one whole file.
bool writeHex(qm_session& handle, const char* path, uint32_t mask, bool replace) {
    Session& core = handle.core;
    const qm::MemoryMap& from = core.map;
    // Refused before the text is made: the target is checked again as it is written.
    if (const qm::platform::WriteResult r = qm::platform::checkWholeFileTarget(path, replace); !r)
        return writeFailed(core, path, r);
    if (handle.logs(QM_LOG_INFO)) handle.log(QM_LOG_INFO, std::string("writing the HEX file ") + path);
    std::string text;
    // One bit for each region: three regions give (1 << 3) - 1 = 0b111. Naming every region is the
    // same as naming none, and both write straight from the session's images without copies.
    const std::uint32_t all = (1u << from.memoryRegionsDetected) - 1u;
    if (mask == 0 || mask == all) {
        text = qm::imagesAsHex(from);
    } else {
        // A map of the chosen regions only, with copies of their images.
        qm::MemoryMap chosen;
        if (!chosen.resetMemoryMap()) return core.fail(ErrorKind::NoMemory, "no memory for the HEX file's regions");
        chosen.bytesPerAddress = from.bytesPerAddress;
        chosen.bytesPerPacket = from.bytesPerPacket;
        std::uint8_t n = 0;
        // The chosen regions move together to the front: mask 0b101 over three regions makes
        // region 0 the new region 0 and region 2 the new region 1.
        for (std::uint8_t i = 0; i < from.memoryRegionsDetected; ++i)
            if (mask & (1u << i)) chosen.memoryRegions[n++] = from.memoryRegions[i];
        chosen.memoryRegionsDetected = n;
        // The images are sized by the region records, the count and the bytes per address, so
        // those have to be in place before this call.
        chosen.rebuildMemoryRegions();
        if (!chosen.memoryMapUsable()) return core.fail(ErrorKind::NoMemory, "no memory for the HEX file's regions");
        // Counted again in the same order as above, so that each image lands beside its own
        // record.
        n = 0;
        for (std::uint8_t i = 0; i < from.memoryRegionsDetected; ++i)
            if (mask & (1u << i)) {
                // Both sides have the same size, as the record and the bytes per address were
                // copied from the source map.
                std::memcpy(chosen.getMemoryRegion(n), from.getMemoryRegion(i), from.imageBytes(i));
                ++n;
            }
        text = qm::imagesAsHex(chosen);
    }
    const qm::platform::WriteResult r =
        qm::platform::writeWholeFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), replace);
    return r ? true : writeFailed(core, path, r);
}

// The load and its judgement without a device: the caller's map, perhaps saved from an earlier
// query, stands in for the one a session would have asked for. The steps follow load(), so that a
// file is judged by the same flags here and there, but errors go to the caller's buffer.
qm_status check(const HexInput& in, const qm_memory_map* map, const qm_load_options* options, qm_hex_report* report,
                char* error, std::size_t error_size) {
    qm_memory_map m;
    qm_load_options o;
    std::string why;
    if (!map) return failBefore(ErrorKind::InvalidArgument, "no memory map given", error, error_size);
    // The caller's structures are copied to locals before use, and the report is tested before any
    // work, so that a structure of the wrong shape is refused up front.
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
        // As in load(), the regions are blanked and their mask is known before the file is judged
        // for having anything to program.
        const std::uint32_t leftOut =
            ok && (o.flags & qm::host::kLeaveOutUnverified) ? qm::host::blankUnverified(images) : 0u;
        qm::host::Refusal refusal = qm::host::Refusal::None;
        if (ok) refusal = qm::host::refusalOf(loaded, o.flags, name, e);
        // The report is filled before the outcomes are sorted out, so a host gets the findings
        // along with the error. A file that could not be loaded is reported as such ahead of a
        // refusal.
        fillReport(loaded, refusal, report);
        if (!ok) return failBefore(qm::host::hexFileError(loaded, name.c_str()), error, error_size);
        if (refusal != qm::host::Refusal::None) return failBefore(e, error, error_size);
        // Two different cases get two sentences: no byte landed in the map at all, or bytes landed
        // but just in the regions that were left out.
        if (!qm::host::placesOutside(images, loaded, leftOut))
            return failBefore(ErrorKind::NothingToProgram,
                              "the HEX file " + name +
                                  (loaded.bytesPlaced == 0 ? std::string(" holds no data for this memory map")
                                                           : std::string(" holds data only for the configuration "
                                                                         "regions, which are left out")),
                              error, error_size);
        // Clears the buffer, so that a sentence from an earlier call is not taken for this one's.
        copyMessage("", error, error_size);
        return QM_OK;
    });
}

// The whole update, from a file or from text: the contract's waits before the
// query where asked, the query, the load, then the sequence. A device that
// cannot be updated, or a file that cannot be, ends the call before anything
// is sent to the device beyond the query: nothing is erased, and no reset is
// sent either.
qm_status update(qm_session* session, const HexInput& in, const qm_update_options* options, qm_hex_report* report) {
    // The whole update is one run(), so it yields one status and one sentence. Each stage starts
    // only if the one before it succeeded.
    return run(session, [&](qm_session& handle) {
        Session& core = handle.core;
        UpdateSettings o;
        if (!takeUpdateOptions(core, options, true, o)) return;
        std::string refused;
        // The cast drops the false that fail() yields, because this callable returns nothing;
        // run() finds the error in the core.
        if (!fillable(report, refused)) return static_cast<void>(core.fail(ErrorKind::InvalidArgument, refused));
        // The two waits make 7500 ms together. The second is not begun when the first one fails,
        // and then nothing is sent to the device.
        if (o.fixed && !sequenceStep(handle, [](qm::UpdateSequence& u) { return u.wait(5000) && u.wait(2500); })) return;
        // The query is made even if the session had one already, so the file is placed by what the
        // device answers now.
        if (!query(handle) || !load(handle, in, o.loadFlags, report)) return;
        // The result is not needed here: success and failure are told by the core's error.
        eraseToReset(handle, o.fixed, o.readyBoundMs);
    });
}

// The listing behind qm_list_devices() and qm_open_match().
bool listInto(uint32_t flags, qm_device_list& out, Error& e) {
    const auto add = [&](const qm::platform::HidInterface& hid, bool simulated) {
        qm_device_list::Item item;
        item.path = hid.path;
        item.serial = hid.serialNumber;
        item.port = hid.portPath;
        item.info = qm::api::deviceInfoOf(hid, simulated);
        out.items.push_back(std::move(item));
    };
    // The system lists HID devices of many makes, so just those with the bootloader's vendor and
    // product ids are kept. Simulated ones below are added as listed. With both flags the attached
    // devices come first.
    if (flags & QM_LIST_ATTACHED) {
        qm::platform::Platform& os = qm::platform::nativePlatform();
        std::vector<qm::platform::HidInterface> attached;
        if (const std::uint32_t code = os.listHidInterfaces(attached, true); code != 0) {
            e = Error{};
            e.kind = ErrorKind::NotFound;
            // The code is written into the sentence because the caller gets just a status and a
            // text.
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
    // Done last because a growing vector moves its items, and a short string keeps its characters
    // inside the object itself. Pointers taken while items were still being added could be left
    // pointing at the old place.
    for (auto& item : out.items) {  // the strings are in place now
        item.info.path = item.path.c_str();
        item.info.serial_number = item.serial.c_str();
        item.info.port_path = item.port.c_str();
    }
    return true;
}

}  // namespace

extern "C" {

// One byte each for minor and patch: version 1.2.3 gives 0x010203, so a host can compare versions
// as plain numbers.
QM_API uint32_t QM_CALL qm_version(void) {
    return (uint32_t{QUILLMERE_VERSION_MAJOR} << 16) | (uint32_t{QUILLMERE_VERSION_MINOR} << 8) |
           uint32_t{QUILLMERE_VERSION_PATCH};
}

// Takes an int so that a host can pass whatever number it was given. The names are string
// literals: there is nothing to free, and they stay valid.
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
    // After this check the caller's pointer is set to null, so a failed call does not leave it
    // with an old list.
    if (!list) return failBefore(ErrorKind::InvalidArgument, "no place for the list", error, error_size);
    *list = nullptr;
    if ((flags & ~(QM_LIST_ATTACHED | QM_LIST_SIMULATED)) != 0)
        return failBefore(ErrorKind::InvalidArgument, "unknown listing flags", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        // Held by a unique_ptr until the list is complete, so that a failure or an exception frees
        // it.
        auto out = std::make_unique<qm_device_list>();
        Error e;
        // Finding no device is not a failure: the caller gets an empty list and QM_OK.
        if (!listInto(flags, *out, e)) return failBefore(e, error, error_size);
        *list = out.release();
        return QM_OK;
    });
}

QM_API size_t QM_CALL qm_device_list_count(const qm_device_list* list) { return list ? list->items.size() : 0; }

QM_API const qm_device_info* QM_CALL qm_device_list_item(const qm_device_list* list, size_t index) {
    // The returned item belongs to the list. It and the strings it points to are gone after
    // qm_device_list_free().
    if (!list || index >= list->items.size()) return nullptr;
    return &list->items[index].info;
}

// Deleting a null list does nothing, so a host may free without checking.
QM_API void QM_CALL qm_device_list_free(qm_device_list* list) { delete list; }

QM_API qm_status QM_CALL qm_declare_simulated_device(const char* path, char* error, size_t error_size) {
    if (!path) return failBefore(ErrorKind::InvalidArgument, "no path given", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        qm::host::SimulatedDevice device;
        Error e;
        // Just the success of the call matters: the device it gives back is dropped at the end,
        // and no session comes of it.
        if (!qm::host::simulatedDevice(path, device, e)) return failBefore(e, error, error_size);
        return QM_OK;
    });
}

// Opening goes in three steps: bind the link to the real or the simulated system, find the path
// among the listed devices to learn its identity, then open and close both channels as a trial.
// The session is handed over only after all three, and until then errors go to the caller's
// buffer.
QM_API qm_status QM_CALL qm_open(const char* path, qm_session** session, char* error, size_t error_size) {
    if (!session) return failBefore(ErrorKind::InvalidArgument, "no place for the session", error, error_size);
    *session = nullptr;
    if (!path || !*path) return failBefore(ErrorKind::InvalidArgument, "no device path given", error, error_size);
    return guarded(error, error_size, [&]() -> qm_status {
        // The unique_ptr frees the session on each failure below. The pointers into it that are
        // set further down stay valid after release(), which gives up ownership without moving the
        // object.
        auto handle = std::make_unique<qm_session>();
        Session& core = handle->core;
        qm::platform::HidInterface identity;
        if (qm::host::isSimulatedPath(path)) {
            qm::host::SimulatedDevice device;
            Error e;
            if (!qm::host::simulatedDevice(path, device, e)) return failBefore(e, error, error_size);
            // The link is bound to this system by reference, so the session has to hold a share of
            // it.
            handle->simulated = device.system;
            core.link.bind(*device.system);
            core.link.devicePath = device.path;
            handle->identity.simulated = true;
        } else {
            core.link.bind(qm::platform::nativePlatform());
            core.link.devicePath = path;
        }
        // Who the device is: what the listing says of the path.
        std::vector<qm::platform::HidInterface> attached;
        core.link.os().listHidInterfaces(attached, true);
        bool found = false;
        // The path alone is not enough: one that leads to some other HID device is refused here,
        // before a channel to it is opened.
        for (const auto& hid : attached)
            if (hid.path == core.link.devicePath && hid.vendorId == qm::kBootloaderVendorId &&
                hid.productId == qm::kBootloaderProductId) {
                identity = hid;
                found = true;
            }
        if (!found)
            return failBefore(ErrorKind::NotFound, std::string("no bootloader device is attached at ") + path, error,
                              error_size);
        // Set before the first opening, because the two trial openings below are already meant to
        // reach this very device.
        core.link.expected = identity;
        core.link.retryPermissionDenied = true;
        // The link and the core watch the same flag, so one qm_cancel() reaches both layers.
        core.link.cancelRequested = &handle->cancel;
        core.waiting = qm::Waiting::OnPlatform;
        core.cancelRequested = &handle->cancel;
        core.progress = &handle->progress;
        core.namesUnplug = true;
        core.answersToldApart = true;
        // The counterpart of keepOwedAnswers() in qm_close(): answers still owed to an earlier
        // session's requests are known to this one from the start.
        qm::takeOwedAnswers(core);
        handle->identity.hid = identity;
        handle->identity.path = core.link.devicePath;
        handle->identity.serial = identity.serialNumber;
        handle->identity.port = identity.portPath;

        // Both channels must open (and lead to this device); nothing is sent.
        qm::platform::Handle write = qm::platform::kInvalidHandle, read = qm::platform::kInvalidHandle;
        if (const std::uint32_t code =
                core.link.open(qm::platform::Access::Write, qm::platform::ChannelMode::Blocking, write);
            code != 0) {
            // The error is made in the core to get its code and text, then copied out, since this
            // session is about to be freed.
            core.failWithCode(ErrorKind::WriteChannel, "the write channel to " + core.pathText() + " would not open", code);
            return failBefore(core.lastError, error, error_size);
        }
        // The trial handle is closed at once; qm_open() leaves no channel open behind it.
        core.link.os().closeHandle(write);
        if (const std::uint32_t code = core.link.open(qm::platform::Access::Read, qm::platform::ChannelMode::Blocking, read);
            code != 0) {
            core.failWithCode(ErrorKind::ReadChannel, "the read channel to " + core.pathText() + " would not open", code);
            return failBefore(core.lastError, error, error_size);
        }
        core.link.os().closeHandle(read);
        *session = handle.release();
        copyMessage("", error, error_size);
        return QM_OK;
    });
}

// Lists the devices, keeps those that meet the criteria, and opens the one that remains. None or
// several end the call without opening anything, so a host cannot end up with a device it did not
// single out.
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
        // No flags means attached devices, so a simulated one is not matched unless the caller
        // asks for it.
        if (!listInto(m.flags ? m.flags : QM_LIST_ATTACHED, listed, e)) return failBefore(e, error, error_size);
        std::vector<const qm_device_list::Item*> fits;
        for (const auto& item : listed.items) {
            // A criterion left null fits everything, and those given must all fit. The comparison
            // uses the strings exactly as listed; escaping is for the messages alone.
            if (m.serial_number && item.serial != m.serial_number) continue;
            if (m.port_path && item.port != m.port_path) continue;
            if (m.path && item.path != m.path) continue;
            fits.push_back(&item);
        }
        std::string criteria;
        // Each part starts with a blank and later ones put a comma before it, so a serial number
        // and a port give " serial number 'A1', port '1-2'", ready to follow "matches".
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
            // Takes off the last semicolon; the loop ends each device with one.
            text.pop_back();
            return failBefore(ErrorKind::Ambiguous, text, error, error_size);
        }
        // qm_open() looks the path up again, so a device that went away since the listing is
        // refused there with its own sentence.
        return qm_open(fits.front()->path.c_str(), session, error, error_size);
    });
}

QM_API qm_status QM_CALL qm_get_identity(const qm_session* session, qm_device_info* info) {
    std::string why;
    // Does not go through run(), so asking for the identity leaves the last error as it was.
    if (!session || !info || !fillable(info, why)) return QM_ERR_INVALID_ARGUMENT;
    const Identity& id = session->identity;
    qm_device_info out;
    // Zeroed first, so that members not set below reach the caller as zero.
    std::memset(&out, 0, sizeof out);
    // The strings stay the session's, and the pointers end with qm_close().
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
        // Needs the core and the simulated system, so it comes before the delete. Nothing thrown
        // may leave this call, which has no status to give.
        qm::keepOwedAnswers(session->core, session->simulated);
    } catch (...) {  // no memory to keep them: a later session may meet them as unasked answers
    }
    // Drops this session's hold on shared images. Sessions that took them keep them alive.
    delete session;
}

QM_API const char* QM_CALL qm_last_error(const qm_session* session) {
    // After a call that succeeded the sentence is empty, because run() copies it from the cleared
    // error.
    return session ? session->message.c_str() : "no session";
}

QM_API qm_status QM_CALL qm_last_error_detail(const qm_session* session, qm_error_detail* detail) {
    std::string why;
    if (!session || !detail || !fillable(detail, why)) return QM_ERR_INVALID_ARGUMENT;
    // The same error that qm_last_error() puts in words. It lasts until the next call through
    // run() clears it.
    const Error& e = session->core.lastError;
    qm_error_detail out;
    qm::api::errorDetailOf(e, out);
    giveOut(detail, out);
    return QM_OK;
}

QM_API qm_status QM_CALL qm_set_progress(qm_session* session, qm_progress_fn callback, void* context) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    // A null callback turns the reports off again.
    session->progress.callback = callback;
    session->progress.context = context;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_set_log(qm_session* session, qm_log_fn callback, void* context, int max_level) {
    // A level out of range is refused before anything is stored, so the earlier log settings stay
    // in force.
    if (!session || max_level < QM_LOG_ERROR || max_level > QM_LOG_DEBUG) return QM_ERR_INVALID_ARGUMENT;
    session->logCallback = callback;
    session->logContext = context;
    session->logLevel = max_level;
    return QM_OK;
}

// Meant to be called while another call is running on the session, so it touches nothing but the
// flag. Going through run() would clear the error of the very call it is to stop.
QM_API qm_status QM_CALL qm_cancel(qm_session* session) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    session->cancel.store(true);  // lock-free: safe in a signal handler
    return QM_OK;
}

QM_API qm_status QM_CALL qm_get_device_state(const qm_session* session, qm_device_state* state) {
    // Asks the device nothing. The state tells what this session has done, so a device erased by
    // someone else is still Untouched here.
    if (!session || !state) return QM_ERR_INVALID_ARGUMENT;
    *state = stateOf(session->state);
    return QM_OK;
}

QM_API qm_status QM_CALL qm_query(qm_session* session, qm_memory_map* map) {
    return run(session, [map](qm_session& handle) {
        std::string why;
        // Tested before the query, so that a bad structure costs neither the old map nor the
        // loaded images.
        if (!fillable(map, why)) return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, why));
        // The result is not looked at: the map goes to the caller even when the query failed,
        // showing what is known of the device, and the status tells the failure.
        query(handle);
        if (!map) return;
        qm_memory_map out;
        qm::api::mapToCaller(handle.core.map, out);
        giveOut(map, out);
    });
}

QM_API qm_status QM_CALL qm_load_hex(qm_session* session, const char* hex_path, const qm_load_options* options,
                                     qm_hex_report* report) {
    return run(session, [&](qm_session& handle) {
        qm_load_options o;
        std::string why;
        if (!takeIn(options, o, why) || !fillable(report, why))
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, why));
        // Unknown flags are refused before load() starts, so the images and the file loaded
        // earlier stay as they are.
        if ((o.flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "unknown load flags"));
        HexInput in;
        in.path = hex_path;
        load(handle, in, o.flags, report);
    });
}

QM_API qm_status QM_CALL qm_load_hex_memory(qm_session* session, const void* text, size_t size,
                                            const qm_load_options* options, qm_hex_report* report) {
    return run(session, [&](qm_session& handle) {
        qm_load_options o;
        std::string why;
        if (!takeIn(options, o, why) || !fillable(report, why))
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, why));
        if ((o.flags & ~qm::host::kLoadFlags) != 0)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "unknown load flags"));
        if (!text && size != 0) return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "no HEX text given"));
        // Stands in for a null text of size 0. load() takes a null text for a missing argument,
        // while an empty text is a matter for the HEX loader to judge.
        static const char empty = 0;
        HexInput in;
        in.text = text ? text : &empty;
        in.size = size;
        load(handle, in, o.flags, report);
    });
}

QM_API qm_status QM_CALL qm_check_hex(const char* hex_path, const qm_memory_map* map, const qm_load_options* options,
                                      qm_hex_report* report, char* error, size_t error_size) {
    // check() does not test the path itself, so it has to be done here.
    if (!hex_path) return failBefore(ErrorKind::InvalidArgument, "no HEX file given", error, error_size);
    HexInput in;
    in.path = hex_path;
    return check(in, map, options, report, error, error_size);
}

QM_API qm_status QM_CALL qm_check_hex_memory(const void* text, size_t size, const qm_memory_map* map,
                                             const qm_load_options* options, qm_hex_report* report, char* error,
                                             size_t error_size) {
    if (!text && size != 0) return failBefore(ErrorKind::InvalidArgument, "no HEX text given", error, error_size);
    // Gives the loader a real address for an empty text; with size 0 it is not read.
    static const char empty = 0;
    HexInput in;
    in.text = text ? text : &empty;
    in.size = size;
    return check(in, map, options, report, error, error_size);
}

QM_API qm_status QM_CALL qm_erase(qm_session* session) {
    // No query is asked for, unlike programming and verifying, which need the map and its images.
    return run(session, [](qm_session& handle) { sequenceStep(handle, [](qm::UpdateSequence& u) { return u.erase(); }); });
}

QM_API qm_status QM_CALL qm_wait_ready(qm_session* session, uint32_t bound_ms) {
    return run(session, [bound_ms](qm_session& handle) {
        // Checked before the query state, so a bound out of range is refused in either case.
        if (bound_ms > kMaxReadyBoundMs)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "the ready bound is at most 3600000 ms"));
        if (!needsQuery(handle)) return;
        // The sentences tell an erase only when this session's erase came just before.
        const bool afterErase = handle.state == qm::Reached::Erased;
        sequenceStep(handle, [&](qm::UpdateSequence& u) {
            // A bound of 0 asks for the library's own.
            return u.waitReady(bound_ms ? bound_ms : qm::kReadyBoundMs, afterErase);
        });
    });
}

QM_API qm_status QM_CALL qm_program(qm_session* session) {
    return run(session, [](qm_session& handle) {
        // Asks for a query but not for a loaded file: the images may just as well hold what a read
        // brought in. A host that wants to be held to a loaded file uses qm_update_loaded().
        if (needsQuery(handle)) sequenceStep(handle, [](qm::UpdateSequence& u) { return u.program(); });
    });
}

QM_API qm_status QM_CALL qm_verify(qm_session* session) {
    return run(session, [](qm_session& handle) {
        // Compares with whatever the images hold now; after a read that is the device's own
        // content.
        if (needsQuery(handle)) sequenceStep(handle, [](qm::UpdateSequence& u) { return u.verify(); });
    });
}

QM_API qm_status QM_CALL qm_read(qm_session* session) {
    return run(session, [](qm_session& handle) {
        if (needsQuery(handle)) read(handle);
    });
}

QM_API qm_status QM_CALL qm_read_region(qm_session* session, uint32_t index) {
    return run(session, [index](qm_session& handle) {
        // Replaces one image and leaves the others, but the session no longer counts as holding a
        // loaded file.
        if (regionIndex(handle, index)) read(handle, static_cast<std::uint8_t>(index));
    });
}

QM_API qm_status QM_CALL qm_verify_region(qm_session* session, uint32_t index) {
    return run(session, [index](qm_session& handle) {
        // Goes through the update sequence like a full verify, so the same rules and log apply.
        if (regionIndex(handle, index))
            sequenceStep(handle, [index](qm::UpdateSequence& u) { return u.verify(static_cast<std::uint8_t>(index)); });
    });
}

QM_API qm_status QM_CALL qm_write_hex(qm_session* session, const char* hex_path, uint32_t region_mask, uint32_t flags) {
    return run(session, [&](qm_session& handle) {
        if (!hex_path) return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "no HEX file given"));
        if ((flags & ~QM_WRITE_REPLACE) != 0)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "unknown write flags"));
        if (!needsQuery(handle)) return;
        // The shift removes the bits of the regions there are; what is left names regions beyond
        // them. With three regions 0b101 becomes 0 and passes, while 0b1000 becomes 1 and is
        // refused. A mask of 0 passes and means all regions.
        if (region_mask >> handle.core.map.memoryRegionsDetected != 0)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument,
                                              "the region mask names a region the memory map does not have"));
        writeHex(handle, hex_path, region_mask, (flags & QM_WRITE_REPLACE) != 0);
    });
}

QM_API qm_status QM_CALL qm_save_hex(qm_session* session, const char* hex_path) {
    return run(session, [hex_path](qm_session& handle) {
        if (!hex_path) return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "no HEX file given"));
        // The file is not touched unless the whole read succeeded.
        if (!needsQuery(handle) || !read(handle)) return;
        // Replaces an existing file without being asked, unlike qm_write_hex().
        writeHex(handle, hex_path, 0, true);
    });
}

QM_API qm_status QM_CALL qm_share_images(qm_session* session, qm_session* source) {
    return run(session, [source](qm_session& handle) {
        // Borrowing from itself would make the session release the images it is about to take.
        if (!source || source == &handle)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "the source of shared images is another session"));
        std::shared_ptr<SharedImages> images;
        {
            // The source's own calls may run meanwhile: they set this under the same lock.
            const std::lock_guard<std::mutex> g(source->sharedLock);
            // The copy of the pointer keeps the images alive even if the source drops them right
            // after. The lock is released before borrow() takes this session's own, so two
            // sessions that take from each other do not block one another.
            images = source->shared;
            // Set even if the maps turn out to differ below; the source then merely copies its
            // images at its next load or read instead of taking them back.
            if (images) images->taken.store(true, std::memory_order_relaxed);
        }
        if (!images)
            return static_cast<void>(handle.core.fail(ErrorKind::WrongState, "the source session holds no loaded file to share"));
        if (!handle.queried) {
            // QM_OK here is not yet a match: the maps are compared at the query, and if they
            // differ the session gets blank images and no loaded file.
            handle.pending = images;  // taken at the query, when the device answers the same map
            return;
        }
        if (!images->fits(handle.core.map))
            return static_cast<void>(
                handle.core.fail(ErrorKind::InvalidArgument, "the two sessions' memory maps differ: their images cannot be shared"));
        // From now on this session programs and verifies from the source's buffers, and a later
        // load or read here makes copies first.
        borrow(handle, images);
    });
}

QM_API qm_status QM_CALL qm_get_image(const qm_session* session, uint32_t index, const uint8_t** bytes, size_t* size) {
    // The early returns leave the caller's two places untouched. The image is not copied: the
    // pointer leads into the session and must not be used after a query, load, read or share that
    // replaces it.
    if (!session || !bytes || !size) return QM_ERR_INVALID_ARGUMENT;
    const qm::MemoryMap& m = session->core.map;
    if (!session->queried) return QM_ERR_WRONG_STATE;
    if (index >= m.memoryRegionsDetected) return QM_ERR_INVALID_ARGUMENT;
    // The size below is counted in bytes: 0x100 address units of 2 bytes give 512. It is
    // multiplied in 64 bits, as a large region times the bytes per address can exceed 32.
    const auto i = static_cast<std::uint8_t>(index);
    *bytes = m.getMemoryRegion(i);
    *size = static_cast<std::size_t>(std::uint64_t{m.memoryRegions[i].size.get()} * m.bytesPerAddress);
    return *bytes ? QM_OK : QM_ERR_WRONG_STATE;
}

QM_API qm_status QM_CALL qm_reset(qm_session* session) {
    // Like the erase, this asks for no query.
    return run(session, [](qm_session& handle) { sequenceStep(handle, [](qm::UpdateSequence& u) { return u.reset(); }); });
}

QM_API qm_status QM_CALL qm_wait(qm_session* session, uint32_t ms) {
    return run(session, [ms](qm_session& handle) {
        // The same limit as for the ready wait, one hour.
        if (ms > kMaxReadyBoundMs)
            return static_cast<void>(handle.core.fail(ErrorKind::InvalidArgument, "a wait is at most 3600000 ms"));
        sequenceStep(handle, [ms](qm::UpdateSequence& u) { return u.wait(ms); });
    });
}

QM_API qm_status QM_CALL qm_update(qm_session* session, const char* hex_path, const qm_update_options* options,
                                   qm_hex_report* report) {
    HexInput in;
    in.path = hex_path;
    // Refused here and not left to load(), which comes after the query. A null session falls
    // through to update(), where run() turns it away.
    if (!hex_path && session) {
        return run(session, [](qm_session& handle) { handle.core.fail(ErrorKind::InvalidArgument, "no HEX file given"); });
    }
    return update(session, in, options, report);
}

QM_API qm_status QM_CALL qm_update_loaded(qm_session* session, const qm_update_options* options) {
    return run(session, [options](qm_session& handle) {
        UpdateSettings o;
        // No new query is sent: the map and images are those of the last one.
        if (!takeUpdateOptions(handle.core, options, false, o) || !needsQuery(handle)) return;
        // A read since the load ends up here too, as the images then hold the device's memory and
        // not the file.
        if (!handle.loaded)
            return static_cast<void>(handle.core.fail(ErrorKind::WrongState,
                                              "no HEX file is loaded since the last query or read: load one first; "
                                              "nothing was erased"));
        eraseToReset(handle, o.fixed, o.readyBoundMs);
    });
}

QM_API qm_status QM_CALL qm_update_memory(qm_session* session, const void* text, size_t size,
                                          const qm_update_options* options, qm_hex_report* report) {
    // As in qm_update(), a missing text is refused before anything is sent, and a null session is
    // left to run().
    if (!text && size != 0 && session)
        return run(session, [](qm_session& handle) { handle.core.fail(ErrorKind::InvalidArgument, "no HEX text given"); });
    static const char empty = 0;
    HexInput in;
    in.text = text ? text : &empty;
    in.size = size;
    return update(session, in, options, report);
}

}  // extern "C"
