// libFuzzer target: session API calls on a simulated device with faults from the input.
#include <cstdio>
#include <cstdlib>

#include "checks/session_calls_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto problems = qm::fuzz::CheckSessionCallsInput(data, size);
    for (const auto& p : problems) std::fprintf(stderr, "session calls invariant broken: %s\n", p.c_str());
    if (!problems.empty()) std::abort();
    return 0;
}
