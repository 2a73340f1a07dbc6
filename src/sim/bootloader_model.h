#pragma once
// A model of the bootloader behind the HID reports: its memory map, packet size
// and family, and memory that erase and program packets really change. It only
// turns one received report into the reports it answers with; timing, queues
// and the wire log belong to the transport around it (in-process or a pipe).
//
// Memory is kept per region in flat arrays of bytes (regions that overlap
// share one array), in pages of at most 1 MiB that are taken only when a byte
// in them is first written, so a large device that is mostly blank costs
// little and a fully programmed one costs about its own size.
//
// Program packets run on: a packet that follows another without an end marker
// between them continues at the byte after the last one written, whatever its
// address field says (the device buffers a stream of program data). Only the
// first packet after an erase, an end marker or a reset is placed by its
// address, at the first byte of that address unit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/wire.h"

namespace qm::sim {

using Report = std::array<std::uint8_t, kReportSize>;

struct RegionSpec {
    std::uint8_t type = 1;
    std::uint32_t address = 0;  // address units
    std::uint32_t size = 0;     // address units
};

struct DeviceConfig {
    std::uint8_t familyCode = 2;       // 1 and 3: one byte per address, 2: two
    std::uint8_t packetDataSize = 56;  // reported in the query response
    std::vector<RegionSpec> regions;
    // When set, the query is answered with exactly these bytes instead of the
    // response built from the fields above (for hostile or odd answers).
    std::optional<Report> queryResponse;
    // With two bytes per address the high byte of every odd address is not
    // implemented: it reads as 0x00 whatever is written (byte address b with
    // (b + 1) % 4 == 0).
    bool phantomBytes = true;
    // The memory starts out holding exampleFirmware(*this) (sim/example_firmware.h)
    // instead of being blank.
    bool exampleFirmware = false;
};

class BootloaderModel {
public:
    explicit BootloaderModel(DeviceConfig config);

    const DeviceConfig& config() const { return config_; }
    // Bytes per address unit the family implies (1 or 2; 1 for unknown families).
    std::uint32_t bytesPerAddress() const;

    // Handles one 65-byte report written by the host; appends its answers.
    void receive(const Report& report, std::vector<Report>& answers);

    // Device memory by byte address (address unit * bytesPerAddress + byte).
    std::uint8_t readByte(std::uint64_t byteAddress) const;
    void writeByte(std::uint64_t byteAddress, std::uint8_t value);
    std::uint8_t blankValue(std::uint64_t byteAddress) const;
    // Content of region i (size * bytesPerAddress bytes).
    std::vector<std::uint8_t> regionBytes(std::size_t region) const;
    bool inRegion(std::uint64_t byteAddress) const;

    Report queryResponse() const;

    std::size_t eraseCount() const { return erases_; }
    std::size_t resetCount() const { return resets_; }
    std::size_t programCount() const { return programs_; }
    std::size_t programEndCount() const { return programEnds_; }
    std::size_t strayWrites() const { return strayWrites_; }
    std::size_t unknownCommands() const { return unknown_; }
    // Packets that ran on from the one before although their address field
    // names another address unit than the one they continue in.
    std::size_t runOnMismatches() const { return runOnMismatches_; }
    // Bytes of memory pages taken so far (what the model's memory costs).
    std::size_t storedBytes() const;

private:
    // One stretch of memory: the byte addresses [start, end) of one region, or
    // of several regions that overlap or touch.
    struct Span {
        std::uint64_t start = 0, end = 0;
        std::vector<std::vector<std::uint8_t>> pages;  // empty: blank throughout
    };

    void erase();
    bool phantom(std::uint64_t byteAddress) const;
    const Span* spanOf(std::uint64_t byteAddress) const;
    void program(const Report& in, std::uint32_t address, std::uint8_t length);

    DeviceConfig config_;
    std::vector<Span> spans_;                        // sorted, disjoint
    std::map<std::uint64_t, std::uint8_t> outside_;  // bytes set outside every region (tests only)
    std::optional<std::uint64_t> runOn_;             // byte address the next program packet continues at
    std::size_t erases_ = 0, resets_ = 0, programs_ = 0, programEnds_ = 0, strayWrites_ = 0, unknown_ = 0;
    std::size_t runOnMismatches_ = 0;
};

}  // namespace qm::sim
