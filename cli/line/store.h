#pragma once
// The record store of a production line: serial numbers handed out in a
// transaction, one record per device, and what each station runs. The same
// schema on SQLite and PostgreSQL, versioned (table quillmere_schema), its
// migrations run on first use by whichever station comes first.
//
// A number is given once: the series' counter moves on in the transaction
// that notes the number as "given" (with the record id the station made for
// the device). The device's record later marks it "used" or "void"; a void
// number is never given again (it may already sit in a device's memory, or
// be printed on its label). The range's end is a refusal, never a wrap.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database.h"

namespace qm::line {

inline constexpr int kSchemaVersion = 1;

// One device's end, as the store keeps it.
struct Record {
    std::string id;  // made by the station: unique across stations and restarts
    std::string at;  // UTC, ISO 8601 with milliseconds, when the device ended
    std::string station;
    std::string jobName, jobPath, jobSha256;
    std::string devicePath, portPath, usbSerial;
    int revision = -1;  // -1: not known
    std::string firmwareSha256;
    std::string series;
    std::optional<std::int64_t> number;  // the store's number the device got
    std::string serialText;              // the value as written ("" without one)
    std::string serialSource;            // "store", "kept" or ""
    std::string result;                  // "ok", "failed", "cancelled", "not run"
    std::string failureKind;             // "" on success: the step or the refusal
    std::string deviceState;
    double durationS = 0;
    std::string error;
    int exitCode = 0;
};
nlohmann::json toJson(const Record& record);
Record recordFromJson(const nlohmann::json& j);  // throws nlohmann::json::exception on a bad object

// Where a store lives: one of the two.
struct StoreAddress {
    std::string sqlitePath;
    std::string postgresql;
    std::string describe() const;  // for sentences, without a password
};

class Store {
public:
    explicit Store(StoreAddress address);
    // Connects (again, after a failure) and runs the schema's migrations. Throws StoreError.
    void connect();
    const StoreAddress& address() const { return address_; }

    // The next number of `series` in [first, last], noted as given to `recordId`;
    // std::nullopt when the range is used up. Throws StoreError.
    std::optional<std::int64_t> allocate(const std::string& series, std::uint64_t first, std::uint64_t last,
                                         const std::string& station, const std::string& recordId,
                                         const std::string& jobSha256);
    // The next numbers for each of `recordIds`, in one transaction (one commit
    // for devices that ask at once); std::nullopt for those the range has no
    // number left for. Throws StoreError.
    std::vector<std::optional<std::int64_t>> allocateMany(const std::string& series, std::uint64_t first,
                                                          std::uint64_t last, const std::string& station,
                                                          const std::vector<std::string>& recordIds,
                                                          const std::string& jobSha256);
    // Writes the record once (a record id already there is left as it is) and
    // marks its number used or void. Throws StoreError.
    void put(const Record& record);
    // The same for several records, in one transaction.
    void putAll(const std::vector<Record>& records);
    // The station is running `job` (or, with running false, stopped).
    void stationState(const std::string& station, const std::string& jobName, const std::string& jobPath,
                      const std::string& jobSha256, const std::string& firmwareSha256, bool running);
    // Numbers given by `station` whose device never got a record (the station
    // stopped under them): marked void. Returns how many.
    std::size_t voidOrphans(const std::string& station);

    // Read side, for the view and the queries.
    std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {});

private:
    template <typename F>
    auto withDb(F&& f) -> decltype(f(std::declval<Database&>()));
    void migrate(Database& db);

    StoreAddress address_;
    std::unique_ptr<Database> db_;
};

std::string utcNow();  // ISO 8601 with milliseconds and Z

}  // namespace qm::line
