/*
 * Turns a gang run into text for people and JSON for programs. While the run goes on, LiveView
 * keeps one line of state per device index: a join names it, progress updates it and the finish
 * replaces its phase with the result. On a terminal the whole block is redrawn in place; elsewhere
 * a line is written only when a phase changes or a device ends. LiveView takes no lock and relies
 * on the runner making these calls one at a time. After the run, summaryTable() and toJson() each
 * render the same RunResult without changing it.
 */
#include "render.h"

#include "findings.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace qm::gang {

namespace {

std::string seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f s", s);
    return buffer;
}

// Only Failed and Cancelled carry a status name in parentheses. A device that was not run has no
// status worth showing.
std::string resultText(const DeviceResult& d) {
    std::string text = outcomeName(d.outcome);
    if (d.outcome == Outcome::Failed || d.outcome == Outcome::Cancelled) text += std::string(" (") + qm_status_name(d.status) + ")";
    return text;
}

}  // namespace

// --- LiveView ---------------------------------------------------------------------------

LiveView::LiveView(std::ostream& out, bool terminal, unsigned width, unsigned redrawMs)
    : out_(out), terminal_(terminal), width_(std::max(width, 20u)), redrawEvery_(redrawMs) {}

// Once deviceFinished() has set `end`, it takes the place of phase and progress for good.
std::string LiveView::text(const Line& line) const {
    std::string t = line.name + "  ";
    if (!line.end.empty()) {
        t += line.end;
    } else {
        t += phaseName(line.phase);
        // A total of 0 would divide by zero below, and a total of 1 has no useful percentage, so
        // such phases show their name alone.
        if (line.total > 1) {
            // `done` is capped at the total, so the figure never passes 100: 1536 of 6144 gives
            // 25, and 7000 of 6144 gives 100.
            const unsigned percent = static_cast<unsigned>(std::min(line.done, line.total) * 100 / line.total);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - line.phaseStart).count();
            t += "  " + std::to_string(percent) + "%  " + cli::progressText(line.done, line.total, seconds);
        }
    }
    // redraw() counts one terminal row per device, so a line that wrapped would throw off its
    // cursor movement. The constructor keeps width_ at 20 or more, so the subtraction cannot wrap
    // around.
    if (terminal_ && t.size() > width_ - 1) t.resize(width_ - 1);
    return t;
}

void LiveView::redraw() {
    // Moves up over the rows of the last draw, which may be fewer than lines_ holds now; new
    // devices then extend the block downwards. Nothing is sent at first, since terminals take a
    // count of 0 as 1.
    if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "A";
    // The erase after the text clears what a longer earlier line left behind, and the newline
    // leaves the cursor below the block, where the next redraw expects it.
    for (const Line& line : lines_) out_ << '\r' << text(line) << "\x1b[K\n";
    drawn_ = lines_.size();
    out_.flush();
    lastDraw_ = std::chrono::steady_clock::now();
}

void LiveView::deviceJoined(std::size_t index, const DeviceResult& device) {
    // Joins may come out of index order: index 2 arriving first makes three lines, and the first
    // two wait for their names.
    if (lines_.size() <= index) lines_.resize(index + 1);
    lines_[index].name = device.name;
    if (terminal_) redraw();
}

void LiveView::progress(std::size_t index, Phase phase, std::uint64_t done, std::uint64_t total) {
    if (index >= lines_.size()) return;
    Line& line = lines_[index];
    // A line still at 0 of 0 counts as changed too, so that the first report is shown even when
    // its phase is the one the line already holds.
    const bool changed = line.phase != phase || (line.done == 0 && line.total == 0);
    // Must run before the new phase is stored, or the change would go unseen. The restart makes
    // the elapsed time given to progressText() that of this phase, not of the whole run.
    if (line.phase != phase) line.phaseStart = std::chrono::steady_clock::now();
    line.phase = phase;
    line.done = done;
    line.total = total;
    if (terminal_) {
        // A phase change is drawn at once; mere byte counts wait until redrawEvery_ has passed
        // since the last draw of any device.
        if (changed || std::chrono::steady_clock::now() - lastDraw_ >= redrawEvery_) redraw();
    } else if (changed) {
        out_ << '[' << line.name << "] " << phaseName(phase) << '\n';
        out_.flush();
    }
}

void LiveView::deviceFinished(std::size_t index, const DeviceResult& device) {
    if (index >= lines_.size()) return;
    Line& line = lines_[index];
    line.end = resultText(device);
    // Without success, the state the device was left in matters to the user, so it follows the
    // result.
    if (device.outcome != Outcome::Succeeded) line.end += std::string(", ") + stateName(device.state);
    if (terminal_) {
        redraw();
    } else {
        out_ << '[' << line.name << "] " << line.end;
        if (!device.cause.empty()) out_ << ": " << device.cause;
        out_ << '\n';
        out_.flush();
    }
}

// --- summary ---------------------------------------------------------------------------------------

std::string summaryTable(const RunResult& run) {
    const std::vector<std::string> head = {"DEVICE", "RESULT", "STATE", "PROGRAMMED", "VERIFIED", "TIME"};
    std::vector<std::vector<std::string>> rows;
    for (const DeviceResult& d : run.devices)
        rows.push_back({d.name, resultText(d), stateName(d.state), std::to_string(d.bytesProgrammed),
                        std::to_string(d.bytesVerified), seconds(d.seconds)});
    // Each column is as wide as its widest cell, heading included, so the padding computed below
    // is never negative.
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
    }
    std::ostringstream out;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            // Numbers right-aligned, text left-aligned.
            const bool right = c >= 3;
            const std::string pad(width[c] - cells[c].size(), ' ');
            text += (right ? pad + cells[c] : cells[c] + (c + 1 < cells.size() ? pad : "")) + (c + 1 < cells.size() ? "  " : "");
        }
        out << text << '\n';
    };
    line(head);
    for (const auto& row : rows) line(row);
    std::size_t ok = 0;
    for (const DeviceResult& d : run.devices) ok += d.outcome == Outcome::Succeeded;
    // What the file left unprogrammed: once when it is the same on every device that succeeded.
    std::vector<std::pair<std::string, std::string>> unprogrammed;  // device, text
    if (run.command == Command::Update)
        for (const DeviceResult& d : run.devices)
            if (d.outcome == Outcome::Succeeded && d.hasReport && d.hasMap)
                if (std::string t = cli::notProgrammedText(d.report, d.map, run.leftOutConfig, run.dryRun); !t.empty())
                    unprogrammed.emplace_back(d.name, t);
    // One shared text is enough only if every successful device has one and all are equal. With
    // three successes and two texts, even equal ones, the texts are listed per device instead.
    const bool alike = !unprogrammed.empty() && unprogrammed.size() == ok &&
                       std::all_of(unprogrammed.begin(), unprogrammed.end(),
                                   [&](const auto& u) { return u.second == unprogrammed.front().second; });
    // The shared text is appended straight after the count, so it brings its own two-character
    // separator.
    out << ok << " of " << cli::countOf(run.devices.size(), "device") << " "
        << (run.command == Command::Update ? (run.dryRun ? "checked (dry run)" : "updated")
            : run.command == Command::Verify ? "verified"
                                             : "reset")
        << (run.cancelled ? "; interrupted" : "") << (alike ? unprogrammed.front().second + (ok > 1 ? " on each" : "") : "")
        << '\n';
    if (run.countShort())
        out << cli::countOf(run.countAsked, "device") << " were asked for (--count " << run.countAsked << "), and only "
            << run.devices.size() << (run.devices.size() == 1 ? " was" : " were") << " found before the wait ended\n";
    // Here the text follows a device name, so substr(2) drops that separator. It needs a text of
    // at least two characters.
    if (!alike)
        for (const auto& [name, text] : unprogrammed) out << name << ": " << text.substr(2) << '\n';
    if (run.refused) out << "refused: " << run.refusalCause << '\n';
    // Devices that were not run are left out, since the refusal line above already speaks for
    // them.
    for (const DeviceResult& d : run.devices)
        if (!d.cause.empty() && d.outcome != Outcome::NotRun) out << d.name << ": " << d.cause << '\n';
    return out.str();
}

// --- JSON -----------------------------------------------------------------------------------------------

namespace {
const char* resultWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::Succeeded: return "success";
    case Outcome::Failed: return "failure";
    case Outcome::Cancelled: return "interrupted";
    case Outcome::NotRun: return "not run";
    }
    // Reached only by a value outside the enumeration.
    return "failure";
}
}  // namespace

nlohmann::json toJson(const RunResult& run) {
    using nlohmann::json;
    json devices = json::array();
    for (const DeviceResult& d : run.devices) {
        json dropped = json::array();
        // Lists at most QM_HEX_RANGES ranges even if the report counted more; bytes_dropped is
        // copied from the report separately.
        if (d.hasReport)
            for (std::uint32_t i = 0; i < d.report.dropped_range_count && i < QM_HEX_RANGES; ++i)
                dropped.push_back({{"first", d.report.dropped[i].first}, {"end", d.report.dropped[i].end}});
        // Cancelled and not-run devices count as failed here, so their "ok" is false and they get
        // an exit code.
        const bool failed = d.outcome != Outcome::Succeeded;
        // The device's own exit code wins; when it is 0, one is derived from its status. "error"
        // is null without a cause, and a cause with status QM_OK is reported as "refused".
        devices.push_back({
            {"name", cli::printable(d.name)},
            {"path", cli::printable(d.path)},
            {"port", cli::printable(d.portPath)},
            {"serial", cli::printable(d.serial)},
            {"ok", !failed},
            {"result", resultWord(d.outcome)},
            {"exit_code", failed ? (d.exitCode ? d.exitCode : exitCodeFor(d.status, d.hasReport ? &d.report : nullptr)) : 0},
            {"device_state", stateName(d.state)},
            {"step", phaseName(d.phase)},
            {"bytes_programmed", d.bytesProgrammed},
            {"bytes_verified", d.bytesVerified},
            {"elapsed_s", d.seconds},
            {"bytes_dropped", d.hasReport ? d.report.bytes_dropped : 0},
            {"bytes_not_programmed", d.hasReport && d.hasMap ? cli::bytesNotProgrammed(d.report, d.map, run.leftOutConfig) : 0},
            {"dropped", dropped},
            {"error", failed && !d.cause.empty() ? json{{"step", phaseName(d.phase)},
                                                        {"status", d.status != QM_OK ? qm_status_name(d.status) : "refused"},
                                                        {"message", cli::printable(d.cause)}}
                                                 : json(nullptr)},
        });
    }
    // "ok", "result" and "exit_code" all follow from this one value, so they cannot disagree. With
    // fewer devices than --count asked for, the run is a failure even if every device entry says
    // success.
    const int exit = run.exitCode();
    // Fields that do not apply, such as "file" for a reset, are null rather than absent, so the
    // set of keys is the same for every run.
    return json{
        {"schema", "quillmere-gang-result"},
        {"version", kJsonVersion},
        {"command", commandName(run.command)},
        {"file", run.command == Command::Reset ? json(nullptr) : json(cli::printable(run.hexPath))},
        {"ok", exit == kExitSuccess},
        {"result", exit == kExitSuccess ? "success" : run.cancelled ? "interrupted" : "failure"},
        {"exit_code", exit},
        {"dry_run", run.dryRun},
        {"refusal", run.refused ? json(cli::printable(run.refusalCause)) : json(nullptr)},
        {"count", run.countAsked ? json{{"asked", run.countAsked}, {"found", run.devices.size()}} : json(nullptr)},
        {"warnings", run.warnings},
        {"devices", devices},
    };
}

}  // namespace qm::gang
