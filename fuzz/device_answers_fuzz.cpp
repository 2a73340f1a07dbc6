// libFuzzer target: a whole firmware update against a device whose answers come from the input.
#include <cstdio>
#include <cstdlib>

#include "checks/device_answers_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto problems = qm::fuzz::CheckDeviceAnswersInput(data, size);
    for (const auto& p : problems) std::fprintf(stderr, "device answers invariant broken: %s\n", p.c_str());
    if (!problems.empty()) std::abort();
    return 0;
}
