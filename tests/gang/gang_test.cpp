// The gang runner over several simulated devices at once, each on its own
// simulated system and virtual clock (looked at from inside where the test
// needs a device's memory or wire, or injects a fault).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "example_device.h"
#include "gang.h"
#include "host/simulated.h"
#include "render.h"
#include "support/temp_file.h"

namespace qm {
namespace {

using gang::Command;
using gang::Outcome;
using gang::RunResult;

// A sim: NAME of its own for every device of every test.
std::string uniqueName(const std::string& what) {
    // Simulated devices outlive a run and are found again by name, so a reused name would bring
    // back a device with the memory and counters of an earlier test.
    static int counter = 0;
    std::string name = "gang" + std::to_string(++counter) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + what;
    // The cast matters because isalnum is undefined for negative values. Replacing other
    // characters also keeps '?' and '&', which separate keys in a sim: path, out of the name.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    // Cuts from the end, so the counter at the front stays and two long names still differ. What
    // may get lost is the tail, including the caller's own word.
    return name.substr(0, 64);
}

// simPath("x", "serial=A") gives "sim:x?serial=A"; without keys there is no question mark.
std::string simPath(const std::string& name, const std::string& keys = "") {
    return "sim:" + name + (keys.empty() ? "" : "?" + keys);
}

// Reaches the same device before and after a run: tests set its behaviour first and read its
// memory, counters and received reports afterwards. A path that cannot be resolved is recorded as
// a test failure.
host::SimulatedDevice inside(const std::string& path) {
    host::SimulatedDevice d;
    Error e;
    EXPECT_TRUE(host::simulatedDevice(path, d, e)) << e.message;
    return d;
}

// Written on first use and shared by the tests from then on, so a test that changes the file's
// contents has to make a file of its own.
const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

// Byte 0 of a report is its id, so the command code is at index 1. The comparison adds 1 for a
// match and 0 otherwise.
std::size_t commands(const sim::SimDevice& device, std::uint8_t code) {
    std::size_t n = 0;
    for (const auto& r : device.received()) n += r[1] == code;
    return n;
}

// Every program packet's address, checked to be sent once only.
std::vector<std::uint32_t> programAddresses(const sim::SimDevice& device) {
    std::vector<std::uint32_t> out;
    // The address lies in bytes 2 to 5, lowest first: 00 04 00 00 is 0x400. The top byte is
    // widened before its shift, since a promoted int would overflow for values from 0x80.
    for (const auto& r : device.received())
        if (r[1] == CMD_PROGRAM)
            out.push_back(static_cast<std::uint32_t>(r[2] | (r[3] << 8) | (r[4] << 16) | (std::uint32_t{r[5]} << 24)));
    return out;
}

// A set drops duplicates, so addresses 0x400, 0x41C, 0x400 give sizes 2 and 3 and the comparison
// fails. This catches a packet that was repeated after a lost or late answer.
void expectNoPacketTwice(const sim::SimDevice& device, const std::string& name) {
    const auto addresses = programAddresses(device);
    const std::set<std::uint32_t> unique(addresses.begin(), addresses.end());
    EXPECT_EQ(unique.size(), addresses.size()) << name << ": a program packet was sent twice";
}

// The map's keys are byte addresses, not device units. The ASSERT stops at the first wrong byte,
// so a blank device gives one message instead of thousands, but it leaves only this helper and the
// calling test goes on.
void expectHoldsExample(const sim::SimDevice& device) {
    for (const auto& [at, bytes] : example::firmwareFor(example::defaultDevice()))
        for (std::size_t k = 0; k < bytes.size(); ++k)
            ASSERT_EQ(device.model().readByte(at + k), bytes[k]) << "byte address " << at + k;
}

gang::Options updateOf(const std::vector<std::string>& paths, const std::string& hex = exampleFile().path()) {
    gang::Options o;
    o.command = Command::Update;
    o.hexPath = hex;
    o.paths = paths;
    return o;
}

// Takes the options by value, so a caller that passes its own variable still has the paths to look
// up results with. The observer and the clock are passed on as pointers and must live until run
// returns.
RunResult runGang(gang::Options options, gang::Observer* observer = nullptr, gang::Clock* clock = nullptr) {
    gang::Runner runner(std::move(options), observer, clock);
    return runner.run();
}

// The reference points into run.devices, so the run must outlive it. A device named in the options
// is found by its full path with its keys, one picked up by listing by its path without them.
const gang::DeviceResult& resultOf(const RunResult& run, const std::string& path) {
    for (const auto& d : run.devices)
        if (d.path == path) return d;
    // Static because a reference to it is returned; the caller can then finish its checks on an
    // empty result after the failure is recorded.
    static gang::DeviceResult none;
    ADD_FAILURE() << "no result for " << path;
    return none;
}

// Every way a device fails stays with that device: some good ones, one that
// never answers, one that stays busy after its erase past the bound of the
// wait, one unplugged in the middle of programming, one that reads a byte back
// wrong. The good ones end as one of them does alone, report for
// report.
TEST(Gang, FaultsStayWithTheirDevice) {
    const std::string alone = simPath(uniqueName("alone"));
    // The yardstick for the larger run: same file, same default device, nothing else going on. Its
    // byte counts and received reports are what the good devices are compared with below.
    const RunResult solo = runGang(updateOf({alone}));
    ASSERT_EQ(solo.exitCode(), gang::kExitSuccess) << gang::summaryTable(solo);
    const auto soloDevice = inside(alone).device;
    const gang::DeviceResult soloResult = solo.devices.at(0);

    std::vector<std::string> good;
    for (int i = 0; i < 3; ++i) good.push_back(simPath(uniqueName("good" + std::to_string(i))));
    const std::string silent = simPath(uniqueName("silent"));
    const std::string stalled = simPath(uniqueName("stalled"), "busy-after-erase=40000");
    const std::string unplugged = simPath(uniqueName("unplugged"));
    const std::string corrupted = simPath(uniqueName("corrupted"));

    // Must be set before the run. With no answer at all the update cannot learn the memory map, so
    // it ends before the erase.
    inside(silent).device->behaviour.answerLimit = 0;
    {
        const auto d = inside(unplugged);
        sim::SimPlatform* system = d.system.get();
        const std::string at = d.path;
        // The hook is kept by the device and runs after this block has ended, so the count lives
        // on the heap and is shared by any copies of the lambda.
        auto programs = std::make_shared<int>(0);
        d.device->behaviour.rewriteAnswers = [system, at, programs](const sim::Report& r, std::vector<sim::Report>&) {
            // Equality after the increment makes this fire once, on the 40th program packet. The
            // hook runs when the model has already taken that packet, which is why programCount is
            // 40 below.
            if (r[1] == CMD_PROGRAM && ++*programs == 40) system->unplug(at);
        };
    }
    {
        auto corruptedOnce = std::make_shared<bool>(false);
        inside(corrupted).device->behaviour.rewriteAnswers = [corruptedOnce](const sim::Report& r,
                                                                             std::vector<sim::Report>& answers) {
            // Waits for a read that has an answer, so the single corruption is not spent on a
            // report without data. Later reads pass unchanged.
            if (r[1] != CMD_READ_DATA || *corruptedOnce || answers.empty()) return;
            sim::Report& a = answers.front();
            // The data sits at the end of the report and a[6] is its length: with a 65-byte report
            // and 56 bytes of data the first one is at index 9.
            a[kReportSize - a[6]] ^= 0x01;  // the first byte of the payload
            *corruptedOnce = true;
        };
    }

    std::vector<std::string> all = good;
    // Gives the order good0, silent, stalled, unplugged, corrupted, good1, good2, so there are
    // good devices before and after the failing ones.
    all.insert(all.begin() + 1, {silent, stalled, unplugged, corrupted});
    const RunResult run = runGang(updateOf(all));
    SCOPED_TRACE(gang::summaryTable(run));
    ASSERT_EQ(run.devices.size(), all.size());

    for (const std::string& path : good) {
        const auto& r = resultOf(run, path);
        const auto device = inside(path).device;
        EXPECT_EQ(r.outcome, Outcome::Succeeded) << path << ": " << r.cause;
        EXPECT_EQ(r.state, QM_DEVICE_RESET) << "verified, and the reset reached it";
        EXPECT_EQ(r.bytesProgrammed, soloResult.bytesProgrammed);
        EXPECT_EQ(r.bytesVerified, soloResult.bytesVerified);
        EXPECT_GT(r.bytesVerified, 0u);
        expectHoldsExample(*device);
        // The strictest comparison here: number, order and contents of the reports must match. It
        // holds because these devices have the default configuration and distinct names do not
        // show in the reports.
        EXPECT_EQ(device->received(), soloDevice->received()) << path << " did not get what a device alone gets";
        EXPECT_EQ(device->model().resetCount(), 1u);
    }

    // Failed before the erase, so the old firmware is still whole and the state has to say so.
    const auto& s = resultOf(run, silent);
    EXPECT_EQ(s.outcome, Outcome::Failed);
    EXPECT_EQ(s.state, QM_DEVICE_UNTOUCHED);
    EXPECT_EQ(inside(silent).device->model().eraseCount(), 0u);
    EXPECT_FALSE(s.cause.empty());

    // The erase went through but the wait for readiness ran out, so the device is blank: erased is
    // the state to report, and neither a program packet nor a reset may follow.
    const auto& st = resultOf(run, stalled);
    EXPECT_EQ(st.outcome, Outcome::Failed);
    EXPECT_EQ(st.status, QM_ERR_NOT_READY) << st.cause;
    EXPECT_EQ(st.state, QM_DEVICE_ERASED);
    EXPECT_EQ(inside(stalled).device->model().programCount(), 0u);
    EXPECT_EQ(inside(stalled).device->model().resetCount(), 0u);

    // The phase tells where the device was lost, the state what its memory holds now. No reset can
    // follow, as the device is gone.
    const auto& u = resultOf(run, unplugged);
    EXPECT_EQ(u.outcome, Outcome::Failed);
    EXPECT_EQ(u.state, QM_DEVICE_PARTLY_PROGRAMMED);
    EXPECT_EQ(u.phase, gang::Phase::Program);
    EXPECT_NE(u.cause.find("not connected"), std::string::npos) << u.cause;
    EXPECT_EQ(inside(unplugged).device->model().programCount(), 40u);
    EXPECT_EQ(inside(unplugged).device->model().resetCount(), 0u);

    // The memory itself is right, since just one answer was altered. The update goes by what it
    // reads back, so that single bit is enough to withhold the reset.
    const auto& c = resultOf(run, corrupted);
    EXPECT_EQ(c.outcome, Outcome::Failed);
    EXPECT_EQ(c.status, QM_ERR_VERIFY);
    EXPECT_EQ(c.state, QM_DEVICE_VERIFY_FAILED);
    EXPECT_EQ(inside(corrupted).device->model().resetCount(), 0u) << "a failed device stays in its bootloader";

    // Includes the failed devices: a failure in the middle of programming must not lead to packets
    // being sent again.
    for (const std::string& path : all) expectNoPacketTwice(*inside(path).device, path);
    EXPECT_EQ(run.exitCode(), gang::kExitSomeFailed);
}

TEST(Gang, ExitStatusOfARun) {
    const auto device = [](Outcome outcome, qm_status status, int exit = 0) {
        gang::DeviceResult d;
        d.outcome = outcome;
        d.status = status;
        d.exitCode = exit;
        return d;
    };
    const gang::DeviceResult ok = device(Outcome::Succeeded, QM_OK);
    const gang::DeviceResult verify = device(Outcome::Failed, QM_ERR_VERIFY, gang::kExitVerifyMismatch);
    const gang::DeviceResult io = device(Outcome::Failed, QM_ERR_NO_ANSWER, gang::kExitIo);
    // If every device failed with the same exit code, the run takes that code: two verify
    // mismatches give kExitVerifyMismatch, while a mismatch and an I/O failure give
    // kExitSomeFailed. A cancelled run reports the interruption whatever its devices returned.
    struct Case {
        const char* what;
        std::vector<gang::DeviceResult> devices;
        bool cancelled;
        int exit;
    } cases[] = {
        {"all succeeded", {ok, ok, ok}, false, gang::kExitSuccess},
        {"one failed", {ok, verify, ok}, false, gang::kExitSomeFailed},
        {"all failed alike", {verify, verify}, false, gang::kExitVerifyMismatch},
        {"all failed, differently", {verify, io}, false, gang::kExitSomeFailed},
        {"no device", {}, false, gang::kExitNoDevice},
        {"interrupted", {ok, io}, true, gang::kExitInterrupted},
    };
    for (const Case& c : cases) {
        RunResult run;
        run.devices = c.devices;
        run.cancelled = c.cancelled;
        EXPECT_EQ(run.exitCode(), c.exit) << c.what;
    }
    // A refusal outranks the device results: even with a succeeded device in the list the
    // refusal's own code is returned.
    RunResult refused;
    refused.refused = true;
    refused.refusalExit = gang::kExitBadInput;
    refused.devices = {ok};
    EXPECT_EQ(refused.exitCode(), gang::kExitBadInput);
    EXPECT_EQ(gang::exitCodeFor(QM_ERR_HEX_FILE, nullptr), gang::kExitBadInput);
    // The status alone cannot tell a bad file from one that did not open. Without a report the
    // answer is kExitBadInput; with QM_HEX_OPEN_FAILED in it, kExitNoInput.
    qm_hex_report missing{};
    missing.error = QM_HEX_OPEN_FAILED;
    EXPECT_EQ(gang::exitCodeFor(QM_ERR_HEX_FILE, &missing), gang::kExitNoInput);
    qm_error_detail denied{};
    denied.code_space = QM_CODE_ERRNO;
    denied.code = EACCES;
    EXPECT_EQ(gang::exitCodeFor(QM_ERR_OPEN, nullptr, &denied), gang::kExitPermission);
    // The number means something only together with its code space, so both are set. Code 5 in the
    // Win32 space counts as a permission problem, while 31 falls back to kExitIo.
    denied.code_space = QM_CODE_WIN32;
    denied.code = 5;
    EXPECT_EQ(gang::exitCodeFor(QM_ERR_OPEN, nullptr, &denied), gang::kExitPermission);
    denied.code = 31;
    EXPECT_EQ(gang::exitCodeFor(QM_ERR_OPEN, nullptr, &denied), gang::kExitIo);
}

// Without `mixed`, devices that report different maps refuse the run before
// any of them is touched; with it each is loaded against its own map.
TEST(Gang, MemoryMapsMustAgreeUnlessMixed) {
    const std::string keysSmall = "region=1:0x400:0x4000&region=3:0xF80000:0xC";
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed" : "not mixed");
        const std::string full = simPath(uniqueName("full"));
        const std::string small = simPath(uniqueName("small"), keysSmall);
        gang::Options o = updateOf({full, small});
        o.mixed = mixed;
        const RunResult run = runGang(o);
        SCOPED_TRACE(gang::summaryTable(run));
        if (!mixed) {
            EXPECT_TRUE(run.refused);
            EXPECT_EQ(run.exitCode(), gang::kExitUsage);
            EXPECT_NE(run.refusalCause.find("different memory maps"), std::string::npos) << run.refusalCause;
            EXPECT_NE(run.refusalCause.find("(region 0: type 1 at 0x400, 21504 units and type 1 at 0x400, 16384 units)"),
                      std::string::npos)
                << run.refusalCause;
            for (const std::string& p : {full, small}) {
                EXPECT_EQ(inside(p).device->model().eraseCount(), 0u) << p;
                EXPECT_EQ(resultOf(run, p).outcome, Outcome::NotRun);
                EXPECT_EQ(resultOf(run, p).state, QM_DEVICE_UNTOUCHED);
            }
            continue;
        }
        EXPECT_EQ(run.exitCode(), gang::kExitSuccess);
        const auto& f = resultOf(run, full);
        const auto& s = resultOf(run, small);
        EXPECT_EQ(f.outcome, Outcome::Succeeded);
        EXPECT_EQ(s.outcome, Outcome::Succeeded) << s.cause;
        EXPECT_EQ(f.report.bytes_dropped, 0u);
        EXPECT_GT(s.report.bytes_dropped, 0u) << "the smaller device drops what lies beyond its memory";
        EXPECT_GE(s.report.dropped_range_count, 1u);
        EXPECT_EQ(f.report.dropped_range_count, 0u);
        EXPECT_LT(s.bytesProgrammed, f.bytesProgrammed);
        expectHoldsExample(*inside(full).device);
    }
}

// What differs between two maps, named for a refusal (never two identical descriptions).
TEST(Gang, MapDifferenceNamesWhatDiffers) {
    qm_memory_map a = QM_INIT(qm_memory_map);
    a.bytes_per_address = 2;
    a.bytes_per_packet = 56;
    a.region_count = 2;
    a.regions[0] = {1, 0x400, 0x5400};
    a.regions[1] = {3, 0xF80000, 0xC};
    struct Case {
        void (*change)(qm_memory_map&);
        const char* words;
    };
    const Case cases[] = {
        {[](qm_memory_map&) {}, ""},
        {[](qm_memory_map& m) { m.bytes_per_packet = 58; }, "bytes per packet 56 and 58"},
        {[](qm_memory_map& m) { m.bytes_per_address = 1; }, "bytes per address 2 and 1"},
        {[](qm_memory_map& m) { m.regions[1].size = 0x18; }, "region 1: type 3 at 0xF80000, 12 units and type 3 at 0xF80000, 24 units"},
        {[](qm_memory_map& m) { m.region_count = 1; }, "2 regions and 1; region 1 (type 3 at 0xF80000, 12 units) only on one"},
        {[](qm_memory_map& m) { m.bytes_per_packet = 58, m.regions[0].type = 2; },
         "bytes per packet 56 and 58; region 0: type 1 at 0x400, 21504 units and type 2 at 0x400, 21504 units"},
    };
    for (const Case& c : cases) {
        qm_memory_map b = a;
        c.change(b);
        EXPECT_EQ(gang::mapDifference(a, b), c.words);
        EXPECT_EQ(gang::sameMap(a, b), std::string(c.words).empty());
    }
}

// A file that is not fit is found once, before any device is touched.
TEST(Gang, UnfitFileRefusesTheRunBeforeAnyDeviceIsTouched) {
    const std::string good = example::exampleHexText();
    std::string badChecksum = good;
    // Swapping in another valid hex digit keeps the record well formed, so the checksum is the one
    // thing wrong with it.
    char& digit = badChecksum[badChecksum.find_first_of("\r\n") - 1];  // of the first record's checksum
    digit = digit == '0' ? '1' : '0';
    // Keeps everything before the last record, so what remains consists of valid records and just
    // the end marker is absent.
    const std::string cut = good.substr(0, good.rfind(":00000001FF"));
    // The checksum is right: 04+01+02+03+04 is 0x0E, and its negative is F2. The refusal can
    // therefore come only from the address.
    const std::string elsewhere = ":0400000001020304F2\n:00000001FF\n";  // bytes at 0x0000, below every region
    struct Case {
        const char* what;
        std::string text;
        int exit;
    } cases[] = {
        {"bad checksum", badChecksum, gang::kExitBadInput},
        {"no end-of-file record", cut, gang::kExitBadInput},
        {"nothing for this device", elsewhere, gang::kExitBadInput},
        {"missing file", "", gang::kExitNoInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempFile file(c.text);
        // The temporary file exists in every case; the added suffix names one beside it that does
        // not.
        const std::string hex = c.exit == gang::kExitNoInput ? file.path() + ".missing" : file.path();
        const std::string a = simPath(uniqueName("a")), b = simPath(uniqueName("b"));
        const RunResult run = runGang(updateOf({a, b}, hex));
        EXPECT_TRUE(run.refused);
        EXPECT_EQ(run.exitCode(), c.exit) << run.refusalCause;
        EXPECT_FALSE(run.refusalCause.empty());
        // Counts erase and reset commands rather than all reports, because questions about the
        // memory map change nothing on a device.
        for (const std::string& p : {a, b}) {
            EXPECT_EQ(commands(*inside(p).device, CMD_ERASE), 0u);
            EXPECT_EQ(commands(*inside(p).device, CMD_RESET), 0u);
        }
    }
}

// The single-device update's checks and options hold for a run: a file built
// for another device or (with --strict) one that spills is refused before any
// erase; --dry-run stops every device before its erase; --skip-config leaves
// every device's configuration region as it was; warnings come once per map.
TEST(Gang, SingleDeviceChecksAndOptionsHoldForARun) {
    // Both devices get the same keys and so the same map, which rules out disagreement between
    // maps as the reason for a refusal in the blocks below.
    const auto pair = [](const char* what, const std::string& keys = "") {
        return std::vector<std::string>{simPath(uniqueName(std::string(what) + "a"), keys),
                                        simPath(uniqueName(std::string(what) + "b"), keys)};
    };
    {
        SCOPED_TRACE("built for another device");
        // The region starts at unit 0x100000, while the example's program begins at byte 0x800,
        // which is unit 0x400, so its program memory is missed entirely.
        const auto paths = pair("other", "region=1:0x100000:0x100&region=3:0xF80000:0xC");
        const RunResult run = runGang(updateOf(paths));
        EXPECT_TRUE(run.refused);
        EXPECT_EQ(run.exitCode(), gang::kExitBadInput);
        EXPECT_NE(run.refusalCause.find("built for another device"), std::string::npos) << run.refusalCause;
        for (const auto& p : paths) EXPECT_EQ(commands(*inside(p).device, CMD_ERASE), 0u);
        // A fresh pair with the same mismatch: force alone makes the difference between the
        // refusal above and this success.
        gang::Options forced = updateOf(pair("forced", "region=1:0x100000:0x100&region=3:0xF80000:0xC"));
        forced.force = true;
        EXPECT_EQ(runGang(forced).exitCode(), gang::kExitSuccess);
    }
    {
        SCOPED_TRACE("spill: a warning once, --strict refuses");
        const std::string keys = "family=1&packet=58&region=1:0x800:0x7800";
        const RunResult warned = runGang(updateOf(pair("spill", keys)));
        EXPECT_EQ(warned.exitCode(), gang::kExitSuccess);
        // Two devices with one map give one warning, not two.
        ASSERT_EQ(warned.warnings.size(), 1u);
        EXPECT_NE(warned.warnings[0].find("424 bytes at"), std::string::npos) << warned.warnings[0];
        gang::Options strict = updateOf(pair("strict", keys));
        strict.strict = true;
        const auto paths = strict.paths;
        const RunResult refused = runGang(strict);
        EXPECT_EQ(refused.exitCode(), gang::kExitBadInput);
        EXPECT_NE(refused.refusalCause.find("(refused: --strict)"), std::string::npos) << refused.refusalCause;
        // A strict refusal has to come before the erase: afterwards the old firmware would already
        // be gone.
        for (const auto& p : paths) EXPECT_EQ(commands(*inside(p).device, CMD_ERASE), 0u);
    }
    {
        SCOPED_TRACE("--dry-run");
        gang::Options dry = updateOf(pair("dry"));
        dry.dryRun = true;
        const auto paths = dry.paths;
        const RunResult run = runGang(dry);
        // Success here means that the checks passed, not that anything was written, so the
        // untouched state is checked for each device as well.
        EXPECT_EQ(run.exitCode(), gang::kExitSuccess);
        EXPECT_TRUE(run.dryRun);
        for (const auto& p : paths) {
            EXPECT_EQ(commands(*inside(p).device, CMD_ERASE), 0u);
            EXPECT_EQ(resultOf(run, p).state, QM_DEVICE_UNTOUCHED);
        }
    }
    {
        SCOPED_TRACE("--skip-config");
        gang::Options skip = updateOf(pair("skip"));
        skip.skipConfig = true;
        const auto paths = skip.paths;
        EXPECT_EQ(runGang(skip).exitCode(), gang::kExitSuccess);
        for (const auto& p : paths) {
            const auto device = inside(p).device;
            // Doubling turns units into byte addresses: 0x1F00000 up to 0x1F00018, 24 bytes. At
            // 0x1F00003 the test expects 0x00, at the three bytes before it 0xFF.
            for (std::uint32_t at = 0xF80000 * 2; at < (0xF80000 + 0xC) * 2; ++at)
                EXPECT_EQ(device->model().readByte(at), (at + 1) % 4 == 0 ? 0x00 : 0xFF)  // blank, as the device reads it
                    << p << ": configuration byte " << at << " programmed";
            // Guards against a run that leaves the configuration alone because it wrote nothing at
            // all.
            EXPECT_EQ(device->model().readByte(0x800), example::firmwareFor(example::defaultDevice()).begin()->second[0])
                << "program memory is programmed";
            // Not even an end marker or a read names the configuration region.
            for (const auto& r : device->received()) {
                // Other commands are passed over, as their bytes 2 to 5 need not be an address.
                if (r[1] != CMD_PROGRAM && r[1] != CMD_PROGRAM_END && r[1] != CMD_READ_DATA) continue;
                // Addresses in reports are in units, so they are compared with 0xF80000 itself and
                // not with its double as in the memory check above.
                const std::uint32_t at = r[2] | (r[3] << 8) | (r[4] << 16) | (std::uint32_t{r[5]} << 24);
                EXPECT_FALSE(at >= 0xF80000 && at < 0xF8000C) << p << ": command " << int{r[1]} << " at " << at;
            }
        }
    }
}

// Calls `action` once, when the device with index `index` has programmed at
// least half of its bytes.
class AtHalfProgram final : public gang::Observer {
public:
    // The index is that of the device in the run, which for listed paths is the order of the
    // options. An empty action is allowed and does nothing.
    AtHalfProgram(std::size_t index, std::function<void()> action) : index_(index), action_(std::move(action)) {}
    void progress(std::size_t index, gang::Phase phase, std::uint64_t done, std::uint64_t total) override {
        // Doubling done avoids the rounding of total / 2: with a total of 7, 3 is not yet half and
        // 4 is. A total of 0 is excluded, as 0 of 0 would count as reached. Calls for other
        // devices stop at the index test and do not touch action_.
        if (index == index_ && phase == gang::Phase::Program && total > 0 && done * 2 >= total && action_) {
            // Moved out and cleared before the call, so a progress report that arrives while the
            // action runs cannot start it again. The explicit null is needed because a moved-from
            // std::function has no specified state.
            auto a = std::move(action_);
            action_ = nullptr;
            a();
        }
    }

private:
    std::size_t index_;
    std::function<void()> action_;
};

// Ctrl-C stops every session: nothing more is sent after the report in
// flight, no device that was erased is reset, and each device's state is
// what its memory shows.
TEST(Gang, InterruptStopsEverySessionAndTellsEachState) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(simPath(uniqueName("d" + std::to_string(i))));
    // The signal is raised from inside a progress call, so it arrives at a known point: the first
    // device is at least half programmed and not yet finished.
    AtHalfProgram observer(0, [] { std::raise(SIGINT); });
    gang::Runner runner(updateOf(paths), &observer);
    RunResult run;
    {
        // Must exist while the run is going on: with no handler in place, SIGINT's default action
        // would end the whole test process.
        const gang::InterruptCancels ctrlC(runner);
        run = runner.run();
    }
    SCOPED_TRACE(gang::summaryTable(run));
    EXPECT_TRUE(run.cancelled);
    EXPECT_EQ(run.exitCode(), gang::kExitInterrupted);
    // The first device is the only one whose state is known beforehand, since it set off the
    // interrupt.
    const auto& first = resultOf(run, paths[0]);
    EXPECT_EQ(first.outcome, Outcome::Cancelled);
    EXPECT_EQ(first.status, QM_ERR_CANCELLED);
    EXPECT_EQ(first.state, QM_DEVICE_PARTLY_PROGRAMMED);
    for (const std::string& p : paths) {
        const auto& r = resultOf(run, p);
        const auto device = inside(p).device;
        expectNoPacketTwice(*device, p);
        // The other devices may have been anywhere when the signal came: not started, midway, or
        // done. Each state is therefore checked against the device's own counters instead of one
        // fixed outcome.
        switch (r.state) {
        case QM_DEVICE_UNTOUCHED: EXPECT_EQ(device->model().eraseCount(), 0u) << p; break;
        case QM_DEVICE_RESET: EXPECT_EQ(r.outcome, Outcome::Succeeded) << p; break;
        default:
            EXPECT_EQ(r.outcome, Outcome::Cancelled) << p;
            EXPECT_EQ(device->model().eraseCount(), 1u) << p;
            EXPECT_EQ(device->model().resetCount(), 0u) << p << ": an erased device stays in its bootloader";
        }
    }
    // Sets an upper bound on packets by the bytes reported: at 56 bytes a packet, 5600 bytes allow
    // 100 packets plus a margin of 2.
    EXPECT_LE(inside(paths[0]).device->model().programCount(), first.bytesProgrammed / 56 + 2)
        << "programming went on after the interrupt";

    // A cancel before the run: nothing reaches any device.
    const std::string later = simPath(uniqueName("later"));
    gang::Runner early(updateOf({later}));
    // The cancel has to be remembered until run starts. It then ends the run before the first
    // question to the device, so the received list is empty and not merely free of erases.
    early.cancelAll();
    const RunResult none = early.run();
    EXPECT_EQ(none.exitCode(), gang::kExitInterrupted);
    EXPECT_EQ(none.devices.at(0).state, QM_DEVICE_UNTOUCHED);
    EXPECT_TRUE(inside(later).device->received().empty());
}

// Time for the wait, on a clock of the test's: devices appear at given times.
class AppearingDevices final : public gang::Clock {
public:
    // Time moves only through sleepMs, so a wait of several seconds costs the test none of its
    // own.
    std::uint64_t nowMs() override { return now_; }
    void sleepMs(std::uint32_t ms) override {
        now_ += ms;
        // The map is sorted by time, so the loop ends at the first device not yet due. Erasing
        // hands back the next entry, which keeps the iterator valid.
        for (auto it = due_.begin(); it != due_.end() && it->first <= now_;) {
            char error[256] = "";
            EXPECT_EQ(qm_declare_simulated_device(it->second.c_str(), error, sizeof error), QM_OK) << error;
            it = due_.erase(it);
        }
    }
    // Call it before the run; a device appears at the end of the first sleep that reaches or
    // passes its time, not exactly on it.
    void at(std::uint64_t ms, const std::string& path) { due_.emplace(ms, path); }

private:
    std::uint64_t now_ = 0;
    // A multimap, so that two devices can be due at the same moment.
    std::multimap<std::uint64_t, std::string> due_;
};

TEST(Gang, WaitPicksUpDevicesThatAppearUntilTheCount) {
    for (const std::size_t count : {std::size_t{2}, std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::string p = "sim:" + uniqueName("w");
        const std::string a = p + "a", b = p + "b", c = p + "c";
        ASSERT_EQ(qm_declare_simulated_device(a.c_str(), nullptr, 0), QM_OK);
        AppearingDevices clock;
        clock.at(1200, b);
        clock.at(7000, c);
        gang::Options o = updateOf({});
        o.all = true;
        o.listFlags = QM_LIST_SIMULATED;
        o.accept = [p](const qm_device_info& info) {
            const std::string path = info.path;
            return path.size() == p.size() + 1 && path.rfind(p, 0) == 0;
        };
        o.waitMs = 5000;
        o.count = count;
        const RunResult run = runGang(o, nullptr, &clock);
        SCOPED_TRACE(gang::summaryTable(run));
        ASSERT_EQ(run.devices.size(), 2u) << "a and b; c appears after the wait";
        EXPECT_EQ(run.devices[0].path, a);
        EXPECT_EQ(run.devices[1].path, b);
        expectHoldsExample(*inside(b).device);
        // With a count the wait ends when it is reached; without, at its end.
        // Fewer devices than the count: those that came are updated, and the run fails.
        EXPECT_EQ(clock.nowMs(), count == 2 ? 1250u : 5000u);
        EXPECT_EQ(run.countShort(), count == 3);
        EXPECT_EQ(run.exitCode(), count == 3 ? gang::kExitNoDevice : gang::kExitSuccess);
        if (count == 3) {
            EXPECT_NE(gang::summaryTable(run).find("3 devices were asked for (--count 3), and only 2 were found before the wait ended"),
                      std::string::npos);
        }
    }
}

// The file is loaded once for the run and its images shared: a device that
// joins after the file was replaced gets the bytes the run loaded, never
// another firmware (the file is not read again).
class ReplacesTheFile final : public gang::Clock, public gang::Observer {
public:
    ReplacesTheFile(std::string file, std::string late) : file_(std::move(file)), late_(std::move(late)) {}
    std::uint64_t nowMs() override { return now_; }
    // The first sleep replaces the file and then declares the late device; later ones only move
    // the clock, because late_ is empty by then.
    void sleepMs(std::uint32_t ms) override {
        now_ += ms;
        if (late_.empty()) return;
        {
            // The first device is done with the file first (bounded: a test never hangs).
            std::unique_lock<std::mutex> g(lock_);
            // The first device must have loaded the old file before it is replaced, or it would be
            // the one to see other bytes. The predicate also covers a device that finished before
            // the wait began.
            EXPECT_TRUE(done_.wait_for(g, std::chrono::seconds(20), [this] { return finished_; }));
        }
        std::string text = example::exampleHexText();
        // line is the index of the colon. Two digits of length, four of address and two of type
        // follow, so the first data digit is at line + 9.
        const std::size_t line = text.find("\n:10") + 1;  // a data record's first data byte, and its checksum
        text[line + 9] = text[line + 9] == '0' ? '1' : '0';
        std::uint8_t sum = 0;
        // Adds up 20 bytes: 1 of length, 2 of address, 1 of type and 16 of data. The checksum's
        // two digits come right after them, at line + 41.
        for (std::size_t k = line + 1; k + 1 < line + 1 + 2 * 20; k += 2)
            sum = static_cast<std::uint8_t>(sum + std::stoi(text.substr(k, 2), nullptr, 16));
        char checksum[3];
        // The checksum is the negative of the sum in one byte: a sum of 0x0E gives F2. With it put
        // right the new file is valid, so the late device can fail only because the contents
        // differ.
        std::snprintf(checksum, sizeof checksum, "%02X", static_cast<unsigned>(static_cast<std::uint8_t>(-sum)));
        text.replace(line + 1 + 2 * 20, 2, checksum);
        // The temporary stream is closed at the end of this statement, so the new contents are
        // complete before the device is declared. In the opposite order the device could still
        // load the old file.
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(qm_declare_simulated_device(late_.c_str(), nullptr, 0), QM_OK);
        late_.clear();
    }
    void deviceFinished(std::size_t, const gang::DeviceResult&) override {
        // The flag is set under the lock that the waiting sleep uses, so the wake-up cannot slip
        // in between its test of the flag and its wait.
        const std::lock_guard<std::mutex> g(lock_);
        finished_ = true;
        done_.notify_all();
    }

private:
    std::string file_, late_;
    std::uint64_t now_ = 0;
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
};

TEST(Gang, AFileChangedDuringTheRunChangesNoDevicesFirmware) {
    const test::TempFile file(example::exampleHexText());
    const std::string p = "sim:" + uniqueName("c").substr(0, 60);
    const std::string a = p + "a", b = p + "b";
    ASSERT_EQ(qm_declare_simulated_device(a.c_str(), nullptr, 0), QM_OK);
    ReplacesTheFile clock(file.path(), b);
    gang::Options o = updateOf({}, file.path());
    o.all = true;
    o.listFlags = QM_LIST_SIMULATED;
    o.accept = [p](const qm_device_info& info) { return std::string(info.path).rfind(p, 0) == 0; };
    o.waitMs = 2000;
    o.count = 2;
    const RunResult run = runGang(o, &clock, &clock);
    SCOPED_TRACE(gang::summaryTable(run));
    ASSERT_EQ(run.devices.size(), 2u);
    for (const std::string& d : {a, b}) {
        EXPECT_EQ(resultOf(run, d).outcome, Outcome::Succeeded) << d;
        expectHoldsExample(*inside(d).device);  // the file as the run loaded it, not as it was replaced
    }
    std::ifstream replaced(file.path(), std::ios::binary);
    std::ostringstream now;
    now << replaced.rdbuf();
    EXPECT_NE(now.str(), example::exampleHexText()) << "the file was replaced during the run";
    EXPECT_EQ(run.sha256.size(), 64u);
    EXPECT_EQ(run.exitCode(), gang::kExitSuccess);
}

// A pipe cannot be read again: the run reads it once, into memory, and every
// device is loaded from that text.
TEST(Gang, APipeIsReadOnceForEveryDevice) {
#ifdef _WIN32
    GTEST_SKIP() << "no FIFOs";
#else
    const std::string fifo = testing::TempDir() + "/" + uniqueName("fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The text waits in the pipe (a reader of the test's own keeps it there),
    // and its writer is gone, as after `cat fw.hex > fifo`.
    const int keep = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    {
        const int w = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        const std::string text = example::exampleHexText();
        ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(w);
    }
    const std::string a = simPath(uniqueName("a")), b = simPath(uniqueName("b"));
    const RunResult run = runGang(updateOf({a, b}, fifo));
    ::close(keep);
    ::unlink(fifo.c_str());
    SCOPED_TRACE(gang::summaryTable(run));
    EXPECT_EQ(run.exitCode(), gang::kExitSuccess);
    for (const std::string& p : {a, b}) expectHoldsExample(*inside(p).device);
#endif
}

// A device that appears during the wait with another memory map fails alone,
// untouched; the run goes on.
TEST(Gang, LateDeviceWithAnotherMapFailsAlone) {
    const std::string p = "sim:" + uniqueName("m");
    const std::string a = p + "a", b = p + "b";
    ASSERT_EQ(qm_declare_simulated_device(a.c_str(), nullptr, 0), QM_OK);
    AppearingDevices clock;
    // The late device has a single, smaller region, so its map cannot equal the one the run took
    // from a.
    clock.at(600, b + "?region=1:0x400:0x1000");
    gang::Options o = updateOf({});
    o.all = true;
    o.listFlags = QM_LIST_SIMULATED;
    o.accept = [p](const qm_device_info& info) { return std::string(info.path).rfind(p, 0) == 0; };
    o.waitMs = 2000;
    o.count = 2;
    const RunResult run = runGang(o, nullptr, &clock);
    SCOPED_TRACE(gang::summaryTable(run));
    ASSERT_EQ(run.devices.size(), 2u);
    EXPECT_EQ(resultOf(run, a).outcome, Outcome::Succeeded);
    const auto& late = resultOf(run, b);
    EXPECT_EQ(late.outcome, Outcome::Failed);
    EXPECT_EQ(late.state, QM_DEVICE_UNTOUCHED);
    // The same code that refuses a whole run when maps differ at the start. Here it stays with the
    // late device, since the other one is already under way.
    EXPECT_EQ(late.exitCode, gang::kExitUsage);
    EXPECT_NE(late.cause.find("differs from the run's"), std::string::npos) << late.cause;
    EXPECT_EQ(inside(b).device->model().eraseCount(), 0u);
    EXPECT_EQ(run.exitCode(), gang::kExitSomeFailed);
}

TEST(Gang, DevicesAreNamedByPortWithTheirSerial) {
    // The name is the port if there is one and the last argument allows it, otherwise the path.
    // The serial is added in brackets unless it is empty.
    EXPECT_EQ(gang::deviceName("/dev/hidraw3", "1-1.2", "A17", true), "1-1.2 (serial A17)");
    EXPECT_EQ(gang::deviceName("/dev/hidraw3", "1-1.2", "", true), "1-1.2");
    EXPECT_EQ(gang::deviceName("/dev/hidraw3", "1-1.2", "A17", false), "/dev/hidraw3 (serial A17)");
    EXPECT_EQ(gang::deviceName("/dev/hidraw3", "", "", true), "/dev/hidraw3");

    // a and b share a serial and b and c share a port, so neither is enough to tell all three
    // apart. Only a has a port to itself.
    const std::string a = simPath(uniqueName("a"), "port=hub1.1&serial=SAME");
    const std::string b = simPath(uniqueName("b"), "port=hub1.2&serial=SAME");
    const std::string c = simPath(uniqueName("c"), "port=hub1.2&serial=");
    gang::Options o = updateOf({a, b, c});
    o.command = Command::Reset;
    const RunResult run = runGang(o);
    ASSERT_EQ(run.devices.size(), 3u);
    // b and c share a port: both go by their paths.
    EXPECT_EQ(run.devices[0].name, "hub1.1 (serial SAME)");
    // A name made from the path leaves out the keys, so the expected text is cut at the question
    // mark.
    EXPECT_EQ(run.devices[1].name, b.substr(0, b.find('?')) + " (serial SAME)");
    EXPECT_EQ(run.devices[2].name, c.substr(0, c.find('?')));
    EXPECT_EQ(run.exitCode(), gang::kExitSuccess);
    for (const std::string& p : {a, b, c}) {
        // A reset run sends exactly one reset to each device and does not erase, although updateOf
        // has filled in a firmware file as well.
        EXPECT_EQ(commands(*inside(p).device, CMD_RESET), 1u);
        EXPECT_EQ(commands(*inside(p).device, CMD_ERASE), 0u);
    }
}

TEST(Gang, VerifyComparesWithoutErasing) {
    const std::string a = simPath(uniqueName("a")), b = simPath(uniqueName("b"));
    // Leaves a programmed for the verify run: the simulated device keeps its memory between two
    // runs on the same path.
    ASSERT_EQ(runGang(updateOf({a})).exitCode(), gang::kExitSuccess);
    gang::Options o = updateOf({a, b});
    o.command = Command::Verify;
    const RunResult run = runGang(o);
    SCOPED_TRACE(gang::summaryTable(run));
    EXPECT_EQ(resultOf(run, a).outcome, Outcome::Succeeded);
    EXPECT_EQ(resultOf(run, b).status, QM_ERR_VERIFY) << "b was never programmed";
    EXPECT_EQ(run.exitCode(), gang::kExitSomeFailed);
    // The counter spans both runs, so 1 is the update's erase and the verify run added none.
    EXPECT_EQ(inside(a).device->model().eraseCount(), 1u) << "only the update erased";
    EXPECT_EQ(inside(b).device->model().eraseCount(), 0u);
}

}  // namespace
}  // namespace qm
