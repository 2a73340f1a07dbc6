// Mutation check of the verify pass: after programming, every single device
// byte of a region is changed in turn. The verify pass must fail for each byte
// that is not a filler byte, name that byte, and pass for each filler byte.

#include <gtest/gtest.h>

#include <string>

#include "map_fixture.h"
#include "protocol/program.h"
#include "protocol/readback.h"

namespace qm {
namespace {

struct MutationCase {
    const char* name;
    std::uint8_t familyCode;
    std::uint8_t packet;
    // With phantom bytes the device reads the high byte of every odd address
    // as 0x00 whatever is written: those filler bytes cannot be changed on the
    // device at all. Without them every byte can be, fillers included.
    bool phantomBytes;
};
void PrintTo(const MutationCase& c, std::ostream* out) { *out << c.name; }

class VerifyMutation : public test::MapTest, public ::testing::WithParamInterface<MutationCase> {};

TEST_P(VerifyMutation, EveryChangedByteFailsTheVerifyPassExceptFillers) {
    const MutationCase& c = GetParam();
    // Two small regions; the second is read after the first, so a change in it
    // is only found when the first region passed. The second starts at an odd
    // address: with two bytes per address its filler bytes are image offsets
    // 1, 5, 9, ... (byte addresses 4n + 3), not 3, 7, 11, ...
    setUpDevice(c.familyCode, c.packet, {{1, 0x400, 60}, {1, 0x801, 9}}, c.phantomBytes);
    const std::uint32_t b = s.map.bytesPerAddress;
    fillContent(0, 0, contentBytes(0), 3);
    fillContent(1, 0, contentBytes(1), 4);
    // Filler bytes in the images hold non-blank values on purpose: the verify
    // pass must pass over them whatever they hold.
    ASSERT_TRUE(programDevice(s));

    std::size_t failures = 0, fillers = 0;
    for (std::uint8_t i = 0; i < s.map.memoryRegionsDetected; ++i) {
        for (std::size_t k = 0; k < contentBytes(i); ++k) {
            const std::uint64_t at = byteAddress(i, k);
            const bool filler = isFillerByte(b, at);
            const std::uint8_t was = device->model().readByte(at);
            device->model().writeByte(at, static_cast<std::uint8_t>(was ^ 0xA5));
            const bool changed = device->model().readByte(at) != was;
            ASSERT_EQ(changed, !(filler && c.phantomBytes)) << "region " << int{i} << " offset " << k;

            s.lastError = Error{};
            const bool passed = verifyDevice(s);
            if (filler) {
                ++fillers;
                EXPECT_TRUE(passed) << "filler byte, region " << int{i} << " offset " << k;
            } else {
                ++failures;
                EXPECT_FALSE(passed) << "region " << int{i} << " offset " << k;
                const Error& e = s.lastError;
                EXPECT_EQ(e.kind, ErrorKind::Verify);
                EXPECT_EQ(e.region, i);
                const std::uint32_t address = s.map.memoryRegions[i].address.get() + static_cast<std::uint32_t>(k / b);
                EXPECT_EQ(e.at, address) << "offset " << k;
                EXPECT_EQ(e.message.substr(0, e.message.find(" where")),
                          "verify failed: device address " + hexNumber(address) + " (byte " + std::to_string(k % b) +
                              ") reads " + hexNumber(static_cast<std::uint8_t>(was ^ 0xA5)))
                    << "offset " << k;
            }
            device->model().writeByte(at, was);
            expectNothingLeftOpen();
        }
    }
    EXPECT_EQ(failures + fillers, contentBytes(0) + contentBytes(1));
    // 120 bytes from byte address 0x800: 30 fillers; 18 bytes from 0x1002:
    // 0x1003, 0x1007, 0x100B, 0x100F and 0x1013.
    EXPECT_EQ(fillers, b == 2 ? 30u + 5u : 0u);
    // Back as programmed, the device passes again.
    EXPECT_TRUE(verifyDevice(s));
}

INSTANTIATE_TEST_SUITE_P(
    AddressWidths, VerifyMutation,
    ::testing::Values(MutationCase{"OneBytePerAddress", 1, 56, true},
                      MutationCase{"OneBytePerAddressOddPacket", 1, 57, true},
                      MutationCase{"TwoBytesPerAddress", 2, 56, true},
                      // Advance 29: every second answer starts at an image offset of 2 mod 4.
                      MutationCase{"TwoBytesPerAddressPacket58", 2, 58, true},
                      MutationCase{"TwoBytesPerAddressFillersStored", 2, 56, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qm
