// Jobs: every contradiction of a job with itself, with its firmware or with
// the device is refused before a device is touched, with a sentence.
#include <gtest/gtest.h>

#include <functional>

#include "job.h"
#include "line_fixture.h"

namespace qm::line {
namespace {

using nlohmann::json;
using test::TempFolder;

// `change` turns the accepted example job into a contradictory one; `says` is a part of the
// sentence that must come back, so the wording around it may change.
struct Refusal {
    const char* what;
    std::function<void(json&)> change;
    const char* says;
};

// The base for the refusals below: they start from this same job, so its being accepted shows that
// a refusal comes from the change made to it.
TEST(Job, TheExampleJobIsAccepted) {
    TempFolder folder;
    const JobLoad load = loadJob(test::writeJob(folder, test::exampleJob(folder)));
    ASSERT_TRUE(load.ok) << load.fault;
    // The digest covers the job file's bytes as written, so a change of layout alone gives another
    // digest.
    EXPECT_EQ(load.job.sha256, sha256Hex(test::readFile(folder.file("job.json"))));
    EXPECT_EQ(load.job.firmwarePath, folder.file("app.hex"));
    EXPECT_EQ(load.job.sqlitePath, folder.file("job.db"));  // beside the job, named after it
    EXPECT_EQ(load.job.map.region_count, 2u);
    EXPECT_EQ(load.job.serial.address, 0x1000u);
    EXPECT_EQ(load.firmware, test::exampleFirmware());
}

TEST(Job, ContradictionsAreRefusedWithASentence) {
    // Some rows depend on the order of checks. The example has two regions, and five copies of the
    // first make seven; the copies also overlap, yet the answer must be about the count. A
    // two-byte counter ends at 2^16 - 1 = 65535, the limit named in its message.
    const Refusal cases[] = {
        {"not JSON", [](json& j) { j = "{"; }, "not JSON"},
        {"a misspelt key", [](json& j) { j["serial"]["widht"] = 4; }, "unknown key \"widht\""},
        {"another schema", [](json& j) { j["schema"] = "something"; }, "\"schema\" must be \"quillmere-job\""},
        {"a later version", [](json& j) { j["version"] = 2; }, "version is not 1"},
        {"no firmware digest", [](json& j) { j["firmware"].erase("sha256"); }, "file and its sha256"},
        {"a digest that is not one", [](json& j) { j["firmware"]["sha256"] = "abc"; }, "not 64 hexadecimal digits"},
        {"no memory map", [](json& j) { j.erase("device"); }, "no device memory map"},
        {"seven regions", [](json& j) { for (int i = 0; i < 5; ++i) j["device"]["regions"].push_back(j["device"]["regions"][0]); }, "1 to 6 regions"},
        {"overlapping regions", [](json& j) { j["device"]["regions"][1] = {{"type", 1}, {"address", "0x500"}, {"size", "0x10"}}; }, "memory map cannot be used"},
        {"three bytes per address", [](json& j) { j["device"]["bytes_per_address"] = 3; }, "memory map cannot be used"},
        {"serial outside every region", [](json& j) { j["serial"]["address"] = "0x100"; }, "do not lie inside one region"},
        {"serial across a region's end", [](json& j) { j["serial"]["address"] = "0x57FF"; }, "do not lie inside one region"},
        {"serial in the configuration region", [](json& j) { j["serial"]["address"] = "0xF80000"; }, "configuration region"},
        {"a counter that would overflow its width", [](json& j) { j["serial"]["width"] = 2; }, "cannot hold (at most 65535)"},
        {"a range without an end", [](json& j) { j["serial"].erase("last"); }, "must give last"},
        {"a range the wrong way round", [](json& j) { j["serial"]["first"] = 5; j["serial"]["last"] = 4; }, "after its end"},
        {"a negative number", [](json& j) { j["serial"]["first"] = -1; }, "must not be negative"},
        {"a number that is not one", [](json& j) { j["serial"]["address"] = "0x10G0"; }, "not a number"},
        {"endian on decimal", [](json& j) { j["serial"]["format"] = "decimal"; j["serial"]["endian"] = "big"; }, "binary counter only"},
        {"an unknown format", [](json& j) { j["serial"]["format"] = "base64"; }, "binary, decimal, hex or mac"},
        {"MAC without its block", [](json& j) { j["serial"] = {{"format", "mac"}, {"address", "0x1000"}}; }, "mac_base and count"},
        {"MAC base that is not one", [](json& j) { j["serial"] = {{"format", "mac"}, {"address", "0x1000"}, {"mac_base", "02:00:00:00:00"}, {"count", 5}}; }, "not a MAC address"},
        {"both stores", [](json& j) { j["store"] = {{"sqlite", "a.db"}, {"postgresql", "dbname=x"}}; }, "one of sqlite"},
        {"a wait without a count", [](json& j) { j["gang"]["wait_s"] = 10; }, "needs gang.count"},
        {"a gang of 200", [](json& j) { j["gang"]["count"] = 200; }, "at most 127"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so no file of an earlier case can affect the next.
        TempFolder folder;
        json j = test::exampleJob(folder);
        c.change(j);
        const std::string path = folder.file("job.json");
        // The "not JSON" case holds its text as a JSON string. dump() would put quotes around it
        // and make it valid JSON, so the string's content is written as it is.
        test::writeFile(path, j.is_string() ? j.get<std::string>() : j.dump());
        const JobLoad load = loadJob(path);
        EXPECT_FALSE(load.ok);
        EXPECT_EQ(load.exit, 65);
        // Checked apart from the reason, so every refusal has to carry both the common opening and
        // its own sentence.
        EXPECT_NE(load.fault.find("is refused: "), std::string::npos) << load.fault;
        EXPECT_NE(load.fault.find(c.says), std::string::npos) << load.fault;
    }
}

TEST(Job, TheFirmwareMustBeTheJobsAndFitItsDevice) {
    // Four bytes below the first region (another device's file) and four inside it.
    const std::string other = ":04010000DEADBEEFC3\n:0408000001020304EA\n:00000001FF\n";
    // Unlike "abc" in the test above, 64 times 'a' has the form of a digest, so this row gets past
    // the format check and fails on the comparison with the file.
    const Refusal cases[] = {
        {"the file differs from the digest",
         [](json& j) { j["firmware"]["sha256"] = std::string(64, 'a'); }, "is not the job's: its SHA-256 is"},
        {"a serial over bytes the firmware sets",
         [](json& j) { j["serial"]["address"] = "0x400"; }, "would replace bytes the firmware"},
        {"a firmware that is missing", [](json& j) { j["firmware"]["file"] = "missing.hex"; }, "firmware cannot be read"},
        {"bytes outside the job's map",
         [other](json& j) {
             // The digest is made to match the other file. Otherwise the load would be refused for
             // the digest and never reach the check against the memory map.
             j["firmware"]["sha256"] = sha256Hex(other);
             j["firmware"]["file"] = "other.hex";
         },
         "outside the job's memory map"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        // Written for every case, though only the last one names it in its job.
        test::writeFile(folder.file("other.hex"), other);
        json j = test::exampleJob(folder);
        c.change(j);
        const JobLoad load = loadJob(test::writeJob(folder, j));
        EXPECT_FALSE(load.ok);
        EXPECT_NE(load.fault.find(c.says), std::string::npos) << load.fault;
    }
    // Over the firmware's bytes when the job says so: accepted.
    TempFolder folder;
    json j = test::exampleJob(folder);
    // The same address as in the refused case above, so over_firmware alone makes the difference.
    j["serial"]["address"] = "0x400";
    j["serial"]["over_firmware"] = true;
    const JobLoad load = loadJob(test::writeJob(folder, j));
    EXPECT_TRUE(load.ok) << load.fault;
}

TEST(Job, StoresAndDevicesComeFromTheJobsFolder) {
    TempFolder folder;
    json j = test::exampleJob(folder);
    // Replaces the whole store entry. With a PostgreSQL store named, the default SQLite file
    // beside the job must not be filled in, hence the empty sqlitePath below.
    j["store"] = {{"postgresql", "host=/run/x dbname=line"}};
    // In the JSON library's brace syntax, a list of pairs that each start with a string becomes an
    // object, while the single string after "devices" becomes an array of one.
    j["gang"] = {{"count", 8}, {"wait_s", 30}, {"devices", {"/dev/hidraw3"}}, {"all", false}};
    const JobLoad load = loadJob(test::writeJob(folder, j, "line.json"));
    ASSERT_TRUE(load.ok) << load.fault;
    EXPECT_EQ(load.job.sqlitePath, "");
    EXPECT_EQ(load.job.postgresql, "host=/run/x dbname=line");
    EXPECT_EQ(load.job.count, 8u);
    // The job gives seconds and the loaded job holds milliseconds: 30 * 1000.
    EXPECT_EQ(load.job.waitMs, 30000u);
    EXPECT_EQ(load.job.devices, std::vector<std::string>{"/dev/hidraw3"});
    j["store"] = {{"sqlite", "records/line.db"}};
    // A relative path is taken from the folder of the job file, not from the directory the program
    // runs in.
    EXPECT_EQ(loadJob(test::writeJob(folder, j)).job.sqlitePath, folder.file("records/line.db"));
}

}  // namespace
}  // namespace qm::line
