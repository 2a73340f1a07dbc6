#pragma once
// Pieces of the session's images both update flows need.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quillmere/session.h>

namespace qm::cli {

// Whether the load placed a byte in a configuration region (of the type
// QM_REGION_UNVERIFIED).
bool setsConfiguration(const qm_memory_map& map, const qm_hex_report& report);

// A configuration value the file sets: a unit of a region of the
// configuration type, with the device's current value where it was read.
struct ConfigValue {
    std::uint32_t region;
    std::uint64_t address;  // address unit
    std::uint32_t value;
    std::optional<std::uint32_t> current;
};

std::uint32_t unitValue(const std::uint8_t* bytes, std::uint64_t unit, std::uint32_t bytesPerAddress);
// Only the units the file gives a byte of (with more placed ranges than the
// report keeps: the units that are not blank), from the session's images.
std::vector<ConfigValue> configValues(qm_session* session, const qm_memory_map& map, const qm_hex_report& report);
// "configuration values the file sets (written, not verified):" and one line
// per value; `currentAsked`: the device was asked for its values (say where it did not answer).
std::string configText(const std::vector<ConfigValue>& values, std::uint32_t bytesPerAddress, bool currentAsked);

}  // namespace qm::cli
