#include "protocol/program.h"

#include <cstdint>
#include <cstring>

#include "host/library_state.h"
#include "image/memory_map.h"
#include "link/channels.h"
#include "platform/platform.h"
#include "protocol/readback.h"
#include "protocol/report.h"

namespace qm {
namespace {

constexpr std::uint32_t kEraseWaitMs = 5000;

// One programming run. The program buffer is cleared once, at the start: every
// use rewrites only its own fields, so the end marker of a region repeats the
// address, length and data of the last packet built, sent or left out.
class Programmer {
public:
    bool run();

private:
    bool sendPass(bool unverifiedRegions);
    bool sendRegion(std::uint8_t index);
    bool write(const _BOOTLOADER_COMMAND& report) { return link::writeReport(writeChannel_, report) == 0; }

    _BOOTLOADER_COMMAND program_{};
    _BOOTLOADER_COMMAND response_{};
    _BOOTLOADER_COMMAND cleanEnd_{};
    link::ScopedHandle writeChannel_, readChannel_;
};

bool Programmer::run() {
    // The query fills the map and the geometry; the packet loop needs
    // 1 <= B <= bytesPerPacket <= 58 and an image behind every region.
    if (!memoryMapUsable()) {
        ProgramThreadResults = RESULT_WRITE_ERROR;
        return false;
    }

    ErrorStatusWrite = link::openWriteChannel(writeChannel_);
    ErrorStatusRead = link::openReadChannel(readChannel_);
    // A failed opening shows as the failure of the first transfer on it.
    ProgramThreadResults = RESULT_ERASING;

    program_.reportId = 0;
    program_.command = CMD_ERASE;
    const bool erased = write(program_);
    // The device erases while we wait; the outcome of the write is looked at after.
    platform::current().sleep(kEraseWaitMs);
    if (!erased) {
        ProgramThreadResults = RESULT_WRITE_ERROR;
        return false;
    }

    // Handshake: the device answers once the erase is over. The answer itself is
    // not used; the blocking read is bounded by the platform's transfer bound.
    program_.command = CMD_QUERY;
    if (!write(program_)) {
        ProgramThreadResults = RESULT_WRITE_ERROR;
        return false;
    }
    if (link::readReport(readChannel_, response_) != 0) {
        ProgramThreadResults = RESULT_READ_ERROR;
        return false;
    }
    ProgramThreadResults = RESULT_PROGRAMMING;

    // Unverified regions (type 3) first, then every other one, each group in
    // memory-map order.
    if (!sendPass(true) || !sendPass(false)) {
        ProgramThreadResults = RESULT_WRITE_ERROR;
        return false;
    }

    // The verify pass opens channels of its own.
    writeChannel_.close();
    readChannel_.close();
    if (!VerifyThreadStart()) return false;
    ProgramThreadResults = RESULT_SUCCESS;
    return true;
}

bool Programmer::sendPass(bool unverifiedRegions) {
    for (std::uint8_t i = 0; i < memoryRegionsDetected; ++i)
        if ((memoryRegions[i].type == REGION_UNVERIFIED) == unverifiedRegions && !sendRegion(i)) return false;
    return true;
}

bool Programmer::sendRegion(std::uint8_t index) {
    const std::uint32_t b = bytesPerAddress;
    const std::uint32_t packet = bytesPerPacket;
    const std::uint32_t end = memoryRegions[index].address.get() + memoryRegions[index].size.get();
    const std::uint8_t* image = getMemoryRegion(index);

    std::uint32_t address = memoryRegions[index].address.get();  // address units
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
            if (byte != 0xFF && !(b == 2 && bytePosition == 2 && (address & 1u) != 0)) blank = false;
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
            if (!write(cleanEnd_)) return false;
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
        if (!write(program_)) return false;
    }

    program_.reportId = 0;
    program_.command = CMD_PROGRAM_END;
    return write(program_);
}

}  // namespace

bool ProgramDevice() {
    try {
        Programmer programmer;
        return programmer.run();
    } catch (...) {
        ProgramThreadResults = RESULT_WRITE_ERROR;
        return false;
    }
}

}  // namespace qm
