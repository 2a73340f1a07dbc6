/*
 * Watches the reports on their way to the device and draws progress from them, then passes each
 * one on unchanged. The command in a report selects the phase, and its address and length are set
 * against the library's memory map to get a percentage. State lasts for one phase: entering
 * another closes the open bar and starts the count again.
 */
#include "progress.h"

#include "host/library_state.h"
#include "protocol/report.h"

namespace qm::cli {

std::uint32_t ProgressPlatform::writeReport(platform::Handle c, const std::uint8_t* report) {
    observe(report);
    return inner().writeReport(c, report);
}

std::uint32_t ProgressPlatform::startWrite(platform::Handle c, const std::uint8_t* report, platform::Overlapped& r) {
    observe(report);
    return inner().startWrite(c, report, r);
}

// Ends an open bar before a real wait, so that text printed meanwhile starts on its own line. The
// phase and its count are kept, and the next new percentage opens another bar.
void ProgressPlatform::sleep(std::uint32_t ms) {
    if (ms > 0 && phase_ != Phase::Idle && phase_ != Phase::Erasing) finish();
    inner().sleep(ms);
}

void ProgressPlatform::enter(Phase phase) {
    if (phase == phase_) return;
    finish();
    phase_ = phase;
    shown_ = -1;
    // Programming and verifying walk the same regions, so the marks of one phase would make the
    // next start at 100 %.
    for (auto& r : reached_) r = 0;
    std::fflush(stdout);  // the library's own messages come first
    if (phase == Phase::Erasing) {
        std::fputs(terminal_ ? "\nerasing the device...\n" : "erasing the device\n", out_);
        std::fflush(out_);
    }
}

// Keeps the furthest point reached in each region and divides their sum by the total size. With
// regions of 1000 and 3000 units, 100 units at offset 500 of the first give 600 / 4000, or 15 %.
// Without a map, or with nothing to count, the result is 0.
double ProgressPlatform::fractionOf(std::uint32_t address, std::uint32_t units, bool verifying) {
    if (!memoryRegions) return 0;
    std::uint64_t total = 0, done = 0;
    for (std::uint8_t i = 0; i < memoryRegionsDetected && i < kMemoryRegionSlots; ++i) {
        const _MEMORY_REGION& r = memoryRegions[i];
        if (verifying && r.type == REGION_UNVERIFIED) continue;
        const std::uint64_t start = r.address, size = r.size;
        if (address >= start && address < start + size) {
            const std::uint64_t end = std::min<std::uint64_t>(address - start + units, size);
            // The mark only moves forward, so a block sent again does not pull the progress back.
            if (end > reached_[i]) reached_[i] = end;
        }
        total += size;
        done += reached_[i];
    }
    return total ? static_cast<double>(done) / static_cast<double>(total) : 0;
}

void ProgressPlatform::observe(const std::uint8_t* bytes) {
    const auto& report = *reinterpret_cast<const _BOOTLOADER_COMMAND*>(bytes);
    const std::uint32_t b = bytesPerAddress ? bytesPerAddress : 1;
    switch (report.command) {
    case CMD_ERASE:
        enter(Phase::Erasing);
        break;
    case CMD_PROGRAM:
        enter(Phase::Programming);
        show(static_cast<unsigned>(100 * fractionOf(report.address, report.length / b, false)));
        break;
    case CMD_READ_DATA:
        enter(Phase::Verifying);
        // Lengths are in bytes, the map in address units. Reads round up: 5 bytes at 2 per address
        // count as 3 units.
        show(static_cast<unsigned>(100 * fractionOf(report.address, (report.length + b - 1) / b, true)));
        break;
    case CMD_RESET:
        finish();
        break;
    default:
        break;
    }
}

void ProgressPlatform::show(unsigned percent) {
    if (percent > 100) percent = 100;
    const char* what = phase_ == Phase::Programming ? "programming" : "verifying  ";
    if (terminal_) {
        if (static_cast<int>(percent) == shown_) return;
        constexpr unsigned width = 40;
        std::string bar(width, ' ');
        for (unsigned i = 0; i < width * percent / 100; ++i) bar[i] = '#';
        std::fprintf(out_, "\r%s [%s] %3u%%", what, bar.c_str(), percent);
        barOpen_ = true;
    } else {
        // Plain lines in steps of 10 %.
        const int step = static_cast<int>(percent / 10 * 10);
        // shown_ starts at -1, so 0 % is printed. After that just a higher step is: 47 gives 40,
        // and 49 then prints nothing.
        if (step <= shown_) return;
        std::fprintf(out_, "%s %d%%\n", phase_ == Phase::Programming ? "programming" : "verifying", step);
        percent = static_cast<unsigned>(step);
    }
    shown_ = static_cast<int>(percent);
    std::fflush(out_);
}

void ProgressPlatform::finish() {
    if (barOpen_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        barOpen_ = false;
    }
}

}  // namespace qm::cli
