#pragma once
// A light look at Intel HEX text for the checks the host makes before it
// touches a device: is there an end-of-file record, and which byte ranges do
// the data records cover. The library's loader stays the judge of the format;
// this only fills in what its report does not carry.

#include <cstdint>
#include <string>
#include <vector>

namespace qm::cli {

struct ByteRange {
    std::uint64_t first;
    std::uint64_t end;  // not included
};

struct HexScan {
    bool endOfFileRecord = false;
    std::vector<ByteRange> data;  // merged, in address order
};

HexScan scanHex(const std::string& text);
// The parts of `data` outside every one of `inside` (both merged and ordered).
std::vector<ByteRange> outside(const std::vector<ByteRange>& data, std::vector<ByteRange> inside);

}  // namespace qm::cli
