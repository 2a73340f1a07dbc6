#include "protocol/sequence.h"

#include "link/channels.h"
#include "protocol/commands.h"
#include "protocol/readback.h"

namespace qm {
namespace {

constexpr std::uint32_t kContractEraseWaitMs = 5000;
constexpr std::uint32_t kContractResetWaitMs = 5000;
constexpr std::uint32_t kContractFailureResetWaitMs = 10000;
constexpr std::uint32_t kFixedWaitMs = 5000;

// While programming leaves regions out, the map lists only the others (with
// their images), so that no report addresses a region left out, not even the
// end marker of its blank packets; the whole map is back afterwards, and a
// failure's region is named by its index in it.
class WithoutRegions {
public:
    WithoutRegions(Session& s, std::uint32_t mask) : s_(s), m_(s.map), mask_(mask) {
        if (!mask_ || !m_.memoryRegions) return;
        count_ = m_.memoryRegionsDetected < kMemoryRegionSlots ? m_.memoryRegionsDetected
                                                               : static_cast<std::uint8_t>(kMemoryRegionSlots);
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
    MemoryMap& m_;
    std::uint32_t mask_;
    bool active_ = false;
    std::uint8_t count_ = 0, kept_ = 0;
    MemoryRegion saved_[kMemoryRegionSlots]{};
    std::uint8_t* images_[kMemoryRegionSlots]{};
    std::uint8_t original_[kMemoryRegionSlots]{};
};

bool programmed(Reached r) {
    return r == Reached::Programmed || r == Reached::Verified || r == Reached::VerifyFailed || r == Reached::Reset;
}

}  // namespace

SequenceRules contractRules() {
    SequenceRules r;
    r.heldChannels = true;
    r.afterEraseMs = kContractEraseWaitMs;
    r.waitAfterFailedErase = true;
    r.readyWait = false;
    r.beforeResetMs = kContractResetWaitMs;
    r.resetAfterFailure = true;
    r.beforeFailureResetMs = kContractFailureResetWaitMs;
    r.resetCounts = false;
    return r;
}

SequenceRules sessionRules(bool fixedWaits, std::uint32_t readyBoundMs, std::uint32_t leftOut) {
    SequenceRules r;
    r.leftOut = leftOut;
    r.readyBoundMs = readyBoundMs ? readyBoundMs : kReadyBoundMs;
    if (fixedWaits) {
        r.afterEraseMs = kFixedWaitMs;
        r.readyBoundMs = platform::kReportTransferTimeoutMs;
        r.beforeResetMs = kFixedWaitMs;
    }
    return r;
}

UpdateSequence::UpdateSequence(Session& s, const SequenceRules& rules, Reached& reached, SequenceObserver* observer)
    : s_(s), rules_(rules), reached_(reached), observer_(observer) {}

bool UpdateSequence::erase() {
    starting(UpdateStep::Erase);
    s_.report(Stage::Erase, 0, 1);
    eraseDevice(s_);
    if (s_.eraseResult != RESULT_SUCCESS) {
        // Given up while the system still carried it (a cancel while the node
        // held the write): it may yet reach the device.
        if (s_.link.writeLeftInFlight) {
            reached_ = Reached::Erased;
            s_.lastError.message += "; the erase report may still reach the device";
        }
        return false;
    }
    reached_ = Reached::Erased;  // the erase report reached the device
    s_.report(Stage::Erase, 1, 1);
    return passed(UpdateStep::Erase);
}

bool UpdateSequence::wait(std::uint32_t ms) {
    starting(UpdateStep::Wait, ms);
    s_.report(Stage::WaitForDevice, 0, 1);
    link::sleepFor(s_.link, ms);
    if (s_.cancelled()) return s_.failCancelled();
    s_.report(Stage::WaitForDevice, 1, 1);
    return passed(UpdateStep::Wait);
}

bool UpdateSequence::waitReady(std::uint32_t boundMs, bool afterErase) {
    starting(UpdateStep::WaitReady, boundMs);
    return waitUntilReady(s_, boundMs, afterErase) && passed(UpdateStep::WaitReady);
}

bool UpdateSequence::program() {
    starting(UpdateStep::Program);
    bool ok = false;
    {
        WithoutRegions only(s_, rules_.leftOut);
        ok = held_ ? held_->sendImages() : sendImages(s_);
    }
    if (ok)
        reached_ = Reached::Programmed;
    else if (s_.programReportsWritten > 0)
        reached_ = Reached::PartlyProgrammed;  // some program report reached the device
    return ok && passed(UpdateStep::Program);
}

bool UpdateSequence::verify(std::uint8_t only) {
    starting(UpdateStep::Verify, only);
    // A device verified and reset is in its bootloader again to be verified:
    // a difference found now is a failed verify, a match changes nothing.
    const bool was = programmed(reached_);
    const bool ok = only == kNoRegion ? verifyDevice(s_) : verifyRegion(s_, only);
    if (ok && was && only == kNoRegion && reached_ != Reached::Reset) reached_ = Reached::Verified;
    if (!ok && s_.lastError.kind == ErrorKind::Verify && was) reached_ = Reached::VerifyFailed;
    return ok && passed(UpdateStep::Verify);
}

bool UpdateSequence::reset() {
    starting(UpdateStep::Reset);
    s_.report(Stage::Reset, 0, 1);
    resetDevice(s_);
    if (s_.resetResult != RESULT_SUCCESS) return false;
    if (reached_ == Reached::Verified) reached_ = Reached::Reset;
    s_.report(Stage::Reset, 1, 1);
    return passed(UpdateStep::Reset);
}

// The erase and what follows it before programming: the rules' fixed wait,
// then the ready wait or the contract's query exchange.
bool UpdateSequence::eraseAndWait() {
    if (!held_) {
        if (!erase()) return false;
        if (rules_.afterEraseMs && !wait(rules_.afterEraseMs)) return false;
        return rules_.readyWait ? waitReady(rules_.readyBoundMs, true) : true;
    }
    starting(UpdateStep::Erase);
    s_.programReportsWritten = 0;
    const bool written = held_->writeErase();
    if (written) reached_ = Reached::Erased;
    if (rules_.afterEraseMs && (written || rules_.waitAfterFailedErase)) {
        // The write's own failure stays the error the run reports.
        const Error why = s_.lastError;
        const bool waited = wait(rules_.afterEraseMs);
        if (!written) {
            s_.lastError = why;
            current_ = UpdateStep::Erase;  // the step that failed
        }
        if (!written || !waited) return false;
    }
    if (!written) return false;
    passed(UpdateStep::Erase);
    if (rules_.readyWait) return waitReady(rules_.readyBoundMs, true);
    starting(UpdateStep::WaitReady, 0);
    return held_->handshake() && passed(UpdateStep::WaitReady);
}

SequenceResult UpdateSequence::failedAt(UpdateStep step) {
    SequenceResult result;
    result.failedStep = step;
    // The contract's channels are closed when its programming fails, before
    // anything that follows.
    if (held_) {
        held_->close();
        held_ = nullptr;
    }
    if (rules_.reset && rules_.resetAfterFailure) {
        const Error why = s_.lastError;
        if (rules_.beforeFailureResetMs) link::sleepFor(s_.link, rules_.beforeFailureResetMs);
        resetDevice(s_);
        result.resetSent = s_.resetResult == RESULT_SUCCESS;
        s_.lastError = why;
    }
    return result;
}

SequenceResult UpdateSequence::run() {
    HeldChannels channels(s_);
    held_ = rules_.heldChannels ? &channels : nullptr;
    struct Release {
        HeldChannels*& held;
        ~Release() { held = nullptr; }
    } release{held_};
    // A cancel is looked at before each step (within the steps, too).
    const auto go = [this](bool (UpdateSequence::*call)()) {
        return s_.cancelled() ? s_.failCancelled() : (this->*call)();
    };
    const auto verifyAll = [this] { return verify(); };

    // Nothing is erased unless every region can be programmed afterwards.
    if (!s_.map.memoryMapUsable()) {
        s_.fail(ErrorKind::UnusableDevice, "the memory map cannot be programmed; nothing was erased");
        SequenceResult refused;
        return refused;
    }
    if (!go(&UpdateSequence::eraseAndWait) || !go(&UpdateSequence::program)) return failedAt(current_);
    held_ = nullptr;  // the verify pass opens channels of its own
    if (s_.cancelled() ? s_.failCancelled() : !verifyAll()) return failedAt(current_);

    SequenceResult result;
    result.ok = true;
    if (!rules_.reset) return result;
    if ((rules_.beforeResetMs && !wait(rules_.beforeResetMs)) || !go(&UpdateSequence::reset)) {
        if (!rules_.resetCounts && current_ == UpdateStep::Reset) {
            s_.lastError = Error{};  // the final reset's outcome changes nothing
            return result;
        }
        result.ok = false;
        result.failedStep = current_;
        if (current_ == UpdateStep::Reset && s_.lastError.kind != ErrorKind::Cancelled)
            s_.lastError.message = "the device is verified but not reset: " + s_.lastError.message;
        return result;
    }
    result.resetSent = true;
    if (!rules_.resetCounts) s_.lastError = Error{};
    return result;
}

bool programDevice(Session& s) {
    try {
        SequenceRules rules = contractRules();
        rules.reset = false;
        Reached reached = Reached::Untouched;
        UpdateSequence sequence(s, rules, reached);
        return sequence.run().ok;
    } catch (...) {
        return s.fail(ErrorKind::Internal, "programming failed: internal error");
    }
}

}  // namespace qm
