// quillmere: update or reset a device with a HID-class bootloader from the
// command line, or do the same against a simulated device.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/wire.h"
#include "example_device.h"
#include "explain.h"
#include "host/contract.h"
#include "image/memory_map.h"
#include "progress.h"
#include "quillmere.h"
#include "sim/sim_platform.h"

namespace {

constexpr const char* kUsage =
    "usage: quillmere [options] update FILE.hex\n"
    "       quillmere [options] reset\n"
    "       quillmere make-example FILE.hex\n"
    "\n"
    "Commands:\n"
    "  update FILE.hex   erase, program and verify the device from an Intel HEX file, then reset it\n"
    "  reset             tell the device's bootloader to reset\n"
    "  make-example FILE write an example HEX file for the default simulated device\n"
    "\n"
    "Options:\n"
    "  --simulate              run against a simulated bootloader device instead of real hardware\n"
    "  --family N              simulated device family (1 or 3: one byte per address, 2: two; default 2)\n"
    "  --packet-size N         simulated payload bytes per packet (default 56)\n"
    "  --region TYPE:ADDR:SIZE simulated memory region (address units; repeat for each region;\n"
    "                          type 3 regions are programmed first and not verified)\n"
    "  --virtual-clock         let the simulation's waits pass at once instead of in real time\n"
    "  -h, --help              show this help\n"
    "\n"
    "Exit status: 0 success, 1 the update or reset failed, 2 bad usage.\n";

struct Options {
    std::string command;
    std::string file;
    bool simulate = false;
    bool virtualClock = false;
    qm::sim::DeviceConfig device = qm::example::defaultDevice();
    bool regionsGiven = false;
    bool simulationOptions = false;  // an option that only means something with --simulate
};

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "quillmere: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

std::uint32_t number(const std::string& text, const char* what, std::uint64_t max) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > max || text[0] == '-')
        usageError(std::string("bad ") + what + ": '" + text + "'");
    return static_cast<std::uint32_t>(v);
}

qm::sim::RegionSpec region(const std::string& text) {
    const auto a = text.find(':');
    const auto b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos) usageError("a region is TYPE:ADDRESS:SIZE, not '" + text + "'");
    qm::sim::RegionSpec r;
    r.type = static_cast<std::uint8_t>(number(text.substr(0, a), "region type", 254));
    r.address = number(text.substr(a + 1, b - a - 1), "region address", 0xFFFFFFFFu);
    r.size = number(text.substr(b + 1), "region size", 0xFFFFFFFFu);
    return r;
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--simulate") {
            o.simulate = true;
        } else if (arg == "--virtual-clock") {
            o.virtualClock = o.simulationOptions = true;
        } else if (arg == "--family") {
            o.simulationOptions = true;
            o.device.familyCode = static_cast<std::uint8_t>(number(value(), "family", 255));
        } else if (arg == "--packet-size") {
            o.simulationOptions = true;
            o.device.packetDataSize = static_cast<std::uint8_t>(number(value(), "packet size", 255));
        } else if (arg == "--region") {
            if (!o.regionsGiven) o.device.regions.clear();
            o.regionsGiven = o.simulationOptions = true;
            if (o.device.regions.size() == qm::kMemoryRegionSlots)
                usageError("a device lists at most " + std::to_string(qm::kMemoryRegionSlots) + " regions");
            o.device.regions.push_back(region(value()));
        } else if (arg.size() > 1 && arg[0] == '-') {
            usageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) usageError("no command given");
    o.command = positional[0];
    if (o.command == "update" || o.command == "make-example") {
        if (positional.size() != 2) usageError(o.command + " takes one FILE");
        o.file = positional[1];
    } else if (o.command == "reset") {
        if (positional.size() != 1) usageError("reset takes no arguments");
    } else {
        usageError("unknown command '" + o.command + "'");
    }
    if (o.simulationOptions && !o.simulate)
        usageError("--family, --packet-size, --region and --virtual-clock need --simulate");
    return o;
}

int makeExample(const std::string& file) {
    std::ofstream out(file, std::ios::binary);
    out << qm::example::exampleHexText();
    out.close();
    if (!out) {
        std::fprintf(stderr, "quillmere: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("wrote %s for the default simulated device\n", file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (options.command == "make-example") return makeExample(options.file);

    std::unique_ptr<qm::sim::SimPlatform> simulated;
    if (options.simulate) {
        std::unique_ptr<qm::sim::Clock> clock;
        if (!options.virtualClock) clock = std::make_unique<qm::sim::RealClock>();
        simulated = std::make_unique<qm::sim::SimPlatform>(std::move(clock));
        auto device = simulated->addBootloader(options.device);
        // USB full speed: one report per 1 ms frame each way.
        device->timing.reportIntervalUs = 1000;
        device->timing.answerLatencyUs = 1000;
    }
    qm::platform::Platform& os = simulated ? static_cast<qm::platform::Platform&>(*simulated) : qm::platform::current();
    qm::cli::ProgressPlatform progress(os, stderr, isatty(STDERR_FILENO) != 0);
    qm::platform::install(&progress);

    bool ok = false;
    std::string why;
    if (options.command == "update") {
        ok = PerformFirmwareUpdate(options.file.c_str());
        progress.finish();
        if (!ok) why = qm::cli::explainUpdateFailure();
    } else {
        IssueDeviceReset();
        const qm::host::ContractState& contract = qm::host::contract();
        ok = contract.Status && contract.session.ResetThreadResults == qm::RESULT_SUCCESS;
        if (!ok) why = qm::cli::explainResetFailure();
    }
    qm::platform::install(nullptr);

    std::fputc('\n', stdout);  // ends the library's run-together progress messages
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "quillmere: %s failed: %s\n", options.command.c_str(), why.c_str());
        return 1;
    }
    std::printf(options.command == "update" ? "firmware update succeeded\n" : "reset sent to the device\n");
    return 0;
}
