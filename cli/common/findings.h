#pragma once
// What a HEX load's report means for an update, judged in one place for the
// single-device flow, the gang runner and `inspect`: refusals before the erase
// and warnings with the first addresses or lines.

#include <string>
#include <vector>

#include <quillmere/session.h>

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

// `report` of a successful load of `path` against `map`. Refused (65): the
// file places nothing in a program-memory region (every region type but the
// configuration type), or drops more bytes than the whole device holds,
// unless `force`; with `strict`, any dropped byte, conflict, unknown record,
// filler data or an incomplete conflict check.
Judgement judgeLoad(const qm_hex_report& report, const qm_memory_map& map, const std::string& path, JudgeRules rules);

// "0x0800-0x0BFF, 0x1F00000-0x1F00017" for ranges of byte addresses.
std::string rangesText(const qm_byte_range* ranges, std::uint32_t count);
// "0x000123" for a byte address.
std::string hexAddress(std::uint64_t address, int digits = 0);

}  // namespace qm::cli
