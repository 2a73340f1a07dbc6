/*
 * Plays the operating system's HID layer over devices held in memory. A written report is run
 * through the device's bootloader model, and each answer waits in the device's queue under the
 * time at which it becomes readable. Blocking calls wait on the clock until their transfer's time;
 * pipelined ones join an in-flight list, which pump() settles against the current time. Times are
 * computed ahead from the device's pacing and the channel's earlier writes, so delivery and
 * waiting are separate steps. Platform calls share one mutex, which waitUntil() gives up while a
 * real clock sleeps.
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
using platform::Transfer;

namespace {

// Reads a whole report's length from the pointer, so the caller's buffer must hold that many
// bytes.
Report toReport(const std::uint8_t* bytes) {
    Report r;
    std::memcpy(r.data(), bytes, r.size());
    return r;
}

std::uint64_t steadyUs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// --- RealClock ------------------------------------------------------------------------

RealClock::RealClock() : origin_(steadyUs()) {}
std::uint64_t RealClock::steadyNowUs() { return steadyUs(); }
std::uint64_t RealClock::nowUs() const { return steadyUs() - origin_; }
void RealClock::waitUntilUs(std::uint64_t us) {
    // The comparison also keeps the unsigned subtraction from wrapping when the time has already
    // passed.
    const std::uint64_t now = nowUs();
    if (us > now) std::this_thread::sleep_for(std::chrono::microseconds(us - now));
}
void RealClock::yield() { std::this_thread::yield(); }

// --- Hub -----------------------------------------------------------------------------

namespace {
// Frames are numbered by dividing a time by this length: 2500 us lies in frame 2, which starts at
// 2000 us.
constexpr std::uint64_t kFrameUs = 1000;
// Frames this far behind the latest one taken are forgotten (a device that
// lags that far behind the others finds them free).
constexpr std::uint64_t kFramesKept = 60'000;
}  // namespace

Hub::Hub(unsigned budget) : budget_(budget == 0 ? 1 : budget), origin_(steadyUs()) {}

// Finds a place for one transaction wanted at `us`. The time comes back unchanged if its frame has
// room, else as the start of the next frame that has. With a budget of 1 and frame 2 taken, 2500
// us becomes 3000 us.
std::uint64_t Hub::reserve(std::uint64_t us) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t frame = us / kFrameUs;
    auto it = used_.lower_bound(frame);
    // A frame without an entry is free, so the walk ends at the first gap in the map as well as at
    // the first frame below the budget.
    while (it != used_.end() && it->first == frame && it->second >= budget_) {
        ++frame;
        ++it;
    }
    ++used_[frame];
    ++taken_;
    if (frame > latestFrame_) {
        latestFrame_ = frame;
        // The test keeps the subtraction from wrapping during the first frames. With 60,010 as the
        // latest frame, the entries below frame 10 go.
        if (latestFrame_ > kFramesKept) used_.erase(used_.begin(), used_.lower_bound(latestFrame_ - kFramesKept));
    }
    return frame == us / kFrameUs ? us : frame * kFrameUs;
}

std::uint64_t Hub::transactions() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

// --- SimDevice ----------------------------------------------------------------------------

std::vector<Report> SimDevice::received() const {
    // Built from the wire log, so it holds nothing when keepWireLog is off, and only what trimming
    // has left when a limit is set.
    std::vector<Report> out;
    for (const WireEntry& e : log_)
        if (e.direction == Direction::ToDevice) out.push_back(e.bytes);
    return out;
}

// With a limit of 100, an entry that finds 200 held first cuts them to the last 100 and becomes
// the 101st. The erasure thus runs once per hundred entries instead of on each one.
void SimDevice::log(WireEntry entry) {
    if (!keepWireLog) return;
    // Trimmed to the last `wireLogLimit` entries whenever it holds twice as many.
    if (wireLogLimit != 0 && log_.size() >= 2 * wireLogLimit)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() - wireLogLimit));
    log_.push_back(entry);
}

void SimDevice::enqueue(const Report& r, std::uint64_t readyUs, std::uint64_t extraUs) {
    // The device sends one report per interval; an extra delay comes on top of
    // that pacing, so that uneven delays can reorder the answers.
    readyUs = busSlotUs(std::max(readyUs, lastReadyUs_ + timing.reportIntervalUs));
    // Recorded before the extra delay is added, so a delayed answer does not hold back those after
    // it. With a 1000 us interval and free bus slots, answers paced at 5000 and 6000 us, the first
    // with 3000 us extra, become readable at 8000 and 6000 us: the second overtakes the first.
    lastReadyUs_ = readyUs;
    readyUs += extraUs;
    // Keeps the queue sorted by ready time, which the other methods rely on when they look only at
    // its front. upper_bound puts equal times behind those already there, so ties keep the order
    // in which they were produced.
    auto at = std::upper_bound(queue_.begin(), queue_.end(), readyUs,
                               [](std::uint64_t t, const Pending& p) { return t < p.readyUs; });
    queue_.insert(at, Pending{readyUs, r});
}

// Hands one report to the model and queues its answers. All times derive from `atUs` and not from
// the clock, so a caller may deliver ahead of that time or after it and the answers still get the
// same dates.
void SimDevice::deliver(const Report& report, std::uint64_t atUs, bool overlapped) {
    log(WireEntry{atUs, Direction::ToDevice, Access::Write, overlapped, report});
    std::vector<Report> answers;
    model_.receive(report, answers);
    if (report[1] == CMD_ERASE) busyUntilUs_ = atUs + timing.busyAfterEraseUs;
    if (behaviour.rewriteAnswers) behaviour.rewriteAnswers(report, answers);
    for (const Report& answer : answers) {
        // Answers are numbered from 0 over all reports, after any rewriting, and the behaviour
        // settings are keyed by this number. Withheld answers count too; a limit of 3 lets numbers
        // 0, 1 and 2 through.
        const std::size_t n = answersProduced_++;
        if (behaviour.answerLimit && n >= *behaviour.answerLimit) continue;
        const std::uint64_t extra = behaviour.extraLatencyUs ? behaviour.extraLatencyUs(n) : 0;
        const std::uint64_t ready = atUs + timing.answerLatencyUs;
        enqueue(answer, ready, extra);
        // The repeat goes through the same pacing as the first copy, so it takes an interval of
        // its own instead of arriving at the same moment.
        if (behaviour.duplicateAnswers.count(n)) enqueue(answer, ready, extra);
        if (const auto it = behaviour.unsolicitedAfter.find(n); it != behaviour.unsolicitedAfter.end())
            enqueue(it->second, ready, extra);
    }
}

void SimDevice::dropAnswers(std::uint64_t atUs) {
    // Without lateAnswers even answers that are not ready yet are lost. With it only those ready
    // by `atUs` go, and the later ones remain for whoever reads next.
    if (!timing.lateAnswers) {
        queue_.clear();
        return;
    }
    while (!queue_.empty() && queue_.front().readyUs <= atUs) queue_.pop_front();
}

std::optional<std::uint64_t> SimDevice::nextAnswerTime() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().readyUs;
}

std::optional<Report> SimDevice::takeAnswer(std::uint64_t atUs, bool overlapped) {
    // An answer whose time has not come stays queued. One that is taken is logged at the time of
    // the read, not at the time it became ready.
    if (queue_.empty() || queue_.front().readyUs > atUs) return std::nullopt;
    Report r = queue_.front().report;
    queue_.pop_front();
    log(WireEntry{atUs, Direction::FromDevice, Access::Read, overlapped, r});
    return r;
}

// --- SimPlatform: devices -------------------------------------------------------------------

SimPlatform::SimPlatform(std::unique_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_unique<VirtualClock>()) {}

SimPlatform::~SimPlatform() = default;

// A device already at this path is replaced in the map only. Channels open on the old one share
// its ownership and go on talking to it. The attach time starts both the node's age and the period
// in which opening is refused.
std::shared_ptr<SimDevice> SimPlatform::attach(const std::string& path, DeviceConfig config) {
    const Lock lock(mutex_);
    auto device = std::make_shared<SimDevice>(std::move(config));
    device->attachedAtUs = clock_->nowUs();
    devices_[path] = device;
    return device;
}

// Takes away the path alone: channels already open keep working and the interface stays listed.
// unplug() also fails the open channels and removes the listing.
void SimPlatform::detach(const std::string& path) {
    const Lock lock(mutex_);
    devices_.erase(path);
}

void SimPlatform::unplug(const std::string& path) {
    const Lock lock(mutex_);
    // The flag is what open channels see through gone(). It is set while the map entry still leads
    // to the device.
    if (const auto it = devices_.find(path); it != devices_.end()) it->second->unplugged = true;
    devices_.erase(path);
    interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                    [&](const HidInterface& hid) { return hid.path == path; }),
                     interfaces.end());
}

std::shared_ptr<SimDevice> SimPlatform::device(const std::string& path) const {
    const Lock lock(mutex_);
    const auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<SimDevice> SimPlatform::addBootloader(DeviceConfig config, const std::string& path) {
    const Lock lock(mutex_);
    // attach() locks the mutex again on this thread, so the mutex has to be one that its holder
    // may take twice.
    auto device = attach(path, std::move(config));
    interfaces.push_back(HidInterface{path, device->identity, true});
    return device;
}

// The listing comes from `interfaces`, not from the attached devices: a device added with attach()
// alone is not in it. The output is cleared before a fault can return, so a failed call leaves no
// entries of an earlier one.
std::uint32_t SimPlatform::listHidInterfaces(std::vector<platform::HidInterface>& out, bool details) {
    const Lock lock(mutex_);
    out.clear();
    if (faults.listFails) return faults.listFails;
    for (const HidInterface& hid : interfaces) {
        if (!hid.idsReadable) continue;
        platform::HidInterface listed;
        listed.path = hid.path;
        listed.vendorId = hid.identity.vendorId;
        listed.productId = hid.identity.productId;
        listed.hasRevision = true;
        listed.revision = hid.identity.revision;
        if (details) {
            listed.serialNumber = hid.identity.serialNumber;
            listed.portPath = hid.identity.portPath;
        }
        out.push_back(std::move(listed));
    }
    return 0;
}

std::uint32_t SimPlatform::identify(Handle h, platform::HidInterface& out) {
    const Lock lock(mutex_);
    const auto it = channels_.find(h);
    if (it == channels_.end()) return kErrorInvalidHandle;
    if (faults.identifyFails != 0) return faults.identifyFails;
    // The identity is that of the device the handle was opened on, even if the path has since been
    // given to another. A caller can thus notice a swapped node.
    const Identity& id = it->second.device->identity;
    out = platform::HidInterface{};
    out.path = it->second.path;
    out.vendorId = id.vendorId;
    out.productId = id.productId;
    out.hasRevision = true;
    out.revision = id.revision;
    out.serialNumber = id.serialNumber;
    out.portPath = id.portPath;
    return 0;
}

std::optional<std::uint32_t> SimPlatform::nodeAgeMs(const std::string& path) {
    const Lock lock(mutex_);
    const auto it = devices_.find(path);
    if (it == devices_.end()) return std::nullopt;
    // Whole milliseconds, rounded down: a node attached 2999 us ago is 2 ms old.
    return static_cast<std::uint32_t>((clock_->nowUs() - it->second->attachedAtUs) / 1000);
}

// --- SimPlatform: channels ------------------------------------------------------------------

std::size_t SimPlatform::openChannels() const {
    const Lock lock(mutex_);
    return channels_.size();
}

std::size_t SimPlatform::openEvents() const {
    const Lock lock(mutex_);
    return events_.size();
}

std::uint32_t SimPlatform::openChannel(const std::string& path, Access access, ChannelMode mode, Handle& out) {
    const Lock lock(mutex_);
    // Set first, so every failure below leaves an invalid handle in `out`.
    out = platform::kInvalidHandle;
    // The attempt's number is the count of those before it, starting at 0. It is logged before
    // anything can fail, so refused openings are counted as well.
    const OpenAttempt attempt{access, mode, openLog_.size()};
    openLog_.push_back(attempt);
    if (faults.open)
        if (const std::uint32_t code = faults.open(attempt)) return code;
    if (path.empty()) return kErrorFileNotFound;
    const auto found = devices_.find(path);
    if (found == devices_.end()) return kErrorFileNotFound;
    const std::shared_ptr<SimDevice>& device = found->second;
    // A device attached at 1000 us with a refusal of 5000 us can be opened from 6000 us on.
    if (clock_->nowUs() < device->attachedAtUs + device->accessDeniedForUs) return kErrorAccessDenied;
    // Reports that came while no read channel was open went nowhere.
    if (access == Access::Read &&
        std::none_of(channels_.begin(), channels_.end(), [&](const auto& open) {
            return open.second.device == device && open.second.access == Access::Read;
        }))
        device->dropAnswers(clock_->nowUs());
    // The new channel joins the map only after the test above, which would otherwise find it and
    // take it for a reader already open. Events draw from the same counter, so a handle's number
    // never names both a channel and an event.
    out = nextHandle_++;
    channels_.emplace(out, Channel{path, access, mode, device, 0});
    ++opens_;
    return 0;
}

// Returns null for an unknown handle and for one opened in the other direction. Callers that must
// tell the two apart look the handle up first: unknown is an invalid handle, the wrong direction
// is access denied.
SimPlatform::Channel* SimPlatform::channel(Handle h, Access access) {
    const auto it = channels_.find(h);
    if (it == channels_.end() || it->second.access != access) return nullptr;
    return &it->second;
}

bool SimPlatform::gone(const Channel& ch) { return ch.device->unplugged; }

// Counts blocking and pipelined writes together, starting at 1, so a failWriteNumber of 3 fails
// the third write and no other, and 0 fails none. It is asked before delivery, so the device never
// sees the report of a write failed here.
bool SimPlatform::writeFaultDue(std::uint32_t& code) {
    ++writes_;
    if (faults.failWriteNumber != 0 && writes_ == faults.failWriteNumber) {
        code = faults.failWriteCode;
        return true;
    }
    return false;
}

// The same for reads, with a count of their own. A read failed here takes no answer, which stays
// queued for the next one.
bool SimPlatform::readFaultDue(std::uint32_t& code) {
    ++reads_;
    if (faults.failReadNumber != 0 && reads_ == faults.failReadNumber) {
        code = faults.failReadCode;
        return true;
    }
    return false;
}

// Waits with the mutex released on a real clock, so other threads can work meanwhile. Channel
// pointers and iterators obtained before the call may be stale after it. The caller must hold the
// lock just once, since unlock() gives up a single level.
void SimPlatform::waitUntil(Lock& lock, std::uint64_t us) {
    if (!clock_->real()) {
        clock_->waitUntilUs(us);
        return;
    }
    lock.unlock();
    clock_->waitUntilUs(us);
    lock.lock();
}

std::uint32_t SimPlatform::writeReport(Handle h, const std::uint8_t* report, std::uint32_t timeoutMs) {
    Lock lock(mutex_);
    if (!channels_.count(h)) return kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Write);
    if (!ch) return kErrorAccessDenied;
    if (gone(*ch)) return kErrorDeviceNotConnected;
    std::uint32_t code = 0;
    if (writeFaultDue(code)) return code;
    const std::shared_ptr<SimDevice> device = ch->device;
    const std::uint64_t now = nowUs();
    // A report queues behind the channel's previous one, even if the caller comes back earlier.
    const std::uint64_t start = std::max(now, ch->busyUntilUs);
    // A device that is busy takes the report only when it is done; the write
    // waits for that, and gives up when its bound passes first (a blocking
    // node's own bound, whatever the caller asked for).
    std::uint64_t accepted = device->readyForWriteUs(start);
    const std::uint32_t boundMs = device->timing.blockingWrites ? platform::kReportTransferTimeoutMs : timeoutMs;
    // Widened before multiplying: in 32 bits the product would overflow from 4,294,968 ms on.
    const std::uint64_t deadline = now + std::uint64_t{boundMs} * 1000;
    // On this path the report is never delivered, and the caller spends the whole bound before it
    // learns of the timeout.
    if (accepted > deadline) {
        waitUntil(lock, deadline);
        return kErrorTimeout;
    }
    accepted = device->busSlotUs(accepted);
    // The transfer takes one interval. Accepted at 5000 us with an interval of 1000 us, the report
    // is dated 5000, the call returns at 6000, and the channel's next write starts no earlier than
    // that.
    const std::uint64_t done = accepted + device->timing.reportIntervalUs;
    if (Channel* still = channel(h, Access::Write)) still->busyUntilUs = done;
    // Delivered before the wait, so closing the channel while a real clock sleeps does not take
    // the report back.
    device->deliver(toReport(report), accepted, false);
    waitUntil(lock, done);
    return 0;
}

std::uint32_t SimPlatform::readReport(Handle h, std::uint8_t* report, std::uint32_t timeoutMs) {
    Lock lock(mutex_);
    if (!channels_.count(h)) return kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Read);
    if (!ch) return kErrorAccessDenied;
    if (gone(*ch)) return kErrorDeviceNotConnected;
    std::uint32_t code = 0;
    if (readFaultDue(code)) return code;
    // Reports whose time has come reach the device first, and pipelined reads already waiting get
    // their answers ahead of this one.
    pump();
    // A shared copy, because the channel may be closed while the lock is released below, and the
    // device is still needed after that.
    const std::shared_ptr<SimDevice> device = ch->device;
    const std::uint64_t deadline = nowUs() + std::uint64_t{timeoutMs} * 1000;
    const auto ready = device->nextAnswerTime();
    // An answer due exactly at the deadline still counts as in time.
    if (!ready || *ready > deadline) {
        waitUntil(lock, deadline);
        return kErrorTimeout;
    }
    waitUntil(lock, *ready);
    // The later of the two times, so that the answer waited for counts as ready even if the clock
    // stands just short of it.
    const auto answer = device->takeAnswer(std::max(nowUs(), *ready), false);
    if (!answer) return kErrorTimeout;  // the answers were dropped meanwhile
    std::memcpy(report, answer->data(), answer->size());
    return 0;
}

void SimPlatform::closeHandle(Handle h) {
    const Lock lock(mutex_);
    const auto ch = channels_.find(h);
    // Not a channel, so it is tried as an event; a number that is neither changes nothing.
    if (ch == channels_.end()) {
        events_.erase(h);
        return;
    }
    // Held past the erase below: for an unplugged device the channel may be the last owner.
    const std::shared_ptr<SimDevice> device = ch->second.device;
    const bool reader = ch->second.access == Access::Read;
    channels_.erase(ch);
    // Closing a channel cancels what is still in flight on it.
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        // Every transfer of this channel has to leave the list now, because pump() and
        // nextEventUs() look up a listed read's channel with at(), which throws once it is gone.
        // The records belong to the caller, so they are marked as aborted. A write still
        // undelivered is dropped with its entry.
        if (it->transfer->channel == h) {
            it->transfer->inFlight = false;
            it->transfer->error = kErrorOperationAborted;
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
        device->dropAnswers(clock_->nowUs());
    }
}

// --- SimPlatform: pipelined transfers --------------------------------------------------------------------

Handle SimPlatform::createEvent() {
    const Lock lock(mutex_);
    const Handle h = nextHandle_++;
    // Events are only kept so that they can be counted and closed; no transfer refers to them.
    events_.insert(h);
    return h;
}

// Nothing to wake: waitForTransfers() works from the clock and the in-flight list, not from
// events.
void SimPlatform::setEvent(Handle) {}

// Called after each addition to the list, to keep the highest number of writes and of reads seen
// at once. The two peaks need not fall at the same moment.
void SimPlatform::countInFlight() {
    std::size_t w = 0, r = 0;
    for (const InFlight& op : inFlight_) (op.transfer->isRead ? r : w)++;
    maxWritesInFlight_ = std::max(maxWritesInFlight_, w);
    maxReadsInFlight_ = std::max(maxReadsInFlight_, r);
}

// Returns 0 when the write completed at once, kInFlight when it was listed for pump() to finish,
// and another code when nothing was started. The record must stay in place while it is in flight,
// since the list points to it.
std::uint32_t SimPlatform::startWrite(Handle h, const std::uint8_t* report, Transfer& transfer) {
    const Lock lock(mutex_);
    if (!channels_.count(h)) return kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Write);
    if (!ch) return kErrorAccessDenied;
    if (gone(*ch)) return kErrorDeviceNotConnected;
    std::uint32_t code = 0;
    if (writeFaultDue(code)) return code;
    transfer.channel = h;
    transfer.isRead = false;
    transfer.buffer = nullptr;
    transfer.error = 0;
    // Counts from 0 over pipelined writes that got past the checks above, and is the key into
    // writeErrorStatus. It is not the count writeFaultDue() keeps, which starts at 1 and includes
    // blocking writes.
    const std::size_t number = pipelinedWrites_++;
    const std::uint64_t now = nowUs();
    const std::shared_ptr<SimDevice> device = ch->device;
    // Three writes started at 0 us on an idle channel, with an interval of 1000 us and free bus
    // slots, start at 0, 1000 and 2000 us.
    const std::uint64_t queuedAt = std::max(now, ch->busyUntilUs);
    const std::uint64_t taken = device->readyForWriteUs(queuedAt);
    if (taken > queuedAt) {
        // The device is busy: the report reaches it when it takes it, or,
        // on a blocking node, never when the system's bound passes first.
        const std::uint64_t boundAt = queuedAt + std::uint64_t{platform::kReportTransferTimeoutMs} * 1000;
        transfer.inFlight = true;
        if (device->timing.blockingWrites && taken > boundAt) {
            // No report is kept in this entry, so pump() only ends it with the timeout. The
            // channel's busy time is left alone, as the report never went out.
            inFlight_.push_back(InFlight{&transfer, boundAt, kErrorTimeout, std::nullopt, 0, nullptr, 0});
        } else {
            const std::uint64_t start = device->busSlotUs(taken);
            // Kept so that abandon() can give the channel its time back if the report is
            // withdrawn.
            const std::uint64_t before = ch->busyUntilUs;
            ch->busyUntilUs = start + device->timing.reportIntervalUs;
            InFlight op{&transfer, ch->busyUntilUs + device->timing.writeCompletionLagUs, std::nullopt, std::nullopt, 0, nullptr, 0};
            if (const auto it = device->behaviour.writeErrorStatus.find(number);
                it != device->behaviour.writeErrorStatus.end())
                op.error = it->second;
            else
                op.undelivered = toReport(report);
            // Read only while the entry holds an undelivered report. A write set to fail holds
            // none: the device never sees it, though it still takes up the channel's time.
            op.deliverAtUs = start;
            op.device = device;
            op.channelBusyBeforeUs = before;
            inFlight_.push_back(std::move(op));
        }
        countInFlight();
        return kInFlight;
    }
    const std::uint64_t start = device->busSlotUs(taken);
    ch->busyUntilUs = start + device->timing.reportIntervalUs;
    if (const auto it = device->behaviour.writeErrorStatus.find(number);
        it != device->behaviour.writeErrorStatus.end()) {
        transfer.inFlight = true;
        // Fails after its time on the channel, and the report does not reach the device.
        inFlight_.push_back(InFlight{&transfer, ch->busyUntilUs, it->second, std::nullopt, 0, nullptr, 0});
        countInFlight();
        return kInFlight;
    }
    // The device is not busy, so the report goes to the model now, even if `start` lies ahead
    // because earlier writes are queued. Only reports for a busy device are held back as
    // undelivered.
    ch->device->deliver(toReport(report), start, true);
    const std::uint64_t completeAt = ch->busyUntilUs + ch->device->timing.writeCompletionLagUs;
    // Happens only on an idle channel with neither an interval nor a completion lag.
    if (completeAt <= now) {
        transfer.inFlight = false;
        return 0;
    }
    transfer.inFlight = true;
    inFlight_.push_back(InFlight{&transfer, completeAt, std::nullopt, std::nullopt, 0, nullptr, 0});
    countInFlight();
    return kInFlight;
}

std::uint32_t SimPlatform::startRead(Handle h, std::uint8_t* report, Transfer& transfer) {
    const Lock lock(mutex_);
    if (!channels_.count(h)) return kErrorInvalidHandle;
    Channel* ch = channel(h, Access::Read);
    if (!ch) return kErrorAccessDenied;
    if (gone(*ch)) return kErrorDeviceNotConnected;
    std::uint32_t code = 0;
    if (readFaultDue(code)) return code;
    transfer.channel = h;
    transfer.isRead = true;
    transfer.buffer = report;
    transfer.error = 0;
    const std::size_t number = pipelinedReads_++;
    std::optional<std::uint32_t> error;
    if (const auto it = ch->device->behaviour.readErrorStatus.find(number);
        it != ch->device->behaviour.readErrorStatus.end())
        error = it->second;
    // A read set to fail does not touch the queue, so the answer it might have had goes to another
    // read.
    if (!error) {
        // Reads started earlier are served first; without this the new read could take an answer
        // that belongs to one of them.
        pump();
        if (const auto answer = ch->device->takeAnswer(nowUs(), true)) {
            std::memcpy(report, answer->data(), answer->size());
            transfer.inFlight = false;
            return 0;
        }
    }
    transfer.inFlight = true;
    // The completion time is unused for reads: they end when an answer can be taken, or with an
    // error at the next pump().
    inFlight_.push_back(InFlight{&transfer, 0, error, std::nullopt, 0, nullptr, 0});
    countInFlight();
    return kInFlight;
}

// Brings everything up to the current time; the caller holds the mutex. Deliveries come before
// completions, so an answer that a report has just produced can end a read in the same pass.
void SimPlatform::pump() {
    const std::uint64_t now = nowUs();
    // Reports a busy device has taken by now reach it first, so that their
    // answers are there for the reads below.
    for (auto c = carried_.begin(); c != carried_.end();) {
        if (c->deliverAtUs > now) {
            ++c;
            continue;
        }
        // Dated with the time the device took it, however late this pass runs, so the answers do
        // not depend on how often pump() is called.
        c->device->deliver(c->report, c->deliverAtUs, true);
        c = carried_.erase(c);
    }
    for (InFlight& op : inFlight_)
        if (op.undelivered && op.deliverAtUs <= now) {
            op.device->deliver(*op.undelivered, op.deliverAtUs, true);
            // Emptied so that the report is delivered once. It also tells abandon() that the
            // report can no longer be withdrawn.
            op.undelivered.reset();
        }
    // The list is in starting order, so the oldest waiting read on a device gets the earliest
    // answer. Each read takes at most one.
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        Transfer& t = *it->transfer;
        bool done = false;
        if (!t.isRead) {
            if (it->completeAtUs <= now) {
                t.error = it->error.value_or(0);
                done = true;
            }
        } else if (it->error) {
            t.error = *it->error;
            done = true;
        } else if (gone(channels_.at(t.channel))) {
            t.error = kErrorDeviceNotConnected;
            done = true;
        } else if (const auto answer = channels_.at(t.channel).device->takeAnswer(now, true)) {
            std::memcpy(t.buffer, answer->data(), answer->size());
            t.error = 0;
            done = true;
        }
        // The flag is cleared as the entry leaves the list, so the caller sees the result and the
        // list no longer points to its record.
        if (done) t.inFlight = false;
        it = done ? inFlight_.erase(it) : it + 1;
    }
}

bool SimPlatform::isComplete(Transfer& transfer) {
    const Lock lock(mutex_);
    pump();
    return !transfer.inFlight;
}

// Finds the earliest time at which something may change for the given transfers. Carried reports
// count whoever wrote them, because their answers may end one of the reads. The result is empty
// when only reads are waiting and no answer is queued.
std::optional<std::uint64_t> SimPlatform::nextEventUs(Transfer* const* transfers, std::size_t count) const {
    std::optional<std::uint64_t> next;
    const auto consider = [&next](std::uint64_t at) { next = next ? std::min(*next, at) : at; };
    for (const Carried& c : carried_) consider(c.deliverAtUs);
    for (const InFlight& op : inFlight_) {
        if (std::find(transfers, transfers + count, op.transfer) == transfers + count) continue;
        if (op.undelivered) consider(op.deliverAtUs);
        if (!op.transfer->isRead || op.error || gone(channels_.at(op.transfer->channel))) {
            // A read that has an error or has lost its device can end right away. Time 0 is
            // already past, so the wait does not sleep.
            consider(op.transfer->isRead ? 0 : op.completeAtUs);
        } else if (const auto ready = channels_.at(op.transfer->channel).device->nextAnswerTime()) {
            consider(*ready);
        }
    }
    return next;
}

void SimPlatform::waitForTransfers(Transfer* const* transfers, std::size_t count, std::uint32_t timeoutMs) {
    Lock lock(mutex_);
    ++transferWaits_;
    pump();
    bool anyInFlight = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Transfer* t = transfers[i];
        if (std::any_of(inFlight_.begin(), inFlight_.end(), [t](const InFlight& op) { return op.transfer == t; }))
            anyInFlight = true;
        else if (t->inFlight)
            return;  // completed since it was last tested
    }
    const std::uint64_t deadline = nowUs() + std::uint64_t{timeoutMs} * 1000;
    if (!anyInFlight) {
        waitUntil(lock, deadline);
        pump();
        return;
    }
    // On the virtual clock the wait ends at the next event at once; on a real
    // one it sleeps until then.
    const auto next = nextEventUs(transfers, count);
    // Ends at the event or the deadline, whichever is first: an event at 8000 us with a deadline
    // at 5000 us ends the wait at 5000. Without an event the whole timeout passes.
    waitUntil(lock, next ? std::min(*next, deadline) : deadline);
    pump();
}

// Withdraws a transfer. The result is true only if its report may still reach the device, so the
// caller knows that an effect or an answer may yet come.
bool SimPlatform::abandon(Transfer& transfer) {
    const Lock lock(mutex_);
    pump();
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                                 [&](const InFlight& op) { return op.transfer == &transfer; });
    // The transfer may have completed in the pump() just above; then it keeps its own result and
    // is not marked as aborted.
    if (it == inFlight_.end()) return false;
    bool carried = false;
    if (it->undelivered) {
        if (it->device->timing.blockingWrites) {
            // A blocking node's writer still carries it: the device takes it
            // when it is done (within the system's bound).
            carried_.push_back(Carried{*it->undelivered, it->deliverAtUs, it->device});
            carried = true;
        } else if (Channel* ch = channel(transfer.channel, Access::Write)) {
            // Never delivered, and the channel's next report does not wait behind it.
            ch->busyUntilUs = it->channelBusyBeforeUs;
        }
    }
    // The list holds a plain pointer to the caller's record. Once the entry is gone the caller may
    // reuse or destroy the record, even when the report is still carried.
    inFlight_.erase(it);
    transfer.inFlight = false;
    transfer.error = kErrorOperationAborted;
    return carried;
}

// --- SimPlatform: timing and errors ---------------------------------------------------------------

void SimPlatform::sleep(std::uint32_t ms) {
    Lock lock(mutex_);
    // A sleep of 0 is a yield: it is counted apart and does not enter the record of waits.
    if (ms == 0) {
        ++yields_;
        clock_->yield();
    } else {
        // The record keeps the last kWaitRecord waits, while the total below covers all of them.
        if (sleeps_.size() == kWaitRecord) sleeps_.pop_front();
        sleeps_.push_back(ms);
        sleptMs_ += ms;
        waitUntil(lock, clock_->nowUs() + std::uint64_t{ms} * 1000);
    }
    // Settles what fell due during the sleep, so reports are delivered even if the caller tests no
    // transfer.
    pump();
}

std::uint32_t SimPlatform::tickCount() {
    const Lock lock(mutex_);
    // Wraps after 2^32 ms, about 49.7 days, so ticks should be compared by their unsigned
    // difference.
    return static_cast<std::uint32_t>(clock_->nowUs() / 1000);
}

// Fixed English texts, so messages built from them read the same on every system. A code without a
// text of its own is given by its number.
std::string SimPlatform::describeError(std::uint32_t code) {
    switch (code) {
    case 0: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrorTimeout: return "This operation returned because the timeout period expired.";
    case kErrorDeviceNotConnected: return "The device is not connected.";
    default: return "error " + std::to_string(code);
    }
}

}  // namespace qm::sim
