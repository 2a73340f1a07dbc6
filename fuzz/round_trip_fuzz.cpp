// libFuzzer target: a HEX file through load, program, read back, save and load again.
#include <cstdio>
#include <cstdlib>

#include "checks/round_trip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto problems = qm::fuzz::CheckRoundTripInput(data, size);
    for (const auto& p : problems) std::fprintf(stderr, "round trip invariant broken: %s\n", p.c_str());
    if (!problems.empty()) std::abort();
    return 0;
}
