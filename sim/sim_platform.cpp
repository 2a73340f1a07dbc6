/*
 * Emulates in memory the Windows device search, HID report channels and overlapped I/O. A search
 * walks the interfaces list, openChannel() ties a handle to a SimDevice, and writes pass through
 * SimDevice::deliver() to the bootloader model, whose answers wait in a time-ordered queue until a
 * read takes them. Overlapped operations that cannot finish at once stay in inFlight_ and advance
 * only when pump() runs, from isComplete() or sleep(). All times are microseconds of the one clock
 * the platform owns.
 */
#include "sim/sim_platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace qm::sim {

using platform::Access;
using platform::ChannelMode;
using platform::Handle;

namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;
// The Internal field of an overlapped record holds an NTSTATUS, not a Win32 error code, so a
// cancelled operation needs this form.
constexpr std::uintptr_t kStatusCancelled = 0xC0000120;
// GUID of the HID device setup class, as a device element carries it.
constexpr platform::Guid kHidDeviceClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// No length is passed, so the caller's buffer must hold a whole report.
Report toReport(const std::uint8_t* bytes) {
    Report r;
    std::memcpy(r.data(), bytes, r.size());
    return r;
}

}  // namespace

// --- RealClock ------------------------------------------------------------------------

namespace {
// The steady clock is used so that a change of the system time cannot move simulated deadlines.
std::uint64_t steadyUs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

RealClock::RealClock() : origin_(steadyUs()) {}
std::uint64_t RealClock::nowUs() const { return steadyUs() - origin_; }
void RealClock::waitUntilUs(std::uint64_t us) {
    const std::uint64_t now = nowUs();
    // The comparison also guards the unsigned subtraction, which would wrap to a huge wait for a
    // time already past.
    if (us > now) std::this_thread::sleep_for(std::chrono::microseconds(us - now));
}
void RealClock::yield() { std::this_thread::yield(); }

// --- SimDevice ----------------------------------------------------------------------------

std::vector<Report> SimDevice::received() const {
    // Built from the wire log, so reports delivered while keepWireLog is off are missing here.
    std::vector<Report> out;
    for (const WireEntry& e : log_)
        if (e.direction == Direction::ToDevice) out.push_back(e.bytes);
    return out;
}

void SimDevice::enqueue(const Report& r, std::uint64_t readyUs, std::uint64_t extraUs) {
    // The device sends one report per interval; an extra delay comes on top of
    // that pacing, so that uneven delays can reorder the answers.
    readyUs = std::max(readyUs, lastReadyUs_ + timing.reportIntervalUs);
    // Stored before the extra delay is added, so one late answer does not hold back those after
    // it. With an interval of 1000 and a last time of 5000, an answer ready at 5200 is paced to
    // 6000, and an extra 3000 queues it at 9000; the next one can still come at 7000 and overtake
    // it.
    lastReadyUs_ = readyUs;
    readyUs += extraUs;
    // upper_bound places an equal time behind those already queued, so answers due together keep
    // their order.
    auto at = std::upper_bound(queue_.begin(), queue_.end(), readyUs,
                               [](std::uint64_t t, const Pending& p) { return t < p.readyUs; });
    queue_.insert(at, Pending{readyUs, r});
}

// Runs the model at once and dates the answers from atUs; only their visibility to readers is
// delayed. rewriteAnswers sees the list before the answers are numbered, so answers it adds or
// removes shift the numbers used below.
void SimDevice::deliver(const Report& report, std::uint64_t atUs, bool overlapped) {
    if (keepWireLog) log_.push_back(WireEntry{atUs, Direction::ToDevice, Access::Write, overlapped, report});
    std::vector<Report> answers;
    model_.receive(report, answers);
    if (behaviour.rewriteAnswers) behaviour.rewriteAnswers(report, answers);
    for (const Report& answer : answers) {
        // Numbers run from 0 over the device's whole life and include answers the limit
        // suppresses. A limit of 3 lets 0, 1 and 2 through and drops the rest. Duplicates and
        // unsolicited reports take no number.
        const std::size_t n = answersProduced_++;
        if (behaviour.answerLimit && n >= *behaviour.answerLimit) continue;
        const std::uint64_t extra = behaviour.extraLatencyUs ? behaviour.extraLatencyUs(n) : 0;
        const std::uint64_t ready = atUs + timing.answerLatencyUs;
        enqueue(answer, ready, extra);
        // The copy goes through the pacing again, so it is queued one report interval after the
        // first.
        if (behaviour.duplicateAnswers.count(n)) enqueue(answer, ready, extra);
        if (const auto it = behaviour.unsolicitedAfter.find(n); it != behaviour.unsolicitedAfter.end())
            enqueue(it->second, ready, extra);
    }
}

// Only the queue is emptied; answer numbering and pacing carry on from where they were.
void SimDevice::dropAnswers() { queue_.clear(); }

std::optional<std::uint64_t> SimDevice::nextAnswerTime() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().readyUs;
}

// The queue is sorted by time, so testing the front is enough. It belongs to the device, not to a
// handle, so each queued report goes to one reader only.
std::optional<Report> SimDevice::takeAnswer(std::uint64_t atUs, bool overlapped) {
    if (queue_.empty() || queue_.front().readyUs > atUs) return std::nullopt;
    Report r = queue_.front().report;
    queue_.pop_front();
    if (keepWireLog) log_.push_back(WireEntry{atUs, Direction::FromDevice, Access::Read, overlapped, r});
    return r;
}

// --- SimPlatform: devices -------------------------------------------------------------------

SimPlatform::SimPlatform(std::unique_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_unique<VirtualClock>()) {}

SimPlatform::~SimPlatform() = default;

// A second attach under the same path replaces the device for later opens. Channels already open
// share ownership of the old one and go on using it.
std::shared_ptr<SimDevice> SimPlatform::attach(const std::u16string& path, DeviceConfig config) {
    auto device = std::make_shared<SimDevice>(std::move(config));
    devices_[path] = device;
    return device;
}

// The interfaces list is left alone, so a search still finds the path, but opening it reports file
// not found.
void SimPlatform::detach(const std::u16string& path) { devices_.erase(path); }

std::shared_ptr<SimDevice> SimPlatform::device(const std::u16string& path) const {
    const auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : it->second;
}

// Makes the device both findable by a search and openable; attach() alone does not list it.
std::shared_ptr<SimDevice> SimPlatform::addBootloader(DeviceConfig config, const std::u16string& path) {
    interfaces.push_back(HidInterface{{u"HID\\VID_04D8&PID_003C&REV_0001", u"HID\\VID_04D8&PID_003C"}, path, true});
    return attach(path, std::move(config));
}

// --- SimPlatform: search ---------------------------------------------------------------------

bool SimPlatform::stepFails(SearchStep step, std::uint32_t index) {
    // GetClassDevs has no index, so the configured one is ignored for it. For other steps it must
    // match: EnumInterface with index 2 fails only on the third interface. The fault is not used
    // up and strikes on every repeat.
    if (faults.searchStep && faults.searchStep->first == step &&
        (step == SearchStep::GetClassDevs || faults.searchStep->second == index)) {
        lastError_ = faults.searchStepError;
        return true;
    }
    return false;
}

// The class and flags are ignored: each set covers the whole interfaces list as it stands at the
// time of each later call.
platform::DevInfoSet SimPlatform::getClassDevs(const platform::Guid&, std::uint32_t) {
    if (stepFails(SearchStep::GetClassDevs, 0)) return platform::kInvalidDevInfoSet;
    const Handle h = nextHandle_++;
    sets_.insert(h);
    lastError_ = 0;
    return h;
}

bool SimPlatform::enumDeviceInterfaces(platform::DevInfoSet set, const platform::Guid& classGuid,
                                       std::uint32_t index, platform::InterfaceRecord& record) {
    // The comma operator stores the error code and then returns false; the other failures in the
    // search methods use the same form.
    if (!sets_.count(set)) return lastError_ = platform::kErrorInvalidHandle, false;
    // The caller must fill in cbSize before the call, as the Windows functions require.
    if (record.cbSize != sizeof record) return lastError_ = kErrorInvalidUserBuffer, false;
    if (stepFails(SearchStep::EnumInterface, index)) return false;
    if (index >= interfaces.size()) return lastError_ = platform::kErrorNoMoreItems, false;
    record.interfaceClassGuid = classGuid;
    record.flags = 1;
    // The index travels in the reserved field, which is how getDeviceInterfaceDetail() finds the
    // entry again.
    record.reserved = index;
    lastError_ = 0;
    return true;
}

// Uses the same indexes as enumDeviceInterfaces(), so equal indexes in the two enumerations mean
// the same interface.
bool SimPlatform::enumDeviceInfo(platform::DevInfoSet set, std::uint32_t index, platform::DeviceRecord& record) {
    if (!sets_.count(set)) return lastError_ = platform::kErrorInvalidHandle, false;
    if (record.cbSize != sizeof record) return lastError_ = kErrorInvalidUserBuffer, false;
    if (stepFails(SearchStep::EnumDeviceInfo, index)) return false;
    if (index >= interfaces.size()) return lastError_ = platform::kErrorNoMoreItems, false;
    record.classGuid = kHidDeviceClass;
    record.devInst = index + 1;
    record.reserved = index;
    lastError_ = 0;
    return true;
}

bool SimPlatform::getDeviceRegistryProperty(platform::DevInfoSet set, platform::DeviceRecord& record,
                                            std::uint32_t property, std::uint8_t* buffer,
                                            std::uint32_t bufferSize, std::uint32_t* requiredSize) {
    if (!sets_.count(set) || record.reserved >= interfaces.size())
        return lastError_ = platform::kErrorInvalidParameter, false;
    const std::uint32_t index = record.reserved;
    // Callers ask twice: first with no buffer to learn the size, then with one that is large
    // enough. Each of the two calls has its own fault step.
    const bool sizeQuery = buffer == nullptr;
    if (stepFails(sizeQuery ? SearchStep::PropertySize : SearchStep::PropertyRead, index)) {
        if (requiredSize) *requiredSize = 0;
        return false;
    }
    const HidInterface& hid = interfaces[index];
    if (property != platform::kSpdrpHardwareId || !hid.hardwareIdReadable) {
        if (requiredSize) *requiredSize = 0;
        return lastError_ = platform::kErrorInvalidData, false;
    }
    // Builds a multi-string: each ID ends in a null and one more null ends the list. The IDs AB
    // and C give 6 units, so 12 bytes.
    std::u16string multi;
    for (const auto& id : hid.hardwareIds) {
        multi += id;
        multi.push_back(u'\0');
    }
    multi.push_back(u'\0');
    const auto needed = static_cast<std::uint32_t>(multi.size() * sizeof(char16_t));
    if (requiredSize) *requiredSize = needed;
    if (!buffer || bufferSize < needed) return lastError_ = platform::kErrorInsufficientBuffer, false;
    std::memcpy(buffer, multi.data(), needed);
    lastError_ = 0;
    return true;
}

bool SimPlatform::getDeviceInterfaceDetail(platform::DevInfoSet set, platform::InterfaceRecord& record,
                                           std::uint8_t* detail, std::uint32_t detailSize,
                                           std::uint32_t* requiredSize) {
    if (!sets_.count(set) || record.reserved >= interfaces.size())
        return lastError_ = platform::kErrorInvalidParameter, false;
    const std::uint32_t index = record.reserved;
    if (stepFails(detail ? SearchStep::DetailRead : SearchStep::DetailSize, index)) return false;
    const std::u16string& path = interfaces[index].path;
    // Counts the path's terminating null too: a path of 10 characters needs 22 bytes beyond the
    // offset.
    const auto needed =
        static_cast<std::uint32_t>(platform::kDetailPathOffset + (path.size() + 1) * sizeof(char16_t));
    if (requiredSize) *requiredSize = needed;
    if (!detail || detailSize < needed) return lastError_ = platform::kErrorInsufficientBuffer, false;
    // The size field is read from the caller's buffer with memcpy because a byte pointer promises
    // no alignment. It must hold the size of the fixed part, not that of the whole buffer.
    std::uint32_t cbSize;
    std::memcpy(&cbSize, detail, sizeof cbSize);
    if (cbSize != platform::kDetailFixedPartSize) return lastError_ = kErrorInvalidUserBuffer, false;
    std::memcpy(detail + platform::kDetailPathOffset, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    lastError_ = 0;
    return true;
}

void SimPlatform::destroyDeviceInfoList(platform::DevInfoSet set) { sets_.erase(set); }

// --- SimPlatform: channels ------------------------------------------------------------------

std::uint32_t SimPlatform::openChannel(const char16_t* path, Access access, ChannelMode mode, Handle& out) {
    // Set first, so that every failing return leaves the caller with an invalid handle.
    out = platform::kInvalidHandle;
    // Attempts are numbered from 0 and logged before any check, so failed opens appear in the log
    // as well; opens_ counts only successes.
    const OpenAttempt attempt{access, mode, openLog_.size()};
    openLog_.push_back(attempt);
    if (faults.open)
        if (const std::uint32_t code = faults.open(attempt)) return code;
    if (!path || !*path) return platform::kErrorFileNotFound;
    const auto device = this->device(path);
    if (!device) return platform::kErrorFileNotFound;
    out = nextHandle_++;
    channels_.emplace(out, Channel{path, access, mode, device, 0});
    ++opens_;
    return 0;
}

// Returns null both for an unknown handle and for one opened in the other direction. Callers look
// the handle up first so that they can report the two cases differently.
SimPlatform::Channel* SimPlatform::channel(Handle h, Access access) {
    const auto it = channels_.find(h);
    if (it == channels_.end() || it->second.access != access) return nullptr;
    return &it->second;
}

// Counts writes from 1 across all channels, blocking and overlapped together, so a fail number of
// 0 means no fault. A write that fails here is counted but never reaches the device.
bool SimPlatform::writeFaultDue(std::uint32_t& code) {
    ++writes_;
    if (faults.failWriteNumber != 0 && writes_ == faults.failWriteNumber) {
        code = faults.failWriteCode;
        return true;
    }
    return false;
}

// Works like writeFaultDue() with a separate count for reads; a failing read takes no answer from
// the queue.
bool SimPlatform::readFaultDue(std::uint32_t& code) {
    ++reads_;
    if (faults.failReadNumber != 0 && reads_ == faults.failReadNumber) {
        code = faults.failReadCode;
        return true;
    }
    return false;
}

std::uint32_t SimPlatform::writeReport(Handle h, const std::uint8_t* report) {
    if (!channels_.count(h)) return platform::kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Write);
    if (!ch) return kErrorAccessDenied;
    std::uint32_t code = 0;
    if (writeFaultDue(code)) return code;
    // A report goes out only after the channel's previous one. With an interval of 1000, a write
    // at 200 on a channel busy until 1000 starts at 1000 and returns at 2000.
    const std::uint64_t start = std::max(nowUs(), ch->busyUntilUs);
    ch->busyUntilUs = start + ch->device->timing.reportIntervalUs;
    ch->device->deliver(toReport(report), start, false);
    clock_->waitUntilUs(ch->busyUntilUs);
    return 0;
}

std::uint32_t SimPlatform::readReport(Handle h, std::uint8_t* report) {
    if (!channels_.count(h)) return platform::kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Read);
    if (!ch) return kErrorAccessDenied;
    std::uint32_t code = 0;
    if (readFaultDue(code)) return code;
    const std::uint64_t deadline = nowUs() + std::uint64_t{platform::kReportTransferTimeoutMs} * 1000;
    // Looked up once, before waiting, so an answer queued during the wait would not be noticed. If
    // none is due in time, the full timeout passes on the clock before the error is returned.
    const auto ready = ch->device->nextAnswerTime();
    if (!ready || *ready > deadline) {
        clock_->waitUntilUs(deadline);
        return platform::kErrorTimeout;
    }
    clock_->waitUntilUs(*ready);
    // Taking the later of the two times ensures the answer counts as due even if the clock stopped
    // slightly short of it; the next line relies on getting one.
    const auto answer = ch->device->takeAnswer(std::max(nowUs(), *ready), false);
    std::memcpy(report, answer->data(), answer->size());
    return 0;
}

void SimPlatform::closeHandle(Handle h) {
    const auto ch = channels_.find(h);
    if (ch == channels_.end()) {
        // A handle that is not a channel is treated as an event; erasing an unknown one does
        // nothing.
        events_.erase(h);
        return;
    }
    // Copied before the channel is erased, since the entry may hold the last reference to a
    // detached device.
    const std::shared_ptr<SimDevice> device = ch->second.device;
    const bool reader = ch->second.access == Access::Read;
    channels_.erase(ch);
    // Closing a channel cancels what is still in flight on it.
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        if (it->channel == h) {
            // The record belongs to the caller and must still exist at this point. Cancelling does
            // not take back a report already delivered to the device.
            it->record->Internal = kStatusCancelled;
            it = inFlight_.erase(it);
        } else {
            ++it;
        }
    }
    // Input reports are buffered per read handle: once the last one on a device
    // is closed, its unread reports are gone, and a channel opened later sees
    // none that arrived before it.
    if (reader) {
        for (const auto& [other, open] : channels_)
            if (open.device == device && open.access == Access::Read) return;
        device->dropAnswers();
    }
}

// --- SimPlatform: overlapped --------------------------------------------------------------------

Handle SimPlatform::createEvent() {
    const Handle h = nextHandle_++;
    events_.insert(h);
    return h;
}

// Completion shows in the record's Internal field, so events carry no signalled state.
void SimPlatform::setEvent(Handle) {}

// Called after each addition to inFlight_, so the two maxima hold the highest number of operations
// pending at once.
void SimPlatform::countInFlight() {
    std::size_t w = 0, r = 0;
    for (const InFlight& op : inFlight_) (op.isRead ? r : w)++;
    maxWritesInFlight_ = std::max(maxWritesInFlight_, w);
    maxReadsInFlight_ = std::max(maxReadsInFlight_, r);
}

std::uint32_t SimPlatform::startWrite(Handle h, const std::uint8_t* report, platform::Overlapped& record) {
    if (!channels_.count(h)) return platform::kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Write);
    if (!ch) return kErrorAccessDenied;
    std::uint32_t code = 0;
    if (writeFaultDue(code)) return code;
    // Counts from 0 the overlapped writes that got past the fault check, on all channels together,
    // although the error table consulted with it belongs to one device.
    const std::size_t number = overlappedWrites_++;
    const std::uint64_t now = nowUs();
    const std::uint64_t start = std::max(now, ch->busyUntilUs);
    ch->busyUntilUs = start + ch->device->timing.reportIntervalUs;
    if (const auto it = ch->device->behaviour.writeErrorStatus.find(number);
        it != ch->device->behaviour.writeErrorStatus.end()) {
        // A planned failure first looks like a normal pending write and ends when the report would
        // have been sent. The device never receives the report.
        record.Internal = platform::kStatusPending;
        inFlight_.push_back(InFlight{&record, h, false, nullptr, ch->busyUntilUs, it->second});
        countInFlight();
        return platform::kErrorIoPending;
    }
    ch->device->deliver(toReport(report), start, true);
    // Completion can lag behind the sending. On an idle channel at time 0, with an interval of
    // 1000 and a lag of 500, the device gets the report stamped 0 and the write completes at 1500.
    // Its answers may thus be readable before the write completes.
    const std::uint64_t completeAt = ch->busyUntilUs + ch->device->timing.writeCompletionLagUs;
    // True only when the channel is idle and both interval and lag are zero.
    if (completeAt <= now) {
        record.Internal = 0;
        record.InternalHigh = platform::kReportBytes;
        return 0;
    }
    record.Internal = platform::kStatusPending;
    inFlight_.push_back(InFlight{&record, h, false, nullptr, completeAt, std::nullopt});
    countInFlight();
    return platform::kErrorIoPending;
}

std::uint32_t SimPlatform::startRead(Handle h, std::uint8_t* report, platform::Overlapped& record) {
    if (!channels_.count(h)) return platform::kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Read);
    if (!ch) return kErrorAccessDenied;
    std::uint32_t code = 0;
    if (readFaultDue(code)) return code;
    const std::size_t number = overlappedReads_++;
    std::optional<std::uintptr_t> errorStatus;
    if (const auto it = ch->device->behaviour.readErrorStatus.find(number);
        it != ch->device->behaviour.readErrorStatus.end())
        errorStatus = it->second;
    // A planned error skips the queue, so no answer is lost to the failing read.
    if (!errorStatus) {
        if (const auto answer = ch->device->takeAnswer(nowUs(), true)) {
            std::memcpy(report, answer->data(), answer->size());
            record.Internal = 0;
            record.InternalHigh = platform::kReportBytes;
            return 0;
        }
    }
    record.Internal = platform::kStatusPending;
    // The caller's buffer and record are kept by pointer and must stay valid until the read
    // completes or its channel is closed. The completion time of 0 is not used for reads.
    inFlight_.push_back(InFlight{&record, h, true, report, 0, errorStatus});
    countInFlight();
    return platform::kErrorIoPending;
}

// Completes whatever is due at the current time, oldest operation first, so the read started
// earliest gets the earliest answer. The channel lookup for a read cannot fail because
// closeHandle() removes a channel's operations together with it.
void SimPlatform::pump() {
    const std::uint64_t now = nowUs();
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        bool done = false;
        if (!it->isRead) {
            if (it->completeAtUs <= now) {
                it->record->InternalHigh = it->errorStatus ? 0 : platform::kReportBytes;
                it->record->Internal = it->errorStatus.value_or(0);
                done = true;
            }
        } else if (it->errorStatus) {
            it->record->InternalHigh = 0;
            // A planned read error completes at the first pump, without waiting for a time or an
            // answer.
            it->record->Internal = *it->errorStatus;
            done = true;
        } else if (const auto answer = channels_.at(it->channel).device->takeAnswer(now, true)) {
            std::memcpy(it->buffer, answer->data(), answer->size());
            it->record->InternalHigh = platform::kReportBytes;
            it->record->Internal = 0;
            done = true;
        }
        it = done ? inFlight_.erase(it) : it + 1;
    }
}

// Pumps first, so polling alone is enough to see operations finish once the clock has reached
// them.
bool SimPlatform::isComplete(platform::Overlapped& record) {
    pump();
    return record.Internal != platform::kStatusPending;
}

// --- SimPlatform: timing and errors ---------------------------------------------------------------

void SimPlatform::sleep(std::uint32_t ms) {
    // A zero wait is a yield and is counted apart; it does not appear in sleeps_.
    if (ms == 0) {
        ++yields_;
        clock_->yield();
    } else {
        // Only the latest kWaitRecord waits are kept, while sleptMs_ still totals all of them.
        if (sleeps_.size() == kWaitRecord) sleeps_.pop_front();
        sleeps_.push_back(ms);
        sleptMs_ += ms;
        clock_->waitUntilUs(nowUs() + std::uint64_t{ms} * 1000);
    }
    // Operations that came due during the wait are completed before the caller continues.
    pump();
}

// The 32-bit count wraps after about 49.7 days, so intervals should be taken by unsigned
// subtraction.
std::uint32_t SimPlatform::tickCount() { return static_cast<std::uint32_t>(nowUs() / 1000); }

std::string SimPlatform::describeError(std::uint32_t code) {
    switch (code) {
    case 0: return "The operation completed successfully.";
    case platform::kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case platform::kErrorInvalidHandle: return "The handle is invalid.";
    case platform::kErrorInvalidData: return "The data is invalid.";
    case platform::kErrorGenFailure: return "A device attached to the system is not functioning.";
    case platform::kErrorInvalidParameter: return "The parameter is incorrect.";
    case platform::kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case platform::kErrorNoMoreItems: return "No more data is available.";
    case platform::kErrorOperationAborted: return "The I/O operation has been aborted.";
    case platform::kErrorIoPending: return "Overlapped I/O operation is in progress.";
    case platform::kErrorTimeout: return "This operation returned because the timeout period expired.";
    // Codes without a text above end here, kErrorInvalidUserBuffer among them, which gives "error
    // 1784".
    default: return "error " + std::to_string(code);
    }
}

}  // namespace qm::sim
