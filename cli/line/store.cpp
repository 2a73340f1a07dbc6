/*
 * Keeps the line's shared records in an SQL database: the serial numbers given out, one record per
 * device and the state of each station. The public calls go through withDb(), which connects at
 * first use, brings the schema up to date and lets go of a connection reported as unreachable. A
 * number starts in state 'given' under a record id, and putAll() later turns it to 'used' or
 * 'void' by that same id. voidOrphans() closes the numbers left without a record, so it must run
 * after any waiting records have been sent. Records also convert to and from JSON here.
 */
#include "store.h"

#include <chrono>
#include <ctime>

namespace qm::line {

using nlohmann::json;

// Gives the UTC time as fixed-width text, such as 2031-04-05T06:07:08.009Z, so that sorting the
// stored text also sorts by time.
std::string utcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[96];
    // The remainder keeps only the part below a second: 12345 ms since the epoch gives 345.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return b;
}

// The keys must match those read by recordFromJson(), and several differ from the field names
// (portPath is "port", series is "serial_series"). A negative revision and a missing number both
// become null, so a reader can't take them for real values.
json toJson(const Record& r) {
    return json{{"id", r.id},
                {"at", r.at},
                {"station", r.station},
                {"job_name", r.jobName},
                {"job_path", r.jobPath},
                {"job_sha256", r.jobSha256},
                {"device_path", r.devicePath},
                {"port", r.portPath},
                {"usb_serial", r.usbSerial},
                {"revision", r.revision < 0 ? json(nullptr) : json(r.revision)},
                {"firmware_sha256", r.firmwareSha256},
                {"serial_series", r.series},
                {"serial_number", r.number ? json(*r.number) : json(nullptr)},
                {"serial", r.serialText},
                {"serial_source", r.serialSource},
                {"result", r.result},
                {"failure_kind", r.failureKind},
                {"device_state", r.deviceState},
                {"duration_s", r.durationS},
                {"error", r.error},
                {"exit_code", r.exitCode}};
}

// Reverses toJson(). Each key is required: at() throws when one is missing and get() when its type
// is wrong, so a damaged record raises a json exception instead of coming back half filled.
Record recordFromJson(const json& j) {
    Record r;
    r.id = j.at("id").get<std::string>();
    r.at = j.at("at").get<std::string>();
    r.station = j.at("station").get<std::string>();
    r.jobName = j.at("job_name").get<std::string>();
    r.jobPath = j.at("job_path").get<std::string>();
    r.jobSha256 = j.at("job_sha256").get<std::string>();
    r.devicePath = j.at("device_path").get<std::string>();
    r.portPath = j.at("port").get<std::string>();
    r.usbSerial = j.at("usb_serial").get<std::string>();
    r.revision = j.at("revision").is_null() ? -1 : j.at("revision").get<int>();
    r.firmwareSha256 = j.at("firmware_sha256").get<std::string>();
    r.series = j.at("serial_series").get<std::string>();
    if (!j.at("serial_number").is_null()) r.number = j.at("serial_number").get<std::int64_t>();
    r.serialText = j.at("serial").get<std::string>();
    r.serialSource = j.at("serial_source").get<std::string>();
    r.result = j.at("result").get<std::string>();
    r.failureKind = j.at("failure_kind").get<std::string>();
    r.deviceState = j.at("device_state").get<std::string>();
    r.durationS = j.at("duration_s").get<double>();
    r.error = j.at("error").get<std::string>();
    r.exitCode = j.at("exit_code").get<int>();
    // The id is the primary key of device_records and putAll() skips ids already present, so of
    // several records with an empty id only the first would be stored.
    if (r.id.empty()) throw json::other_error::create(501, "a record without an id", &j);
    return r;
}

std::string StoreAddress::describe() const {
    if (!sqlitePath.empty()) return "the SQLite file " + sqlitePath;
    // The connection string may hold a password: only its host and database are told.
    std::string shown;
    // Parts come out in the order of this list, not of the connection string: "port=5432 host=db1"
    // is shown as "host=db1 port=5432". Each part runs to the next space or to the end of the
    // string.
    for (const char* key : {"host=", "dbname=", "port="}) {
        const std::size_t at = postgresql.find(key);
        if (at == std::string::npos) continue;
        const std::size_t end = postgresql.find(' ', at);
        shown += (shown.empty() ? "" : " ") + postgresql.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return "the PostgreSQL database" + (shown.empty() ? std::string() : " (" + shown + ")");
}

namespace {

// The schema, one list of statements per version; a store at version N runs
// those after N, each version in one transaction with the version row.
const std::vector<std::vector<const char*>>& migrations() {
    // The entry at index v takes a store from version v to v + 1. Schema changes must be appended
    // as a new entry, because an edit to an existing one would not reach stores that have already
    // run it.
    static const std::vector<std::vector<const char*>> all = {
        // Version 1.
        {"CREATE TABLE serial_series (name TEXT PRIMARY KEY, next_number BIGINT NOT NULL)",
         "CREATE TABLE serial_numbers (series TEXT NOT NULL, number BIGINT NOT NULL, state TEXT NOT NULL,"
         " station TEXT NOT NULL, record_id TEXT NOT NULL, job_sha256 TEXT NOT NULL, given_at TEXT NOT NULL,"
         " PRIMARY KEY (series, number))",
         "CREATE INDEX serial_numbers_station ON serial_numbers (station, state)",
         "CREATE TABLE device_records (id TEXT PRIMARY KEY, at TEXT NOT NULL, station TEXT NOT NULL,"
         " job_name TEXT NOT NULL, job_path TEXT NOT NULL, job_sha256 TEXT NOT NULL,"
         " device_path TEXT NOT NULL, port_path TEXT NOT NULL, usb_serial TEXT NOT NULL, revision INTEGER,"
         " firmware_sha256 TEXT NOT NULL, serial_series TEXT NOT NULL, serial_number BIGINT,"
         " serial_text TEXT NOT NULL, serial_source TEXT NOT NULL, result TEXT NOT NULL,"
         " failure_kind TEXT NOT NULL, device_state TEXT NOT NULL, duration_s DOUBLE PRECISION NOT NULL,"
         " error TEXT NOT NULL, exit_code INTEGER NOT NULL)",
         "CREATE INDEX device_records_at ON device_records (at)",
         "CREATE INDEX device_records_firmware ON device_records (firmware_sha256)",
         "CREATE INDEX device_records_serial ON device_records (serial_text)",
         "CREATE TABLE stations (name TEXT PRIMARY KEY, job_name TEXT NOT NULL, job_path TEXT NOT NULL,"
         " job_sha256 TEXT NOT NULL, firmware_sha256 TEXT NOT NULL, started_at TEXT NOT NULL,"
         " last_seen TEXT NOT NULL, running INTEGER NOT NULL)"},
    };
    return all;
}

Value text(const std::string& s) { return s; }
// Numbers travel as decimal text, which is why the statements wrap these parameters in CAST.
Value integer(std::int64_t v) { return std::to_string(v); }

}  // namespace

Store::Store(StoreAddress address) : address_(std::move(address)) {}

// Runs all the missing versions in one transaction. With one known version, an empty store is at
// 0, runs entry 0 and records version 1; a store at 1 runs nothing.
void Store::migrate(Database& db) {
    const int known = static_cast<int>(migrations().size());
    Transaction t(db);
    // The lock comes before the version is read. In the other order, two stations starting on an
    // empty store could both read 0 and both try to create the tables.
    db.lockSchema();
    db.query("CREATE TABLE IF NOT EXISTS quillmere_schema (version INTEGER NOT NULL)");
    const std::vector<Row> rows = db.query("SELECT max(version) FROM quillmere_schema");
    // max() over an empty table still returns one row, holding null, which counts as version 0.
    const int at = rows.empty() || !rows[0][0] ? 0 : std::stoi(*rows[0][0]);
    if (at > known)
        throw StoreError(address_.describe() + " holds schema version " + std::to_string(at) +
                             ", newer than this quillmere knows (" + std::to_string(known) + "): update quillmere",
                         false);
    for (int v = at; v < known; ++v) {
        for (const char* statement : migrations()[static_cast<std::size_t>(v)]) db.query(statement);
        db.query("INSERT INTO quillmere_schema (version) VALUES (CAST($1 AS INTEGER))", {integer(v + 1)});
    }
    t.commit();
}

// db_ is set only once migrate() has succeeded, so a connection held there has a schema this code
// knows. If opening or migrating throws, db_ stays empty and the next call starts over.
void Store::connect() {
    db_.reset();
    std::unique_ptr<Database> db = address_.sqlitePath.empty() ? openPostgres(address_.postgresql) : openSqlite(address_.sqlitePath);
    migrate(*db);
    db_ = std::move(db);
}

// Runs f once on the open connection, connecting first if there is none. A failed call is not
// repeated: the caller gets the exception and decides whether to send again. Errors other than an
// unreachable store keep the connection.
template <typename F>
auto Store::withDb(F&& f) -> decltype(f(std::declval<Database&>())) {
    if (!db_) connect();
    try {
        return f(*db_);
    } catch (const StoreError& e) {
        if (e.unreachable) db_.reset();  // connect again next time
        throw;
    }
}

// Gives one number, or nullopt when the series has none left up to last. at(0) is there because
// allocateMany() returns one entry per record id.
std::optional<std::int64_t> Store::allocate(const std::string& series, std::uint64_t first, std::uint64_t last,
                                            const std::string& station, const std::string& recordId,
                                            const std::string& jobSha256) {
    return allocateMany(series, first, last, station, {recordId}, jobSha256).at(0);
}

// Gives one number per record id, in the same order, all in one transaction. With first 100, last
// 102 and the counter at 101, three ids get 101, 102 and nullopt, and the counter stays at 103.
// With first 200 and the counter at 101, the first id gets 200 and 101 to 199 are skipped for
// good, since no statement here lowers the counter.
std::vector<std::optional<std::int64_t>> Store::allocateMany(const std::string& series, std::uint64_t first,
                                                             std::uint64_t last, const std::string& station,
                                                             const std::vector<std::string>& recordIds,
                                                             const std::string& jobSha256) {
    return withDb([&](Database& db) {
        std::vector<std::optional<std::int64_t>> out;
        Transaction t(db);
        const Value f = std::to_string(first), l = std::to_string(last);
        // Makes sure the counter row exists, as the UPDATE below would otherwise match nothing and
        // look like a used-up range. An existing counter is left as it is.
        db.query("INSERT INTO serial_series (name, next_number) VALUES ($1, CAST($2 AS BIGINT)) ON CONFLICT DO NOTHING",
                 {text(series), f});
        const std::string now = utcNow();
        for (const std::string& recordId : recordIds) {
            // The next number is the counter's, or the job's first when that lies beyond it.
            const std::vector<Row> rows = db.query(
                "UPDATE serial_series SET next_number = (CASE WHEN next_number > CAST($2 AS BIGINT) THEN next_number"
                " ELSE CAST($2 AS BIGINT) END) + 1 WHERE name = $1 AND (CASE WHEN next_number > CAST($2 AS BIGINT)"
                " THEN next_number ELSE CAST($2 AS BIGINT) END) <= CAST($3 AS BIGINT) RETURNING next_number - 1",
                {text(series), f, l});
            // No row means the next number would lie beyond last. The loop goes on so that the
            // result keeps one entry per id.
            if (rows.empty() || !rows[0][0]) {
                out.emplace_back(std::nullopt);
                continue;
            }
            const std::int64_t n = std::stoll(*rows[0][0]);
            // Ties the number to its record id in the same transaction that moves the counter;
            // putAll() and voidOrphans() find it by this row.
            db.query("INSERT INTO serial_numbers (series, number, state, station, record_id, job_sha256, given_at)"
                     " VALUES ($1, CAST($2 AS BIGINT), 'given', $3, $4, $5, $6)",
                     {text(series), integer(n), text(station), text(recordId), text(jobSha256), text(now)});
            out.emplace_back(n);
        }
        t.commit();
        return out;
    });
}

void Store::put(const Record& r) { putAll({r}); }

// Stores the records in one transaction and settles their numbers. Sending a record again is
// harmless: an id already stored is skipped and the first version stays.
void Store::putAll(const std::vector<Record>& records) {
    withDb([&](Database& db) {
        Transaction t(db);
        for (const Record& r : records) {
            db.query("INSERT INTO device_records (id, at, station, job_name, job_path, job_sha256, device_path, port_path,"
                     " usb_serial, revision, firmware_sha256, serial_series, serial_number, serial_text, serial_source,"
                     " result, failure_kind, device_state, duration_s, error, exit_code) VALUES ($1, $2, $3, $4, $5, $6,"
                     " $7, $8, $9, CAST($10 AS INTEGER), $11, $12, CAST($13 AS BIGINT), $14, $15, $16, $17, $18,"
                     " CAST($19 AS DOUBLE PRECISION), $20, CAST($21 AS INTEGER)) ON CONFLICT (id) DO NOTHING",
                     {text(r.id), text(r.at), text(r.station), text(r.jobName), text(r.jobPath), text(r.jobSha256),
                      text(r.devicePath), text(r.portPath), text(r.usbSerial),
                      r.revision < 0 ? Value() : integer(r.revision), text(r.firmwareSha256), text(r.series),
                      r.number ? integer(*r.number) : Value(), text(r.serialText), text(r.serialSource), text(r.result),
                      text(r.failureKind), text(r.deviceState), text(std::to_string(r.durationS)), text(r.error),
                      integer(r.exitCode)});
            // Only a number still 'given' under this very record id changes, so a number already
            // settled, or one held by another record, is left alone. Any result other than "ok"
            // makes it void.
            if (r.number)
                db.query("UPDATE serial_numbers SET state = $1 WHERE series = $2 AND number = CAST($3 AS BIGINT)"
                         " AND record_id = $4 AND state = 'given'",
                         {text(r.result == "ok" ? "used" : "void"), text(r.series), integer(*r.number), text(r.id)});
        }
        // Uses the present time, not the record's own, because records may arrive long after they
        // were made. Only the last record's station is marked as seen.
        if (!records.empty())
            db.query("UPDATE stations SET last_seen = $2 WHERE name = $1", {text(records.back().station), text(utcNow())});
        t.commit();
    });
}

// Adds or updates the station's row. started_at moves only when running is true: a start at 08:00
// and a stop at 17:00 leave started_at at 08:00 and last_seen at 17:00.
void Store::stationState(const std::string& station, const std::string& jobName, const std::string& jobPath,
                         const std::string& jobSha256, const std::string& firmwareSha256, bool running) {
    withDb([&](Database& db) {
        Transaction t(db);
        const std::string now = utcNow();
        db.query("INSERT INTO stations (name, job_name, job_path, job_sha256, firmware_sha256, started_at, last_seen,"
                 " running) VALUES ($1, $2, $3, $4, $5, $6, $6, CAST($7 AS INTEGER)) ON CONFLICT (name) DO UPDATE SET"
                 " job_name = excluded.job_name, job_path = excluded.job_path, job_sha256 = excluded.job_sha256,"
                 " firmware_sha256 = excluded.firmware_sha256, last_seen = excluded.last_seen,"
                 " running = excluded.running, started_at = CASE WHEN excluded.running = 1 THEN excluded.started_at"
                 " ELSE stations.started_at END",
                 {text(station), text(jobName), text(jobPath), text(jobSha256), text(firmwareSha256), text(now),
                  integer(running ? 1 : 0)});
        t.commit();
    });
}

// Voids this station's given numbers that have no device record and returns how many. Unsent
// records must go through putAll() first: a number voided here stays void even if an "ok" record
// for it arrives later. It must also run before the station takes new numbers, which look the same
// until their records are stored.
std::size_t Store::voidOrphans(const std::string& station) {
    return withDb([&](Database& db) {
        Transaction t(db);
        const std::vector<Row> rows =
            db.query("UPDATE serial_numbers SET state = 'void' WHERE station = $1 AND state = 'given' AND NOT EXISTS"
                     " (SELECT 1 FROM device_records WHERE device_records.id = serial_numbers.record_id) RETURNING number",
                     {text(station)});
        t.commit();
        return rows.size();
    });
}

// Runs a single statement without opening a Transaction, with params filling $1, $2 and so on in
// order.
std::vector<Row> Store::query(const std::string& sql, const std::vector<Value>& params) {
    return withDb([&](Database& db) { return db.query(sql, params); });
}

}  // namespace qm::line
