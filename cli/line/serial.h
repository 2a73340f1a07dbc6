#pragma once
// Serial numbers written into each device's image: the value of a number in
// the form a job asks for, where its bytes go in device memory, and the HEX
// records that put them there.
//
// Forms: a binary counter of 1 to 8 bytes (little or big endian); ASCII
// decimal or hexadecimal digits of a fixed width (leading zeros), after an
// optional ASCII prefix; a 6-byte MAC address, base + number, first octet at
// the lowest address. The number itself comes from the store's counter.
//
// Placement: the value's bytes go to consecutive stored bytes from the byte
// address of device address `address` (address * bytes per address), as
// every byte of a HEX file goes: with two bytes per address the byte a
// device does not store (byte address 4n + 3) is passed over and written as
// its blank 0x00.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/session.h"

namespace qm::line {

enum class SerialFormat { Binary, Decimal, Hex, Mac };
const char* formatName(SerialFormat format);

struct SerialRule {
    SerialFormat format = SerialFormat::Binary;
    std::uint32_t address = 0;  // device address (address units)
    unsigned width = 4;         // binary: bytes; decimal and hex: digits; MAC: 6
    bool bigEndian = false;     // binary only
    std::string prefix;         // decimal and hex: ASCII before the digits
    bool lowercase = false;     // hex digits
    std::uint64_t first = 1;    // numbers the store hands out, first to last
    std::uint64_t last = 0;
    std::uint64_t macBase = 0;  // MAC: the value is macBase + number
    std::string series = "default";  // the store's counter
    bool overFirmware = false;  // the value may replace bytes the firmware sets
    bool keepExisting = false;  // a device that carries a value keeps it
};

// The largest number a store hands out: its counter (a signed 64-bit column)
// holds the next number, one more.
inline constexpr std::uint64_t kLargestNumber = 0x7FFFFFFFFFFFFFFEull;

// "" when the rule holds together; otherwise one sentence naming the fault
// (a width outside its range, a range whose end the width cannot hold, ...).
std::string ruleFault(const SerialRule& rule);

// Bytes of the value in device memory.
std::size_t valueSize(const SerialRule& rule);
// The value of `number` (ruleFault() must be "" and number in the range).
std::vector<std::uint8_t> encode(const SerialRule& rule, std::uint64_t number);
// The value as records and messages show it: decimal for a binary counter,
// the ASCII text for decimal and hex, aa:bb:cc:dd:ee:ff for a MAC address.
std::string valueText(const SerialRule& rule, const std::vector<std::uint8_t>& value);

// What a device already carries at the serial address (read before the erase).
struct Existing {
    enum class Kind { Blank, Carried, Foreign } kind = Kind::Blank;
    std::string text;  // Carried: as valueText() shows it; Foreign: why it is not one
};
Existing judgeExisting(const SerialRule& rule, const std::vector<std::uint8_t>& bytes);

// The byte addresses (as a HEX file counts them) of the value's bytes, in order.
std::vector<std::uint64_t> byteAddresses(std::uint8_t bytesPerAddress, std::uint32_t address, std::size_t count);

// "" when the value's bytes lie inside one region of `map` that is read
// back; otherwise one sentence.
std::string placementFault(const SerialRule& rule, const qm_memory_map& map);
// The index of that region.
std::uint32_t regionOf(const SerialRule& rule, const qm_memory_map& map);

// Intel HEX records (address records first, so that they stand on their own
// after any record of a file) that set the value's bytes, filler bytes 0x00.
std::string valueRecords(std::uint8_t bytesPerAddress, std::uint32_t address, const std::vector<std::uint8_t>& value);

// `firmware` (HEX text) with `records` put before its end-of-file record;
// std::nullopt when it has none.
std::optional<std::string> withRecords(const std::string& firmware, const std::string& records);

}  // namespace qm::line
