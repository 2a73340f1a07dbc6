// quillmere: update, verify, read back, inspect, list and reset devices whose
// bootloader is a HID-class device, over the Quillmere session API; or do the
// same against a simulated device.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <quillmere/session.h>

#include "example_device.h"
#include "exit_codes.h"
#include "flows.h"
#include "gang/command.h"
#include "sink.h"
#include "terminal.h"

// The load options of the command-line host: it judges a missing end-of-file
// record itself, after the load.
static const qm_load_options kCliLoadOptions = [] {
    qm_load_options o = QM_INIT(qm_load_options);
    o.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    return o;
}();

#ifndef QM_PROJECT_VERSION
#  define QM_PROJECT_VERSION "unknown"
#endif

namespace {

using namespace qm::cli;
using nlohmann::json;

constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0    success (with several devices: every one of them)\n"
    "  1    another failure\n"
    "  2    several devices: only some failed, or they failed in different ways (see the summary)\n"
    "  3    verify mismatch: the device's memory differs from the file\n"
    "  64   usage: a bad command line, or several bootloaders and no --device, --port or --serial\n"
    "  65   bad input file: malformed, no end-of-file record, nothing for this device\n"
    "       (with --strict: bytes outside the device's memory)\n"
    "  66   the input file cannot be opened or read\n"
    "  69   no bootloader device found\n"
    "  70   internal error\n"
    "  73   an output file cannot be written (make-example: it exists; use --force)\n"
    "  74   I/O failure with the device (a transfer failed, it stopped answering, it was unplugged)\n"
    "  76   the device answered what the updater cannot use, or it changed\n"
    "  77   permission denied opening the device\n"
    "  130  interrupted (Ctrl-C): the report in flight completed, nothing more was sent, no reset\n";

struct Options {
    std::string command;
    std::string file;
    bool json = false, verbose = false, quiet = false;
    bool strict = false, dryRun = false, fixedWaits = false, skipConfig = false, force = false;
    std::string wait;  // "" not given, "-1" given without seconds
    std::string device, port, serial, logFile;
    std::vector<std::string> devices;  // --device, given once or several times
    bool all = false, mixed = false;
    std::size_t count = 0;
    std::optional<std::uint32_t> region;
    double readyBound = 0;
    // Simulation.
    bool simulate = false, virtualClock = false;
    unsigned family = 2, packetSize = 56;
    std::vector<std::string> regions;
    unsigned busyAfterErase = 0, accessDenied = 0, simCount = 1;
    std::string simSerial, simPort, simMemory;
};

struct SimSpec {
    std::uint8_t type;
    std::uint32_t address, size;
};

bool parseNumber(const std::string& text, std::uint64_t max, std::uint32_t& out) {
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v > max) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool parseRegion(const std::string& text, SimSpec& r) {
    const auto a = text.find(':');
    const auto b = a == std::string::npos ? a : text.find(':', a + 1);
    std::uint32_t type = 0;
    return b != std::string::npos && parseNumber(text.substr(0, a), 254, type) &&
           parseNumber(text.substr(a + 1, b - a - 1), 0xFFFFFFFFu, r.address) &&
           parseNumber(text.substr(b + 1), 0xFFFFFFFFu, r.size) && (r.type = static_cast<std::uint8_t>(type), true);
}

int usage(const std::string& message) {
    std::fprintf(stderr, "quillmere: %s\nRun 'quillmere --help' for the commands and options.\n", message.c_str());
    return kExitUsage;
}

std::string simPath(const Options& o, const std::vector<SimSpec>& regions, unsigned index) {
    std::string name = o.simCount > 1 ? "quillmere-" + std::to_string(index + 1) : "quillmere";
    std::string path = "sim:" + name + "?family=" + std::to_string(o.family) + "&packet=" + std::to_string(o.packetSize);
    for (const SimSpec& r : regions)
        path += "&region=" + std::to_string(r.type) + ":" + std::to_string(r.address) + ":" + std::to_string(r.size);
    path += "&pacing=usb-full-speed&clock=";
    path += o.virtualClock ? "virtual" : "real";
    if (o.busyAfterErase) path += "&busy-after-erase=" + std::to_string(o.busyAfterErase);
    if (o.accessDenied) path += "&access-denied=" + std::to_string(o.accessDenied);
    if (!o.simSerial.empty()) path += "&serial=" + o.simSerial;
    if (!o.simPort.empty()) path += "&port=" + o.simPort + (o.simCount > 1 ? "." + std::to_string(index + 1) : "");
    else if (o.simCount > 1) path += "&port=sim-" + std::to_string(index + 1);
    return path;
}

qm::sim::DeviceConfig exampleDevice(const Options& o, const std::vector<SimSpec>& regions) {
    qm::sim::DeviceConfig device = qm::example::defaultDevice();
    device.familyCode = static_cast<std::uint8_t>(o.family);
    device.packetDataSize = static_cast<std::uint8_t>(o.packetSize);
    if (!regions.empty()) {
        device.regions.clear();
        for (const SimSpec& r : regions) device.regions.push_back({r.type, r.address, r.size});
    }
    return device;
}

int makeExample(const Options& o, const std::vector<SimSpec>& regions, Sink& sink) {
    std::error_code ec;
    if (!o.force && std::filesystem::exists(std::filesystem::u8path(o.file), ec)) {
        sink.error(o.file + " exists; use --force to overwrite it");
        return kExitCannotCreate;
    }
    std::ofstream out(std::filesystem::u8path(o.file), std::ios::binary | std::ios::trunc);
    out << qm::hex::write(qm::example::firmwareFor(exampleDevice(o, regions)), 16);
    out.close();
    if (!out) {
        sink.error("cannot write " + o.file + ": " + std::strerror(errno));
        return kExitCannotCreate;
    }
    sink.step("wrote " + o.file + " for the simulated device (family " + std::to_string(o.family) + ")");
    return kExitOk;
}

// --sim-memory: the simulated device's memory is kept in a HEX file between
// runs. Before the command it is programmed from the file, after it saved.
bool restoreSimMemory(const std::string& path, const std::string& file, Sink& sink) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(file), ec) || std::filesystem::file_size(file, ec) == 0) return true;
    char error[512] = "";
    qm_session* s = nullptr;
    if (qm_open(path.c_str(), &s, error, sizeof error) != QM_OK) {
        sink.error(std::string("--sim-memory: ") + error);
        return false;
    }
    qm_status st = qm_query(s, nullptr);
    if (st == QM_OK) st = qm_load_hex(s, file.c_str(), &kCliLoadOptions, nullptr);
    if (st == QM_OK) st = qm_program(s);
    if (st == QM_ERR_NOTHING_TO_PROGRAM) st = QM_OK;  // a blank device was saved
    if (st != QM_OK) sink.error("--sim-memory: cannot restore " + file + ": " + qm_last_error(s));
    qm_close(s);
    return st == QM_OK;
}

void saveSimMemory(const std::string& path, const std::string& file, Sink& sink) {
    char error[512] = "";
    qm_session* s = nullptr;
    if (qm_open(path.c_str(), &s, error, sizeof error) != QM_OK) return sink.error(std::string("--sim-memory: ") + error);
    if (qm_query(s, nullptr) != QM_OK || qm_save_hex(s, file.c_str()) != QM_OK)
        sink.error("--sim-memory: cannot save " + file + ": " + qm_last_error(s));
    qm_close(s);
}

std::string versionText() {
    const std::uint32_t v = qm_version();
    return std::string("quillmere ") + QM_PROJECT_VERSION + " (session library " + std::to_string(v >> 16) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"quillmere: firmware updates of USB devices whose bootloader is a HID-class device.", "quillmere"};
    // Options are spelt --name on every system; on Windows CLI11 would also
    // take "/name", and an absolute path such as /tmp/app.hex would then be
    // read as an unknown option.
    app.allow_windows_style_options(false);
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.footer(kExitCodes);
    app.set_help_flag("-h,--help", "show this help");
    bool showVersion = false;
    app.add_flag("--version", showVersion, "print the version");
    app.add_flag("--json", o.json, "one JSON object with the result on standard output");
    app.add_flag("-v,--verbose", o.verbose, "also trace each library call and progress report, one per line");
    app.add_flag("-q,--quiet", o.quiet, "print nothing but errors");
    app.add_option("--log", o.logFile, "append one line per device and command to FILE (production record)");
    auto* device = app.add_option("--device", o.devices,
                                  "the bootloader at PATH (as `list` shows it); given several times, all of them at once")
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* port = app.add_option("--port", o.port, "the bootloader on the USB port PORTPATH");
    auto* serial = app.add_option("--serial", o.serial, "the bootloader with serial number TEXT");
    auto* all = app.add_flag("--all", o.all, "update, verify, reset: every attached bootloader at once");
    device->excludes(port)->excludes(serial);
    port->excludes(serial);
    all->excludes(port)->excludes(serial);
    app.add_flag("--mixed", o.mixed, "several devices: allow different memory maps (each its own images)");
    app.add_option("--count", o.count, "--all --wait: stop waiting once N devices are in the run");
    app.add_flag("--wait{-1}", o.wait, "--wait[=SECONDS]: wait for a bootloader to appear (default 30 s)");
    app.add_flag("--strict", o.strict, "refuse a file with bytes outside the device's memory");
    app.add_flag("--dry-run", o.dryRun, "update: check everything, stop before the erase");
    app.add_flag("--fixed-waits", o.fixedWaits, "update: the contract library's fixed waits (about 17.5 s)");
    app.add_flag("--skip-config", o.skipConfig, "update: leave out the configuration regions");
    app.add_option("--ready-bound", o.readyBound, "update: longest wait for the device after the erase, seconds (30)");
    app.add_option("--region", o.regions,
                   "read: only memory map entry N; with --simulate: a simulated region TYPE:ADDR:SIZE (repeatable)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--force", o.force, "make-example: overwrite FILE");
    auto* sim = app.add_option_group("Simulation", "a simulated device instead of real hardware");
    sim->add_flag("--simulate", o.simulate, "use a simulated bootloader (USB full-speed pacing)");
    sim->add_option("--family", o.family, "simulated device family: 1 or 3 one byte per address, 2 two (2)");
    sim->add_option("--packet-size", o.packetSize, "simulated payload bytes per packet (56)");
    sim->add_flag("--virtual-clock", o.virtualClock, "let the simulation's waits pass at once");
    sim->add_option("--busy-after-erase", o.busyAfterErase, "the simulated device takes no report for MS ms after an erase");
    sim->add_option("--access-denied", o.accessDenied, "openings are refused for MS ms after the device appears");
    sim->add_option("--sim-serial", o.simSerial, "the serial number the simulated device reports");
    sim->add_option("--sim-port", o.simPort, "the port path the simulated device reports");
    sim->add_option("--sim-count", o.simCount, "this many simulated devices (1)");
    sim->add_option("--sim-memory", o.simMemory, "keep the simulated device's memory in this HEX file between runs");

    auto command = [&](const char* name, const char* what, const char* fileName) {
        CLI::App* c = app.add_subcommand(name, what);
        c->fallthrough();
        if (fileName) c->add_option(fileName, o.file, "")->required();
        return c;
    };
    command("update", "erase, program and verify the device from FILE.hex, then reset it", "FILE.hex");
    command("verify", "compare the device's memory with FILE.hex (no erase)", "FILE.hex");
    command("read", "save the device's memory (every region, or --region N) as Intel HEX in OUT.hex", "OUT.hex");
    command("info", "show the device's geometry and memory regions", nullptr);
    command("list", "list every attached bootloader: path, port, serial, revision", nullptr);
    command("reset", "tell the device's bootloader to reset (it leaves bootloader mode)", nullptr);
    command("make-example", "write example firmware for the simulated device the options describe", "FILE.hex");
    command("help", "show this help", nullptr);
    command("version", "print the version", nullptr);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }
    if (!app.get_subcommands().empty()) o.command = app.get_subcommands().front()->get_name();
    if (showVersion || o.command == "version") {
        std::printf("%s\n", versionText().c_str());
        return kExitOk;
    }
    if (o.command == "help") {
        std::fputs(app.help().c_str(), stdout);
        return kExitOk;
    }
    if (o.command.empty()) return usage("no command given");
    if (o.verbose && o.quiet) return usage("-v and -q exclude each other");

    // --region: a region index for read, region specs for the simulation.
    std::vector<SimSpec> simRegions;
    if (o.command == "read" && !o.simulate && o.regions.size() > 1) return usage("read takes one --region N");
    for (const std::string& text : o.regions) {
        if (o.command == "read" && text.find(':') == std::string::npos) {
            std::uint32_t n = 0;
            if (!parseNumber(text, QM_MAX_REGIONS, n)) return usage("bad region number '" + text + "'");
            o.region = n;
            continue;
        }
        SimSpec r{};
        if (!parseRegion(text, r)) return usage("a region is TYPE:ADDRESS:SIZE, not '" + text + "'");
        if (simRegions.size() == QM_MAX_REGIONS)
            return usage("a device lists at most " + std::to_string(QM_MAX_REGIONS) + " regions");
        simRegions.push_back(r);
    }
    const bool simOptions = o.virtualClock || !simRegions.empty() || app.count("--family") || app.count("--packet-size") ||
                            o.busyAfterErase || o.accessDenied || !o.simSerial.empty() || !o.simPort.empty() ||
                            app.count("--sim-count") || !o.simMemory.empty();
    if (simOptions && !o.simulate && o.command != "make-example")
        return usage("--family, --packet-size, --region TYPE:ADDR:SIZE, --virtual-clock and the other simulation options need --simulate");
    if (o.simCount < 1 || o.simCount > 16) return usage("--sim-count is 1 to 16");
    if (o.family > 255 || o.packetSize > 255) return usage("--family and --packet-size are below 256");
    std::optional<double> waitSeconds;
    if (!o.wait.empty()) {
        char* end = nullptr;
        const double w = std::strtod(o.wait.c_str(), &end);
        if (*end != '\0' || (w < 0 && o.wait != "-1")) return usage("--wait takes a number of seconds, not '" + o.wait + "'");
        waitSeconds = w < 0 ? 30.0 : w;
    }

    // Several devices at once: --all, or --device given more than once.
    const bool gang = o.all || o.devices.size() > 1;
    if (o.devices.size() == 1) o.device = o.devices.front();
    if (gang && o.command != "update" && o.command != "verify" && o.command != "reset")
        return usage("--all and several --device work with update, verify and reset");
    if (gang && (o.strict || o.dryRun || o.fixedWaits || o.skipConfig || !o.simMemory.empty()))
        return usage("--strict, --dry-run, --fixed-waits, --skip-config and --sim-memory take one device");
    if (!gang && o.mixed) return usage("--mixed needs --all or several --device");
    if (app.count("--count") && !(o.all && waitSeconds)) return usage("--count needs --all and --wait");

    const Verbosity verbosity = o.quiet ? Verbosity::Quiet : o.verbose ? Verbosity::Verbose : Verbosity::Normal;
    ConsoleSink sink(stderr, verbosity, isTerminal(stderr), terminalWidth(stderr));
    if (o.command == "make-example") return makeExample(o, simRegions, sink);

    installInterruptHandler();
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome;
    DeviceRecord chosen;
    CheckedFile file;
    bool haveDevice = false, haveFile = false;
    std::string table;
    json devices = json::array();

    DeviceChoice choice;
    choice.path = o.device;
    choice.port = o.port;
    choice.serial = o.serial;
    choice.waitSeconds = waitSeconds;
    std::vector<std::string> simPaths;
    if (o.simulate) {
        choice.listFlags = QM_LIST_SIMULATED;
        for (unsigned k = 0; k < o.simCount; ++k) {
            simPaths.push_back(simPath(o, simRegions, k));
            sink.trace("simulated device " + simPaths.back());
            char error[512] = "";
            if (qm_declare_simulated_device(simPaths.back().c_str(), error, sizeof error) != QM_OK)
                return usage(std::string("the simulated device: ") + error);
        }
        if (!o.simMemory.empty() && !restoreSimMemory(simPaths.front(), o.simMemory, sink)) return kExitNoInput;
    }

    const bool needsFile = o.command == "update" || o.command == "verify";
    if (needsFile) haveFile = checkFile(o.file, sink, file, outcome);

    if (gang && (!needsFile || haveFile)) {
        qm::gang::Options g;
        g.command = o.command == "update" ? qm::gang::Command::Update
                    : o.command == "verify" ? qm::gang::Command::Verify
                                            : qm::gang::Command::Reset;
        g.hexPath = o.file;
        g.mixed = o.mixed;
        g.readyBoundMs = static_cast<std::uint32_t>(o.readyBound * 1000);
        g.paths = o.devices;
        g.all = o.all;
        g.listFlags = choice.listFlags;
        g.count = o.count;
        if (waitSeconds) g.waitMs = static_cast<std::uint32_t>(*waitSeconds * 1000);
        qm::gang::Presentation p;
        p.json = o.json;
        p.quiet = o.quiet;
        p.terminal = isTerminal(stderr);
        p.width = terminalWidth(stderr);
        qm::gang::RunResult run;
        int exit = qm::gang::runCommand(g, p, std::cout, std::cerr, &run);
        if (!o.logFile.empty())
            for (const qm::gang::DeviceResult& d : run.devices) {
                DeviceRecord record;
                record.path = d.path;
                record.serial = d.serial;
                record.port = d.portPath;
                Outcome result;
                if (d.outcome != qm::gang::Outcome::Succeeded)
                    result.fail(d.outcome == qm::gang::Outcome::Cancelled ? kExitInterrupted
                                : d.exitCode != 0                      ? d.exitCode
                                                                       : kExitFailure,
                                qm::gang::phaseName(d.phase), d.cause.empty() ? run.refusalCause : d.cause, d.status);
                result.state = d.state;
                std::string error;
                if (!appendLogLine(o.logFile, o.command, needsFile ? &file : nullptr, &record, result, error)) {
                    sink.error(error);
                    if (exit == 0) exit = kExitCannotCreate;
                }
            }
        return exit;
    }

    if (o.command == "list") {
        std::vector<DeviceRecord> list;
        std::string error;
        if (!listDevices(choice.listFlags, list, error)) {
            outcome.fail(kExitIo, "device search", "the bootloader devices could not be listed: " + error);
        } else {
            for (const DeviceRecord& d : list) {
                devices.push_back(deviceJson(d));
                table += d.path + "\tport " + (d.port.empty() ? "-" : d.port) + "\tserial " +
                         (d.serial.empty() ? "-" : d.serial) + "\trevision " +
                         (d.hasRevision ? std::to_string(d.revision >> 8) + "." + std::to_string(d.revision & 0xFF) : "-") + "\n";
            }
            if (list.empty()) sink.step("no bootloader device is attached");
        }
        outcome.facts["devices"] = devices;
    } else if ((!needsFile || haveFile) && chooseDevice(choice, sink, chosen, outcome)) {
        haveDevice = true;
        if (qm_session* session = openSession(chosen, sink, outcome)) {
            setInterruptibleSession(session);
            UpdateSettings settings;
            settings.strict = o.strict;
            settings.dryRun = o.dryRun;
            settings.fixedWaits = o.fixedWaits;
            settings.skipConfig = o.skipConfig;
            settings.readyBoundMs = static_cast<std::uint32_t>(o.readyBound * 1000);
            if (o.command == "update") updateDevice(session, chosen, file, settings, sink, outcome);
            else if (o.command == "verify") verifyDevice(session, chosen, file, sink, outcome);
            else if (o.command == "read") readDevice(session, chosen, o.file, o.region, sink, outcome);
            else if (o.command == "info") infoDevice(session, chosen, sink, outcome, table);
            else if (o.command == "reset") resetDevice(session, chosen, sink, outcome);
            setInterruptibleSession(nullptr);
            if (!outcome.state) {
                qm_device_state state{};
                if (o.command == "update" && qm_get_device_state(session, &state) == QM_OK) outcome.state = state;
            }
            qm_close(session);
        }
    }
    if (!o.simMemory.empty() && !simPaths.empty()) saveSimMemory(simPaths.front(), o.simMemory, sink);

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (outcome.exitCode != 0) {
        sink.error(o.command + " failed" + (outcome.step.empty() ? "" : " at " + outcome.step) + ": " + outcome.cause);
        if (outcome.state && (o.command == "update" || outcome.exitCode == kExitInterrupted))
            sink.error(stateSentence(*outcome.state));
    }
    if (!o.logFile.empty() && o.command != "list") {
        std::string error;
        if (!appendLogLine(o.logFile, o.command, needsFile ? &file : nullptr, haveDevice ? &chosen : nullptr, outcome, error)) {
            sink.error(error);
            if (outcome.exitCode == 0) outcome.exitCode = kExitCannotCreate;
        }
    }
    if (o.json) {
        json result = outcome.facts;
        result["schema"] = "quillmere-result";
        result["version"] = 1;
        result["quillmere_version"] = QM_PROJECT_VERSION;
        result["command"] = o.command;
        result["result"] = outcome.exitCode == 0 ? "success" : outcome.exitCode == kExitInterrupted ? "interrupted" : "failure";
        result["exit_code"] = outcome.exitCode;
        result["elapsed_s"] = elapsed;
        result["device_state"] = outcome.state ? json(stateName(*outcome.state)) : json(nullptr);
        if (!result.contains("device")) result["device"] = nullptr;
        if (!result.contains("error")) result["error"] = outcome.exitCode ? json{{"step", outcome.step}, {"message", outcome.cause}} : json(nullptr);
        std::printf("%s\n", result.dump().c_str());
    } else if (!table.empty()) {
        std::fputs(table.c_str(), stdout);
    }
    std::fflush(stdout);
    return outcome.exitCode;
}
