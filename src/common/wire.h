#pragma once
// The wire layout: the 65-byte HID report exchanged with the bootloader, a
// report id byte (always 0) followed by 64 bytes, and the command codes.
// Requests and data reports use the named fields below; the query response
// reuses the same bytes with its own layout (accessors). Shared by the link,
// the protocol and the simulated device.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/le32.h"

namespace qm {

inline constexpr std::size_t kReportSize = 65;
inline constexpr std::size_t kReportDataSize = 58;

inline constexpr std::uint8_t CMD_QUERY = 0x02;
inline constexpr std::uint8_t CMD_ERASE = 0x04;
inline constexpr std::uint8_t CMD_PROGRAM = 0x05;
inline constexpr std::uint8_t CMD_PROGRAM_END = 0x06;
inline constexpr std::uint8_t CMD_READ_DATA = 0x07;
inline constexpr std::uint8_t CMD_RESET = 0x08;

// Query response: byte 2 packet size, byte 3 family, 9-byte region records from byte 4.
inline constexpr std::size_t kQueryPacketDataSizeOffset = 2;
inline constexpr std::size_t kQueryFamilyCodeOffset = 3;
inline constexpr std::size_t kQueryRegionRecordsOffset = 4;
inline constexpr std::size_t kRegionRecordSize = 9;
// Whole region records a query response has room for: six, at bytes 4 to 57.
// A seventh would start at byte 58 and end past the report, so bytes 58 to 64
// never describe a region, whatever they hold.
inline constexpr std::size_t kQueryRegionRecords = (kReportSize - kQueryRegionRecordsOffset) / kRegionRecordSize;

struct BootloaderCommand {
    std::uint8_t reportId;
    std::uint8_t command;
    LE32 address;            // device address units
    std::uint8_t length;     // payload bytes, at most 58
    std::uint8_t data[kReportDataSize];  // payload right-aligned: the last `length` bytes

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this); }
    void clear() { std::memset(this, 0, sizeof *this); }

    // Query response view.
    std::uint8_t packetDataSize() const { return bytes()[kQueryPacketDataSizeOffset]; }
    std::uint8_t familyCode() const { return bytes()[kQueryFamilyCodeOffset]; }
    const std::uint8_t* regionRecord(std::size_t k) const {
        return bytes() + kQueryRegionRecordsOffset + kRegionRecordSize * k;
    }

    // Payload of a data report: the last `length` bytes of `data`. Callers bound
    // `length` to the field before using these.
    std::uint8_t* payload(std::size_t len) { return data + (kReportDataSize - len); }
    const std::uint8_t* payload(std::size_t len) const { return data + (kReportDataSize - len); }
};

static_assert(sizeof(BootloaderCommand) == kReportSize);
static_assert(alignof(BootloaderCommand) == 1);
static_assert(offsetof(BootloaderCommand, command) == 1);
static_assert(offsetof(BootloaderCommand, address) == 2);
static_assert(offsetof(BootloaderCommand, length) == 6);
static_assert(offsetof(BootloaderCommand, data) == 7);
static_assert(kQueryRegionRecords == 6);

}  // namespace qm
