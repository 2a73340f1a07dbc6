#pragma once

#include <memory>

#include "protocol/session.h"

namespace qm {

// Erases the device, programs every region from its image and runs the verify
// pass, as the contract does: the update sequence (protocol/sequence.h) with
// the contract's rules up to the verify. True when everything was sent and
// the device's memory matches.
bool programDevice(Session& s);

// Sends every region from its image, as programming does after its handshake
// (unverified regions first, blank packets left out, an end marker after each
// region), on a write channel of its own; no erase, no verify pass.
bool sendImages(Session& s);

// Programming on one pair of channels held from the erase to the last program
// report, with blocking writes (the contract's): the erase, the query after it
// and the regions go out on the same channels, the program buffer carrying
// over from one report to the next.
class HeldChannels {
public:
    explicit HeldChannels(Session& s);
    ~HeldChannels();
    HeldChannels(const HeldChannels&) = delete;
    HeldChannels& operator=(const HeldChannels&) = delete;

    // Opens both channels (codes in ErrorStatusWrite/Read, not tested here)
    // and writes the erase report.
    bool writeErase();
    // One query exchange; the answer is not looked at, it only has to come.
    bool handshake();
    // Every region, unverified ones first; then both channels are closed.
    bool sendImages();
    // Both channels closed (a failure ends the run before sendImages()).
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
