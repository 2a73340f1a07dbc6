#include "protocol/readback.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/wire.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "platform/platform.h"

namespace qm {
namespace {

using platform::Transfer;

// Requests issued in a region and not yet answered, at most.
constexpr std::uint32_t kPipelineDepth = 10;
// Progress of a read-back is reported at least this often (and every 1 %).
constexpr std::uint32_t kProgressIntervalMs = 250;
// The watchdog gives up after two checks this far apart that saw no activity.
constexpr std::uint32_t kWatchdogMs = 10000;
// How long the end of a run waits for cancelled transfers to let go of their
// buffers after the channels have been closed.
constexpr std::uint32_t kDrainMs = platform::kReportTransferTimeoutMs;

enum class Mode { Verify, Read };

// One request issued and not yet answered: what the device was asked for. A
// response is placed by its own `address` and `length`, but it must name a
// request of the region under way, so that a duplicate, an unsolicited report or
// a left-over answer of an earlier region can never stand in for a real answer
// (which would leave bytes unchecked while the run reports success).
struct Unanswered {
    std::uint32_t address;
    std::uint8_t length;
};

struct RequestSlot {
    BootloaderCommand request;
    Transfer record;
};

class Engine {
public:
    // `only`: one region of the map (any type), kNoRegion: the whole map.
    Engine(Session& s, Mode mode, std::uint8_t only = kNoRegion)
        : s_(s), map_(s.map), mode_(mode), only_(only), os_(s.link.os()) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Channels first, so that nothing is in flight on a buffer or record once
    // they go away; the events are released by their holders afterwards.
    ~Engine() {
        writeChannel_.close();
        readChannel_.close();
        drain();
        // Requests left unanswered may still be answered, late.
        if (!finished_)
            for (std::uint32_t k = 0; k < outstanding_; ++k)
                s_.oweAnswer(CMD_READ_DATA, unanswered_[k].address, unanswered_[k].length);
    }

    bool run();

private:
    // Every failure names the region under way.
    bool fail(ErrorKind kind, std::string message) {
        s_.fail(kind, std::move(message));
        s_.lastError.region = region_;
        return false;
    }
    bool failWithCode(ErrorKind kind, const std::string& what, std::uint32_t code) {
        s_.failWithCode(kind, what, code);
        s_.lastError.region = region_;
        return false;
    }
    std::string prefix() const { return mode_ == Mode::Verify ? "verify failed: " : "read-back failed: "; }

    bool readRegion(std::uint8_t index);
    void buildRequest(RequestSlot& slot);
    bool issue(RequestSlot& slot);
    bool slotFree(RequestSlot& slot, bool& ok);
    bool startRead(bool firstOfRegion);
    bool consumeResponse();
    bool takeDelivered(bool judge);
    bool placeResponse(std::uint64_t imageOffset, std::uint8_t length);
    static void prepare(Transfer& record, const link::ScopedHandle& event) { record.prepare(event.get()); }
    // Where the contract's loop yields with Sleep(0), the session path waits on
    // the platform when the cycle before achieved nothing, at most until the
    // watchdog's next check is due.
    void pause();
    void drain();

    Session& s_;
    MemoryMap& map_;
    const Mode mode_;
    const std::uint8_t only_;
    platform::Platform& os_;
    bool wanted(std::uint8_t i) const {
        if (only_ != kNoRegion) return i == only_;
        return mode_ == Mode::Read || map_.memoryRegions[i].type != REGION_UNVERIFIED;
    }

    RequestSlot slot1_{}, slot2_{};
    BootloaderCommand response_{};
    Transfer readRecord_{};
    link::ScopedHandle slot1Event_, slot2Event_, readEvent_;
    link::ScopedHandle writeChannel_, readChannel_;

    // Geometry, fixed for the run.
    std::uint8_t b_ = 1, packet_ = 1;
    std::uint32_t advance_ = 1;

    // Region under way. The next address is kept wider than the wire field so
    // that it cannot wrap past the end of a region at the top of the range.
    std::uint8_t region_ = 0;
    std::uint32_t start_ = 0, size_ = 0;
    std::uint64_t end_ = 0, next_ = 0, imageBytes_ = 0;
    std::uint8_t* image_ = nullptr;

    std::uint32_t outstanding_ = 0;
    std::uint64_t done_ = 0, total_ = 0;  // content bytes of the regions read, for progress
    // Within the region under way: bytes of answers placed, and the last report
    // (at least every 1 % of the stage or every 250 ms).
    std::uint64_t regionPlaced_ = 0, reported_ = 0;
    std::uint32_t reportedAt_ = 0;
    void reportProgress();
    Unanswered unanswered_[kPipelineDepth]{};
    bool readInFlight_ = false;
    // The last answers received, for telling a repeated answer (session path).
    static constexpr std::size_t kAnswersKept = 2 * kPipelineDepth;
    std::array<std::array<std::uint8_t, kReportSize>, kAnswersKept> received_{};
    std::size_t receivedCount_ = 0;
    enum class Repeat { None, Same, OtherBytes };
    Repeat repeatOfAnAnswer() const;
    void keepAnswer();
    bool finished_ = false;
    std::uint32_t activityMark_ = 0;
    bool noActivity_ = false;
    bool progressed_ = true;  // the cycle issued, started or consumed something
};

bool Engine::run() {
    // Clear the three report buffers (members are value-initialised), mark the start.
    activityMark_ = os_.tickCount();
    noActivity_ = false;

    // The packet arithmetic below needs 1 <= B <= bytesPerPacket <= 58 and an
    // image behind every region; anything else is refused before any transfer.
    if (!map_.memoryMapUsable())
        return fail(ErrorKind::UnusableDevice, prefix() + "the memory map cannot be read back");
    b_ = map_.bytesPerAddress;
    packet_ = map_.bytesPerPacket;
    advance_ = packet_ / b_;
    if (only_ != kNoRegion && only_ >= map_.memoryRegionsDetected)
        return fail(ErrorKind::InvalidArgument, prefix() + "the memory map has no region " + std::to_string(only_));
    for (std::uint8_t i = 0; i < map_.memoryRegionsDetected; ++i)
        if (wanted(i)) total_ += static_cast<std::uint64_t>(map_.memoryRegions[i].size.get()) * b_;
    const Stage stage = mode_ == Mode::Verify ? Stage::Verify : Stage::Read;
    s_.report(stage, 0, total_);

    slot1Event_ = link::ScopedHandle(os_, os_.createEvent());
    slot2Event_ = link::ScopedHandle(os_, os_.createEvent());
    readEvent_ = link::ScopedHandle(os_, os_.createEvent());
    prepare(slot1_.record, slot1Event_);
    prepare(slot2_.record, slot2Event_);
    prepare(readRecord_, readEvent_);
    os_.setEvent(readEvent_.get());
    os_.setEvent(slot2Event_.get());
    os_.setEvent(slot1Event_.get());

    if (const std::uint32_t code = link::openOverlappedWriteChannel(s_.link, writeChannel_); code != 0) {
        return failWithCode(ErrorKind::WriteChannel,
                            prefix() + "the write channel to " + s_.pathText() + " would not open", code);
    }
    if (const std::uint32_t code = link::openOverlappedReadChannel(s_.link, readChannel_); code != 0) {
        writeChannel_.close();
        return failWithCode(ErrorKind::ReadChannel,
                            prefix() + "the read channel to " + s_.pathText() + " would not open", code);
    }

    // Answers already there belong to earlier exchanges.
    if (s_.answersToldApart && !takeDelivered(false)) return false;

    reportedAt_ = os_.tickCount();
    for (std::uint8_t i = 0; i < map_.memoryRegionsDetected; ++i) {
        if (!wanted(i)) continue;
        regionPlaced_ = 0;
        if (!readRegion(i)) return false;
        done_ += static_cast<std::uint64_t>(size_) * b_;
        if (reported_ != done_) s_.report(stage, done_, total_);  // once per value
        reported_ = done_;
        reportedAt_ = os_.tickCount();
    }

    // Before success is told, the answers already delivered are looked at:
    // one that repeats an answered request with other bytes, or one nobody
    // asked for, fails the run, at the last packet as in the middle.
    if (!takeDelivered(true)) return false;
    finished_ = true;
    return true;
}

// Takes every answer already delivered, without waiting for more. Judged, each
// is consumed like any answer (with nothing outstanding, it can only be a
// repeat, a late answer or one nobody asked for); not judged (the session
// path's start), each is passed over, settling an owed answer.
bool Engine::takeDelivered(bool judge) {
    constexpr int kMostTaken = 256;
    for (int n = 0; n < kMostTaken; ++n) {
        prepare(readRecord_, readEvent_);
        response_.reportId = 0;
        const std::uint32_t code = os_.startRead(readChannel_.get(), response_.bytes(), readRecord_);
        if (code != 0 && code != platform::Platform::kInFlight)
            return failWithCode(ErrorKind::Read, prefix() + "a read of the device's answers could not be started", code);
        if (!os_.isComplete(readRecord_)) {
            // Nothing there now. A completion that won the race still counts.
            os_.abandon(readRecord_);
            if (readRecord_.error != 0) return true;
        } else if (readRecord_.error != 0) {
            return failWithCode(ErrorKind::TransferStatus,
                                prefix() + "a read of the device's answers completed with an error", readRecord_.error);
        }
        if (!judge) {
            s_.settlesOwedAnswer(response_);
            continue;
        }
        readInFlight_ = true;
        if (!consumeResponse()) return false;
    }
    return true;
}

bool Engine::readRegion(std::uint8_t index) {
    region_ = index;
    start_ = map_.memoryRegions[index].address.get();
    size_ = map_.memoryRegions[index].size.get();
    end_ = static_cast<std::uint64_t>(start_) + size_;
    next_ = start_;
    image_ = map_.getMemoryRegion(index);
    imageBytes_ = (static_cast<std::uint64_t>(size_) + 1) * b_;  // content and trailing bytes
    outstanding_ = 0;
    readInFlight_ = false;

    // First request and first read. Slot 1 is normally free here, since every
    // request of the previous region has been answered; should its write still
    // be reported as in flight, the polling loop issues the request instead.
    bool ok = true;
    if (slotFree(slot1_, ok)) {
        buildRequest(slot1_);
        if (next_ < end_ && !issue(slot1_)) return false;
    }
    if (!ok) return false;
    if (outstanding_ > 0 && !startRead(true)) return false;

    for (;;) {
        if (outstanding_ == 0 && next_ >= end_) return true;

        pause();
        if (s_.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");

        // The mark moves only when the flag is set, so a run without activity
        // since the previous check fails at the next one: 10 to 20 s after the
        // last request issued or response consumed.
        const std::uint32_t now = os_.tickCount();
        if (now - activityMark_ > kWatchdogMs) {
            if (noActivity_)
                return fail(ErrorKind::Watchdog, prefix() + "the device stopped answering read requests in region " +
                                                     std::to_string(region_));
            activityMark_ = now;
            noActivity_ = true;
        }

        for (RequestSlot* slot : {&slot1_, &slot2_}) {
            if (!slotFree(*slot, ok)) {
                if (!ok) return false;
                continue;
            }
            if (outstanding_ >= kPipelineDepth) continue;
            buildRequest(*slot);
            if (next_ < end_) {
                if (!issue(*slot)) return false;
                noActivity_ = false;
            }
        }

        if (readInFlight_) {
            if (os_.isComplete(readRecord_) && !consumeResponse()) return false;
        } else if (outstanding_ > 0) {
            // A device may answer a request before the platform reports its
            // write as done, so that every answer so far has been consumed
            // while requests are still going out. Keep a read under way for
            // the requests issued since.
            if (!startRead(false)) return false;
        }
    }
}

void Engine::buildRequest(RequestSlot& slot) {
    BootloaderCommand& r = slot.request;
    r.reportId = 0;
    r.command = CMD_READ_DATA;
    r.address = static_cast<std::uint32_t>(next_);
    r.length = packet_;
    // Cut at the region end, in bytes; only used when the request is issued,
    // that is while the next address is below the end.
    if (next_ + advance_ > end_)
        r.length = static_cast<std::uint8_t>(packet_ - static_cast<std::uint32_t>(next_ + advance_ - end_) * b_);
    // Whole address units: an odd byte count is raised, so with an odd packet
    // size the last request of a region reaches into the image's trailing bytes.
    while (r.length % b_ != 0) r.length = static_cast<std::uint8_t>(r.length + 1);
}

bool Engine::issue(RequestSlot& s) {
    prepare(s.record, &s == &slot1_ ? slot1Event_ : slot2Event_);
    const std::uint32_t code = os_.startWrite(writeChannel_.get(), s.request.bytes(), s.record);
    if (code != 0 && code != platform::Platform::kInFlight)
        return failWithCode(ErrorKind::Write, prefix() + "a read request could not be started", code);
    progressed_ = true;
    unanswered_[outstanding_] = Unanswered{s.request.address.get(), s.request.length};
    ++outstanding_;
    next_ += advance_;
    return true;
}

// A slot is free once its write record no longer reads as in flight. A write
// that completed with an error status did not reach the device: the run ends.
bool Engine::slotFree(RequestSlot& slot, bool& ok) {
    ok = true;
    if (!os_.isComplete(slot.record)) return false;
    if (const std::uint32_t error = slot.record.error; error != 0) {
        ok = failWithCode(ErrorKind::TransferStatus, prefix() + "a read request completed with an error", error);
        return false;
    }
    return true;
}

bool Engine::startRead(bool firstOfRegion) {
    prepare(readRecord_, readEvent_);
    if (firstOfRegion) os_.setEvent(readEvent_.get());
    response_.reportId = 0;
    const std::uint32_t code = os_.startRead(readChannel_.get(), response_.bytes(), readRecord_);
    if (code != 0 && code != platform::Platform::kInFlight)
        return failWithCode(ErrorKind::Read, prefix() + "a read of the device's answers could not be started", code);
    readInFlight_ = true;
    progressed_ = true;
    return true;
}

bool Engine::consumeResponse() {
    noActivity_ = false;
    readInFlight_ = false;
    progressed_ = true;

    // A read that completed with an error status left no new report in the
    // buffer: its bytes and its address are those of the previous answer.
    if (const std::uint32_t error = readRecord_.error; error != 0)
        return failWithCode(ErrorKind::TransferStatus,
                            prefix() + "a read of the device's answers completed with an error", error);

    const std::uint32_t address = response_.address.get();
    const std::uint8_t length = response_.length;
    const auto badAnswer = [&] {
        fail(ErrorKind::BadAnswer, prefix() + "the device answered with " + std::to_string(length) + " bytes at " +
                                       hexNumber(address) + ", which it was not asked for in region " +
                                       std::to_string(region_));
        s_.lastError.at = address;
        return false;
    };

    // The answer must be one the device owes in this region.
    std::uint32_t match = outstanding_;
    for (std::uint32_t k = 0; k < outstanding_; ++k)
        if (unanswered_[k].address == address && unanswered_[k].length == length) {
            match = k;
            break;
        }
    if (match == outstanding_) {
        // On the session path an answer received twice, byte for byte, and a
        // late answer to a request an earlier exchange gave up, are dropped:
        // they stand in for nothing, and the reads go on. An answer that
        // repeats an answered request with other bytes says the device's
        // memory is not known: the run fails, on either path.
        const Repeat repeat = repeatOfAnAnswer();
        if (repeat == Repeat::OtherBytes) {
            fail(ErrorKind::BadAnswer, prefix() + "the device answered the read of " + std::to_string(length) +
                                           " bytes at " + hexNumber(address) + " twice, with different bytes");
            s_.lastError.at = address;
            return false;
        }
        if (!s_.answersToldApart) return badAnswer();
        const bool late = s_.settlesOwedAnswer(response_);
        if (repeat == Repeat::None && !late) return badAnswer();
        return outstanding_ == 0 || startRead(false);
    }
    unanswered_[match] = unanswered_[--outstanding_];
    keepAnswer();

    // Bounds of the placement, in bytes: inside the region's content and
    // trailing bytes, and inside the report's data field.
    if (length > kReportDataSize || address < start_) return badAnswer();
    const std::uint64_t offset = static_cast<std::uint64_t>(address - start_) * b_;
    if (offset + length > imageBytes_) return badAnswer();

    if (!placeResponse(offset, length)) return false;
    regionPlaced_ += length;
    reportProgress();

    if (outstanding_ > 0 && !startRead(false)) return false;
    return true;
}

// Whether the answer repeats one of the last answers received (the same
// command, address and length), and with the same payload or another one.
// The bytes in front of a payload carry nothing and are not compared.
Engine::Repeat Engine::repeatOfAnAnswer() const {
    constexpr std::size_t kHeader = offsetof(BootloaderCommand, data);
    const std::size_t length = response_.length < kReportDataSize ? response_.length : kReportDataSize;
    const std::size_t kept = receivedCount_ < kAnswersKept ? receivedCount_ : kAnswersKept;
    Repeat found = Repeat::None;
    for (std::size_t k = 0; k < kept; ++k) {
        const std::uint8_t* earlier = received_[k].data();
        if (std::memcmp(earlier + 1, response_.bytes() + 1, kHeader - 1) != 0) continue;
        if (std::memcmp(earlier + kReportSize - length, response_.bytes() + kReportSize - length, length) == 0)
            return Repeat::Same;
        found = Repeat::OtherBytes;
    }
    return found;
}

void Engine::keepAnswer() {
    std::memcpy(received_[receivedCount_ % kAnswersKept].data(), response_.bytes(), kReportSize);
    ++receivedCount_;
}

// Progress inside a region, so that a large device does not look hung: a
// report once another 1 % of the stage is read, or 250 ms after the last one.
void Engine::reportProgress() {
    const std::uint64_t content = static_cast<std::uint64_t>(size_) * b_;
    const std::uint64_t now = done_ + (regionPlaced_ < content ? regionPlaced_ : content);
    const std::uint32_t tick = os_.tickCount();
    if (now <= reported_) return;
    if (now - reported_ < total_ / 100 && tick - reportedAt_ < kProgressIntervalMs) return;
    s_.report(mode_ == Mode::Verify ? Stage::Verify : Stage::Read, now, total_);
    reported_ = now;
    reportedAt_ = tick;
}

bool Engine::placeResponse(std::uint64_t imageOffset, std::uint8_t length) {
    const std::uint8_t* received = response_.payload(length);
    std::uint8_t* image = image_ + imageOffset;
    if (mode_ == Mode::Read) {
        for (std::size_t k = 0; k < length; ++k) image[k] = received[k];
        return true;
    }
    // Only the region's own bytes are compared. A last request rounded up to
    // whole address units reaches one unit past the region end, which may be
    // the first unit of the next region: those bytes belong to that region's
    // image and are compared when it is verified.
    const std::uint64_t contentBytes = static_cast<std::uint64_t>(size_) * b_;
    for (std::size_t k = 0; k < length; ++k) {
        if (received[k] == image[k]) continue;
        // Filler bytes go by their device byte address, not by their place in
        // the payload or the image.
        const std::uint64_t at = imageOffset + k;
        if (at >= contentBytes) break;
        if (isFillerByte(b_, std::uint64_t{start_} * b_ + at)) continue;
        const std::uint32_t differing = start_ + static_cast<std::uint32_t>(at / b_);
        fail(ErrorKind::Verify, "verify failed: device address " + hexNumber(differing) + " (byte " +
                                    std::to_string(at % b_) + ") reads " + hexNumber(received[k]) +
                                    " where the firmware has " + hexNumber(image[k]));
        s_.lastError.at = differing;
        return false;
    }
    return true;
}

void Engine::pause() {
    if (s_.waiting == Waiting::Polling) {
        os_.sleep(0);
        return;
    }
    if (progressed_) {
        progressed_ = false;
        return;
    }
    const std::uint32_t since = os_.tickCount() - activityMark_;
    const std::uint32_t untilCheck = since > kWatchdogMs ? 1 : kWatchdogMs + 1 - since;
    Transfer* const records[] = {&slot1_.record, &slot2_.record, &readRecord_};
    // On the session path the wait is cut into pieces that let the loop look
    // at the cancel request.
    os_.waitForTransfers(records, 3,
                         s_.link.cancelRequested && untilCheck > kCancelSliceMs ? kCancelSliceMs : untilCheck);
}

// After the channels are closed, transfers still under way are cancelled by
// the platform; wait (bounded) until each record lets go of its buffer.
void Engine::drain() {
    const std::uint32_t since = os_.tickCount();
    for (Transfer* record : {&slot1_.record, &slot2_.record, &readRecord_})
        while (!os_.isComplete(*record) && os_.tickCount() - since <= kDrainMs) {
            if (s_.waiting == Waiting::Polling) {
                os_.sleep(0);
            } else {
                Transfer* const one[] = {record};
                os_.waitForTransfers(one, 1, kDrainMs);
            }
        }
}

}  // namespace

bool verifyDevice(Session& s) {
    try {
        Engine engine(s, Mode::Verify);
        return engine.run();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "verify failed: internal error");
    }
}

bool readDevice(Session& s) {
    try {
        Engine engine(s, Mode::Read);
        return engine.run();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "read-back failed: internal error");
    }
}

bool readRegion(Session& s, std::uint8_t index) {
    try {
        Engine engine(s, Mode::Read, index);
        return engine.run();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "read-back failed: internal error");
    }
}

bool verifyRegion(Session& s, std::uint8_t index) {
    try {
        Engine engine(s, Mode::Verify, index);
        return engine.run();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "verify failed: internal error");
    }
}

}  // namespace qm
