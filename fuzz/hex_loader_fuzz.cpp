// libFuzzer target: the Intel HEX loader over a memory map taken from the input.
#include <cstdio>
#include <cstdlib>

#include "checks/hex_loader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto problems = qm::fuzz::CheckHexLoaderInput(data, size);
    for (const auto& p : problems) std::fprintf(stderr, "hex loader invariant broken: %s\n", p.c_str());
    if (!problems.empty()) std::abort();
    return 0;
}
