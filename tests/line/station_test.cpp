// The station in this process over simulated devices: what lands in each
// device's memory, what the store holds afterwards (read from the store, not
// from the station's own result), and every refusal before an erase.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <sstream>
#include <thread>

#include "common/wire.h"
#include "engines.h"
#include "example_device.h"
#include "host/simulated.h"
#include "job.h"
#include "line_fixture.h"
#include "recorder.h"
#include "station.h"
#include "view.h"

namespace qm::line {
namespace {

using nlohmann::json;

std::string uniqueName(const std::string& what) {
    static int counter = 0;
    std::string name = "line" + std::to_string(++counter) + "-" + what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    return name.substr(0, 64);
}

host::SimulatedDevice inside(const std::string& path) {
    host::SimulatedDevice d;
    Error e;
    EXPECT_TRUE(host::simulatedDevice(path, d, e)) << e.message;
    return d;
}

// Safe while the station's threads run on the device.
std::size_t erases(const std::string& path) {
    const host::SimulatedDevice d = inside(path);
    std::size_t n = 0;
    for (const auto& r : d.system->receivedNow(*d.device)) n += r[1] == CMD_ERASE;
    return n;
}

struct Ran {
    StationResult result;
    std::string out, err;
};

Ran station(const std::string& jobPath, const std::vector<std::string>& devices, gang::Clock* clock = nullptr,
            const std::string& only = "") {
    StationOptions o;
    // The simulated devices of earlier tests are listed too: with "all", only those of this test.
    if (!only.empty())
        o.accept = [only](const qm_device_info& info) { return std::string(info.path).find(only) != std::string::npos; };
    o.jobPath = jobPath;
    o.station = "t1";
    o.devices = devices;
    o.quiet = true;
    o.clock = clock;
    o.flushBoundMs = 2000;
    std::ostringstream out, err;
    Ran r;
    r.result = runStation(o, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::vector<Row> rows(const std::string& db, const std::string& sql) {
    Store s(StoreAddress{db, ""});
    return s.query(sql);
}
std::string one(const std::string& db, const std::string& sql) {
    const auto r = rows(db, sql);
    return r.empty() || !r[0][0] ? "" : *r[0][0];
}

// A one-byte-per-address device and a small firmware for it.
const char* kFamily1Keys = "family=1&packet=32&region=1:0:0x800";
const std::string kFamily1Firmware = ":1000000000112233445566778899AABBCCDDEEFFF8\n:00000001FF\n";
json family1Job(const test::TempFolder& folder) {
    json j = test::exampleJob(folder);
    test::writeFile(folder.file("small.hex"), kFamily1Firmware);
    j["firmware"] = {{"file", "small.hex"}, {"sha256", sha256Hex(kFamily1Firmware)}};
    j["device"] = {{"bytes_per_address", 1}, {"bytes_per_packet", 32}, {"regions", {{{"type", 1}, {"address", 0}, {"size", "0x800"}}}}};
    return j;
}

struct FormCase {
    const char* what;
    bool family1;
    json serial;
    std::vector<std::uint8_t> firstValue;  // the value of the range's first number, as literal bytes
    const char* firstText;
};

// Every form, on both widths of address unit: the value is in the device's
// memory where the job says, the firmware around it intact, and the store
// holds one record per device with the value the memory holds.
TEST(Station, EachDeviceCarriesItsOwnValueWhereTheJobSays) {
    const FormCase cases[] = {
        {"binary little endian, two bytes per address", false,
         {{"format", "binary"}, {"address", "0x1000"}, {"width", 4}, {"first", 1000}, {"last", 2000}},
         {0xE8, 0x03, 0x00, 0x00}, "1000"},
        {"decimal with prefix at an odd unit", false,
         {{"format", "decimal"}, {"address", "0x1001"}, {"width", 6}, {"prefix", "SN"}, {"first", 42}, {"last", 999999}},
         {'S', 'N', '0', '0', '0', '0', '4', '2'}, "SN000042"},
        {"MAC address", false,
         {{"format", "mac"}, {"address", "0x1002"}, {"mac_base", "02:00:5e:00:00:fe"}, {"count", 100}},
         {0x02, 0x00, 0x5E, 0x00, 0x00, 0xFE}, "02:00:5e:00:00:fe"},
        {"binary big endian, one byte per address", true,
         {{"format", "binary"}, {"address", "0x100"}, {"width", 8}, {"endian", "big"}, {"first", "0x0102030405060708"},
          {"last", "0x0102030405060800"}},
         {1, 2, 3, 4, 5, 6, 7, 8}, "72623859790382856"},
        {"hex lower case at the region's end", true,
         {{"format", "hex"}, {"address", "0x7F8"}, {"width", 8}, {"case", "lower"}, {"first", "0xabc"}, {"last", "0xffffff"}},
         {'0', '0', '0', '0', '0', 'a', 'b', 'c'}, "00000abc"},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder;
        json j = c.family1 ? family1Job(folder) : test::exampleJob(folder);
        j["serial"] = c.serial;
        const std::string jobPath = test::writeJob(folder, j);
        const JobLoad load = loadJob(jobPath);
        ASSERT_TRUE(load.ok) << load.fault;
        const std::string keys = c.family1 ? std::string("?") + kFamily1Keys : "";
        const std::vector<std::string> devices = {"sim:" + uniqueName("a") + keys, "sim:" + uniqueName("b") + keys,
                                                  "sim:" + uniqueName("c") + keys};
        const Ran ran = station(jobPath, devices);
        ASSERT_EQ(ran.result.exit, 0) << ran.out << ran.err;

        const std::string db = load.job.sqlitePath;
        EXPECT_EQ(one(db, "SELECT count(*) FROM device_records WHERE result = 'ok'"), "3");
        EXPECT_EQ(one(db, "SELECT count(DISTINCT serial_text) FROM device_records"), "3");
        EXPECT_EQ(one(db, "SELECT count(*) FROM serial_numbers WHERE state = 'used'"), "3");
        EXPECT_EQ(one(db, "SELECT count(*) FROM device_records WHERE job_sha256 = '" + load.job.sha256 + "'"), "3");
        EXPECT_EQ(one(db, "SELECT count(*) FROM device_records WHERE serial_text = '" + std::string(c.firstText) + "'"), "1");
        const std::uint8_t b = load.job.map.bytes_per_address;
        const std::vector<std::uint64_t> at = byteAddresses(b, load.job.serial.address, c.firstValue.size());
        for (const Row& r : rows(db, "SELECT device_path, serial_number FROM device_records")) {
            const auto d = inside(*r[0]);
            const std::vector<std::uint8_t> want = encode(load.job.serial, std::stoull(*r[1]));
            std::vector<std::uint8_t> held;
            for (const std::uint64_t a : at) held.push_back(d.device->model().readByte(a));
            EXPECT_EQ(held, want) << *r[0];
            if (*r[1] == std::to_string(load.job.serial.first)) {
                EXPECT_EQ(held, c.firstValue);
            }
            // The firmware's own bytes are there too.
            const std::uint64_t probe = c.family1 ? 0x01 : 0x800;
            const std::uint8_t want0 = c.family1 ? 0x11 : example::firmwareFor(example::defaultDevice()).at(probe).at(0);
            EXPECT_EQ(d.device->model().readByte(probe), want0) << *r[0];
        }
    }
}

TEST(Station, ADeviceThatCarriesAValueKeepsItWhenTheJobSaysSo) {
    test::TempFolder folder;
    json j = test::exampleJob(folder);
    const std::string device = "sim:" + uniqueName("keeper");
    const Ran first = station(test::writeJob(folder, j), {device});
    ASSERT_EQ(first.result.exit, 0) << first.out << first.err;
    j["serial"]["keep_existing"] = true;
    const std::string keepJob = test::writeJob(folder, j, "keep.json");
    const std::string fresh = "sim:" + uniqueName("fresh");
    const Ran again = station(keepJob, {device, fresh});
    ASSERT_EQ(again.result.exit, 0) << again.out << again.err;
    const std::string db = folder.file("keep.db");
    EXPECT_EQ(one(db, "SELECT serial_text FROM device_records WHERE device_path = '" + device + "'"), "1000");
    EXPECT_EQ(one(db, "SELECT serial_source FROM device_records WHERE device_path = '" + device + "'"), "kept");
    EXPECT_EQ(one(db, "SELECT serial_number FROM device_records WHERE device_path = '" + device + "'"), "");
    EXPECT_EQ(one(db, "SELECT serial_source FROM device_records WHERE device_path = '" + fresh + "'"), "store");
    EXPECT_EQ(one(db, "SELECT count(*) FROM serial_numbers"), "1");  // the kept device took no number
    EXPECT_EQ(inside(device).device->model().readByte(0x2000), 0xE8);  // 1000, little endian, still there
    EXPECT_EQ(erases(device), 2u);

    // Bytes that are not a value of the job's form: refused, not erased.
    j["serial"] = {{"format", "decimal"}, {"address", "0x1000"}, {"width", 4}, {"last", 9999}, {"keep_existing", true}};
    const Ran foreign = station(test::writeJob(folder, j, "decimal.json"), {device});
    EXPECT_NE(foreign.result.exit, 0);
    EXPECT_EQ(erases(device), 2u);
    EXPECT_EQ(one(folder.file("decimal.db"), "SELECT failure_kind FROM device_records"), "serial");
    EXPECT_EQ(one(folder.file("decimal.db"), "SELECT device_state FROM device_records"), "untouched");
}

TEST(Station, ANumberOfAFailedDeviceIsVoidAndNeverGivenAgain) {
    test::TempFolder folder;
    const std::string jobPath = test::writeJob(folder, test::exampleJob(folder));
    const std::string good = "sim:" + uniqueName("good"), bad = "sim:" + uniqueName("bad");
    inside(bad).device->behaviour.rewriteAnswers = [](const sim::Report& r, std::vector<sim::Report>& answers) {
        if (r[1] == CMD_READ_DATA && !answers.empty()) answers.front()[kReportSize - answers.front()[6]] ^= 0x01;
    };
    const Ran ran = station(jobPath, {good, bad});
    EXPECT_EQ(ran.result.exit, gang::kExitSomeFailed);
    const std::string db = folder.file("job.db");
    EXPECT_EQ(one(db, "SELECT result || ' ' || failure_kind || ' ' || device_state FROM device_records WHERE device_path = '" + bad + "'"),
              "failed verify verify failed");
    EXPECT_EQ(one(db, "SELECT count(*) FROM serial_numbers WHERE state = 'void'"), "1");
    EXPECT_EQ(one(db, "SELECT count(*) FROM serial_numbers WHERE state = 'used'"), "1");
    const std::string voided = one(db, "SELECT number FROM serial_numbers WHERE state = 'void'");
    // The next run goes on after both.
    const std::string next = "sim:" + uniqueName("next");
    ASSERT_EQ(station(jobPath, {next}).result.exit, 0);
    EXPECT_EQ(one(db, "SELECT serial_number FROM device_records WHERE device_path = '" + next + "'"), "1002");
    EXPECT_EQ(one(db, "SELECT count(*) FROM serial_numbers WHERE number = " + voided), "1");
}

TEST(Station, TheRangesEndIsARefusalBeforeTheErase) {
    test::TempFolder folder;
    json j = test::exampleJob(folder);
    j["serial"]["first"] = 1;
    j["serial"]["last"] = 2;
    const std::vector<std::string> devices = {"sim:" + uniqueName("r1"), "sim:" + uniqueName("r2"), "sim:" + uniqueName("r3")};
    const Ran ran = station(test::writeJob(folder, j), devices);
    EXPECT_EQ(ran.result.exit, gang::kExitSomeFailed);
    const std::string db = folder.file("job.db");
    EXPECT_EQ(one(db, "SELECT count(*) FROM device_records WHERE result = 'ok'"), "2");
    EXPECT_EQ(one(db, "SELECT failure_kind FROM device_records WHERE result <> 'ok'"), "range");
    EXPECT_EQ(one(db, "SELECT max(number) FROM serial_numbers"), "2");
    const std::string refused = one(db, "SELECT device_path FROM device_records WHERE result <> 'ok'");
    EXPECT_EQ(erases(refused), 0u);
    EXPECT_NE(ran.out.find("is used up"), std::string::npos) << ran.out;
}

TEST(Station, RefusalsBeforeAnyDeviceTouchNothing) {
    struct Case {
        const char* what;
        std::function<void(json&, const test::TempFolder&)> change;
        std::string keys;
        const char* kind;  // the record's kind for a device refused on its own; "" : the whole run refused
        int exit;
    } cases[] = {
        {"a store that cannot be reached", [](json& j, const test::TempFolder&) {
             j["store"] = {{"postgresql", "host=/nonexistent-quillmere-socket dbname=none connect_timeout=1"}}; }, "", "", kExitStoreUnreachable},
        {"a firmware file changed after the job", [](json&, const test::TempFolder& f) {
             test::writeFile(f.file("app.hex"), test::exampleFirmware() + "\n"); }, "", "", 65},
        {"a device of another geometry", [](json&, const test::TempFolder&) {}, "?packet=32", "memory map", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder;
        json j = test::exampleJob(folder);
        c.change(j, folder);
        const std::string device = "sim:" + uniqueName("refused") + c.keys;
        const Ran ran = station(test::writeJob(folder, j), {device});
        EXPECT_EQ(ran.result.exit, c.exit) << ran.out << ran.err;
        EXPECT_EQ(erases(device), 0u);
        if (*c.kind) {
            EXPECT_EQ(one(folder.file("job.db"), "SELECT failure_kind FROM device_records"), c.kind);
        } else {
            EXPECT_TRUE(ran.result.refused);
        }
    }
}

// A clock for the station's wait for more devices: each poll waits a
// millisecond of real time; `onSleep` runs before it.
class StepClock final : public gang::Clock {
public:
    std::function<void()> onSleep;
    std::uint64_t nowMs() override { return now_; }
    void sleepMs(std::uint32_t ms) override {
        if (onSleep) onSleep();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now_ += ms;
    }

private:
    std::uint64_t now_ = 0;
};

// The job file changes while the station runs: the device running goes on
// with the job the station read; a device that joins later is refused
// before its erase, and its record names the job the station runs.
TEST(Station, AJobFileChangedDuringTheRunStartsNoFurtherDevice) {
    test::TempFolder folder;
    json j = test::exampleJob(folder);
    j["gang"] = {{"all", true}, {"count", 2}, {"wait_s", 60}};
    const std::string jobPath = test::writeJob(folder, j);
    const std::string jobSha = sha256Hex(test::readFile(jobPath));
    const std::string first = "sim:" + uniqueName("changed-first");
    const std::string later = "sim:" + uniqueName("changed-later");
    // Told from the device's own thread: its wire log is its thread's while it runs.
    auto erased = std::make_shared<std::atomic<bool>>(false);
    inside(first).device->behaviour.rewriteAnswers = [erased](const sim::Report& r, std::vector<sim::Report>&) {
        if (r[1] == CMD_ERASE) erased->store(true);
    };
    bool changed = false;
    StepClock clock;
    clock.onSleep = [&] {
        if (changed || !erased->load()) return;
        json edited = j;
        edited["serial"]["first"] = 5000;
        test::writeJob(folder, edited);
        ASSERT_EQ(qm_declare_simulated_device(later.c_str(), nullptr, 0), QM_OK);
        changed = true;
    };
    const Ran ran = station(jobPath, {first}, &clock, "-changed-");
    ASSERT_TRUE(changed) << ran.out << ran.err;
    const std::string db = folder.file("job.db");
    EXPECT_EQ(one(db, "SELECT result FROM device_records WHERE device_path = '" + first + "'"), "ok");
    EXPECT_EQ(one(db, "SELECT failure_kind FROM device_records WHERE device_path = '" + later + "'"), "job changed");
    EXPECT_EQ(one(db, "SELECT count(*) FROM device_records WHERE job_sha256 = '" + jobSha + "'"), "2");
    EXPECT_EQ(erases(later), 0u);
    EXPECT_EQ(one(db, "SELECT count(*) FROM serial_numbers"), "1");
}

// A job without serial numbers runs while its store is away: the records
// wait in the spool, and the next start sends them, once. Where even the
// spool cannot be written the station says the records are lost.
TEST(Station, RecordsWaitInTheSpoolWhileTheStoreIsAway) {
    test::TempFolder folder;
    json j = test::exampleJob(folder);
    j.erase("serial");
    j["store"] = {{"sqlite", "later/line.db"}};  // a folder that does not exist yet
    const std::string jobPath = test::writeJob(folder, j);
    const Ran away = station(jobPath, {"sim:" + uniqueName("away-a"), "sim:" + uniqueName("away-b")});
    EXPECT_EQ(away.result.exit, kExitRecordsSpooled) << away.out << away.err;
    EXPECT_EQ(away.result.recordsUnsent, 2u);
    const std::vector<Record> spooled = readSpool(away.result.spoolPath);
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[0].result, "ok");
    EXPECT_NE(away.out.find("are kept in"), std::string::npos) << away.out;

    std::filesystem::create_directory(folder.file("later"));
    const Ran back = station(jobPath, {"sim:" + uniqueName("back")});
    EXPECT_EQ(back.result.exit, 0) << back.out << back.err;
    const std::string db = folder.file("later/line.db");
    EXPECT_EQ(one(db, "SELECT count(*) FROM device_records"), "3");
    EXPECT_EQ(one(db, "SELECT count(DISTINCT id) FROM device_records"), "3");
    EXPECT_FALSE(std::filesystem::exists(away.result.spoolPath));

    // The spool's name taken by a folder: the station refuses to start, touching nothing.
    std::filesystem::remove_all(folder.file("later"));
    std::filesystem::create_directory(away.result.spoolPath);
    const std::string blocked = "sim:" + uniqueName("blocked");
    const Ran refused = station(jobPath, {blocked});
    EXPECT_EQ(refused.result.exit, 74);
    EXPECT_TRUE(refused.result.refused);
    EXPECT_EQ(erases(blocked), 0u);
}

// A record that reaches neither the store nor the spool is told as not kept.
TEST(Recorder, ARecordThatCannotBeKeptAnywhereIsCounted) {
    test::TempFolder folder;
    Store away(StoreAddress{folder.file("missing/line.db"), ""});
    const std::string spool = folder.file("spool");
    std::filesystem::create_directory(spool);  // not a regular file: never replaced
    Recorder recorder(away, spool, 10);
    recorder.start();
    Record r;
    r.id = "r1";
    r.result = "ok";
    recorder.add(r);
    EXPECT_EQ(recorder.finish(0), 1u);
    EXPECT_FALSE(recorder.spooled());
    EXPECT_NE(recorder.lastError().find("not a regular file"), std::string::npos) << recorder.lastError();
    EXPECT_TRUE(std::filesystem::is_directory(spool));
}

// The view counts what the store holds, per station and hour, and the
// queries find the devices; the HTML page shows the job's words as text.
TEST(Station, TheViewCountsWhatTheStoreHolds) {
    test::TempFolder folder;
    json j = test::exampleJob(folder);
    j["name"] = "widget <script>alert(1)</script>";
    const std::string jobPath = test::writeJob(folder, j);
    const std::string denied = "sim:" + uniqueName("view-denied") + "?access-denied=600000&port=9-9";
    ASSERT_EQ(station(jobPath, {"sim:" + uniqueName("view-a"), "sim:" + uniqueName("view-b"), denied}).result.exit,
              gang::kExitSomeFailed);
    Store store(StoreAddress{folder.file("job.db"), ""});
    const LineView v = readView(store, 24, 10);
    ASSERT_EQ(v.hours.size(), 1u);
    EXPECT_EQ(v.hours[0].station, "t1");
    EXPECT_EQ(v.hours[0].ok, 2u);
    EXPECT_EQ(v.hours[0].failed, 1u);
    EXPECT_EQ(v.hours[0].byKind, (std::map<std::string, std::uint64_t>{{"opening", 1}}));
    EXPECT_EQ(v.ok, 2u);
    ASSERT_EQ(v.stations.size(), 1u);
    EXPECT_FALSE(v.stations[0].running);
    EXPECT_EQ(v.stations[0].firmwareSha256, sha256Hex(test::exampleFirmware()));
    ASSERT_EQ(v.lastFailures.size(), 1u);
    EXPECT_EQ(v.lastFailures[0].port, "9-9");
    const json asJson = toJson(v);
    EXPECT_DOUBLE_EQ(asJson["yield"].get<double>(), 2.0 / 3.0);
    const std::string html = viewHtml(v, "line");
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("widget &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(devicesWithFirmware(store, sha256Hex(test::exampleFirmware())).size(), 2u);
    EXPECT_EQ(devicesWithFirmware(store, std::string(64, '0')).size(), 0u);
    const std::vector<Record> one1000 = serialRecords(store, "1000");
    ASSERT_EQ(one1000.size(), 1u);
    EXPECT_EQ(one1000[0].serialSource, "store");
    EXPECT_EQ(serialRecords(store, "").size(), 2u);
}

}  // namespace
}  // namespace qm::line
