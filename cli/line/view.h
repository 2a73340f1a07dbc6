#pragma once
// What the store tells of the line: per station and per hour the devices
// updated and failed (by kind), the yield, what each station runs, the last
// failures; and the two questions asked after the fact: which devices got a
// firmware, which serial went to which port when. As text, JSON and a static
// HTML page, all from the same query results.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace qm::line {

struct HourRow {
    std::string station;
    std::string hour;  // "2027-01-03T10" (UTC)
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;  // every result other than ok
    std::map<std::string, std::uint64_t> byKind;
    double yield() const { return ok + failed == 0 ? 0.0 : static_cast<double>(ok) / static_cast<double>(ok + failed); }
};

struct StationRow {
    std::string name, jobName, jobPath, jobSha256, firmwareSha256, startedAt, lastSeen;
    bool running = false;
};

struct FailureRow {
    std::string at, station, port, usbSerial, serial, kind, error;
};

struct LineView {
    std::string since;  // the first hour shown
    std::vector<StationRow> stations;
    std::vector<HourRow> hours;
    std::vector<FailureRow> lastFailures;
    std::uint64_t ok = 0, failed = 0;
};

// The last `hours` hours (to now), the last `failures` failures.
LineView readView(Store& store, unsigned hours, unsigned failures);
nlohmann::json toJson(const LineView& view);
std::string viewText(const LineView& view);
std::string viewHtml(const LineView& view, const std::string& title);

// Which devices got the firmware with this SHA-256 (successful records), oldest first.
std::vector<Record> devicesWithFirmware(Store& store, const std::string& sha256);
// Which serial went where: every record with a serial value (or that one value).
std::vector<Record> serialRecords(Store& store, const std::string& value);

nlohmann::json recordsJson(const std::vector<Record>& records, const std::string& schema);
std::string recordsText(const std::vector<Record>& records);

}  // namespace qm::line
