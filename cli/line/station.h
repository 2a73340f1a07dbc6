#pragma once
// A station of a production line: runs a job on the devices attached to it.
// Every device gets the job's firmware with its own serial number (from the
// store, or the one it carries when the job keeps it), programmed and
// verified with the rest, and leaves one record in the store.
//
// Before any device is touched: the job is read and checked (loadJob()),
// the station's spool of records an earlier run could not send is sent,
// numbers given by this station whose device never got a record (a station
// stopped under them) are marked void, and the store must be reachable when
// the job gives numbers. Per device, before its erase: the job file must be
// the one the station read, the device's memory map the job's, the firmware
// the job's; then the serial value is taken and written into the device's
// images. A device that fails any of these is not erased.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gang.h"
#include "job.h"

namespace qm::line {

struct StationOptions {
    std::string jobPath;
    std::string station;                // the station's name: unique on the line
    std::vector<std::string> devices;   // added to the job's devices (the station's wiring)
    std::string spoolDir;               // "" : the job's folder
    bool json = false;
    bool quiet = false;
    bool terminal = false;
    unsigned width = 80;
    std::uint32_t flushBoundMs = 10000;  // how long the end waits for a store that is away
    std::uint32_t retryMs = 1000;        // how often records are sent again
    gang::Clock* clock = nullptr;
    // Listed devices the station may take with the job's "all" (every one when empty).
    std::function<bool(const qm_device_info&)> accept;
};

struct DeviceSerial {
    std::string recordId;
    std::string text;     // the value written ("" without one)
    std::string source;   // "store", "kept" or ""
    bool hasNumber = false;
    std::int64_t number = 0;
};

struct StationResult {
    int exit = 0;
    bool refused = false;
    std::string refusal;
    gang::RunResult run;
    std::vector<DeviceSerial> serials;  // by device index
    std::size_t recordsSent = 0;
    std::size_t recordsUnsent = 0;      // left in the spool
    bool spoolWritten = true;           // false: the unsent records could not be written to the spool either
    std::string recordError;            // why the last records did not reach the store (or the spool)
    std::string spoolPath;
};

// The station's exit status when every device succeeded but some records are
// still only in the spool (sent at the station's next start).
inline constexpr int kExitRecordsSpooled = cli::kExitRecordFailed;
// A device refused because the store could not give it a number (and the
// run refused when the store cannot be reached at the start).
inline constexpr int kExitStoreUnreachable = cli::kExitRecordFailed;
// The serial range is used up.
inline constexpr int kExitRangeUsedUp = cli::kExitCannotCreate;

// The station's default name: the host's name.
std::string defaultStationName();

// Runs the station: the live view on `err`, the summary (or one JSON object) on `out`.
StationResult runStation(const StationOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qm::line
