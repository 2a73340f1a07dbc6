#include "protocol/readback.h"

#include <cstddef>
#include <cstdint>

#include "host/library_state.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "platform/platform.h"
#include "protocol/report.h"

namespace qm {
namespace {

using platform::Overlapped;

// Requests issued in a region and not yet answered, at most.
constexpr std::uint32_t kPipelineDepth = 10;
// The watchdog gives up after two checks this far apart that saw no activity.
constexpr std::uint32_t kWatchdogMs = 10000;
// How long the end of a run waits for cancelled transfers to let go of their
// buffers after the channels have been closed.
constexpr std::uint32_t kDrainMs = platform::kReportTransferTimeoutMs;

enum class Mode { Verify, Read };

ReadbackDiagnostics lastRun;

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
    _BOOTLOADER_COMMAND request;
    Overlapped record;
};

class Engine {
public:
    explicit Engine(Mode mode) : mode_(mode), os_(platform::current()) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Channels first, so that nothing is in flight on a buffer or record once
    // they go away; the events are released by their holders afterwards.
    ~Engine() {
        writeChannel_.close();
        readChannel_.close();
        drain();
    }

    bool run();

private:
    bool fail(ReadbackEnd end, std::uint32_t code = 0);
    bool communicationFailure(ReadbackEnd end, std::uint32_t code = 0) {
        ReadThreadResults = RESULT_WRITE_ERROR;
        return fail(end, code);
    }

    bool readRegion(std::uint8_t index);
    void buildRequest(RequestSlot& slot);
    bool issue(RequestSlot& slot);
    bool slotFree(RequestSlot& slot, bool& ok);
    bool startRead(bool firstOfRegion);
    bool consumeResponse();
    bool placeResponse(std::uint64_t imageOffset, std::uint8_t length);
    void prepare(Overlapped& record, const link::ScopedHandle& event) {
        record.Internal = 0;
        record.InternalHigh = 0;
        record.Offset = 0;
        record.OffsetHigh = 0;
        record.hEvent = event.get();
    }
    void drain();

    const Mode mode_;
    platform::Platform& os_;

    RequestSlot slot1_{}, slot2_{};
    _BOOTLOADER_COMMAND response_{};
    Overlapped readRecord_{};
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
    Unanswered unanswered_[kPipelineDepth]{};
    bool readInFlight_ = false;
    std::uint32_t activityMark_ = 0;
    bool noActivity_ = false;
};

bool Engine::fail(ReadbackEnd end, std::uint32_t code) {
    lastRun.end = end;
    lastRun.code = code;
    lastRun.region = region_;
    return false;
}

bool Engine::run() {
    lastRun = ReadbackDiagnostics{};
    // Clear the three report buffers (members are value-initialised), mark the start.
    activityMark_ = os_.tickCount();
    noActivity_ = false;

    // The packet arithmetic below needs 1 <= B <= bytesPerPacket <= 58 and an
    // image behind every region; anything else is refused before any transfer.
    if (!memoryMapUsable()) return communicationFailure(ReadbackEnd::UnusableMap);
    b_ = bytesPerAddress;
    packet_ = bytesPerPacket;
    advance_ = packet_ / b_;

    slot1Event_ = link::ScopedHandle(os_.createEvent());
    slot2Event_ = link::ScopedHandle(os_.createEvent());
    readEvent_ = link::ScopedHandle(os_.createEvent());
    prepare(slot1_.record, slot1Event_);
    prepare(slot2_.record, slot2Event_);
    prepare(readRecord_, readEvent_);
    os_.setEvent(readEvent_.get());
    os_.setEvent(slot2Event_.get());
    os_.setEvent(slot1Event_.get());

    // The two operations report the channel failures the other way round.
    if (const std::uint32_t code = link::openOverlappedWriteChannel(writeChannel_); code != 0) {
        ReadThreadResults = mode_ == Mode::Verify ? RESULT_WRITE_ERROR : RESULT_READ_ERROR;
        return fail(ReadbackEnd::WriteChannel, code);
    }
    if (const std::uint32_t code = link::openOverlappedReadChannel(readChannel_); code != 0) {
        writeChannel_.close();
        ReadThreadResults = mode_ == Mode::Verify ? RESULT_READ_ERROR : RESULT_WRITE_ERROR;
        return fail(ReadbackEnd::ReadChannel, code);
    }

    for (std::uint8_t i = 0; i < memoryRegionsDetected; ++i) {
        if (mode_ == Mode::Verify && memoryRegions[i].type == REGION_UNVERIFIED) continue;
        if (!readRegion(i)) return false;
    }

    if (mode_ == Mode::Verify)
        VerifyThreadResults = RESULT_SUCCESS;
    else
        ReadThreadResults = RESULT_SUCCESS;
    lastRun.end = ReadbackEnd::Success;
    return true;
}

bool Engine::readRegion(std::uint8_t index) {
    region_ = index;
    start_ = memoryRegions[index].address.get();
    size_ = memoryRegions[index].size.get();
    end_ = static_cast<std::uint64_t>(start_) + size_;
    next_ = start_;
    image_ = getMemoryRegion(index);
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

        if (mode_ == Mode::Verify)
            progressStatus = static_cast<std::uint8_t>(static_cast<std::uint32_t>(next_ - start_) * 100u / size_);

        os_.sleep(0);

        // The mark moves only when the flag is set, so a run without activity
        // since the previous check fails at the next one: 10 to 20 s after the
        // last request issued or response consumed.
        const std::uint32_t now = os_.tickCount();
        if (now - activityMark_ > kWatchdogMs) {
            if (noActivity_) return communicationFailure(ReadbackEnd::Watchdog);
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
    _BOOTLOADER_COMMAND& r = slot.request;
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
    if (code != 0 && code != platform::kErrorIoPending) return communicationFailure(ReadbackEnd::RequestStart, code);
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
    const std::uintptr_t status = slot.record.Internal;
    if (status != 0) {
        ok = communicationFailure(ReadbackEnd::ErrorCompletion, static_cast<std::uint32_t>(status));
        return false;
    }
    return true;
}

bool Engine::startRead(bool firstOfRegion) {
    prepare(readRecord_, readEvent_);
    if (firstOfRegion) os_.setEvent(readEvent_.get());
    response_.reportId = 0;
    const std::uint32_t code = os_.startRead(readChannel_.get(), response_.bytes(), readRecord_);
    if (code != 0 && code != platform::kErrorIoPending) return communicationFailure(ReadbackEnd::ReadStart, code);
    readInFlight_ = true;
    return true;
}

bool Engine::consumeResponse() {
    noActivity_ = false;
    readInFlight_ = false;

    // A read that completed with an error status left no new report in the
    // buffer: its bytes and its address are those of the previous answer.
    const std::uintptr_t status = readRecord_.Internal;
    if (status != 0) return communicationFailure(ReadbackEnd::ErrorCompletion, static_cast<std::uint32_t>(status));

    const std::uint32_t address = response_.address.get();
    const std::uint8_t length = response_.length;
    lastRun.address = address;

    // The answer must be one the device owes in this region.
    std::uint32_t match = outstanding_;
    for (std::uint32_t k = 0; k < outstanding_; ++k)
        if (unanswered_[k].address == address && unanswered_[k].length == length) {
            match = k;
            break;
        }
    if (match == outstanding_) return communicationFailure(ReadbackEnd::BadResponse);
    unanswered_[match] = unanswered_[--outstanding_];

    // Bounds of the placement, in bytes: inside the region's content and
    // trailing bytes, and inside the report's data field.
    if (length > kReportDataSize || address < start_) return communicationFailure(ReadbackEnd::BadResponse);
    const std::uint64_t offset = static_cast<std::uint64_t>(address - start_) * b_;
    if (offset + length > imageBytes_) return communicationFailure(ReadbackEnd::BadResponse);

    if (!placeResponse(offset, length)) return false;

    if (outstanding_ > 0 && !startRead(false)) {
        if (mode_ == Mode::Verify) progressStatus = 100;
        return false;
    }
    return true;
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
        // Filler bytes go by their place in the image, not in the payload: a
        // response need not start at an image offset that is a multiple of 4.
        const std::uint64_t at = imageOffset + k;
        if (at >= contentBytes) break;
        if (b_ == 2 && isFillerOffset(static_cast<std::size_t>(at))) continue;
        VerifyThreadResults = RESULT_VERIFY_ERROR;
        lastRun.address = start_ + static_cast<std::uint32_t>(at / b_);
        lastRun.byteIndex = static_cast<std::uint32_t>(at % b_);
        lastRun.expected = image[k];
        lastRun.actual = received[k];
        return fail(ReadbackEnd::VerifyDifference);
    }
    return true;
}

// After the channels are closed, transfers still under way are cancelled by
// the platform; wait (bounded) until each record lets go of its buffer.
void Engine::drain() {
    const std::uint32_t since = os_.tickCount();
    for (Overlapped* record : {&slot1_.record, &slot2_.record, &readRecord_})
        while (!os_.isComplete(*record) && os_.tickCount() - since <= kDrainMs) os_.sleep(0);
}

}  // namespace

bool VerifyThreadStart() {
    try {
        Engine engine(Mode::Verify);
        return engine.run();
    } catch (...) {
        ReadThreadResults = RESULT_WRITE_ERROR;
        return false;
    }
}

void ReadDevice() {
    try {
        Engine engine(Mode::Read);
        engine.run();
    } catch (...) {
        ReadThreadResults = RESULT_WRITE_ERROR;
    }
}

const ReadbackDiagnostics& readbackDiagnostics() { return lastRun; }

}  // namespace qm
