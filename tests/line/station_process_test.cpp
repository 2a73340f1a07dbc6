// Stations as the line runs them: quillmere processes, many at once on one
// store, one killed with SIGKILL and started again, the PostgreSQL server
// stopped and started under a running station, an SQLite store on a full
// disk. What happened is read from the store afterwards, never from the
// stations' own output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "engines.h"
#include "job.h"
#include "line_fixture.h"
#include "store.h"

namespace qm::line {
namespace {

using nlohmann::json;
using test::Engine;

// A station process; its output goes to files in the test's folder.
struct Process {
    pid_t pid = -1;
    std::string out, err;
};

Process start(const test::TempFolder& folder, const std::string& tag, const std::vector<std::string>& args) {
    Process p;
    p.out = folder.file(tag + ".out");
    p.err = folder.file(tag + ".err");
    std::vector<std::string> all = {QM_TEST_QUILLMERE};
    all.insert(all.end(), args.begin(), args.end());
    p.pid = ::fork();
    if (p.pid == 0) {
        const int o = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return p;
}

// The exit status (-signal when killed), waiting at most `boundS` seconds.
int finish(Process& p, int boundS = 120) {
    int status = 0;
    for (int i = 0; i < boundS * 100; ++i) {
        const pid_t r = ::waitpid(p.pid, &status, WNOHANG);
        if (r == p.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, &status, 0);
    return -1000;
}

// Device paths for a station: `n` simulated devices at USB full-speed pacing
// in real time, device i busy for `staggerMs` * i ms after its erase (so that
// they end one after the other).
std::vector<std::string> devices(const std::string& prefix, int n, int staggerMs, bool paced = true) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
        std::string path = "sim:" + prefix + std::to_string(i) + "?port=" + prefix + "." + std::to_string(i);
        if (paced) path += "&pacing=usb-full-speed&clock=real";
        if (staggerMs && i) path += "&busy-after-erase=" + std::to_string(staggerMs * i);
        args.push_back("--device");
        args.push_back(path);
    }
    return args;
}

std::vector<std::string> stationArgs(const std::string& job, const std::string& name, std::vector<std::string> more) {
    std::vector<std::string> a = {"station", job, "--station", name, "--quiet", "--json"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

class Line : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        std::string skip;
        address = test::freshStore(GetParam(), folder, skip);
        if (!skip.empty()) {
            if (::geteuid() == 0) FAIL() << "the PostgreSQL server could not start: " << skip;
            GTEST_SKIP() << skip;
        }
        json j = test::exampleJob(folder);
        j["serial"]["first"] = 1;
        j["serial"]["last"] = 1000000;
        if (!address.postgresql.empty()) j["store"] = {{"postgresql", address.postgresql}};
        else j["store"] = {{"sqlite", address.sqlitePath}};
        job = test::writeJob(folder, j);
    }
    std::string one(const std::string& sql) {
        Store s(address);
        const auto rows = s.query(sql);
        return rows.empty() || !rows[0][0] ? "" : *rows[0][0];
    }
    long number(const std::string& sql) { return std::stol(one(sql)); }

    test::TempFolder folder;
    StoreAddress address;
    std::string job;
};

// 8 stations of 8 devices each, all asking for numbers at once.
TEST_P(Line, ManyStationsAtOnceGiveEveryNumberOnce) {
    constexpr int kStations = 8, kDevices = 8;
    std::vector<Process> stations;
    for (int s = 0; s < kStations; ++s)
        stations.push_back(start(folder, "s" + std::to_string(s),
                                 stationArgs(job, "s" + std::to_string(s), devices("d", kDevices, 0))));
    for (Process& p : stations) EXPECT_EQ(finish(p), 0) << test::readFile(p.err);
    const long all = kStations * kDevices;
    EXPECT_EQ(number("SELECT count(*) FROM serial_numbers"), all);
    EXPECT_EQ(number("SELECT count(DISTINCT number) FROM serial_numbers"), all);
    EXPECT_EQ(number("SELECT min(number) FROM serial_numbers"), 1);
    EXPECT_EQ(number("SELECT max(number) FROM serial_numbers"), all);  // none skipped
    EXPECT_EQ(number("SELECT count(*) FROM serial_numbers WHERE state = 'used'"), all);
    EXPECT_EQ(number("SELECT count(*) FROM device_records WHERE result = 'ok'"), all);
    EXPECT_EQ(number("SELECT count(DISTINCT serial_text) FROM device_records"), all);
    EXPECT_EQ(number("SELECT count(DISTINCT station) FROM device_records"), kStations);
    EXPECT_EQ(number("SELECT count(*) FROM device_records r JOIN serial_numbers n ON n.record_id = r.id AND"
                     " n.number = r.serial_number"),
              all);
    std::printf("[ figures ] %s: %ld numbers given, %s records, %s used, %s distinct serials\n",
                test::engineName(GetParam()).c_str(), number("SELECT count(*) FROM serial_numbers"),
                one("SELECT count(*) FROM device_records").c_str(),
                one("SELECT count(*) FROM serial_numbers WHERE state = 'used'").c_str(),
                one("SELECT count(DISTINCT serial_text) FROM device_records").c_str());
}

// A station killed in the middle of its run and started again: no number
// twice, every device that finished recorded once, the numbers of the
// devices it left behind void.
TEST_P(Line, AStationKilledAndStartedAgainGivesNoNumberTwice) {
    constexpr int kDevices = 16;
    Process first = start(folder, "first", stationArgs(job, "k1", devices("k", kDevices, 300)));
    // Until some devices have finished and others have not.
    long recorded = 0;
    for (int i = 0; i < 3000 && recorded < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        try {
            recorded = number("SELECT count(*) FROM device_records");
        } catch (const StoreError&) {
        }
    }
    ASSERT_GE(recorded, 3);
    ::kill(first.pid, SIGKILL);
    EXPECT_EQ(finish(first), -SIGKILL);
    const long given1 = number("SELECT count(*) FROM serial_numbers");
    const long records1 = number("SELECT count(*) FROM device_records");
    const std::string spool = job + ".k1.spool";
    const bool spoolLeft = ::access(spool.c_str(), F_OK) == 0;
    EXPECT_EQ(given1, kDevices);  // every device had its number before its erase
    EXPECT_LT(records1, kDevices) << "the station was not killed mid-run";

    Process second = start(folder, "second", stationArgs(job, "k1", devices("k", kDevices, 0, false)));
    EXPECT_EQ(finish(second), 0) << test::readFile(second.err);
    const long given = number("SELECT count(*) FROM serial_numbers");
    EXPECT_EQ(given, 2 * kDevices);
    EXPECT_EQ(number("SELECT count(DISTINCT number) FROM serial_numbers"), given);
    EXPECT_EQ(number("SELECT count(*) FROM serial_numbers WHERE state = 'given'"), 0);  // none left open
    const long records = number("SELECT count(*) FROM device_records");
    const long finishedFirst = records - kDevices;
    EXPECT_GE(finishedFirst, records1);  // what the spool still held arrived, once
    EXPECT_EQ(number("SELECT count(DISTINCT id) FROM device_records"), records);
    EXPECT_EQ(number("SELECT count(*) FROM serial_numbers WHERE state = 'used'"),
              number("SELECT count(*) FROM device_records WHERE result = 'ok'"));
    EXPECT_EQ(number("SELECT count(*) FROM serial_numbers WHERE state = 'void'"), kDevices - finishedFirst);
    // Every record's number is the one given to it, and no number has two records.
    EXPECT_EQ(number("SELECT count(*) FROM device_records r JOIN serial_numbers n ON n.record_id = r.id AND"
                     " n.number = r.serial_number"),
              records);
    EXPECT_EQ(number("SELECT count(*) FROM (SELECT serial_number FROM device_records GROUP BY serial_number"
                     " HAVING count(*) > 1) AS twice"),
              0);
    EXPECT_NE(::access(spool.c_str(), F_OK), 0);  // sent and gone
    std::printf("[ figures ] %s kill: before the kill %ld numbers given, %ld records (spool %s); after the restart "
                "%ld numbers given (%s used, %s void, %s open), %ld records (%ld of the killed run)\n",
                test::engineName(GetParam()).c_str(), given1, records1, spoolLeft ? "left" : "empty", given,
                one("SELECT count(*) FROM serial_numbers WHERE state = 'used'").c_str(),
                one("SELECT count(*) FROM serial_numbers WHERE state = 'void'").c_str(),
                one("SELECT count(*) FROM serial_numbers WHERE state = 'given'").c_str(), records, finishedFirst);
}

INSTANTIATE_TEST_SUITE_P(Engines, Line, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& p) { return test::engineName(p.param); });

// The server goes away under a running station and comes back: the records
// of the devices that ended meanwhile wait on the station and arrive once;
// a station started while it is away touches no device.
TEST(LineServer, StoppedAndStartedMidRunLosesNoRecord) {
    test::TempFolder folder;
    std::string skip;
    const StoreAddress address = test::freshStore(Engine::Postgres, folder, skip);
    if (!skip.empty()) {
        if (::geteuid() == 0) FAIL() << skip;
        GTEST_SKIP() << skip;
    }
    json j = test::exampleJob(folder);
    j["store"] = {{"postgresql", address.postgresql}};
    const std::string job = test::writeJob(folder, j);
    const auto count = [&](const std::string& sql) { return std::stol(*Store(address).query(sql).at(0).at(0)); };
    constexpr int kDevices = 8;
    Process p = start(folder, "running", stationArgs(job, "p1", devices("p", kDevices, 400)));
    long recorded = 0;
    for (int i = 0; i < 3000 && recorded < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        recorded = count("SELECT count(*) FROM device_records");
    }
    ASSERT_GE(recorded, 1);
    ASSERT_TRUE(test::pgServer().stop());
    // While it is away: a new station starts no device.
    Process refused = start(folder, "refused", stationArgs(job, "p2", devices("q", 2, 0, false)));
    EXPECT_EQ(finish(refused), 4) << test::readFile(refused.err);
    EXPECT_NE(test::readFile(refused.err).find("no device was touched"), std::string::npos) << test::readFile(refused.err);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(test::pgServer().start());
    EXPECT_EQ(finish(p), 0) << test::readFile(p.err);
    EXPECT_EQ(count("SELECT count(*) FROM device_records"), kDevices);
    EXPECT_EQ(count("SELECT count(DISTINCT id) FROM device_records"), kDevices);
    EXPECT_EQ(count("SELECT count(*) FROM serial_numbers WHERE state = 'used'"), kDevices);
    EXPECT_EQ(count("SELECT count(*) FROM device_records WHERE station = 'p2'"), 0);
    EXPECT_NE(::access((job + ".p1.spool").c_str(), F_OK), 0);
    const json out = json::parse(test::readFile(p.out));
    std::printf("[ figures ] server stop: %ld records before the stop, %d after, %s sent by the station\n", recorded,
                kDevices, out.at("records_sent").dump().c_str());
}

// An SQLite store on a disk that is full: no device starts that needs a
// number, the records wait in the spool (on another disk), and once there is
// room again they arrive, once. Needs root for a small tmpfs.
TEST(LineDisk, AFullDiskForSqliteStartsNoDeviceAndLosesNoRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, which needs root";
    test::TempFolder folder;
    const std::string disk = folder.file("disk");
    ::mkdir(disk.c_str(), 0755);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    json j = test::exampleJob(folder);
    j["store"] = {{"sqlite", "disk/line.db"}};
    const std::string job = test::writeJob(folder, j);
    const StoreAddress address{disk + "/line.db", ""};
    const auto count = [&](const std::string& sql) { return std::stol(*Store(address).query(sql).at(0).at(0)); };

    Process before = start(folder, "before", stationArgs(job, "f1", devices("a", 2, 0, false)));
    ASSERT_EQ(finish(before), 0) << test::readFile(before.err);
    // Fill the disk to its last byte.
    {
        const int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    Process full = start(folder, "full", stationArgs(job, "f1", devices("b", 2, 0, false)));
    const int fullExit = finish(full);
    EXPECT_NE(fullExit, 0) << test::readFile(full.out);
    const json fullOut = json::parse(test::readFile(full.out));
    bool anyProgrammed = false;
    for (const json& d : fullOut.value("devices", json::array())) anyProgrammed |= d.at("device_state") != "untouched";
    EXPECT_FALSE(anyProgrammed) << fullOut.dump();
    ::unlink((disk + "/filler").c_str());
    Process after = start(folder, "after", stationArgs(job, "f1", devices("c", 2, 0, false)));
    EXPECT_EQ(finish(after), 0) << test::readFile(after.err);
    const long records = count("SELECT count(*) FROM device_records");
    const long refusedFull = count("SELECT count(*) FROM device_records WHERE device_path LIKE 'sim:b%'");
    EXPECT_EQ(count("SELECT count(*) FROM device_records WHERE result = 'ok'"), 4);
    EXPECT_EQ(count("SELECT count(DISTINCT id) FROM device_records"), records);
    EXPECT_EQ(count("SELECT count(*) FROM serial_numbers WHERE state = 'used'"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM serial_numbers WHERE state = 'given'"), 0);
    // The full disk refused the run at its start, or each device before its erase (then recorded from the spool).
    if (fullOut.contains("refusal")) {
        EXPECT_NE(fullOut["refusal"].get<std::string>().find("no device was touched"), std::string::npos);
    } else {
        EXPECT_EQ(refusedFull, 2);
    }
    EXPECT_NE(::access((job + ".f1.spool").c_str(), F_OK), 0);
}

// A station stopped by its service manager (SIGTERM) stops its devices at
// their next report, records each of them, and voids the numbers of those it
// did not finish.
TEST(LineStop, ATerminatedStationRecordsEveryDevice) {
    test::TempFolder folder;
    const std::string job = test::writeJob(folder, test::exampleJob(folder));
    const StoreAddress address{folder.file("job.db"), ""};
    const auto count = [&](const std::string& sql) { return std::stol(*Store(address).query(sql).at(0).at(0)); };
    Process p = start(folder, "stopped", stationArgs(job, "t1", devices("t", 4, 2000)));
    // Until the first device has ended (the others wait 2 s and more after their erase).
    long recorded = 0;
    for (int i = 0; i < 3000 && recorded < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        try {
            recorded = count("SELECT count(*) FROM device_records");
        } catch (const StoreError&) {
        }
    }
    ASSERT_EQ(recorded, 1);
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(finish(p), 130);
    EXPECT_EQ(count("SELECT count(*) FROM device_records"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM device_records WHERE result = 'cancelled'"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM serial_numbers WHERE state = 'void'"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM serial_numbers WHERE state = 'used'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM serial_numbers WHERE state = 'given'"), 0);
}

// A job that contradicts itself, run as the operator runs it: the sentence,
// the status, and nothing in the store.
TEST(LineRefusal, ARefusedJobTellsWhyAndWritesNothing) {
    test::TempFolder folder;
    json j = test::exampleJob(folder);
    j["serial"]["width"] = 1;  // 999999 does not fit
    const std::string job = test::writeJob(folder, j);
    Process p = start(folder, "refused", {"station", job, "--station", "r1", "--device", "sim:r"});
    EXPECT_EQ(finish(p), 65);
    EXPECT_NE(test::readFile(p.err).find("cannot hold (at most 255)"), std::string::npos) << test::readFile(p.err);
    EXPECT_NE(::access(folder.file("job.db").c_str(), F_OK), 0);
}

// The report of `line view --html`, as every file the programs write: a
// regular file replaced with its mode kept, a link written through to its
// file, a FIFO or a folder refused and left as it is.
TEST(LineView, TheReportReplacesOnlyARegularFile) {
    test::TempFolder folder;
    test::writeFile(folder.file("line.db"), "");  // an empty SQLite store
    test::writeFile(folder.file("old.html"), "old");
    ::chmod(folder.file("old.html").c_str(), 0640);
    test::writeFile(folder.file("real.html"), "old");
    ::symlink("real.html", folder.file("link.html").c_str());
    ::mkfifo(folder.file("fifo.html").c_str(), 0644);
    ::mkdir(folder.file("folder.html").c_str(), 0755);
    struct Case {
        const char* target;
        int exit;
        const char* said;  // on standard error
    };
    for (const Case& c : {Case{"old.html", 0, ""}, Case{"link.html", 0, ""},
                          Case{"fifo.html", 73, "it is not a regular file"}, Case{"folder.html", 73, "it is a folder"}}) {
        struct stat before {};
        ::lstat(folder.file(c.target).c_str(), &before);
        Process p = start(folder, c.target, {"line", "view", "--sqlite", folder.file("line.db"), "--html", folder.file(c.target)});
        EXPECT_EQ(finish(p), c.exit) << c.target << ": " << test::readFile(p.err);
        EXPECT_NE(test::readFile(p.err).find(c.said), std::string::npos) << c.target << ": " << test::readFile(p.err);
        struct stat after {};
        ::lstat(folder.file(c.target).c_str(), &after);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << c.target << " is what it was";
    }
    struct stat kept {};
    ::stat(folder.file("old.html").c_str(), &kept);
    EXPECT_EQ(kept.st_mode & 07777, 0640u);
    EXPECT_NE(test::readFile(folder.file("old.html")).find("<html"), std::string::npos);
    EXPECT_NE(test::readFile(folder.file("real.html")).find("<html"), std::string::npos) << "written through the link";
}

}  // namespace
}  // namespace qm::line
