#pragma once
// A memory map set up directly (no query), a simulated bootloader with the same
// regions and geometry, found by the device search; helpers to fill images and
// device memory and to look at the wire.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "image/memory_map.h"
#include "link/search.h"
#include "common/wire.h"
#include "support/sim_fixture.h"

namespace qm::test {

inline std::uint32_t le32At(const sim::Report& r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | (static_cast<std::uint32_t>(r[at + 1]) << 8) |
           (static_cast<std::uint32_t>(r[at + 2]) << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}

// A request or data report as the wire carries it: command, address, length and
// the payload right-aligned in `data`.
inline sim::Report dataReport(std::uint8_t command, std::uint32_t address, std::uint8_t length,
                              const std::uint8_t* payload = nullptr) {
    sim::Report r{};
    r[1] = command;
    for (int i = 0; i < 4; ++i) r[2 + i] = static_cast<std::uint8_t>(address >> (8 * i));
    r[6] = length;
    if (payload)
        for (std::size_t k = 0; k < length; ++k) r[65 - length + k] = payload[k];
    return r;
}

struct Request {
    std::uint32_t address;
    std::uint8_t length;
    bool operator==(const Request&) const = default;
};
inline void PrintTo(const Request& r, std::ostream* out) { *out << r.address << ":" << unsigned(r.length); }

class MapTest : public SimTest {
public:
    // familyCode 2: two bytes per address; 1: one.
    void setUpDevice(std::uint8_t familyCode, std::uint8_t packet, std::vector<sim::RegionSpec> regions,
                     bool phantomBytes = true) {
        ASSERT_TRUE(s.map.resetMemoryMap());
        setMemoryMap(s.map, familyCode == 2 ? 2 : 1, regions);
        s.map.bytesPerPacket = packet;
        s.map.rebuildMemoryRegions();

        sim::DeviceConfig config;
        config.familyCode = familyCode;
        config.packetDataSize = packet;
        config.regions = std::move(regions);
        config.phantomBytes = phantomBytes;
        device = os.addBootloader(config);
        ASSERT_TRUE(tryToFindHidDeviceFromVidPid(s.link));
    }

    std::uint8_t* image(std::uint8_t i) { return s.map.getMemoryRegion(i); }
    std::size_t contentBytes(std::uint8_t i) const {
        return static_cast<std::size_t>(s.map.memoryRegions[i].size.get()) * s.map.bytesPerAddress;
    }
    std::uint64_t byteAddress(std::uint8_t i, std::size_t offset) const {
        return static_cast<std::uint64_t>(s.map.memoryRegions[i].address.get()) * s.map.bytesPerAddress + offset;
    }

    // Deterministic, non-blank content in [from, to) of image i.
    void fillContent(std::uint8_t i, std::size_t from, std::size_t to, std::uint32_t seed = 1) {
        std::uint32_t x = seed * 2654435761u + 12345u;
        for (std::size_t k = from; k < to; ++k) {
            x = x * 1103515245u + 12345u;
            auto v = static_cast<std::uint8_t>(x >> 16);
            if (v == 0xFF) v = 0x5A;
            image(i)[k] = v;
        }
    }

    // With two bytes per address: filler bytes back at their blank 0x00, as the
    // device reads its unimplemented bytes.
    void blankFillers(std::uint8_t i) {
        if (s.map.bytesPerAddress != 2) return;
        for (std::size_t k = 0; k < contentBytes(i); ++k)
            if (isFillerByte(2, byteAddress(i, k))) image(i)[k] = 0x00;
    }

    // The device's memory holds what every image holds (content bytes).
    void deviceHoldsImages() {
        for (std::uint8_t i = 0; i < s.map.memoryRegionsDetected; ++i)
            for (std::size_t k = 0; k < contentBytes(i); ++k)
                device->model().writeByte(byteAddress(i, k), image(i)[k]);
    }

    // The reports the device received with this command, in order.
    std::vector<sim::Report> received(std::uint8_t command) const {
        std::vector<sim::Report> out;
        for (const sim::Report& r : device->received())
            if (r[1] == command) out.push_back(r);
        return out;
    }
    std::vector<Request> readRequests() const {
        std::vector<Request> out;
        for (const sim::Report& r : received(CMD_READ_DATA)) out.push_back({le32At(r, 2), r[6]});
        return out;
    }

    // Most read requests the device had received and not yet answered at once.
    std::size_t maxUnanswered() const {
        std::size_t now = 0, most = 0;
        for (const sim::WireEntry& e : device->wireLog()) {
            if (e.direction == sim::Direction::ToDevice && e.bytes[1] == CMD_READ_DATA) most = std::max(most, ++now);
            if (e.direction == sim::Direction::FromDevice && now > 0) --now;
        }
        return most;
    }

    void expectNothingLeftOpen() {
        EXPECT_EQ(os.openChannels(), 0u);
        EXPECT_EQ(os.openEvents(), 0u);
    }

    std::shared_ptr<sim::SimDevice> device;
};

}  // namespace qm::test
