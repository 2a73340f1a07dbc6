/*
 * Provides the command line of the two production commands: one runs a job on a station, the other
 * reads the records that stations leave. lineMain() chooses between them by argv[0] and turns an
 * escaped exception into an exit status. The station side only collects options and passes them to
 * runStation(). The reading side parses one subcommand, lets storeOf() settle which store is
 * meant, opens it and prints the result as text or JSON, or as an HTML report for the view.
 * Functions hand back exit statuses, with 0 for success, and error messages go to standard error.
 */
#include "line_command.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

// GCC 12 sees a null dereference inside CLI11's own string splitting once
// it is inlined here (a false positive in a system header).
#if defined(__GNUC__) && !defined(__clang__)
#  pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <CLI/CLI.hpp>

#include "exit_codes.h"
#include "input.h"
#include "job.h"
#include "output.h"
#include "station.h"
#include "text.h"
#include "view.h"

namespace qm::line {

bool isLineCommand(const char* name) { return name && (!std::strcmp(name, "station") || !std::strcmp(name, "line")); }

namespace {

// Filled by CLI11 during parsing. An empty string means the option was not given, and storeOf()
// demands exactly one that is not empty.
struct StoreChoice {
    std::string job, sqlite, postgresql;
};

// The store a view or query reads: the job's, or one named outright.
int storeOf(const StoreChoice& c, StoreAddress& address) {
    // Adds up three truth values, so 0 means no store was named and 2 or 3 means the choice is
    // ambiguous; both are usage errors.
    const int given = !c.job.empty() + !c.sqlite.empty() + !c.postgresql.empty();
    if (given != 1) {
        std::cerr << "quillmere line: give the job (JOB) or the store (--sqlite FILE or --postgresql CONNECTION), one of them\n";
        return cli::kExitUsage;
    }
    if (!c.sqlite.empty()) {
        // Checked up front because opening an SQLite store creates a missing file: a mistyped name
        // would otherwise leave a new, empty database behind and look like a line without records.
        if (::access(c.sqlite.c_str(), R_OK) != 0) {
            std::cerr << "quillmere line: the SQLite store " << cli::printable(c.sqlite) << " cannot be read\n";
            return cli::kExitNoInput;
        }
        address.sqlitePath = c.sqlite;
        return 0;
    }
    if (!c.postgresql.empty()) {
        address.postgresql = c.postgresql;
        return 0;
    }
    std::string text, error;
    if (const int code = cli::readInput(c.job, text, error)) {
        std::cerr << "quillmere line: " << error << '\n';
        return code;
    }
    const std::size_t slash = c.job.find_last_of('/');
    // parseJob() is enough here, and loadJob() would be too strict: the records can still be read
    // after the firmware file has been moved or replaced. The job's own text must still be valid.
    const JobLoad load = parseJob(text, c.job, slash == std::string::npos ? "" : c.job.substr(0, slash));
    if (!load.ok) {
        std::cerr << "quillmere line: " << load.fault << '\n';
        return load.exit;
    }
    address.sqlitePath = load.job.sqlitePath;
    address.postgresql = load.job.postgresql;
    // For a PostgreSQL job sqlitePath is empty and there is no file to test; a server that cannot
    // be reached shows only when the store is used.
    if (!address.sqlitePath.empty() && ::access(address.sqlitePath.c_str(), R_OK) != 0) {
        std::cerr << "quillmere line: the job's store " << cli::printable(address.sqlitePath)
                  << " does not exist yet: no station has run this job\n";
        return cli::kExitNoInput;
    }
    return 0;
}

// The options keep references to c, so it has to outlive the parse. The three subcommands can
// share one object because only one of them is accepted per run.
void addStore(CLI::App* app, StoreChoice& c) {
    app->add_option("JOB", c.job, "the job whose store to read");
    app->add_option("--sqlite", c.sqlite, "read this SQLite store");
    app->add_option("--postgresql", c.postgresql, "read this PostgreSQL store (a libpq connection string)");
}

int stationCommand(int argc, char** argv, const char* version) {
    StationOptions o;
    // Set before parsing, so the host's name stays in place unless --station overwrites it.
    o.station = defaultStationName();
    bool verbose = false;
    CLI::App app{"Runs a production job on the devices attached to this station: each device gets the job's "
                 "firmware and its own serial number, and leaves one record in the job's store.",
                 "quillmere station"};
    // Keeps an argument that begins with a slash, such as an absolute job path, from being taken
    // for an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", version);
    app.add_option("JOB", o.jobPath, "the job file (JSON)")->required();
    app.add_option("--station", o.station, "this station's name on the line (default: the host name)")->type_name("NAME");
    app.add_option("--device", o.devices, "a device to take besides the job's (a sim: path works too); repeatable")
        ->type_name("PATH")
        ->allow_extra_args(false);
    app.add_option("--spool-dir", o.spoolDir, "where records wait while the store is away (default: the job's folder)")
        ->type_name("DIR");
    app.add_flag("--json", o.json, "one JSON object on standard output");
    app.add_flag("-q,--quiet", o.quiet, "no live view");
    app.add_flag("-v,--verbose", verbose, "no more than the default; accepted as every command accepts it");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help, the version or the error. Help and version also arrive as
        // exceptions but give 0; CLI11's own error numbers are replaced by the single usage
        // status.
        const int code = app.exit(e);
        return code == 0 ? 0 : cli::kExitUsage;
    }
    // Asks about standard error, so the answer does not change when standard output is redirected
    // to a file or a pipe.
    o.terminal = ::isatty(STDERR_FILENO) != 0;
    const StationResult r = runStation(o, std::cout, std::cerr);
    return r.exit;
}

// Runs once when watch is 0, otherwise repeats with that many seconds between rounds. The Store is
// made outside the loop, so all rounds share it.
int viewCommand(const StoreChoice& c, unsigned hours, unsigned failures, bool json, const std::string& html,
                unsigned watch) {
    StoreAddress address;
    if (const int code = storeOf(c, address)) return code;
    Store store(address);
    for (;;) {
        LineView v;
        try {
            v = readView(store, hours, failures);
        } catch (const StoreError& e) {
            std::cerr << "quillmere line view: " << cli::printable(e.what()) << '\n';
            // Without --watch a failed read ends the command: an I/O status when the store is out
            // of reach, which may pass, and a software status when the statement itself failed.
            if (!watch) return e.unreachable ? cli::kExitIo : cli::kExitSoftware;
        }
        if (!html.empty()) {
            std::string why;
            // A report that cannot be written ends the command even under --watch.
            if (!cli::writeOutputFile(html, viewHtml(v, "Production line"), true, why)) {
                std::cerr << "quillmere line view: the report " << cli::printable(html) << " cannot be written: " << why
                          << '\n';
                return cli::kExitCannotCreate;
            }
        }
        // Invalid UTF-8 in a record is replaced in the output; by default dump() would throw and
        // nothing would be printed. JSON is printed even beside an HTML report, while the text
        // view gives way to the report unless --watch is on.
        if (json) std::cout << toJson(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        else if (html.empty() || watch) {
            // Moves the cursor home and clears the screen so that each round replaces the last.
            // Skipped when the output is not a terminal, where the codes would end up in the file
            // or pipe.
            if (watch && ::isatty(STDOUT_FILENO)) std::cout << "\x1b[H\x1b[2J";
            std::cout << viewText(v);
        }
        // Without it, output to a pipe or file could sit in the buffer through the whole sleep.
        std::cout.flush();
        if (!watch) return 0;
        std::this_thread::sleep_for(std::chrono::seconds(watch));
    }
}

// Serves both record queries: `firmware` selects whether key is a firmware digest or a serial
// value, and also the name given to the JSON.
int queryCommand(const StoreChoice& c, bool firmware, const std::string& key, bool json) {
    StoreAddress address;
    if (const int code = storeOf(c, address)) return code;
    Store store(address);
    std::vector<Record> records;
    try {
        records = firmware ? devicesWithFirmware(store, key) : serialRecords(store, key);
    } catch (const StoreError& e) {
        std::cerr << "quillmere line: " << cli::printable(e.what()) << '\n';
        return e.unreachable ? cli::kExitIo : cli::kExitSoftware;
    }
    if (json)
        std::cout << recordsJson(records, firmware ? "quillmere-line-firmware" : "quillmere-line-serials")
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
    else
        std::cout << recordsText(records);
    return 0;
}

int lineCommand(int argc, char** argv, const char* version) {
    CLI::App app{"Reads the production line's store.", "quillmere line"};
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", version);
    // Exactly one subcommand must be present. The last return below relies on this: if it is
    // neither view nor firmware, it is serial.
    app.require_subcommand(1);
    StoreChoice c;
    unsigned hours = 24, failures = 10, watch = 0;
    bool json = false;
    std::string html, key;
    CLI::App* view = app.add_subcommand("view", "per station and hour: updated, failed by kind, yield; what each station runs; the last failures");
    addStore(view, c);
    view->add_option("--hours", hours, "how many hours back (default 24)")->check(CLI::Range(1u, 24u * 366u));
    view->add_option("--failures", failures, "how many of the last failures (default 10)")->check(CLI::Range(0u, 1000u));
    view->add_option("--html", html, "also write a static HTML report to this file");
    view->add_option("--watch", watch, "show it again every N seconds until Ctrl-C")->check(CLI::Range(1u, 3600u));
    view->add_flag("--json", json, "one JSON object");
    CLI::App* fw = app.add_subcommand("firmware", "which devices got the firmware with this SHA-256");
    addStore(fw, c);
    fw->add_option("SHA256", key, "the firmware's SHA-256")->required();
    fw->add_flag("--json", json, "one JSON object");
    CLI::App* serial = app.add_subcommand("serial", "which serial went to which port at what time");
    addStore(serial, c);
    serial->add_option("VALUE", key, "only this serial value (as the records show it)");
    serial->add_flag("--json", json, "one JSON object");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : cli::kExitUsage;
    }
    if (view->parsed()) return viewCommand(c, hours, failures, json, html, watch);
    if (fw->parsed()) {
        // parseJob() holds digests in lower case, so one pasted in capitals has to be lowered to
        // match.
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return queryCommand(c, true, key, json);
    }
    // VALUE is optional, so key can be empty here; it is passed on as typed, because the case of a
    // serial may matter.
    return queryCommand(c, false, key, json);
}

}  // namespace

// Expects argv[0] to be the command's own name, "station" or "line", and not the program's path.
// The outer catch also covers what the commands do outside their own try blocks, such as making
// the Store.
int lineMain(int argc, char** argv, const char* version) {
    try {
        if (!std::strcmp(argv[0], "station")) return stationCommand(argc, argv, version);
        return lineCommand(argc, argv, version);
    } catch (const std::exception& e) {
        std::cerr << "quillmere " << argv[0] << ": internal error: " << cli::printable(e.what()) << '\n';
        return cli::kExitSoftware;
    }
}

}  // namespace qm::line
