#pragma once
// Shows how far programming and verifying have come. It sits between the
// library and the platform it runs over and watches the reports go by, reading
// the memory map the query left; it changes nothing the library prints,
// stores or sends.

#include <cstdint>
#include <cstdio>
#include <string>

#include "image/memory_map.h"
#include "platform/forwarding_platform.h"

namespace qm::cli {

class ProgressPlatform final : public platform::ForwardingPlatform {
public:
    ProgressPlatform(platform::Platform& inner, std::FILE* out, bool terminal)
        : ForwardingPlatform(inner), out_(out), terminal_(terminal) {}
    // Ends a bar left open (a failed update).
    void finish();

    std::uint32_t writeReport(platform::Handle c, const std::uint8_t* report) override;
    std::uint32_t startWrite(platform::Handle c, const std::uint8_t* report, platform::Overlapped& r) override;
    void sleep(std::uint32_t ms) override;

private:
    enum class Phase { Idle, Erasing, Programming, Verifying };
    void observe(const std::uint8_t* report);
    void enter(Phase phase);
    void show(unsigned percent);
    double fractionOf(std::uint32_t address, std::uint32_t units, bool verifying);

    std::FILE* out_;
    bool terminal_;
    Phase phase_ = Phase::Idle;
    int shown_ = -1;
    bool barOpen_ = false;
    std::uint64_t reached_[kMemoryRegionSlots] = {};
};

}  // namespace qm::cli
