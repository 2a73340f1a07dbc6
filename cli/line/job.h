#pragma once
// A production job: one JSON file an engineer prepares and a station runs
// as it stands. It names the firmware file and its SHA-256, the memory map
// of the device it is for, the serial number rule, the record store and the
// gang settings. Paths in it are relative to the job's own folder.
//
//   {"schema": "quillmere-job", "version": 1, "name": "...",
//    "firmware": {"file": "app.hex", "sha256": "<64 hex digits>"},
//    "device": {"bytes_per_address": 2, "bytes_per_packet": 56,
//               "regions": [{"type": 1, "address": "0x400", "size": "0x5400"}]},
//    "serial": {"series": "...", "format": "binary|decimal|hex|mac", "address": "0x...",
//               "width": 4, "endian": "little|big", "prefix": "SN", "case": "upper|lower",
//               "first": 1, "last": 999999, "mac_base": "02:00:00:00:00:00", "count": 1000,
//               "over_firmware": false, "keep_existing": false},
//    "store": {"sqlite": "line.db"} or {"postgresql": "host=... dbname=..."},
//    "gang": {"all": true, "count": 8, "wait_s": 60, "devices": ["..."], "ready_bound_ms": 30000}}
//
// Numbers are JSON numbers or "0x"-prefixed strings. "serial" may be left
// out (no serialization); "store" defaults to an SQLite file beside the job
// (its name with .db for .json).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/session.h"
#include "serial.h"

namespace qm::line {

struct Job {
    std::string path;       // as given
    std::string folder;     // the job's folder, for its relative paths
    std::string name;
    std::string text;       // the file's bytes, as read
    std::string sha256;     // of `text`, lower-case hex
    std::string firmwarePath;  // resolved against `folder`
    std::string firmwareSha256;
    qm_memory_map map = QM_INIT(qm_memory_map);
    bool serialize = false;
    SerialRule serial;
    std::string sqlitePath;    // one of the two is set
    std::string postgresql;    // a libpq connection string
    bool all = true;
    std::vector<std::string> devices;
    std::size_t count = 0;
    std::uint32_t waitMs = 0;
    std::uint32_t readyBoundMs = 0;
};

struct JobLoad {
    bool ok = false;
    int exit = 0;         // sysexits status of a refusal
    std::string fault;    // one sentence
    Job job;
    std::string firmware;  // the firmware's HEX text, as read (its SHA-256 is the job's)
};

std::string sha256Hex(const std::string& bytes);

// Reads and checks the job at `path`, then its firmware against it: the
// firmware file's SHA-256, the file against the job's memory map, the serial
// value against the map and the firmware. Nothing is touched; every fault is
// a refusal with a sentence.
JobLoad loadJob(const std::string& path);

// The parse and the checks that need no file but the job's text (for tests
// and for loadJob()); `folder` resolves the job's relative paths.
JobLoad parseJob(const std::string& text, const std::string& path, const std::string& folder);
// The checks of the firmware's text against the job.
std::string firmwareFault(const Job& job, const std::string& firmware);

}  // namespace qm::line
