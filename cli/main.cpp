// quillmere: update, verify, read back, inspect, list and reset devices whose
// bootloader is a HID-class device, over the Quillmere session API; or do the
// same against a simulated device.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <quillmere/session.h>

#include "exit_codes.h"
#include "files.h"
#include "flows.h"
#include "gang/command.h"
#ifdef QM_HAVE_LINE
#include "line/line_command.h"
#endif
#include "inspect.h"
#include "options.h"
#include "sink.h"
#include "terminal.h"
#include "text.h"

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#endif

#ifndef QM_PROJECT_VERSION
// Used when the build defines no version; it then appears in the version text and in the --json
// object.
#  define QM_PROJECT_VERSION "unknown"
#endif

namespace {

using namespace qm::cli;
using nlohmann::json;

// Version of the layout of the --json object (doc/quillmere-result.schema.json).
constexpr int kJsonVersion = 2;

// The library packs its version into one integer, the last two parts in 8 bits each: 0x00010203
// prints as 1.2.3.
std::string versionText() {
    const std::uint32_t v = qm_version();
    return std::string("quillmere ") + QM_PROJECT_VERSION + " (session library " + std::to_string(v >> 16) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF) + ")";
}

// JSON text that is valid UTF-8 whatever went in (names are printable()
// already; this is the net under it).
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The one object of --json, for every command and exit path.
void printJson(const std::string& command, const Outcome& outcome, double elapsed) {
    // Starts from the facts the command gathered and sets the common keys afterwards, so a fact of
    // the same name can't replace them. Only "device" and "error" are taken from the facts when
    // present.
    json result = outcome.facts;
    result["schema"] = "quillmere-result";
    result["version"] = kJsonVersion;
    result["quillmere_version"] = QM_PROJECT_VERSION;
    // Null when the command line was refused before a command was known.
    result["command"] = command.empty() ? json(nullptr) : json(command);
    result["ok"] = outcome.exitCode == 0;
    result["result"] = outcome.exitCode == 0 ? "success" : outcome.exitCode == kExitInterrupted ? "interrupted" : "failure";
    result["exit_code"] = outcome.exitCode;
    result["elapsed_s"] = elapsed;
    result["device_state"] = outcome.state ? json(stateName(*outcome.state)) : json(nullptr);
    if (!result.contains("device")) result["device"] = nullptr;
    // Success forces a null error, even if the facts hold one. On failure an error already in the
    // facts is kept, as it may say more; otherwise one is built from the outcome's step and cause.
    if (!result.contains("error") || outcome.exitCode == 0)
        result["error"] = outcome.exitCode ? json{{"step", outcome.step}, {"status", "refused"}, {"message", outcome.cause}}
                                           : json(nullptr);
    std::printf("%s\n", dump(result).c_str());
    std::fflush(stdout);
}

// The sentence goes to stderr and the JSON object to stdout, so a program that reads --json gets
// its object for a refused command line too.
int refuseUsage(const Parsed& p) {
    std::fprintf(stderr, "quillmere: %s\nRun 'quillmere --help' for the commands and options.\n", p.error.c_str());
    if (p.json) {
        Outcome o;
        o.fail(kExitUsage, "command line", p.error, QM_OK, "usage");
        printJson(p.options.command, o, 0);
    }
    return kExitUsage;
}

// Declares the simulated devices of --simulate (their sim: paths).
bool declareSimulated(const Options& o, Sink& sink, std::vector<std::string>& paths, Outcome& outcome) {
    // The paths are collected in order, since deviceCommand uses the first one for --sim-memory.
    // The first declaration that fails ends the loop and leaves its reason in the outcome.
    for (unsigned k = 0; k < o.simCount; ++k) {
        paths.push_back(simPath(o, k));
        sink.trace("simulated device " + paths.back());
        char error[512] = "";
        if (qm_declare_simulated_device(paths.back().c_str(), error, sizeof error) != QM_OK) {
            outcome.fail(kExitUsage, "command line", std::string("the simulated device: ") + printable(error), QM_OK, "usage");
            return false;
        }
    }
    return true;
}

// --sim-memory: the simulated device's memory is kept in a HEX file between
// runs. Before the command it is programmed from the file, after it saved.
bool restoreSimMemory(const std::string& path, const std::string& file, Outcome& outcome) {
    std::string text, error;
    if (const int code = readInput(file, text, error)) {
        // A file that does not exist yet is the normal first run: the device starts as it is and
        // the file is written after the command. The test relies on the words of readInput's
        // message, so a change to them would turn a first run into a refusal.
        if (code == kExitNoInput && text.empty() && error.find("No such file") != std::string::npos) return true;
        outcome.fail(code, "--sim-memory", error, QM_OK, "unreadable");
        return false;
    }
    // An empty file holds nothing to restore and is accepted like a missing one.
    if (text.empty()) return true;
    char message[512] = "";
    qm_session* s = nullptr;
    if (qm_open(path.c_str(), &s, message, sizeof message) != QM_OK) {
        outcome.fail(kExitSoftware, "--sim-memory", printable(message), QM_ERR_OPEN);
        return false;
    }
    // From here each step runs only if the one before it returned QM_OK, so st ends as the first
    // failure and qm_last_error still speaks of that step.
    qm_status st = qm_query(s, nullptr);
    if (st == QM_OK) st = qm_load_hex_memory(s, text.data(), text.size(), nullptr, nullptr);
    if (st == QM_OK) st = qm_program(s);
    if (st == QM_ERR_NOTHING_TO_PROGRAM) st = QM_OK;  // a blank device was saved
    // The message is fetched before qm_close, because it belongs to the session.
    if (st != QM_OK) outcome.fail(kExitNoInput, "--sim-memory", "cannot restore " + printable(file) + ": " + printable(qm_last_error(s)), st);
    qm_close(s);
    return st == QM_OK;
}

// Opens a session of its own, so the command's session must be closed by then, as runOnDevice
// does. A failure here is reported through the sink and leaves the command's outcome as it was.
void saveSimMemory(const std::string& path, const std::string& file, Sink& sink) {
    char error[512] = "";
    qm_session* s = nullptr;
    if (qm_open(path.c_str(), &s, error, sizeof error) != QM_OK) return sink.error(std::string("--sim-memory: ") + printable(error));
    // The || stops at the first call that fails, so qm_last_error tells the cause of that one.
    if (qm_query(s, nullptr) != QM_OK || qm_save_hex(s, file.c_str()) != QM_OK)
        sink.error("--sim-memory: cannot save " + printable(file) + ": " + printable(qm_last_error(s)));
    qm_close(s);
}

// Every output of the command, checked before any device is touched.
bool checkOutputs(const Options& o, Outcome& outcome) {
    std::string error;
    int code = 0;
    // Only these two commands write to o.file; for the others it is an input or not used. Standard
    // output needs no check.
    if ((o.command == "read" || o.command == "make-example") && !isStandardStream(o.file))
        code = checkOutput(o.file, o.force, error);
    // Passed as if forced, whatever --force says, because this file is expected to exist from the
    // run before and to be replaced. The !code tests keep the first refusal and its message.
    if (!code && !o.simMemory.empty()) code = checkOutput(o.simMemory, true, error);
    // A dry run creates no log: the folder is checked, nothing is opened.
    if (!code && !o.logFile.empty() && o.command != "list") code = checkLog(o.logFile, error, !o.dryRun);
    if (code) outcome.fail(code, "output check", error + "; nothing was touched", QM_OK, "output");
    return code == 0;
}

// Appends the --log line after the command; a failed append is told, and
// after a successful update it is an exit status of its own that keeps the
// device's state.
void appendLog(const Options& o, const InputHex* file, const DeviceRecord* device, Outcome& outcome, Sink& sink) {
    // Must run before finish, since it can change the exit code that finish prints and returns.
    if (o.logFile.empty() || o.command == "list" || o.dryRun) return;  // a dry run changes no file
    std::string error;
    if (appendLine(o.logFile, logLine(o.command, file, device, outcome), error)) return;
    // Only a success is turned into kExitRecordFailed. A command that failed keeps its own exit
    // code and cause, and the log's error is just told beside it.
    if (outcome.exitCode == 0) {
        const std::string state = outcome.state ? std::string(" (the device is ") + stateName(*outcome.state) + ")" : "";
        sink.error("the " + o.command + " itself succeeded" + state + ", but " + error);
        outcome.fail(kExitRecordFailed, "log", "the " + o.command + " succeeded" + state + ", but " + error, QM_OK, "log");
    } else {
        sink.error(error);
    }
}

// With --json the table is dropped, so stdout holds the JSON object and nothing else.
int finish(const Options& o, Outcome& outcome, const std::string& table, double elapsed) {
    if (o.json) printJson(o.command, outcome, elapsed);
    else if (!table.empty()) std::fputs(table.c_str(), stdout);
    std::fflush(stdout);
    return outcome.exitCode;
}

void reportFailure(const Options& o, const Outcome& outcome, Sink& sink) {
    if (outcome.exitCode == 0) return;
    sink.error(failureLine(o.command, outcome));
    // After a failed update or an interruption the user must know what condition the device was
    // left in, so a second sentence gives the state if it is known.
    if (outcome.state && (o.command == "update" || outcome.exitCode == kExitInterrupted))
        sink.error(stateSentence(*outcome.state));
}

// The example firmware is the simulated device's own: a device the options
// describe, whose memory starts out holding it, read back and saved through
// the session API as `read` saves a device's memory.
int makeExample(const Options& o, Sink& sink) {
    Outcome outcome;
    if (checkOutputs(o, outcome)) {
        char message[512] = "";
        qm_session* s = nullptr;
        qm_status st = qm_open(exampleSimPath(o).c_str(), &s, message, sizeof message);
        if (st == QM_OK) st = qm_query(s, nullptr);
        if (st == QM_OK) st = qm_read(s);
        // Marks the point where the device's part is over. st is reused for the write below, and
        // readBack tells later whether a failure came from the device or from the output.
        const bool readBack = st == QM_OK;
        const bool toStandardOutput = isStandardStream(o.file);
        std::string error;
        // A dry run still opens, queries and reads the device, so it finds every fault but those
        // of the write itself.
        if (readBack && !o.dryRun)
            st = toStandardOutput ? writeHexToStandardOutput(s, 0, error) : qm_write_hex(s, o.file.c_str(), 0, o.force ? QM_WRITE_REPLACE : 0u);
        // Takes the most specific text there is: the error of the standard output path, else the
        // session's, else the message of a failed qm_open, where no session exists. If all are
        // empty, the status name stands in.
        std::string cause = !error.empty() ? error : printable(s ? qm_last_error(s) : message);
        if (cause.empty()) cause = qm_status_name(st);
        const std::string shown = toStandardOutput ? "standard output" : printable(o.file);
        if (st == QM_OK && o.dryRun) {
            sink.step("dry run: " + shown + " not written");
        } else if (st == QM_OK) {
            sink.step(toStandardOutput ? "wrote the example firmware to standard output (family " + std::to_string(o.family) + ")"
                                       : "wrote " + shown + " for the simulated device (family " + std::to_string(o.family) + ")");
        } else if (readBack) {
            outcome.fail(kExitCannotCreate, "write", cause, QM_OK, "output");
        } else {
            // Reached only when opening, querying or reading failed; the exit code then comes from
            // the status and its detail.
            qm_error_detail d = QM_INIT(qm_error_detail);
            if (s) qm_last_error_detail(s, &d);
            outcome.fail(exitCodeFor(st, d), "example device", cause, st);
        }
        qm_close(s);
    }
    reportFailure(o, outcome, sink);
    return finish(o, outcome, "", 0);
}

int inspectCommand(const Options& o, Sink& sink) {
    Outcome outcome;
    std::string text;
    // The text is handed to finish in the place of a table, so --json suppresses it in the same
    // way.
    inspectFile(o, sink, outcome, text);
    reportFailure(o, outcome, sink);
    return finish(o, outcome, text, 0);
}

int listCommand(const Options& o, std::uint32_t flags, Sink& sink) {
    Outcome outcome;
    std::vector<DeviceRecord> list;
    std::string error, table;
    json devices = json::array();
    if (!listDevices(flags, list, error)) {
        outcome.fail(kExitIo, "device search", "the bootloader devices could not be listed: " + error);
    } else {
        for (const DeviceRecord& d : list) {
            // Each device goes into both forms, and finish picks the one to print. In the table
            // the revision's high and low bytes are parted by a dot, so 0x0102 shows as 1.2, and
            // an absent value shows as a dash.
            devices.push_back(deviceJson(d));
            table += printable(d.path) + "\tport " + (d.port.empty() ? "-" : printable(d.port)) + "\tserial " +
                     (d.serial.empty() ? "-" : printable(d.serial)) + "\trevision " +
                     (d.hasRevision ? std::to_string(d.revision >> 8) + "." + std::to_string(d.revision & 0xFF) : "-") + "\n";
        }
        // Finding nothing is not a failure: the exit code stays 0 and the JSON gets an empty
        // array. The hint goes through the sink, not into the table.
        if (list.empty()) sink.step("no bootloader device is attached");
    }
    outcome.facts["devices"] = devices;
    reportFailure(o, outcome, sink);
    return finish(o, outcome, table, 0);
}

// One device: open the chosen one and run the command's flow on it.
void runOnDevice(const Options& o, InputHex& file, DeviceChoice choice, Sink& sink, Outcome& outcome,
                 DeviceRecord& chosen, bool& opened, std::string& table) {
    // Without a session the outcome already tells why, and opened stays false, so deviceCommand
    // logs no device.
    qm_session* session = openChosen(choice, sink, chosen, outcome);
    if (!session) {
        if (o.command == "update" || o.command == "verify") fileFaultFirst(file, sink, outcome);
        return;
    }
    opened = true;
    // From here an interrupt can reach the session. The matching call with nullptr has to come
    // before qm_close, or an interrupt could act on a session that is gone.
    setInterruptibleSession(session);
    UpdateSettings settings;
    settings.strict = o.strict;
    settings.force = o.force;
    settings.dryRun = o.dryRun;
    settings.fixedWaits = o.fixedWaits;
    settings.skipConfig = o.skipConfig;
    settings.readyBoundMs = o.readyBoundMs;
    settings.imageChecksums = o.json || !o.logFile.empty();  // nothing else shows them
    if (o.command == "update") updateDevice(session, chosen, file, settings, sink, outcome);
    else if (o.command == "verify") verifyDevice(session, chosen, file, sink, outcome);
    else if (o.command == "read") readDevice(session, chosen, o.file, o.region, o.force, o.dryRun, sink, outcome);
    else if (o.command == "info") infoDevice(session, chosen, sink, outcome, table);
    else if (o.command == "reset") resetDevice(session, chosen, o.dryRun, sink, outcome);
    setInterruptibleSession(nullptr);
    // Asks the session for the state only if the update left none in the outcome, and does so
    // while the session is still open.
    if (!outcome.state && o.command == "update") {
        qm_device_state state{};
        if (qm_get_device_state(session, &state) == QM_OK) outcome.state = state;
    }
    qm_close(session);
}

int gangCommand(const Options& o, InputHex& file, std::uint32_t listFlags, Sink& sink) {
    qm::gang::Options g;
    // Whatever is neither update nor verify becomes a reset here, so a further gang command needs
    // a case of its own before o.gang() lets it through.
    g.command = o.command == "update" ? qm::gang::Command::Update
                : o.command == "verify" ? qm::gang::Command::Verify
                                        : qm::gang::Command::Reset;
    g.hexPath = o.file;
    g.strict = o.strict;
    g.force = o.force;
    g.dryRun = o.dryRun;
    g.skipConfig = o.skipConfig;
    g.mixed = o.mixed;
    g.readyBoundMs = o.readyBoundMs;
    g.paths = o.devices;
    g.all = o.all;
    g.listFlags = listFlags;
    g.count = o.count;
    // Without the option the gang's own default wait stays in force.
    if (o.waitMs) g.waitMs = *o.waitMs;
    qm::gang::Presentation p;
    p.json = o.json;
    p.quiet = o.quiet;
    p.terminal = isTerminal(stderr);
    p.width = static_cast<unsigned>(terminalWidth(stderr));
    qm::gang::RunResult run;
    const bool needsFile = g.command != qm::gang::Command::Reset;
    int exit = qm::gang::runCommand(g, p, std::cout, std::cerr, &run);
    // Puts the hash the run reports into file, so the log lines below carry that one.
    file.sha256 = run.sha256;
    bool recordFailed = false;
    if (!o.logFile.empty() && !o.dryRun)  // a dry run changes no file
        for (const qm::gang::DeviceResult& d : run.devices) {
            DeviceRecord record{d.path, d.serial, d.portPath, false, 0, false};
            Outcome result;
            // A fresh outcome stands for success. A cancelled device is logged as interrupted;
            // another failure keeps its exit code, and one that has code 0 gets kExitFailure so
            // that it can't read as a success. A device without a cause of its own takes the
            // refusal of the whole run.
            if (d.outcome != qm::gang::Outcome::Succeeded)
                result.fail(d.outcome == qm::gang::Outcome::Cancelled ? kExitInterrupted : d.exitCode ? d.exitCode : kExitFailure,
                            qm::gang::phaseName(d.phase), d.cause.empty() ? run.refusalCause : d.cause, d.status);
            result.state = d.state;
            std::string error;
            // The loop goes on after a failed append, so the other devices still get their lines.
            if (!appendLine(o.logFile, logLine(o.command, needsFile ? &file : nullptr, &record, result), error)) {
                sink.error(error);
                recordFailed = true;
            }
        }
    // The exit code of a failed run is kept; only a success is replaced.
    if (recordFailed && exit == 0) {
        sink.error("every device of the run succeeded, but the log is incomplete");
        exit = kExitRecordFailed;
    }
    return exit;
}

int deviceCommand(const Options& o, Sink& sink) {
    // Installed before the checks, so an interrupt is handled from the start, even while no
    // session is set.
    installInterruptHandler();
    const auto started = std::chrono::steady_clock::now();
    // Measured when called, at the very end, so the time covers the checks, the device work and
    // the log.
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    Outcome outcome;
    InputHex file;
    DeviceRecord chosen;
    bool opened = false;
    std::string table;
    std::vector<std::string> simPaths;
    DeviceChoice choice{o.device, o.port, o.serial, o.waitMs, o.simulate ? QM_LIST_SIMULATED : QM_LIST_ATTACHED};
    // The checks after this are chained with &&, so the first refusal stops the rest and keeps its
    // cause. Their order matters: files come before devices, and declareSimulated must have filled
    // simPaths before its first entry is used to restore the memory.
    const bool needsFile = o.command == "update" || o.command == "verify";
    // Everything that can be checked without a device, before one is touched.
    const bool ready = (!needsFile || checkHexInput(o.file, file, outcome)) && checkOutputs(o, outcome) &&
                       (!o.simulate || declareSimulated(o, sink, simPaths, outcome)) &&
                       (o.simMemory.empty() || restoreSimMemory(simPaths.front(), o.simMemory, outcome));
    // list and gang runs report and finish on their own, so they leave here. If a check failed,
    // they fall through to the common report below.
    if (ready && o.command == "list") return listCommand(o, choice.listFlags, sink);
    if (ready && o.gang()) return gangCommand(o, file, choice.listFlags, sink);
    if (ready) runOnDevice(o, file, choice, sink, outcome, chosen, opened, table);
    // Saved even when the command failed, so the next run meets the memory as this one left it.
    // runOnDevice has closed its session by now.
    if (ready && !o.simMemory.empty() && !o.dryRun) saveSimMemory(simPaths.front(), o.simMemory, sink);
    reportFailure(o, outcome, sink);
    // The output check covers the log file itself, so after its refusal nothing is appended. Other
    // refusals are logged, without a device if none was opened. reportFailure comes first because
    // appendLog tells its own error and would otherwise be reported twice.
    if (ready || outcome.step != "output check") appendLog(o, needsFile ? &file : nullptr, opened ? &chosen : nullptr, outcome, sink);
    return finish(o, outcome, table, elapsed());
}

}  // namespace

namespace {

int run(int argc, char** argv) {
#ifdef QM_HAVE_LINE
    // Line commands are taken out before the normal parser sees them. The arguments move on by
    // one, so the line command's name stands where the program name would.
    if (argc > 1 && qm::line::isLineCommand(argv[1])) return qm::line::lineMain(argc - 1, argv + 1, versionText().c_str());
    if (argc == 3 && std::string(argv[1]) == "help" && qm::line::isLineCommand(argv[2])) {
        // Rewrites "help X" as "X --help". The flag is an array because argv elements are writable
        // char pointers, and the list ends in a null pointer like a real argv.
        char helpFlag[] = "--help";
        char* args[] = {argv[2], helpFlag, nullptr};
        return qm::line::lineMain(2, args, versionText().c_str());
    }
#endif
    try {
        const Parsed p = parseCommandLine(argc, argv, versionText());
        if (p.action == Parsed::Action::Print) {
            std::fputs(p.text.c_str(), stdout);
            return p.exit;
        }
        if (p.action == Parsed::Action::Refuse) return refuseUsage(p);
        const Options& o = p.options;
        // Quiet wins if both options are given.
        const Verbosity verbosity = o.quiet ? Verbosity::Quiet : o.verbose ? Verbosity::Verbose : Verbosity::Normal;
        // Progress and errors go to stderr, which leaves stdout to the results and the JSON.
        ConsoleSink sink(stderr, verbosity, isTerminal(stderr), terminalWidth(stderr));
        // These two commands return before deviceCommand, so no interrupt handler is installed for
        // them.
        if (o.command == "make-example") return makeExample(o, sink);
        if (o.command == "inspect") return inspectCommand(o, sink);
        return deviceCommand(o, sink);
    } catch (const std::exception& e) {
        // Nothing should reach here; if it does, one sentence and the internal status, never an abort.
        std::fprintf(stderr, "quillmere: internal error: %s\n", printable(e.what()).c_str());
        return kExitSoftware;
    }
}

}  // namespace

#ifdef _WIN32
// Windows hands a console program its command line in UTF-16; the narrow argv
// of the C runtime would be the ANSI code page, which cannot hold every name.
// Converted once, here: every path is UTF-8 from here on, as on Linux.
int wmain(int argc, wchar_t** argv) {
    // Sized once for all arguments and not grown later: args keeps pointers into these strings,
    // and a reallocation could leave them dangling.
    std::vector<std::string> utf8(static_cast<std::size_t>(argc));
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // The first call only measures. With length -1 the count includes the terminator, so a
        // one-letter name that takes 2 bytes in UTF-8 gives 3; the string is sized to 3, filled,
        // then cut to 2. If the conversion fails, n is 0 and the argument stays as an empty
        // string, which keeps the positions of the others.
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        if (n > 0) {
            utf8[i].resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8[i].data(), n, nullptr, nullptr);
            utf8[i].resize(static_cast<std::size_t>(n - 1));
        }
        args.push_back(utf8[i].data());
    }
    // Ends the list with a null pointer, as argv does; run still gets argc without it.
    args.push_back(nullptr);
    // The messages are UTF-8 too: a console shows them in its output code
    // page, set to UTF-8 for the run and given back after it (0: no console).
    const UINT before = GetConsoleOutputCP();
    if (before != 0) SetConsoleOutputCP(CP_UTF8);
    const int code = run(argc, args.data());
    if (before != 0) SetConsoleOutputCP(before);
    return code;
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
