#include "protocol/program.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/wire.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "platform/platform.h"
#include "protocol/readback.h"

namespace qm {
namespace {

constexpr const char* kNotAccepted =
    "the device did not accept a report (the device may be left erased or partly programmed)";

// Program reports queued on the write channel at most, on the session path:
// while one is on the wire the next waits behind it, so that the wire does not
// stand idle while the host wakes up to hand over the next one.
constexpr std::size_t kWritesInFlight = 2;
// How long the end of a run waits for abandoned writes to let go of their
// buffers after the channel has been closed.
constexpr std::uint32_t kDrainMs = platform::kReportTransferTimeoutMs;

// One queued write: its own report buffer and record (both belong to the
// platform while it is in flight), and what its completion stands for.
struct WriteSlot {
    BootloaderCommand report{};
    platform::Transfer record{};
    link::ScopedHandle event;
    const char* what = nullptr;
    std::uint8_t region = 0;
    bool programReport = false;  // a program packet or an end marker
    // Program-stage progress due once the write completed (at most a packet's
    // own report and its region's last one).
    std::array<std::uint64_t, 2> progress{};
    std::size_t progressCount = 0;
};

// One programming run. The program buffer is cleared once, at the start: every
// use rewrites only its own fields, so the end marker of a region repeats the
// address, length and data of the last packet built, sent or left out.
//
// The contract's run writes each report with one blocking write; the session
// path's run (sendImages) keeps up to kWritesInFlight writes queued. Either
// way the reports go out in the same order with the same bytes, and a write
// that fails is reported for its own report: what was queued behind it is
// abandoned, and no progress is reported past the last write that completed.
class Programmer {
public:
    explicit Programmer(Session& s) : s_(s), map_(s.map) {}
    Programmer(const Programmer&) = delete;
    Programmer& operator=(const Programmer&) = delete;
    // Nothing stays in flight on a buffer of the slots once they go away.
    ~Programmer() { abandon(); }

    // The contract's run, step by step, on the two channels held from the
    // erase to the last report.
    bool eraseHeld();
    bool handshakeHeld();
    bool sendHeld();
    void closeHeld() {
        abandon();
        writeChannel_.close();
        readChannel_.close();
    }
    // The regions alone, queued on a write channel of their own: no erase,
    // no handshake, no verify pass.
    bool sendImages();

private:
    bool usable();
    bool sendPass(bool unverifiedRegions);
    bool sendRegion(std::uint8_t index);
    // One report of the programming sequence, written or queued.
    bool send(const BootloaderCommand& report, const char* what);
    bool write(const BootloaderCommand& report, const char* what);
    bool failed(std::uint32_t code, const char* what, std::uint8_t region);
    void progress(std::uint64_t done);
    // The queue: start one write, wait for the oldest, for all of them, or
    // give up on every one in flight.
    bool queue(const BootloaderCommand& report, const char* what);
    bool completeOldest();
    bool completeAll();
    void abandon();

    Session& s_;
    MemoryMap& map_;
    BootloaderCommand program_{};
    BootloaderCommand response_{};
    BootloaderCommand cleanEnd_{};
    link::ScopedHandle writeChannel_, readChannel_;
    std::uint64_t sent_ = 0, total_ = 0;  // content bytes, for progress
    std::uint8_t region_ = 0;             // memory map entry under way

    bool pipelined_ = false;
    std::array<WriteSlot, kWritesInFlight> slots_{};
    std::size_t oldest_ = 0, queued_ = 0;
};

bool Programmer::failed(std::uint32_t code, const char* what, std::uint8_t region) {
    // A device that has gone is told as such, with what reached it (the caller's state).
    if (s_.namesUnplug && deviceGone(s_.link, code))
        s_.failWithCode(ErrorKind::Write, "programming failed", code);
    else
        s_.failWithCode(ErrorKind::Write, std::string("programming failed: ") + what, code);
    s_.lastError.region = region;
    return false;
}

bool Programmer::write(const BootloaderCommand& report, const char* what) {
    if (s_.cancelled()) return s_.failCancelled();
    const std::uint32_t code = link::writeReport(s_.link, writeChannel_, report);
    if (code == 0) {
        if (report.command == CMD_PROGRAM || report.command == CMD_PROGRAM_END) ++s_.programReportsWritten;
        return true;
    }
    return failed(code, what, region_);
}

bool Programmer::send(const BootloaderCommand& report, const char* what) {
    return pipelined_ ? queue(report, what) : write(report, what);
}

void Programmer::progress(std::uint64_t done) {
    if (queued_ == 0) return s_.report(Stage::Program, done, total_);
    WriteSlot& newest = slots_[(oldest_ + queued_ - 1) % kWritesInFlight];
    if (newest.progressCount < newest.progress.size())
        newest.progress[newest.progressCount++] = done;
    else
        newest.progress.back() = done;  // values only grow: the last one says it all
}

bool Programmer::queue(const BootloaderCommand& report, const char* what) {
    if (s_.cancelled()) {
        abandon();
        return s_.failCancelled();
    }
    if (queued_ == kWritesInFlight && !completeOldest()) return false;
    platform::Platform& os = s_.link.os();
    WriteSlot& slot = slots_[(oldest_ + queued_) % kWritesInFlight];
    slot.report = report;
    slot.what = what;
    slot.region = region_;
    slot.programReport = report.command == CMD_PROGRAM || report.command == CMD_PROGRAM_END;
    slot.progressCount = 0;
    if (slot.event.get() == platform::kInvalidHandle) slot.event = link::ScopedHandle(os, os.createEvent());
    slot.record.prepare(slot.event.get());
    const std::uint32_t code = os.startWrite(writeChannel_.get(), slot.report.bytes(), slot.record);
    if (code != 0 && code != platform::Platform::kInFlight) {
        // Nothing of it is in flight. What went before it is told first, as
        // it would have been had each write waited for its own end.
        if (!completeAll()) return false;
        return failed(code, what, region_);
    }
    ++queued_;
    return true;
}

bool Programmer::completeOldest() {
    platform::Platform& os = s_.link.os();
    WriteSlot& slot = slots_[oldest_];
    // The bound of a blocking write, from the moment this write is the next to
    // complete (when a blocking write of it would have begun, or later).
    const std::uint32_t since = os.tickCount();
    const bool sliced = s_.cancelRequested || s_.link.cancelRequested;
    while (!os.isComplete(slot.record)) {
        if (s_.cancelled()) {
            const std::uint8_t region = slot.region;
            abandon();
            s_.failCancelled();
            s_.lastError.region = region;
            return false;
        }
        const std::uint32_t spent = os.tickCount() - since;
        if (spent >= platform::kReportTransferTimeoutMs) {
            const char* what = slot.what;
            const std::uint8_t region = slot.region;
            abandon();
            return failed(timeoutCode(os), what, region);
        }
        const std::uint32_t left = platform::kReportTransferTimeoutMs - spent;
        platform::Transfer* const one[] = {&slot.record};
        os.waitForTransfers(one, 1, sliced && left > kCancelSliceMs ? kCancelSliceMs : left);
    }
    oldest_ = (oldest_ + 1) % kWritesInFlight;
    --queued_;
    if (const std::uint32_t error = slot.record.error; error != 0) {
        // It did not reach the device; what was queued behind it is given up.
        abandon();
        return failed(error, slot.what, slot.region);
    }
    if (slot.programReport) ++s_.programReportsWritten;
    for (std::size_t k = 0; k < slot.progressCount; ++k) s_.report(Stage::Program, slot.progress[k], total_);
    return true;
}

bool Programmer::completeAll() {
    while (queued_ > 0)
        if (!completeOldest()) return false;
    return true;
}

// Closes the channel, which ends every write still in flight, and waits
// (bounded) until each record lets go of its buffer. A write given up in
// flight may have reached the device already: it counts as having done so.
void Programmer::abandon() {
    if (queued_ == 0) return;
    writeChannel_.close();
    platform::Platform& os = s_.link.os();
    const std::uint32_t since = os.tickCount();
    for (; queued_ > 0; --queued_, oldest_ = (oldest_ + 1) % kWritesInFlight) {
        WriteSlot& slot = slots_[oldest_];
        if (slot.programReport) ++s_.programReportsWritten;
        while (!os.isComplete(slot.record) && os.tickCount() - since <= kDrainMs) {
            platform::Transfer* const one[] = {&slot.record};
            os.waitForTransfers(one, 1, kDrainMs);
        }
    }
}

bool Programmer::usable() {
    // The query fills the map and the geometry; the packet loop needs
    // 1 <= B <= bytesPerPacket <= 58 and an image behind every region.
    if (!map_.memoryMapUsable())
        return s_.fail(ErrorKind::UnusableDevice, "programming failed: the memory map cannot be programmed");
    total_ = 0;
    for (std::uint8_t i = 0; i < map_.memoryRegionsDetected; ++i)
        total_ += static_cast<std::uint64_t>(map_.memoryRegions[i].size.get()) * map_.bytesPerAddress;
    return true;
}

bool Programmer::eraseHeld() {
    if (!usable()) return false;
    s_.ErrorStatusWrite = link::openWriteChannel(s_.link, writeChannel_);
    s_.ErrorStatusRead = link::openReadChannel(s_.link, readChannel_);
    // A failed opening shows as the failure of the first transfer on it.
    s_.report(Stage::Erase, 0, 1);
    program_.reportId = 0;
    program_.command = CMD_ERASE;
    return write(program_, "the erase report could not be written");
}

bool Programmer::handshakeHeld() {
    // The device answers once the erase is over. The answer itself is not
    // used; the blocking read is bounded by the platform's transfer bound.
    program_.command = CMD_QUERY;
    if (!write(program_, "the query after the erase could not be written")) return false;
    if (const std::uint32_t code = link::readReport(s_.link, readChannel_, response_); code != 0)
        return s_.failWithCode(ErrorKind::Read, "programming failed: the device did not answer after the erase", code);
    s_.report(Stage::Erase, 1, 1);
    return true;
}

bool Programmer::sendHeld() {
    // Unverified regions (type 3) first, then every other one, each group in
    // memory-map order.
    s_.report(Stage::Program, 0, total_);
    const bool sent = sendPass(true) && sendPass(false);
    // The verify pass opens channels of its own.
    writeChannel_.close();
    readChannel_.close();
    return sent;
}

bool Programmer::sendImages() {
    s_.programReportsWritten = 0;
    if (!usable()) return false;
    if (const std::uint32_t code = link::openOverlappedWriteChannel(s_.link, writeChannel_); code != 0)
        return s_.failWithCode(ErrorKind::WriteChannel,
                               "programming failed: the write channel to " + s_.pathText() + " would not open", code);
    pipelined_ = true;
    s_.report(Stage::Program, 0, total_);
    return sendPass(true) && sendPass(false) && completeAll();
}

bool Programmer::sendPass(bool unverifiedRegions) {
    for (std::uint8_t i = 0; i < map_.memoryRegionsDetected; ++i)
        if ((map_.memoryRegions[i].type == REGION_UNVERIFIED) == unverifiedRegions && !sendRegion(i)) return false;
    return true;
}

bool Programmer::sendRegion(std::uint8_t index) {
    const std::uint32_t b = map_.bytesPerAddress;
    const std::uint32_t packet = map_.bytesPerPacket;
    const MemoryRegion& region = map_.memoryRegions[index];
    const std::uint32_t end = region.address.get() + region.size.get();
    const std::uint8_t* image = map_.getMemoryRegion(index);
    const std::uint8_t* const first = image;
    region_ = index;

    std::uint32_t address = region.address.get();  // address units
    std::uint32_t bytePosition = 1;                              // 1 .. B within the address unit
    bool skipped = false;

    // S * B content bytes are sent; the trailing address unit never is.
    while (address < end) {
        program_.reportId = 0;
        program_.command = CMD_PROGRAM;
        program_.address = address;
        bool blank = true;
        // With two bytes per address and an odd packet size a packet can begin
        // at the second byte of an address unit.
        const bool insideAUnit = bytePosition != 1;

        // Bytes are assembled as if the packet were full, ending at report byte 64.
        std::uint8_t* at = program_.data + (kReportDataSize - packet);
        std::uint32_t taken = 0;
        while (taken < packet) {
            const std::uint8_t byte = *image++;
            at[taken] = byte;
            // 0xFF is blank; with two bytes per address so is the high byte of
            // an odd address, whatever it holds (the device does not implement it).
            if (byte != 0xFF && !isFillerByte(static_cast<std::uint8_t>(b), std::uint64_t{address} * b + bytePosition - 1))
                blank = false;
            if (bytePosition == b) {
                ++address;
                bytePosition = 1;
            } else {
                ++bytePosition;
            }
            ++taken;
            if (address == end) break;
        }

        // The packet that ends the region may be short: right-align its bytes
        // and zero what lies ahead of them.
        if (taken < packet) std::memmove(program_.data + (kReportDataSize - taken), at, taken);
        std::memset(program_.data, 0, kReportDataSize - taken);
        program_.length = static_cast<std::uint8_t>(taken);

        if (blank) {
            skipped = true;
            continue;
        }
        if (skipped) {
            // The device must not run the next packet on from the one left out.
            cleanEnd_.clear();
            cleanEnd_.command = CMD_PROGRAM_END;
            if (!send(cleanEnd_, kNotAccepted)) return false;
            skipped = false;
            // After the end marker the device places the packet by its address,
            // which names a whole address unit; a packet that begins inside one
            // also carries the unit's first byte (the blank last byte of the
            // packet left out), so that its own bytes land where they belong.
            if (insideAUnit && taken < kReportDataSize) {
                program_.data[kReportDataSize - taken - 1] = *(image - taken - 1);
                program_.length = static_cast<std::uint8_t>(taken + 1);
            }
        }
        if (!send(program_, kNotAccepted)) return false;
        // The end of a region is reported once, below.
        if (address < end) progress(sent_ + static_cast<std::uint64_t>(image - first));
    }
    sent_ += static_cast<std::uint64_t>(image - first);
    progress(sent_);

    program_.reportId = 0;
    program_.command = CMD_PROGRAM_END;
    return send(program_, kNotAccepted);
}

}  // namespace

bool sendImages(Session& s) {
    try {
        Programmer programmer(s);
        return programmer.sendImages();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "programming failed: internal error");
    }
}

struct HeldChannels::Impl {
    explicit Impl(Session& s) : programmer(s) {}
    Programmer programmer;
};

HeldChannels::HeldChannels(Session& s) : impl_(std::make_unique<Impl>(s)) {}
HeldChannels::~HeldChannels() = default;

bool HeldChannels::writeErase() { return impl_->programmer.eraseHeld(); }
bool HeldChannels::handshake() { return impl_->programmer.handshakeHeld(); }
bool HeldChannels::sendImages() { return impl_->programmer.sendHeld(); }
void HeldChannels::close() { impl_->programmer.closeHeld(); }

}  // namespace qm
