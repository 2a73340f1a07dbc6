/*
 * Works out which configuration values a loaded HEX file sets and words them for the user.
 * setsConfiguration() needs only the report, while configValues() also reads the session's images,
 * so the file must have been loaded into that session. The current values start out empty, and
 * configText() shows them where they have been filled in.
 */
#include "images.h"

#include <algorithm>

#include "common/filler.h"
#include "findings.h"

namespace qm::cli {

bool setsConfiguration(const qm_memory_map& map, const qm_hex_report& report) {
    const std::uint64_t b = map.bytes_per_address;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        if (r.type != QM_REGION_UNVERIFIED) continue;
        if (report.placed_bytes_beyond) return true;  // more ranges than the report keeps
        const std::uint64_t first = std::uint64_t{r.address} * b, end = first + std::uint64_t{r.size} * b;
        for (std::uint32_t k = 0; k < report.placed_range_count; ++k)
            if (report.placed[k].first < end && first < report.placed[k].end) return true;
    }
    return false;
}

// `unit` counts from the start of the image, not from address 0. The lowest byte comes first:
// 0x34, 0x12 at two bytes per unit give 0x1234.
std::uint32_t unitValue(const std::uint8_t* bytes, std::uint64_t unit, std::uint32_t b) {
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < b; ++k) v |= std::uint32_t{bytes[unit * b + k]} << (8 * k);
    return v;
}

std::vector<ConfigValue> configValues(qm_session* session, const qm_memory_map& map, const qm_hex_report& report) {
    std::vector<ConfigValue> values;
    const std::uint32_t b = map.bytes_per_address;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        if (r.type != QM_REGION_UNVERIFIED) continue;
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (qm_get_image(session, i, &bytes, &size) != QM_OK || !bytes) continue;
        const std::uint64_t first = std::uint64_t{r.address} * b;
        // Stops at the region's end or at the last whole unit the image holds.
        for (std::uint64_t unit = 0; unit < r.size && (unit + 1) * b <= size; ++unit) {
            const std::uint64_t at = first + unit * b;
            // One placed byte is enough to list the unit. With b = 2 and `at` 0x1F00006, a range
            // holding only 0x1F00007 matches.
            bool placed = false;
            for (std::uint32_t k = 0; k < report.placed_range_count && !placed; ++k)
                placed = report.placed[k].first < at + b && at < report.placed[k].end;
            // The kept ranges may miss this unit, so its content decides; one the file sets to the
            // blank value goes unlisted.
            if (!placed && report.placed_bytes_beyond)
                for (std::uint32_t k = 0; k < b && !placed; ++k)
                    placed = bytes[unit * b + k] != blankByte(static_cast<std::uint8_t>(b), at + k);
            if (placed) values.push_back({i, r.address + unit, unitValue(bytes, unit, b), std::nullopt});
        }
    }
    return values;
}


std::string configText(const std::vector<ConfigValue>& values, std::uint32_t bytesPerAddress, bool currentAsked) {
    const int digits = bytesPerAddress == 2 ? 4 : 2;
    std::string text = "configuration values the file sets (written, not verified):";
    for (const ConfigValue& v : values) {
        // Prints the address in units, so 0xF80000 and not the byte address 0x1F00000.
        text += "\n  " + hexAddress(v.address, 6) + ": " + hexAddress(v.value, digits);
        if (v.current) text += *v.current == v.value ? " (unchanged)" : " (now " + hexAddress(*v.current, digits) + ")";
        else if (currentAsked) text += " (current value not read)";
    }
    return text;
}

}  // namespace qm::cli
