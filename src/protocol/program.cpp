#include "protocol/program.h"

#include <cstdint>
#include <cstring>

#include "common/wire.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "platform/platform.h"
#include "protocol/readback.h"

namespace qm {
namespace {

constexpr std::uint32_t kEraseWaitMs = 5000;
constexpr const char* kNotAccepted =
    "the device did not accept a report (the device may be left erased or partly programmed)";

// One programming run. The program buffer is cleared once, at the start: every
// use rewrites only its own fields, so the end marker of a region repeats the
// address, length and data of the last packet built, sent or left out.
class Programmer {
public:
    explicit Programmer(Session& s) : s_(s), map_(s.map) {}
    bool run();
    // The regions alone: no erase, no handshake, no verify pass.
    bool sendImages();

private:
    bool sendPass(bool unverifiedRegions);
    bool sendRegion(std::uint8_t index);
    bool write(const BootloaderCommand& report, const char* what);

    Session& s_;
    MemoryMap& map_;
    BootloaderCommand program_{};
    BootloaderCommand response_{};
    BootloaderCommand cleanEnd_{};
    link::ScopedHandle writeChannel_, readChannel_;
    std::uint64_t sent_ = 0, total_ = 0;  // content bytes, for progress
    std::uint8_t region_ = 0;             // memory map entry under way
};

bool Programmer::write(const BootloaderCommand& report, const char* what) {
    if (s_.cancelled()) return s_.failCancelled();
    const std::uint32_t code = link::writeReport(s_.link, writeChannel_, report);
    if (code == 0) {
        if (report.command == CMD_PROGRAM || report.command == CMD_PROGRAM_END) ++s_.programReportsWritten;
        return true;
    }
    // A device that has gone is told as such, with what reached it (the caller's state).
    if (s_.namesUnplug && deviceGone(s_.link.os(), code))
        s_.failWithCode(ErrorKind::Write, "programming failed", code);
    else
        s_.failWithCode(ErrorKind::Write, std::string("programming failed: ") + what, code);
    s_.lastError.region = region_;
    return false;
}

bool Programmer::run() {
    // The query fills the map and the geometry; the packet loop needs
    // 1 <= B <= bytesPerPacket <= 58 and an image behind every region.
    if (!map_.memoryMapUsable()) {
        return s_.fail(ErrorKind::UnusableDevice, "programming failed: the memory map cannot be programmed");
    }
    for (std::uint8_t i = 0; i < map_.memoryRegionsDetected; ++i)
        total_ += static_cast<std::uint64_t>(map_.memoryRegions[i].size.get()) * map_.bytesPerAddress;

    s_.ErrorStatusWrite = link::openWriteChannel(s_.link, writeChannel_);
    s_.ErrorStatusRead = link::openReadChannel(s_.link, readChannel_);
    // A failed opening shows as the failure of the first transfer on it.
    s_.report(Stage::Erase, 0, 1);

    program_.reportId = 0;
    program_.command = CMD_ERASE;
    const bool erased = write(program_, "the erase report could not be written");
    // The device erases while we wait; the outcome of the write is looked at after.
    s_.link.os().sleep(kEraseWaitMs);
    if (!erased) {
        return false;
    }

    // Handshake: the device answers once the erase is over. The answer itself is
    // not used; the blocking read is bounded by the platform's transfer bound.
    program_.command = CMD_QUERY;
    if (!write(program_, "the query after the erase could not be written")) {
        return false;
    }
    if (const std::uint32_t code = link::readReport(s_.link, readChannel_, response_); code != 0) {
        return s_.failWithCode(ErrorKind::Read, "programming failed: the device did not answer after the erase",
                               code);
    }
    s_.report(Stage::Erase, 1, 1);

    // Unverified regions (type 3) first, then every other one, each group in
    // memory-map order.
    s_.report(Stage::Program, 0, total_);
    if (!sendPass(true) || !sendPass(false)) {
        return false;
    }

    // The verify pass opens channels of its own.
    writeChannel_.close();
    readChannel_.close();
    if (!VerifyDevice(s_)) return false;
    return true;
}

bool Programmer::sendImages() {
    s_.programReportsWritten = 0;
    if (!map_.memoryMapUsable())
        return s_.fail(ErrorKind::UnusableDevice, "programming failed: the memory map cannot be programmed");
    for (std::uint8_t i = 0; i < map_.memoryRegionsDetected; ++i)
        total_ += static_cast<std::uint64_t>(map_.memoryRegions[i].size.get()) * map_.bytesPerAddress;
    if (const std::uint32_t code = link::openWriteChannel(s_.link, writeChannel_); code != 0)
        return s_.failWithCode(ErrorKind::WriteChannel,
                               "programming failed: the write channel to " + s_.pathText() + " would not open", code);
    s_.report(Stage::Program, 0, total_);
    return sendPass(true) && sendPass(false);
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
            if (!write(cleanEnd_, kNotAccepted)) return false;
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
        if (!write(program_, kNotAccepted)) return false;
        // The end of a region is reported once, below.
        if (address < end) s_.report(Stage::Program, sent_ + static_cast<std::uint64_t>(image - first), total_);
    }
    sent_ += static_cast<std::uint64_t>(image - first);
    s_.report(Stage::Program, sent_, total_);

    program_.reportId = 0;
    program_.command = CMD_PROGRAM_END;
    return write(program_, kNotAccepted);
}

}  // namespace

bool SendImages(Session& s) {
    try {
        Programmer programmer(s);
        return programmer.sendImages();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "programming failed: internal error");
    }
}

bool ProgramDevice(Session& s) {
    try {
        Programmer programmer(s);
        return programmer.run();
    } catch (...) {
        return s.fail(ErrorKind::Internal, "programming failed: internal error");
    }
}

}  // namespace qm
