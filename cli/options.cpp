/*
 * Turns the command line into a Parsed value that holds options to run with, a text to print, or a
 * refusal with its exit code. One command table feeds the subcommands, the help pages and the
 * refusal sentences, and the help reads option names and descriptions back from the parser. CLI11
 * writes flags and plain texts straight into Options, while numbers and regions wait as text in
 * Raw. After the parse they are checked in a fixed order: numbers, regions, then combinations,
 * because the last step reads what the first two stored. Two further functions write the
 * simulation settings as the path of a simulated device.
 */
#include "options.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <type_traits>

// GCC 12 sees a null dereference inside CLI11's own string splitting once
// it is inlined here (a false positive in a system header).
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <CLI/CLI.hpp>
#include <quillmere/session.h>

#include "common/numbers.h"
#include "exit_codes.h"
#include "option_numbers.h"
#include "text.h"

namespace qm::cli {

namespace {

// Closes both the main help and the help of a command. The numbers are typed by hand, so a changed
// exit code has to be changed here too.
constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0    success (with several devices: every one of them)\n"
    "  1    another failure\n"
    "  2    several devices: only some failed, or they failed in different ways (see the summary)\n"
    "  3    verify mismatch: the device's memory differs from the file\n"
    "  4    the device was updated (see its state), but the --log line could not be appended\n"
    "  64   usage: a bad command line or option value, or several bootloaders and no --device, --port or --serial\n"
    "  65   bad input file: malformed, no end-of-file record, nothing for this device, built for another device\n"
    "       (with --strict: any byte outside the device, conflicting data, unknown records, filler data)\n"
    "  66   the input file cannot be opened or read (missing, a folder)\n"
    "  69   no bootloader device found\n"
    "  70   internal error\n"
    "  73   an output file or the log cannot be written, or the target exists (use --force)\n"
    "  74   I/O failure with the device (a transfer failed, it stopped answering, it was unplugged or reset)\n"
    "  75   programmed and verified, but the reset did not reach the device: reset or replug it\n"
    "  76   the device answered what the updater cannot use, or it changed\n"
    "  77   permission denied opening the device\n"
    "  130  interrupted (Ctrl-C): the report in flight completed, nothing more was sent, no reset\n";

// The longest a wait may be asked to last: a ready bound of an hour (the
// library's own limit), a wait for a device of a day.
constexpr double kMaxReadyBoundSeconds = 3600;
// A day is 86400000 ms, which still fits the 32-bit millisecond count that checkNumbers converts
// it to.
constexpr double kMaxWaitSeconds = 86400;
constexpr std::uint64_t kMaxSimulatedMs = 3600000;
// The help of --count spells this limit out as 1 to 127, so the two change together.
constexpr std::size_t kMaxDevicesInRun = 127;

// One row of the command table. The options list decides what the help shows and nothing else: the
// parser accepts an option with any command, and checkCombinations refuses the pairings that make
// no sense. A name in it must be spelt as in addOptions, since optionLine returns nothing for an
// unknown one and the line would silently be absent from the help.
struct CommandSpec {
    const char* name;
    const char* argument;  // nullptr: none
    const char* what;
    std::vector<const char*> options;  // its own, beyond the general ones
};

const std::vector<const char*> kGeneral = {"--json", "--verbose", "--quiet", "--help", "--version"};
const std::vector<const char*> kChoice = {"--device", "--port", "--serial", "--wait", "--log"};
// Shown together in the help of commands that work on a device. --region is also an option of read
// and make-example, which is why commandHelp filters this list.
const std::vector<const char*> kSim = {"--simulate", "--family", "--packet-size", "--region", "--virtual-clock",
                                       "--busy-after-erase", "--access-denied", "--sim-serial", "--sim-port",
                                       "--sim-count", "--sim-memory"};

// The rows appear in the main help in this order. The list is a static that is built once and not
// changed afterwards, so the pointers findCommand hands out stay valid until the program ends.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> list = {
        {"update", "FILE.hex", "erase, program and verify the device from FILE.hex (- for standard input), then reset it",
         {"--all", "--mixed", "--count", "--strict", "--force", "--dry-run", "--fixed-waits", "--skip-config",
          "--ready-bound"}},
        {"verify", "FILE.hex", "compare the device's memory with FILE.hex (no erase)", {"--all", "--mixed", "--count"}},
        {"read", "OUT.hex", "save the device's memory (every region, or --region N) as Intel HEX in OUT.hex (- for standard output)",
         {"--region", "--force", "--dry-run"}},
        {"inspect", "FILE.hex",
         "show what FILE.hex holds, without a device; with --map, --simulate or --family/--region: what would be "
         "programmed and dropped per region",
         {"--map", "--strict"}},
        {"info", nullptr, "show the device's geometry and memory regions", {}},
        {"list", nullptr, "list every attached bootloader: path, port, serial, revision", {}},
        {"reset", nullptr, "tell the device's bootloader to reset (it leaves bootloader mode)", {"--all", "--count", "--dry-run"}},
        {"make-example", "FILE.hex", "write example firmware for the simulated device the options describe",
         {"--force", "--dry-run", "--family", "--packet-size", "--region"}},
        {"help", "[COMMAND]", "show this help, or the help of COMMAND", {}},
        {"version", nullptr, "print the version", {}},
    };
    return list;
}

// Matches the whole name, case included. The result is nullptr for an unknown name and also for
// the empty one, which callers pass when no command was given, so they test it before use.
const CommandSpec* findCommand(const std::string& name) {
    for (const CommandSpec& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// Builds a help line from the option as it was registered, so its names, value type and
// description are written once, in addOptions.
std::string optionLine(const CLI::App& app, const char* name) {
    const CLI::Option* o = nullptr;
    try {
        o = app.get_option(name);
    } catch (const CLI::Error&) {
        // get_option throws for a name that was not registered; the help then goes without that
        // line instead of failing.
        return "";
    }
    std::string names = o->get_name(false, true);
    const auto brace = names.find('{');  // a flag's default value: its value is optional
    const bool optional = brace != std::string::npos;
    // For "--wait{30}" the brace is at 6 and its partner at 9, so 4 characters go and "--wait" is
    // left; the head then becomes "--wait[=SECONDS]".
    if (optional) names.erase(brace, names.find('}', brace) - brace + 1);
    // Puts a space after each comma, so "-v,--verbose" reads "-v, --verbose". The search resumes
    // at comma + 2, behind the inserted space.
    for (std::size_t comma = names.find(','); comma != std::string::npos; comma = names.find(',', comma + 2))
        names.insert(comma + 1, " ");
    std::string head = "  " + names;
    if (optional) head += "[=" + o->get_type_name() + "]";
    else if (o->get_type_size() != 0 || o->get_expected_min() > 0) head += " " + o->get_type_name();
    // Descriptions start in column 30. A head that already fills the column gets two spaces
    // instead, so that it does not run into its description.
    if (head.size() < 30) head.resize(30, ' ');
    else head += "  ";
    return head + o->get_description() + "\n";
}

// Puts together the help of one command: usage, its own options, the shared device and simulation
// options where they apply, the general ones, then the exit codes. The app must already have been
// through addOptions, because the lines come from it.
std::string commandHelp(const CLI::App& app, const CommandSpec& c) {
    std::string text = std::string("usage: quillmere [OPTIONS] ") + c.name + (c.argument ? std::string(" ") + c.argument : "") +
                       "\n" + c.what + "\n";
    // strcmp gives 0 for equal texts, so this is true for a command that is none of the three;
    // those three open no device and get neither of the two sections below.
    const bool device = std::strcmp(c.name, "help") && std::strcmp(c.name, "version") &&
                        std::strcmp(c.name, "make-example");
    if (!c.options.empty()) {
        text += "\nOptions of " + std::string(c.name) + ":\n";
        for (const char* o : c.options) text += optionLine(app, o);
    }
    if (device) {
        text += "\nChoosing the device:\n";
        for (const char* o : kChoice) text += optionLine(app, o);
        text += "\nSimulation (a simulated device instead of real hardware):\n";
        // Leaves out what the command's own section has already shown: for read, --region is
        // printed there and not repeated here.
        for (const char* o : kSim)
            if (std::find_if(c.options.begin(), c.options.end(), [&](const char* x) { return !std::strcmp(x, o); }) ==
                c.options.end())
                text += optionLine(app, o);
    }
    text += "\nGeneral:\n";
    for (const char* o : kGeneral) text += optionLine(app, o);
    return text + "\n" + kExitCodes;
}

std::string mainHelp(const CLI::App& app) {
    std::string text =
        "quillmere: firmware updates of USB devices whose bootloader is a HID-class device.\n"
        "usage: quillmere [OPTIONS] COMMAND [ARGUMENT]  (options may come before or after the command;\n"
        "       -- ends the options, so that a file name may begin with '-')\n\nCommands:\n";
    for (const CommandSpec& c : commands()) {
        std::string head = std::string("  ") + c.name + (c.argument ? std::string(" ") + c.argument : "");
        // The longest head, "  make-example FILE.hex", has 23 characters and is padded to 26; a
        // longer one would push its description to the right.
        if (head.size() < 26) head.resize(26, ' ');
        else head += "  ";
        text += head + c.what + "\n";
    }
#ifdef QM_HAVE_LINE
    // Written out by hand because these two are not rows of commands(), so the loop above does not
    // list them.
    text +=
        "\nProduction line (each with options of its own: 'quillmere help station', 'quillmere help line'):\n"
        "  station JOB             run a production job: each attached device gets the job's firmware and a serial "
        "number of its own, and leaves a record in the job's store\n"
        "  line view|firmware|serial  read the line's store: yield per station and hour, which devices got a firmware, "
        "which serial went to which port\n";
#endif
    text += "\n'quillmere help COMMAND' or 'quillmere COMMAND --help' lists the options of COMMAND.\n\nGeneral:\n";
    for (const char* o : kGeneral) text += optionLine(app, o);
    return text + "\n" + kExitCodes;
}

// Leaves out untouched when the text is refused. The narrowing to 32 bits loses nothing as long as
// the caller's max fits in them.
bool parseNumber(const std::string& text, std::uint64_t max, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!parseWholeNumber(text, 0, max, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The option values as given, before they are checked.
struct Raw {
    // Kept in the order given; checkRegions tells a region number from a region description by the
    // colon.
    std::vector<std::string> regions;
    // An empty text means that the option was not given. That keeps the default in Options, and
    // lets the checks tell an option given with its default value from one left out.
    std::string wait, count, readyBound, family, packetSize, busy, denied, simCount;
    bool showVersion = false;
    std::string helpTopic;
};

// Binds the options to o and raw, which CLI11 fills during the parse, so both must outlive it. The
// options belong to the app and not to the subcommands, so they are registered once and work
// before or after the command.
void addOptions(CLI::App& app, Options& o, Raw& raw) {
    app.add_flag("-V,--version", raw.showVersion, "print the version");
    app.add_flag("--json", o.json, "one JSON object with the result on standard output");
    app.add_flag("-v,--verbose", o.verbose, "also trace each library call, its step texts and progress, one per line");
    app.add_flag("-q,--quiet", o.quiet, "print nothing but errors");
    app.add_option("--log", o.logFile, "append one line per device and command to FILE (production record)")->type_name("FILE");
    // An option that fills a list could go on taking the words after its value, so that in "verify
    // --device P app.hex" the file became a second device. Without extra arguments it takes one
    // value each time it is given, and TakeAll keeps the values of the repeats.
    auto* device = app.add_option("--device", o.devices, "the bootloader at PATH (as `list` shows it); given several times, all of them at once")
                       ->type_name("PATH")
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* port = app.add_option("--port", o.port, "the bootloader on the USB port PORT")->type_name("PORT");
    auto* serial = app.add_option("--serial", o.serial, "the bootloader with serial number TEXT")->type_name("TEXT");
    auto* all = app.add_flag("--all", o.all, "update, verify, reset: every attached bootloader at once");
    // Each pair is named once, since CLI11 applies an exclusion in both directions.
    device->excludes(port)->excludes(serial);
    port->excludes(serial);
    all->excludes(port)->excludes(serial);
    app.add_flag("--mixed", o.mixed, "several devices: allow different memory maps (each its own images)");
    app.add_option("--count", raw.count, "--all --wait: N devices to update (1 to 127); fewer by the wait's end is a failure")->type_name("N");
    // A flag with a default: a bare --wait stores the text "30", and another value must be joined
    // with an equals sign, as in --wait=5. The word after a bare --wait is therefore still read as
    // the command or the file.
    app.add_flag("--wait{30}", raw.wait, "wait up to SECONDS (default 30, at most 86400) for a bootloader to appear")
        ->type_name("SECONDS");
    app.add_flag("--strict", o.strict,
                 "refuse a file with bytes outside the device, conflicting data, unknown records or filler data");
    app.add_flag("--force", o.force,
                 "update: program a file that looks built for another device; read, make-example: replace FILE");
    app.add_flag("--dry-run", o.dryRun, "change nothing: update stops before the erase, read writes no file, reset sends nothing");
    app.add_flag("--fixed-waits", o.fixedWaits, "update: the contract library's fixed waits (about 17.5 s)");
    app.add_flag("--skip-config", o.skipConfig, "update: leave out the configuration regions");
    app.add_option("--ready-bound", raw.readyBound, "update: longest wait for the device after the erase (above 0 to 3600; 30)")
        ->type_name("SECONDS");
    app.add_option("--region", raw.regions,
                   "read: only memory map entry N; with --simulate, make-example, inspect: a simulated region "
                   "TYPE:ADDR:SIZE (repeatable)")
        ->type_name("N|TYPE:ADDR:SIZE")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--map", o.mapFile, "inspect: the memory map of FILE, as `info --json` saved it")->type_name("FILE");
    app.add_flag("--simulate", o.simulate, "use a simulated bootloader (USB full-speed pacing)");
    app.add_option("--family", raw.family, "simulated device family: 1 or 3 one byte per address, 2 two (2)")->type_name("N");
    app.add_option("--packet-size", raw.packetSize, "simulated payload bytes per packet (1 to 255; 56)")->type_name("N");
    app.add_flag("--virtual-clock", o.virtualClock, "let the simulation's waits pass at once");
    app.add_option("--busy-after-erase", raw.busy, "the simulated device takes no report for MS ms after an erase")->type_name("MS");
    app.add_option("--access-denied", raw.denied, "openings are refused for MS ms after the device appears")->type_name("MS");
    app.add_option("--sim-serial", o.simSerial, "the serial number the simulated device reports")->type_name("TEXT");
    app.add_option("--sim-port", o.simPort, "the port path the simulated device reports")->type_name("PORT");
    app.add_option("--sim-count", raw.simCount, "this many simulated devices (1 to 16; 1)")->type_name("N");
    app.add_option("--sim-memory", o.simMemory, "keep the simulated device's memory in FILE between runs")->type_name("FILE");
}

// Every numeric option, checked and converted; false with the sentence.
bool checkNumbers(Options& o, const Raw& raw, std::string& error) {
    std::uint64_t v = 0;
    // Checks one option against its range and stores it in a field of whatever integer type that
    // field has. An absent option passes and leaves the field at its default.
    auto whole = [&](const char* name, const std::string& text, std::uint64_t min, std::uint64_t max, auto& out) {
        if (text.empty()) return true;
        if (!parseWhole(name, text, min, max, v, error)) return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(v);
        return true;
    };
    // The chain stops at the first refusal, so error describes the first bad option in this order,
    // not in the order of the command line.
    if (!whole("--count", raw.count, 1, kMaxDevicesInRun, o.count) || !whole("--family", raw.family, 0, 255, o.family) ||
        !whole("--packet-size", raw.packetSize, 1, 255, o.packetSize) ||
        !whole("--busy-after-erase", raw.busy, 0, kMaxSimulatedMs, o.busyAfterErase) ||
        !whole("--access-denied", raw.denied, 0, kMaxSimulatedMs, o.accessDenied) ||
        !whole("--sim-count", raw.simCount, 1, 16, o.simCount))
        return false;
    if (!raw.wait.empty()) {
        std::uint32_t ms = 0;
        // The boolean is whether the lower bound itself is allowed: --wait may be 0 seconds, while
        // --ready-bound has to be above 0.
        if (!parseSeconds("--wait", raw.wait, 0, true, kMaxWaitSeconds, ms, error)) return false;
        o.waitMs = ms;
    }
    return raw.readyBound.empty() ||
           parseSeconds("--ready-bound", raw.readyBound, 0, false, kMaxReadyBoundSeconds, o.readyBoundMs, error);
}

// --region: a region index for read, region specs for the simulation.
bool checkRegions(Options& o, const Raw& raw, std::string& error) {
    // A real device is read whole or by one region number. With --simulate more are allowed,
    // because region descriptions for the simulated device may come along with the number. The
    // comma expression sets the sentence and then returns false.
    if (o.command == "read" && !o.simulate && raw.regions.size() > 1) return error = "read takes one --region N", false;
    for (const std::string& text : raw.regions) {
        // For read, a text without a colon is a region number. One with colons is added to
        // simRegions even without --simulate; checkCombinations then refuses it, because a
        // simulation option was given.
        if (o.command == "read" && text.find(':') == std::string::npos) {
            std::uint32_t n = 0;
            if (!parseNumber(text, QM_MAX_REGIONS - 1, n))
                return error = "--region takes a region number from 0 to " + std::to_string(QM_MAX_REGIONS - 1) +
                               ", not '" + printable(text) + "'",
                       false;
            o.region = n;
            continue;
        }
        RegionText r;
        if (!parseRegionText(text, r)) return error = "a region is TYPE:ADDRESS:SIZE, not '" + printable(text) + "'", false;
        // Tested before the region is added, so the list never grows past QM_MAX_REGIONS.
        if (o.simRegions.size() == QM_MAX_REGIONS)
            return error = "a device lists at most " + std::to_string(QM_MAX_REGIONS) + " regions", false;
        o.simRegions.push_back({r.type, r.address, r.size});
    }
    return true;
}

// The combinations of options; false with the sentence.
bool checkCombinations(Options& o, const Raw& raw, std::string& error) {
    // Family, packet size and count are judged by their text, because their fields hold a value
    // even when the option is absent: "--family 2" counts although 2 is the default. The two
    // delays are judged by value, so a 0 counts as not given.
    o.simOptions = o.virtualClock || !o.simRegions.empty() || !raw.family.empty() || !raw.packetSize.empty() ||
                   o.busyAfterErase || o.accessDenied || !o.simSerial.empty() || !o.simPort.empty() ||
                   !raw.simCount.empty() || !o.simMemory.empty();
    // These two use the simulation options as a description of a device and open none, so they may
    // have them without --simulate.
    const bool deviceless = o.command == "make-example" || o.command == "inspect";
    if (o.simOptions && !o.simulate && !deviceless)
        return error = "--family, --packet-size, --region TYPE:ADDR:SIZE, --virtual-clock and the other simulation options need --simulate",
               false;
    if (o.verbose && o.quiet) return error = "-v and -q exclude each other", false;
    // A single --device is handled as the one chosen device; with several, device stays unset and
    // the list is used.
    if (o.devices.size() == 1) o.device = o.devices.front();
    const bool gang = o.gang();
    if (gang && o.command != "update" && o.command != "verify" && o.command != "reset")
        return error = "--all and several --device work with update, verify and reset", false;
    if (gang && (o.fixedWaits || !o.simMemory.empty()))
        return error = "--fixed-waits and --sim-memory take one device", false;
    if (!gang && o.mixed) return error = "--mixed needs --all or several --device", false;
    // Looks at the text of --count, since o.count alone does not show whether the option was
    // given.
    if (!raw.count.empty() && !(o.all && o.waitMs)) return error = "--count needs --all and --wait", false;
    if (!o.mapFile.empty() && o.command != "inspect") return error = "--map works with inspect", false;
    // These two commands write to FILE. Where - means standard input instead, as with update,
    // --json has standard output to itself.
    if (o.json && o.file == "-" && (o.command == "read" || o.command == "make-example"))
        return error = o.command + " - writes the HEX text to standard output, where --json would write too; give a file name", false;
    if (!o.mapFile.empty() && (o.simulate || !o.simRegions.empty()))
        return error = "--map and the simulation options both describe a device; give one", false;
    return true;
}

// The argument before -- that looks like an option (CLI11 would say "FILE is required").
std::string dashHint(int argc, char** argv) {
    // Looks for a word such as "-app.hex": one dash, more than two characters and a dot. "-v" and
    // "--json" do not match. The search ends at --, because words behind it are already taken as
    // names. The result is empty when nothing fits, so the caller can append it without a test.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) return "";
        if (argv[i][0] == '-' && argv[i][1] != '-' && std::strlen(argv[i]) > 2 && std::strchr(argv[i], '.'))
            return std::string("; a file name that begins with '-' comes after --: quillmere update -- ") + printable(argv[i]);
    }
    return "";
}

// The parser's refusal in the program's own words.
std::string usageText(const CLI::ParseError& e, const std::string& command) {
    // CLI11 carries the details mostly in its message, so the branches below cut them out of its
    // English wording. A release of CLI11 that words its errors differently needs these cuts
    // checked again.
    const std::string what = e.what();
    const auto after = [&](const std::string& lead) {
        const auto at = what.find(lead);
        return at == std::string::npos ? std::string() : what.substr(at + lead.size());
    };
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The unexpected words follow ": " with spaces between them; the one listed first is
        // enough for the sentence.
        std::string extra = after(": ");
        extra = extra.substr(0, extra.find(' '));
        if (!extra.empty() && extra[0] == '-')
            return "there is no option '" + printable(extra) + "'" +
                   (command.empty() ? "" : " for " + command + " (quillmere help " + command + " lists them)");
        if (command.empty()) return "there is no command '" + printable(extra) + "'";
        // "verify a.hex b.hex" gives "verify takes one FILE.hex; 'b.hex' is one too many", and
        // "list x" gives "list takes no argument; 'x' is one too many".
        const CommandSpec* c = findCommand(command);
        return command + (c && c->argument ? std::string(" takes one ") + c->argument : std::string(" takes no argument")) +
               "; '" + printable(extra) + "' is one too many";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        // The file argument of a command is the one thing marked as required, so this error means
        // that it is absent.
        const CommandSpec* c = findCommand(command);
        return command + " needs " + (c && c->argument ? c->argument : "its argument") + " (- for standard " +
               (command == "read" ? "output" : "input") + ")";
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e)) {
        // "--device excludes --serial"
        const auto at = what.find(" excludes ");
        // The 10 is the length of " excludes " with both spaces. The ending of the sentence fits
        // because the exclusions in addOptions are all between ways to choose the device.
        if (at != std::string::npos)
            return what.substr(0, at) + " and " + what.substr(at + 10) + " exclude each other: choose the device one way";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        // From "--port: 1 required PORT missing" the name is "--port" and the value "PORT", which
        // gives "--port needs a value: --port PORT".
        const std::string name = what.substr(0, what.find(':'));
        const std::string value = after(" required ");
        if (!name.empty() && name[0] == '-')
            return name + " needs a value: " + name + " " + value.substr(0, value.rfind(" missing"));
    }
    return printable(what);
}

}  // namespace

// Path of the simulated device number index, counted from 0, while the names in it count from 1.
// With --family 2, --packet-size 56 and --sim-count 2, index 0 gives
// "sim:quillmere-1?family=2&packet=56", then the regions, pacing and clock, and "&port=sim-1" at
// the end.
std::string simPath(const Options& o, unsigned index) {
    std::string name = o.simCount > 1 ? "quillmere-" + std::to_string(index + 1) : "quillmere";
    std::string path = "sim:" + name + "?family=" + std::to_string(o.family) + "&packet=" + std::to_string(o.packetSize);
    for (const SimRegion& r : o.simRegions)
        path += "&region=" + std::to_string(r.type) + ":" + std::to_string(r.address) + ":" + std::to_string(r.size);
    path += "&pacing=usb-full-speed&clock=";
    path += o.virtualClock ? "virtual" : "real";
    if (o.busyAfterErase) path += "&busy-after-erase=" + std::to_string(o.busyAfterErase);
    if (o.accessDenied) path += "&access-denied=" + std::to_string(o.accessDenied);
    if (!o.simSerial.empty()) path += "&serial=" + o.simSerial;
    // Several devices need different ports: a given port gets the device's number as a suffix, so
    // P becomes P.1 and P.2, and without one they are sim-1 and sim-2. A single device gets a port
    // only if one was given.
    if (!o.simPort.empty()) path += "&port=" + o.simPort + (o.simCount > 1 ? "." + std::to_string(index + 1) : "");
    else if (o.simCount > 1) path += "&port=sim-" + std::to_string(index + 1);
    return path;
}

// Path of the simulated device behind make-example, with its memory set to the example. The
// regions are written as in simPath, so a change of that form belongs in both.
std::string exampleSimPath(const Options& o) {
    std::string path = "sim:quillmere-example?family=" + std::to_string(o.family) + "&memory=example";
    for (const SimRegion& r : o.simRegions)
        path += "&region=" + std::to_string(r.type) + ":" + std::to_string(r.address) + ":" + std::to_string(r.size);
    return path;
}

// Runs the parse and the checks and returns the outcome; bad input comes back as a refusal with
// kExitUsage. On success the action keeps the default of Parsed and the options are complete.
Parsed parseCommandLine(int argc, char** argv, const std::string& versionText) {
    Parsed p;
    // Looks for --json before the real parse, which may stop at an error before it reaches the
    // flag; the caller can then still report the refusal as JSON. Words behind -- are names and do
    // not count.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--"); ++i) p.json |= !std::strcmp(argv[i], "--json");
    Options& o = p.options;
    Raw raw;
    CLI::App app{"quillmere", "quillmere"};
    // Options are spelt --name on every system; on Windows CLI11 would also
    // take "/name", and an absolute path such as /tmp/app.hex would then be
    // read as an unknown option.
    app.allow_windows_style_options(false);
    app.fallthrough();
    // Zero commands must pass, so that --version works alone and a missing command gets the
    // program's own sentence below.
    app.require_subcommand(0, 1);
    app.set_help_flag("-h,--help", "show the help (of the command, after one)");
    addOptions(app, o, raw);
    std::map<std::string, CLI::App*> subcommands;
    for (const CommandSpec& c : commands()) {
        CLI::App* s = app.add_subcommand(c.name, c.what);
        // Hands options the subcommand does not know to the app, where they are registered;
        // without it "verify a.hex --port P" would be refused.
        s->fallthrough();
        s->set_help_flag();  // --help after a command is the parent's: shown as that command's help below
        if (!std::strcmp(c.name, "help")) s->add_option("COMMAND", raw.helpTopic, "");
        else if (c.argument) s->add_option(c.argument, o.file, "")->required();
        subcommands[c.name] = s;
    }
    // This helper and print fill p and return a copy of it, so that one return statement both sets
    // the outcome and leaves the function.
    const auto refuse = [&](const std::string& why) {
        p.action = Parsed::Action::Refuse;
        p.error = why;
        p.exit = kExitUsage;
        return p;
    };
    const auto print = [&](const std::string& text) {
        p.action = Parsed::Action::Print;
        p.text = text;
        p.exit = kExitOk;
        return p;
    };
    // Name of the command found, or empty. At most one can be parsed, so the order of the map does
    // not matter. The handlers below use it too, since CLI11 marks a command as parsed when it
    // reaches it, before a later error.
    const auto given = [&]() -> std::string {
        for (auto& [name, s] : subcommands)
            if (s->parsed()) return name;
        return "";
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so its handler has to come first or --help would be
        // refused as an error. "help --help" shows the main help.
        const CommandSpec* c = findCommand(given());
        return print(c && std::strcmp(c->name, "help") ? commandHelp(app, *c) : mainHelp(app));
    } catch (const CLI::ParseError& e) {
        o.command = given();
        std::string why = usageText(e, o.command);
        // A name with a leading dash is taken for options and leaves the file argument empty, so
        // the hint belongs to this error alone.
        if (dynamic_cast<const CLI::RequiredError*>(&e)) why += dashHint(argc, argv);
        return refuse(why);
    }
    // Must be set before the checks, which depend on the command.
    o.command = given();
    // Comes before the value checks, so --version prints even beside an option value that would be
    // refused.
    if (raw.showVersion || o.command == "version") return print(versionText + "\n");
    if (o.command == "help") {
        if (raw.helpTopic.empty()) return print(mainHelp(app));
        const CommandSpec* c = findCommand(raw.helpTopic);
        if (!c) return refuse("there is no command '" + printable(raw.helpTopic) + "'");
        return print(commandHelp(app, *c));
    }
    if (o.command.empty()) return refuse("no command given");
    std::string error;
    // The order matters: checkCombinations reads the wait, the delays and the simulated regions
    // that the two before it stored. The first failure ends the chain and leaves its sentence in
    // error.
    if (!checkNumbers(o, raw, error) || !checkRegions(o, raw, error) || !checkCombinations(o, raw, error))
        return refuse(error);
    return p;
}

}  // namespace qm::cli
