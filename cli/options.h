#pragma once
// The command line of quillmere: the commands, their options, the help of
// each, and the checks of every value before anything else runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::cli {

struct SimRegion {
    std::uint8_t type;
    std::uint32_t address, size;
};

struct Options {
    std::string command;
    std::string file;
    bool json = false, verbose = false, quiet = false;
    bool strict = false, dryRun = false, fixedWaits = false, skipConfig = false, force = false;
    std::string device, port, serial, logFile, mapFile;
    std::vector<std::string> devices;  // --device, given once or several times
    bool all = false, mixed = false;
    std::size_t count = 0;
    std::optional<std::uint32_t> region;      // read --region N
    std::optional<std::uint32_t> waitMs;      // --wait[=SECONDS]
    std::uint32_t readyBoundMs = 0;           // 0: the library's bound (30 s)
    // Simulation.
    bool simulate = false, virtualClock = false, simOptions = false;
    unsigned family = 2, packetSize = 56;
    std::vector<SimRegion> simRegions;
    unsigned busyAfterErase = 0, accessDenied = 0, simCount = 1;
    std::string simSerial, simPort, simMemory;

    bool gang() const { return all || devices.size() > 1; }
};

// What parsing the command line decided: run `options`, or print `text`
// (help, version) and exit with `exit`, or refuse with `error` (exit 64).
struct Parsed {
    enum class Action { Run, Print, Refuse } action = Action::Run;
    Options options;
    std::string text;
    std::string error;
    int exit = 0;
    bool json = false;  // --json was given (even on a line that is refused)
};

Parsed parseCommandLine(int argc, char** argv, const std::string& versionText);

// The `sim:` path of simulated device `index` the options describe.
std::string simPath(const Options& o, unsigned index);
// make-example's device: the family and regions the options describe, its
// memory holding the example firmware, on a virtual clock.
std::string exampleSimPath(const Options& o);

}  // namespace qm::cli
