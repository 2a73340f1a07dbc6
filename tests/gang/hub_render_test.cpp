// The simulated shared hub, and what a gang run shows (live lines, summary, JSON).

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "example_device.h"
#include "gang.h"
#include "host/simulated.h"
#include "render.h"
#include "support/temp_file.h"

namespace qm {
namespace {

// Runs gang updates over simulated devices and checks how a shared hub spreads its transactions
// over frames, and what a run prints. Devices are named by "sim:" paths, and the path is the link
// between test and run: inside() reaches the same simulated device the run uses, so a test can
// change its behaviour beforehand and read its clock and wire log afterwards. update() runs the
// gang over the paths with one shared example file, and showRun() wraps it with a live view for
// the rendering tests. The paths carry uniqueName() names, so no test meets a device or hub left
// by an earlier one.
std::string uniqueName(const std::string& what) {
    static int counter = 0;
    std::string name = "hub" + std::to_string(++counter) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
    // The counter stands at the front, so cutting a long test name to 64 characters cannot make
    // two names equal.
    return name.substr(0, 64);
}

// The result is a copy, but its device and system pointers lead to the simulated device itself, so
// behaviour set through it before a run takes effect in that run.
host::SimulatedDevice inside(const std::string& path) {
    host::SimulatedDevice d;
    Error e;
    EXPECT_TRUE(host::simulatedDevice(path, d, e)) << e.message;
    return d;
}

// The file is written at the first call and kept until the process ends, so its path stays valid
// for every run and for the JSON check on it.
const test::TempFile& exampleFile() {
    static const test::TempFile file(example::exampleHexText());
    return file;
}

gang::RunResult update(const std::vector<std::string>& paths, gang::Observer* observer = nullptr) {
    gang::Options o;
    o.hexPath = exampleFile().path();
    o.paths = paths;
    gang::Runner runner(o, observer);
    return runner.run();
}

// Times are in microseconds and a frame lasts 1000 of them. Requests need not come in time order:
// 1000 is asked for after 1500 and still granted as asked, because frame 1 has room for a third.
// Only a full frame moves a request, as with 200, which goes to 1000.
TEST(Hub, EachFrameHoldsTheBudget) {
    sim::Hub hub(3);
    struct Step {
        std::uint64_t wanted, got;
    } steps[] = {
        {0, 0}, {100, 100}, {900, 900},  // frame 0 is full now
        {200, 1000},                     // the next frame, at its start
        {1500, 1500}, {1000, 1000},      // frame 1 full as well
        {1999, 2000},
        {5200, 5200},                    // a free frame keeps the time asked for
    };
    for (const Step& s : steps) EXPECT_EQ(hub.reserve(s.wanted), s.got) << "wanted " << s.wanted;
    // Eight steps, eight transactions: a postponed request counts once, like the others.
    EXPECT_EQ(hub.transactions(), 8u);
}

// The first declaration that names a hub fixes its budget and clock. Later paths may join with the
// same values and are refused with others, so path a has to be declared first.
TEST(Hub, PathKeys) {
    const std::string h = uniqueName("h");
    const std::string a = "sim:" + uniqueName("a") + "?hub=" + h + "&hub-budget=3";
    const std::string b = "sim:" + uniqueName("b") + "?hub=" + h + "&hub-budget=4";
    const std::string c = "sim:" + uniqueName("c") + "?hub=" + h + "&hub-budget=3";
    const std::string realC = "sim:" + uniqueName("r") + "?hub=" + h + "&hub-budget=3&clock=real";
    char error[256] = "";
    ASSERT_EQ(qm_declare_simulated_device(a.c_str(), error, sizeof error), QM_OK) << error;
    EXPECT_EQ(qm_declare_simulated_device(b.c_str(), error, sizeof error), QM_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(error).find("another budget or clock"), std::string::npos) << error;
    EXPECT_EQ(qm_declare_simulated_device(realC.c_str(), error, sizeof error), QM_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(qm_declare_simulated_device(c.c_str(), error, sizeof error), QM_OK) << error;
    // Equal pointers: both devices hold the same hub object, not two hubs of the same name.
    EXPECT_EQ(inside(a).device->hub, inside(c).device->hub);
    EXPECT_EQ(inside(a).device->hub->budget(), 3u);
    // In turn: a budget without a hub, a budget of zero, and a hub name with a slash in it. Each
    // path has a fresh device name, so the refusal can only come from its keys.
    for (const std::string& bad : std::vector<std::string>{"?hub-budget=3", "?hub=" + h + "&hub-budget=0", "?hub=bad/name"}) {
        const std::string path = "sim:" + uniqueName("x") + bad;
        EXPECT_EQ(qm_declare_simulated_device(path.c_str(), error, sizeof error), QM_ERR_INVALID_ARGUMENT) << bad;
    }
}

// Behind one hub the devices share its frames: a gang takes at least its
// transactions over the budget; on ports of their own each takes what it
// takes alone.
TEST(Hub, DevicesBehindOneHubShareItsFrames) {
    const unsigned budget = 2;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one hub" : "a port each");
        const std::string h = uniqueName("h");
        std::vector<std::string> paths;
        for (int i = 0; i < 4; ++i)
            paths.push_back("sim:" + uniqueName(std::to_string(i)) + "?pacing=usb-full-speed" +
                            (shared ? "&hub=" + h + "&hub-budget=" + std::to_string(budget) : ""));
        const gang::RunResult run = update(paths);
        ASSERT_EQ(run.exitCode(), gang::kExitSuccess) << gang::summaryTable(run);
        // The gang is done when its slowest device is, so the latest of the simulated clocks
        // stands for the length of the run.
        std::uint64_t latestUs = 0, transactions = 0;
        for (const std::string& p : paths) {
            const auto d = inside(p);
            latestUs = std::max(latestUs, d.system->nowUs());
            for (const auto& entry : d.device->wireLog()) (void)entry, ++transactions;
        }
        // The division rounds down, which can only lower the bound for the shared hub.
        const std::uint64_t frames = transactions / budget;
        if (shared) {
            // The hub's own count has to match the sum of the wire logs, so no device's
            // transaction goes past the hub.
            EXPECT_EQ(inside(paths[0]).device->hub->transactions(), transactions);
            // The last frame counts only from its start, hence one less: 1000 transactions at 2 a
            // frame fill 500 frames, and the last of them starts at 499000 us at the earliest.
            EXPECT_GE(latestUs, (frames - 1) * 1000) << transactions << " transactions";
        } else {
            // For the same 1000 transactions the devices have to finish before 250000 us, half of
            // what one hub would need, so the two cases cannot both pass by chance.
            EXPECT_LT(latestUs, frames * 1000 / 2) << "devices on ports of their own do not wait for each other";
        }
    }
}

// --- what a run shows ----------------------------------------------------------------

struct ShownRun {
    // The paths of the two devices, in the order in which the run gets them and reports them.
    std::string good, silent;
    gang::RunResult run;
    std::string shown;
};

// Gives a run with one success and one failure. Each call makes new device names, so a second call
// in the same test starts with fresh devices although the ports are the same.
ShownRun showRun(bool terminal, unsigned width) {
    ShownRun r;
    r.good = "sim:" + uniqueName("good") + "?port=1-1.1&serial=S1";
    r.silent = "sim:" + uniqueName("silent") + "?port=1-1.2&serial=";
    // Has to be set before the run: the device then answers nothing, and its update fails with the
    // device still untouched.
    inside(r.silent).device->behaviour.answerLimit = 0;
    std::ostringstream out;
    gang::LiveView view(out, terminal, width, 0);
    r.run = update({r.good, r.silent}, &view);
    r.shown = out.str();
    return r;
}

// A newline at the very end adds no empty line, so the number of lines can be compared directly.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Render, PlainLinesAreTaggedWithTheDevice) {
    const ShownRun r = showRun(false, 80);
    ASSERT_EQ(r.run.exitCode(), gang::kExitSomeFailed);
    bool programmed = false, ok = false, failed = false;
    for (const std::string& line : linesOf(r.shown)) {
        // rfind with position 0 only matches at the start, so a tag further along the line does
        // not count.
        const bool good = line.rfind("[1-1.1 (serial S1)] ", 0) == 0, silent = line.rfind("[1-1.2] ", 0) == 0;
        EXPECT_TRUE(good || silent) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        programmed = programmed || (good && line.find("] program") != std::string::npos);
        ok = ok || (good && line.find("] ok") != std::string::npos);
        // The status name and the device state have to stand on the same line, so that the line
        // can be understood alone among those of other devices.
        failed = failed || (silent && line.find("] failed (QM_ERR_") != std::string::npos &&
                            line.find("untouched: ") != std::string::npos);
    }
    EXPECT_TRUE(programmed && ok && failed) << r.shown;
}

TEST(Render, TerminalLinesAreRedrawnInPlaceWithinTheWidth) {
    const unsigned width = 30;
    const ShownRun r = showRun(true, width);
    // This sequence moves the cursor up two lines, one for each device.
    EXPECT_NE(r.shown.find("\x1b[2A"), std::string::npos) << "the two lines are redrawn in place";
    // What the screen holds at the end: the last two lines drawn.
    std::string last = r.shown.substr(r.shown.rfind("\x1b[2A") + 4);
    std::string plain;
    // Drops the escape sequences and carriage returns but keeps the newlines, which linesOf()
    // needs. The inner loop stops at the letter that ends a sequence and the outer step passes
    // over it: of "\x1b[2Kok" only "ok" is left.
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (last[i] == '\x1b') {
            while (i < last.size() && !std::isalpha(static_cast<unsigned char>(last[i]))) ++i;
            continue;
        }
        if (last[i] != '\r') plain += last[i];
    }
    const auto lines = linesOf(plain);
    ASSERT_EQ(lines.size(), 2u) << plain;
    // Strictly less: a line that filled the last column could make the terminal wrap, and moving
    // up two lines would then miss the first one.
    for (const std::string& line : lines) EXPECT_LT(line.size(), width) << line;
    EXPECT_EQ(lines[0].rfind("1-1.1 (serial S1)  ok", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("1-1.2  failed", 0), 0u) << lines[1];
    // While it programmed, the good device's line told its share of the whole (given the width for it).
    const ShownRun wide = showRun(true, 120);
    EXPECT_NE(wide.shown.find("1-1.1 (serial S1)  program  100%  42.0 of 42.0 KiB"), std::string::npos) << wide.shown;
}

TEST(Render, SummaryAndJsonTellTheSame) {
    const ShownRun r = showRun(false, 80);
    const std::string table = gang::summaryTable(r.run);
    const auto rows = linesOf(table);
    // The rows are the heading, one for each device, the count, and then the causes of failures;
    // the fixed indexes below rely on that order.
    ASSERT_GE(rows.size(), 5u) << table;
    EXPECT_EQ(rows[0].rfind("DEVICE", 0), 0u);
    EXPECT_EQ(rows[1].rfind("1-1.1 (serial S1)  ok", 0), 0u) << rows[1];
    EXPECT_NE(rows[2].find("untouched"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3], "1 of 2 devices updated");
    EXPECT_EQ(rows[4].rfind("1-1.2: ", 0), 0u) << "the cause of the failure";

    // Goes through the text and back, so the checks see what a reader of the output would parse.
    const nlohmann::json j = nlohmann::json::parse(gang::toJson(r.run).dump());
    EXPECT_EQ(j.at("version"), gang::kJsonVersion);
    EXPECT_EQ(j.at("command"), "update");
    EXPECT_EQ(j.at("file"), exampleFile().path());
    EXPECT_EQ(j.at("result"), "failure");
    EXPECT_EQ(j.at("ok"), false);
    EXPECT_EQ(j.at("exit_code"), gang::kExitSomeFailed);
    // A device that fails is not a refusal of the run, so this stays null although the result is a
    // failure.
    EXPECT_TRUE(j.at("refusal").is_null());
    const auto& devices = j.at("devices");
    ASSERT_EQ(devices.size(), 2u);
    const auto& good = devices[0];
    EXPECT_EQ(good.at("name"), "1-1.1 (serial S1)");
    EXPECT_EQ(good.at("port"), "1-1.1");
    EXPECT_EQ(good.at("serial"), "S1");
    EXPECT_EQ(good.at("result"), "success");
    EXPECT_EQ(good.at("ok"), true);
    EXPECT_EQ(good.at("device_state"), "reset");
    EXPECT_EQ(good.at("bytes_programmed"), r.run.devices[0].bytesProgrammed);
    EXPECT_GT(good.at("bytes_verified").get<std::uint64_t>(), 0u);
    EXPECT_TRUE(good.at("error").is_null());
    EXPECT_TRUE(good.at("dropped").is_array());
    const auto& silent = devices[1];
    EXPECT_EQ(silent.at("result"), "failure");
    EXPECT_EQ(silent.at("device_state"), "untouched");
    // The message and status are compared with the run's own record, not with fixed text, so new
    // wording does not break this test.
    EXPECT_EQ(silent.at("error").at("message"), r.run.devices[1].cause);
    EXPECT_EQ(silent.at("error").at("status"), qm_status_name(r.run.devices[1].status));
}

// The command as the host runs it: live lines on one stream, the summary or
// the JSON object on the other, and the run's exit status.
TEST(Render, CommandWritesTheResultApartFromTheLiveView) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "table");
        const std::string good = "sim:" + uniqueName("good") + "?port=2-1&serial=";
        const std::string silent = "sim:" + uniqueName("silent") + "?port=2-2&serial=";
        inside(silent).device->behaviour.answerLimit = 0;
        gang::Options o;
        o.hexPath = exampleFile().path();
        o.paths = {good, silent};
        gang::Presentation p;
        p.json = json;
        std::ostringstream out, err;
        // The result goes to the first stream and the live lines to the second.
        EXPECT_EQ(gang::runCommand(o, p, out, err), gang::kExitSomeFailed);
        EXPECT_NE(err.str().find("[2-1] ok"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("[2-2] failed"), std::string::npos) << err.str();
        if (json) {
            // Parsing the whole stream fails if a single live line has strayed into it.
            const auto j = nlohmann::json::parse(out.str());
            EXPECT_EQ(j.at("exit_code"), gang::kExitSomeFailed);
            ASSERT_EQ(j.at("devices").size(), 2u);
            EXPECT_EQ(j.at("devices")[0].at("name"), "2-1");
        } else {
            // The heading at position 0 shows the same for the table: nothing was written before
            // it.
            EXPECT_EQ(out.str().rfind("DEVICE", 0), 0u) << out.str();
            EXPECT_NE(out.str().find("1 of 2 devices updated"), std::string::npos) << out.str();
        }
    }
}

}  // namespace
}  // namespace qm
