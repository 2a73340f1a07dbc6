#pragma once
// What a HEX load's report means for an update, judged in one place for the
// single-device flow, the gang runner and `inspect`: refusals before the erase
// and warnings with the first addresses or lines.

#include <string>
#include <vector>

#include <quillmere/session.h>

#include "input.h"

namespace qm::cli {

struct Judgement {
    int exit = 0;                       // 0: the file may be programmed
    std::string status;                 // a short name of the refusal for JSON ("another device", "strict", ...)
    std::string refusal;                // one sentence, "" when not refused
    std::vector<std::string> warnings;  // one sentence each
};

struct JudgeRules {
    bool strict = false;  // every finding refuses, and any byte outside the device
    bool force = false;   // a file that looks built for another device is programmed anyway
};

// The bytes of the file a load leaves unprogrammed: those outside every
// region and the non-zero ones where a two-byte device stores nothing.
std::uint64_t bytesLost(const qm_hex_report& report);

// When a load lost bytes, the same file checked against the same regions at
// the other width (one byte per address instead of two, or two instead of
// one), for judgeLoad(): false when the map cannot be used at that width or
// the check fails.
bool checkOtherWidth(const HexSource& source, const qm_memory_map& map, std::uint32_t loadFlags, qm_hex_report& other);

// `report` of a successful load of the file (named `shown`) against `map`.
// Refused (65) as built for another device, unless `force`:
//  - it places nothing in a program-memory region (every region type but the
//    configuration type);
//  - more than half of its data bytes would not be programmed (outside every
//    region, or non-zero where the device stores nothing);
//  - it loses 16 bytes or more here and `otherWidth` (checkOtherWidth()'s
//    report, NULL when not run) loses none: the file fits the same regions
//    exactly at the other width, the mark of a file built for the other
//    family of devices (a stray byte or two is only a warning).
// With `strict`, also any dropped byte, conflict, unknown record, filler data
// or an incomplete conflict check.
Judgement judgeLoad(const qm_hex_report& report, const qm_memory_map& map, const std::string& shown, JudgeRules rules,
                    const qm_hex_report* otherWidth = nullptr);

// What a success line adds when bytes of the file were not programmed:
// "; 424 bytes of the file were not programmed (424 outside the device's
// memory)", or "" when every byte was. `leftOut`: the configuration regions
// were left out (--skip-config), and their bytes count too. `ahead`: "would
// not be programmed" (a dry run).
std::string notProgrammedText(const qm_hex_report& report, const qm_memory_map& map, bool leftOut, bool ahead = false);
std::uint64_t bytesNotProgrammed(const qm_hex_report& report, const qm_memory_map& map, bool leftOut);

// "0x0800-0x0BFF, 0x1F00000-0x1F00017" for ranges of byte addresses.
std::string rangesText(const qm_byte_range* ranges, std::uint32_t count);
// "0x000123" for a byte address.
std::string hexAddress(std::uint64_t address, int digits = 0);

}  // namespace qm::cli
