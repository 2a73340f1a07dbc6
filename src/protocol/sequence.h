#pragma once
// The update from the erase to the reset, over images already loaded: erase,
// wait, program, verify, reset, with the rules of whoever runs it. The
// contract runs it with its fixed waits, one pair of channels held from the
// erase to the last program report, and a reset after a failure too; the
// session API (and through it the command-line host and the gang runner) with
// a wait until the device answers the same memory map again, queued program
// writes, and no reset once something failed. One implementation: a rule
// differs, never the order of the steps or what a failure means.

#include <cstdint>

#include "protocol/program.h"
#include "protocol/ready.h"
#include "protocol/session.h"

namespace qm {

enum class UpdateStep : std::uint8_t { Erase, Wait, WaitReady, Program, Verify, Reset };

// How far the device got: what reached it, and what the verify found.
enum class Reached : std::uint8_t { Untouched, Erased, PartlyProgrammed, Programmed, Verified, VerifyFailed, Reset };

struct SequenceRules {
    // The erase, the query after it and every program report on one pair of
    // channels opened at the erase (their codes in ErrorStatusWrite/Read; a
    // failed opening shows as the failure of the first transfer on it) and
    // blocking writes; otherwise each step opens its own channels and
    // programming keeps writes queued.
    bool heldChannels = false;
    // A fixed wait after the erase report is written, and whether it is
    // spent when that write failed too (then the outcome is looked at after it).
    std::uint32_t afterEraseMs = 0;
    bool waitAfterFailedErase = false;
    // After that wait: query until the device answers the same memory map
    // again, at most readyBoundMs; otherwise one query exchange whose answer
    // is not looked at.
    bool readyWait = true;
    std::uint32_t readyBoundMs = kReadyBoundMs;
    // Regions programming leaves out (bit i: region i): no report addresses them.
    std::uint32_t leftOut = 0;
    // The reset that ends the sequence: whether there is one, the wait before
    // it after a verify that passed, whether a failed step is followed by one
    // too (after its own wait), and whether a reset that fails fails the run.
    bool reset = true;
    std::uint32_t beforeResetMs = 0;
    bool resetAfterFailure = false;
    std::uint32_t beforeFailureResetMs = 0;
    bool resetCounts = true;
};

// The contract's: 5000 ms after the erase and one query exchange, held
// channels, 5000 ms before the reset after success, 10,000 ms before the reset
// after a failure, the reset's outcome not looked at.
SequenceRules contractRules();
// The session's: the ready wait (bounded by `readyBoundMs`, 0 for the
// default), no reset after a failure; with `fixedWaits` also 5000 ms after
// the erase (then the ready wait is bounded by one transfer's bound) and
// 5000 ms before the reset.
SequenceRules sessionRules(bool fixedWaits, std::uint32_t readyBoundMs, std::uint32_t leftOut);

// What a host sees of the run (the session's log and progress).
class SequenceObserver {
public:
    // A step begins. `value`: a wait's length, the ready wait's bound, the
    // region a verify is limited to (kNoRegion: the whole map), else 0.
    virtual void starting(UpdateStep /*step*/, std::uint32_t /*value*/) {}
    // A step ended well (before anything the rules do after it).
    virtual void passed(UpdateStep /*step*/) {}

protected:
    ~SequenceObserver() = default;
};

struct SequenceResult {
    bool ok = false;
    UpdateStep failedStep = UpdateStep::Erase;  // when !ok
    bool resetSent = false;
};

// One update sequence over a session whose images are loaded. `reached` is
// the device's state as the caller knows it; every step moves it on.
class UpdateSequence {
public:
    UpdateSequence(Session& s, const SequenceRules& rules, Reached& reached, SequenceObserver* observer = nullptr);
    UpdateSequence(const UpdateSequence&) = delete;
    UpdateSequence& operator=(const UpdateSequence&) = delete;

    // Erase to reset as the rules say. A failure leaves its Error (a reset
    // after it, where the rules send one, does not replace it).
    SequenceResult run();

    // The steps one at a time (the session's step calls), each true on success.
    bool erase();
    bool wait(std::uint32_t ms);
    // The ready wait; `afterErase`: the device was erased just before (the
    // sentences say so).
    bool waitReady(std::uint32_t boundMs, bool afterErase);
    bool program();
    bool verify(std::uint8_t only = kNoRegion);
    bool reset();

private:
    void starting(UpdateStep step, std::uint32_t value = 0) {
        current_ = step;
        if (observer_) observer_->starting(step, value);
    }
    bool passed(UpdateStep step) {
        if (observer_) observer_->passed(step);
        return true;
    }
    bool eraseAndWait();
    bool programAll();
    SequenceResult failedAt(UpdateStep step);

    Session& s_;
    const SequenceRules& rules_;
    Reached& reached_;
    SequenceObserver* observer_;
    UpdateStep current_ = UpdateStep::Erase;
    HeldChannels* held_ = nullptr;  // the contract's channels while the run holds them
};

}  // namespace qm
