/*
 * Turns what the store holds into a summary of the line and into lists of device records, and
 * renders both. readView runs three queries and folds their rows into a LineView; toJson, viewText
 * and viewHtml then work on that value alone, so they show the same numbers without asking the
 * store again. The record queries are split the same way: devicesWithFirmware and serialRecords
 * fetch Records through one shared column list, and recordsJson and recordsText render them.
 * Nothing is kept between calls. Columns may be null, so small helpers turn a null into a default
 * value.
 */
#include "view.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "text.h"

namespace qm::line {

using nlohmann::json;

namespace {

// Gives a UTC hour as text, such as "2027-01-02T11", cut off after the hour. It is compared with
// the records' times as a string: zero-padded fields from year to hour make string order equal
// time order, and a prefix sorts before the longer times that start with it, so "at >=" takes in
// the whole of that hour.
std::string hourAgo(unsigned hours) {
    using namespace std::chrono;
    const std::time_t t = system_clock::to_time_t(system_clock::now() - std::chrono::hours(hours));
    std::tm tm{};
    // UTC, as the records' times are; local time would shift the window by the zone's offset.
    gmtime_r(&t, &tm);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
    return b;
}

// A null column reads as "", so the caller can't tell it from a stored empty string. Where the
// difference counts, recordOf tests the column itself.
std::string str(const Value& v) { return v ? *v : ""; }
std::uint64_t count(const Value& v) { return v ? std::stoull(*v) : 0; }

// The order is a contract with recordOf, which reads these 21 columns by position, 0 to 20. A
// column added, dropped or moved here needs the same change there, or values land in the wrong
// fields.
const char* kRecordColumns =
    "id, at, station, job_name, job_path, job_sha256, device_path, port_path, usb_serial, revision, firmware_sha256,"
    " serial_series, serial_number, serial_text, serial_source, result, failure_kind, device_state, duration_s, error,"
    " exit_code";

Record recordOf(const Row& r) {
    Record x;
    x.id = str(r[0]);
    x.at = str(r[1]);
    x.station = str(r[2]);
    x.jobName = str(r[3]);
    x.jobPath = str(r[4]);
    x.jobSha256 = str(r[5]);
    x.devicePath = str(r[6]);
    x.portPath = str(r[7]);
    x.usbSerial = str(r[8]);
    // Null becomes -1, the Record's mark for not known; 0 would read as a real revision.
    x.revision = r[9] ? std::stoi(*r[9]) : -1;
    x.firmwareSha256 = str(r[10]);
    x.series = str(r[11]);
    // Left unset on null, so a device without a number from the store differs from one that got
    // number 0.
    if (r[12]) x.number = std::stoll(*r[12]);
    x.serialText = str(r[13]);
    x.serialSource = str(r[14]);
    x.result = str(r[15]);
    x.failureKind = str(r[16]);
    x.deviceState = str(r[17]);
    x.durationS = r[18] ? std::stod(*r[18]) : 0;
    x.error = str(r[19]);
    x.exitCode = r[20] ? std::stoi(*r[20]) : 0;
    return x;
}

// printable() goes first, then each special character is replaced in a single pass over its
// result. A second pass would escape the ampersands the first one wrote. Both kinds of quote are
// covered, so the result also fits inside a quoted attribute.
std::string escapeHtml(const std::string& s) {
    std::string out;
    for (const char c : cli::printable(s)) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Takes a fraction, not a percentage: 0.985 gives "98.5 %".
std::string percent(double v) {
    char b[16];
    std::snprintf(b, sizeof b, "%.1f %%", v * 100);
    return b;
}

// The kinds come in the map's key order, so equal counts give equal text: verify 1 and open 2 give
// "open 2, verify 1".
std::string kinds(const HourRow& h) {
    std::string t;
    for (const auto& [kind, n] : h.byKind) t += (t.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    return t;
}

}  // namespace

LineView readView(Store& store, unsigned hours, unsigned failures) {
    LineView v;
    // The current, unfinished hour counts as one of the hours, hence the minus one: with 24 hours
    // at 10:30 on 2027-01-03 the window starts at "2027-01-02T11". The test for 0 keeps the
    // unsigned subtraction from wrapping and makes 0 mean the same as 1.
    v.since = hourAgo(hours == 0 ? 0 : hours - 1);
    for (const Row& r : store.query("SELECT name, job_name, job_path, job_sha256, firmware_sha256, started_at, last_seen,"
                                    " running FROM stations ORDER BY name")) {
        // Filled by position: the SELECT's columns stand in the order in which StationRow declares
        // its fields.
        StationRow s{str(r[0]), str(r[1]), str(r[2]), str(r[3]), str(r[4]), str(r[5]), str(r[6]), str(r[7]) == "1"};
        v.stations.push_back(std::move(s));
    }
    std::map<std::pair<std::string, std::string>, HourRow> byHour;
    for (const Row& r : store.query("SELECT station, substr(at, 1, 13), result, failure_kind, count(*) FROM device_records"
                                    " WHERE at >= $1 GROUP BY station, substr(at, 1, 13), result, failure_kind",
                                    {v.since})) {
        // The query gives one row per result and failure kind, and operator[] brings those of one
        // station and hour together. For example 18 ok, 1 failed with kind "verify" and 1
        // cancelled arrive as three rows and end as ok 18, failed 2, yield 0.9. The totals in v
        // grow from the same rows, so they match the sum of the hours.
        HourRow& h = byHour[{str(r[0]), str(r[1])}];
        h.station = str(r[0]);
        h.hour = str(r[1]);
        const std::uint64_t n = count(r[4]);
        if (str(r[2]) == "ok") {
            h.ok += n;
            v.ok += n;
        } else {
            h.failed += n;
            v.failed += n;
            // A record without a failure kind is counted under its result, so the kinds still add
            // up to h.failed.
            h.byKind[str(r[3]).empty() ? str(r[2]) : str(r[3])] += n;
        }
    }
    // The map is ordered by station, then hour, and the list takes over that order. An hour
    // without records has no entry, so there may be gaps.
    for (auto& [key, h] : byHour) v.hours.push_back(std::move(h));
    // Not bound to the window: these failures may be older than v.since. The limit is passed as
    // text, so the cast makes it an integer; id settles the order of records with equal times.
    for (const Row& r : store.query("SELECT at, station, port_path, usb_serial, serial_text, failure_kind, error FROM"
                                    " device_records WHERE result <> 'ok' ORDER BY at DESC, id LIMIT CAST($1 AS INTEGER)",
                                    {std::to_string(failures)}))
        v.lastFailures.push_back({str(r[0]), str(r[1]), str(r[2]), str(r[3]), str(r[4]), str(r[5]), str(r[6])});
    return v;
}

json toJson(const LineView& v) {
    // The yield is a fraction here, and null when no device was counted, which tells an idle line
    // from one where all failed. The text and HTML views show 0.0 % for both.
    json j{{"schema", "quillmere-line-view"}, {"version", 1}, {"since_hour", v.since}, {"ok", v.ok}, {"failed", v.failed},
           {"yield", v.ok + v.failed == 0 ? json(nullptr) : json(static_cast<double>(v.ok) / static_cast<double>(v.ok + v.failed))},
           {"stations", json::array()}, {"hours", json::array()}, {"last_failures", json::array()}};
    for (const StationRow& s : v.stations)
        j["stations"].push_back({{"name", s.name}, {"running", s.running}, {"job_name", s.jobName}, {"job_path", s.jobPath},
                                 {"job_sha256", s.jobSha256}, {"firmware_sha256", s.firmwareSha256},
                                 {"started_at", s.startedAt}, {"last_seen", s.lastSeen}});
    for (const HourRow& h : v.hours)
        j["hours"].push_back({{"station", h.station}, {"hour", h.hour}, {"ok", h.ok}, {"failed", h.failed},
                              {"failed_by_kind", h.byKind}, {"yield", h.yield()}});
    for (const FailureRow& f : v.lastFailures)
        j["last_failures"].push_back({{"at", f.at}, {"station", f.station}, {"port", f.port}, {"usb_serial", f.usbSerial},
                                      {"serial", f.serial}, {"kind", f.kind}, {"error", f.error}});
    return j;
}

std::string viewText(const LineView& v) {
    std::string t;
    char b[512];
    t += "Stations\n";
    if (v.stations.empty()) t += "  (none yet)\n";
    for (const StationRow& s : v.stations) {
        // A job without a name is shown by its path. The hashes are cut to 12 characters for the
        // screen; toJson gives them in full.
        std::snprintf(b, sizeof b, "  %-16s %-8s job %s (%.12s), firmware %.12s, last seen %s\n", cli::printable(s.name).c_str(),
                      s.running ? "running" : "stopped", cli::printable(s.jobName.empty() ? s.jobPath : s.jobName).c_str(),
                      s.jobSha256.c_str(), s.firmwareSha256.c_str(), s.lastSeen.c_str());
        t += b;
    }
    t += "\nPer hour (UTC), since " + v.since + "\n";
    std::snprintf(b, sizeof b, "  %-16s %-13s %6s %6s %7s  %s\n", "station", "hour", "ok", "failed", "yield", "failed by kind");
    t += b;
    for (const HourRow& h : v.hours) {
        std::snprintf(b, sizeof b, "  %-16s %-13s %6llu %6llu %7s  %s\n", cli::printable(h.station).c_str(), h.hour.c_str(),
                      static_cast<unsigned long long>(h.ok), static_cast<unsigned long long>(h.failed),
                      percent(h.yield()).c_str(), cli::printable(kinds(h)).c_str());
        t += b;
    }
    // Without the test an empty window would divide 0 by 0 and print a NaN.
    const double yield = v.ok + v.failed == 0 ? 0 : static_cast<double>(v.ok) / static_cast<double>(v.ok + v.failed);
    // The label is 30 wide because it spans two columns of the rows above: 16 for the station, a
    // space, and 13 for the hour. The totals then stand under their own columns.
    std::snprintf(b, sizeof b, "  %-30s %6llu %6llu %7s\n", "all", static_cast<unsigned long long>(v.ok),
                  static_cast<unsigned long long>(v.failed), percent(yield).c_str());
    t += b;
    t += "\nLast failures\n";
    if (v.lastFailures.empty()) t += "  (none)\n";
    for (const FailureRow& f : v.lastFailures)
        t += "  " + f.at + "  " + cli::printable(f.station) + "  " + cli::printable(f.port) +
             (f.usbSerial.empty() ? "" : " (" + cli::printable(f.usbSerial) + ")") + "  " + cli::printable(f.kind) + ": " +
             cli::printable(f.error) + "\n";
    return t;
}

// Builds the page as one string with no script and no outside resource, which the content policy
// also enforces: it denies everything but inline styles, needed by the style block and the widths
// of the bars. Text from the view goes through escapeHtml, and a new text column must do the same.
std::string viewHtml(const LineView& v, const std::string& title) {
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
        "<title>" + escapeHtml(title) + "</title>\n<style>\n"
        "body{font-family:system-ui,sans-serif;margin:1.5rem;color:#1b1f24}h1{font-size:1.4rem}h2{font-size:1.1rem;margin-top:1.6rem}\n"
        "table{border-collapse:collapse;min-width:40rem}th,td{border-bottom:1px solid #d0d7de;padding:.3rem .7rem;text-align:left}\n"
        "th{background:#f3f5f7}td.n{text-align:right;font-variant-numeric:tabular-nums}.bad{color:#b42318}.good{color:#1a7f37}\n"
        ".bar{display:inline-block;height:.7rem;background:#1a7f37}.barf{display:inline-block;height:.7rem;background:#b42318}\n"
        "td.t{white-space:nowrap}code{font-size:.85rem}</style></head><body>\n";
    const double yield = v.ok + v.failed == 0 ? 0 : static_cast<double>(v.ok) / static_cast<double>(v.ok + v.failed);
    h += "<h1>" + escapeHtml(title) + "</h1>\n<p>Since " + escapeHtml(v.since) + ":00 UTC: <b class=\"good\">" +
         std::to_string(v.ok) + " updated</b>, <b class=\"bad\">" + std::to_string(v.failed) + " failed</b>, yield <b>" +
         percent(yield) + "</b>.</p>\n";
    h += "<h2>Stations</h2>\n<table><tr><th>Station</th><th>State</th><th>Job</th><th>Job SHA-256</th><th>Firmware SHA-256</th><th>Last seen</th></tr>\n";
    for (const StationRow& s : v.stations)
        h += "<tr><td>" + escapeHtml(s.name) + "</td><td>" + (s.running ? "running" : "stopped") + "</td><td>" +
             escapeHtml(s.jobName.empty() ? s.jobPath : s.jobName) + "</td><td><code>" + escapeHtml(s.jobSha256.substr(0, 16)) +
             "</code></td><td><code>" + escapeHtml(s.firmwareSha256.substr(0, 16)) + "</code></td><td>" +
             escapeHtml(s.lastSeen) + "</td></tr>\n";
    h += "</table>\n<h2>Per station and hour (UTC)</h2>\n<table><tr><th>Station</th><th>Hour</th><th>Updated</th><th>Failed</th>"
         "<th>Yield</th><th></th><th>Failed by kind</th></tr>\n";
    for (const HourRow& r : v.hours) {
        // The two bars share 120 pixels. The cast drops the fraction and the failed bar takes the
        // rest, so the sum stays 120: a yield of 0.75 gives 90 and 30, one of 0.999 gives 119 and
        // 1.
        const unsigned okWidth = static_cast<unsigned>(r.yield() * 120), failWidth = 120 - okWidth;
        h += "<tr><td>" + escapeHtml(r.station) + "</td><td>" + escapeHtml(r.hour) + ":00</td><td class=\"n\">" +
             std::to_string(r.ok) + "</td><td class=\"n\">" + std::to_string(r.failed) + "</td><td class=\"n\">" +
             percent(r.yield()) + "</td><td><span class=\"bar\" style=\"width:" + std::to_string(okWidth) +
             "px\"></span><span class=\"barf\" style=\"width:" + std::to_string(failWidth) + "px\"></span></td><td>" +
             escapeHtml(kinds(r)) + "</td></tr>\n";
    }
    h += "</table>\n<h2>Last failures</h2>\n<table><tr><th>Time (UTC)</th><th>Station</th><th>Port</th><th>USB serial</th>"
         "<th>Serial</th><th>Kind</th><th>Cause</th></tr>\n";
    for (const FailureRow& f : v.lastFailures)
        h += "<tr><td class=\"t\">" + escapeHtml(f.at) + "</td><td>" + escapeHtml(f.station) + "</td><td>" + escapeHtml(f.port) +
             "</td><td>" + escapeHtml(f.usbSerial) + "</td><td>" + escapeHtml(f.serial) + "</td><td class=\"bad\">" +
             escapeHtml(f.kind) + "</td><td>" + escapeHtml(f.error) + "</td></tr>\n";
    h += "</table>\n</body></html>\n";
    return h;
}

// The hash is matched as a whole, so a shortened one copied from viewText finds nothing.
std::vector<Record> devicesWithFirmware(Store& store, const std::string& sha256) {
    std::vector<Record> out;
    for (const Row& r : store.query(std::string("SELECT ") + kRecordColumns +
                                    " FROM device_records WHERE firmware_sha256 = $1 AND result = 'ok' ORDER BY at, id",
                                    {sha256}))
        out.push_back(recordOf(r));
    return out;
}

std::vector<Record> serialRecords(Store& store, const std::string& value) {
    std::vector<Record> out;
    // The comparison with '' drops null serials too, since a comparison with null is not true in
    // SQL. The $1 in the text and the parameter passed below both depend on value.empty() and must
    // change together.
    const std::string sql = std::string("SELECT ") + kRecordColumns + " FROM device_records WHERE serial_text <> ''" +
                            (value.empty() ? "" : " AND serial_text = $1") + " ORDER BY at, id";
    for (const Row& r : store.query(sql, value.empty() ? std::vector<Value>{} : std::vector<Value>{value}))
        out.push_back(recordOf(r));
    return out;
}

json recordsJson(const std::vector<Record>& records, const std::string& schema) {
    json j{{"schema", schema}, {"version", 1}, {"records", json::array()}};
    for (const Record& r : records) j["records"].push_back(toJson(r));
    return j;
}

std::string recordsText(const std::vector<Record>& records) {
    std::string t;
    // A missing serial shows as a dash so that the fields after it keep their place, and a record
    // without a port path is shown by its device path.
    for (const Record& r : records)
        t += r.at + "  " + cli::printable(r.serialText.empty() ? "-" : r.serialText) + "  " + cli::printable(r.station) + "  " +
             cli::printable(r.portPath.empty() ? r.devicePath : r.portPath) +
             (r.usbSerial.empty() ? "" : " (" + cli::printable(r.usbSerial) + ")") + "  " + r.result + "  firmware " +
             r.firmwareSha256.substr(0, 16) + "\n";
    if (records.empty()) t = "no records\n";
    return t;
}

}  // namespace qm::line
