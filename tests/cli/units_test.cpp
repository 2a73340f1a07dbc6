// Parts of the command-line host that a whole run does not pin down: the
// progress bar in terminals of every width, its exit codes,
// record, numbers, escaping, the permission advice, the judgement of a file.
#include <gtest/gtest.h>

#include <string>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#ifndef _WIN32
#  include <sys/stat.h>
#endif

#include "exit_codes.h"
#include "files.h"
#include "findings.h"
#include "flows.h"
#include "images.h"
#include "input.h"
#include "option_numbers.h"
#include "sink.h"
#include "text.h"

namespace qm::cli {
namespace {

TEST(ProgressBar, FitsEveryTerminalWidthWithoutTouchingTheLastColumn) {
    for (int width : {1, 5, 12, 20, 21, 40, 80, 200}) {
        for (std::uint64_t done : {0ull, 1ull, 21504ull, 43031ull, 43032ull, 50000ull}) {
            const std::string bar = ConsoleSink::bar("programming", done, 43032, width);
            EXPECT_LE(static_cast<int>(bar.size()), width - 1) << width << " columns: '" << bar << "'";
        }
    }
    EXPECT_EQ(ConsoleSink::bar("verifying", 50, 100, 30), "verifying [######.......] 50%");
    EXPECT_EQ(ConsoleSink::bar("verifying", 200, 100, 30), "verifying [############] 100%");
    EXPECT_EQ(ConsoleSink::bar("verifying", 0, 0, 30), "verifying [############] 100%");
    EXPECT_EQ(ConsoleSink::bar("programming", 10, 100, 20), "programming 10%");  // too narrow for a bar
}

// A script acts on the exit status: each state that calls for another action
// has its own (verified but not reset is no I/O failure; an unplug is one).
TEST(ExitCodes, StatusesAndStatesThatCallForAnotherAction) {
    qm_error_detail none = QM_INIT(qm_error_detail);
    EXPECT_EQ(exitCodeFor(QM_ERR_WRITE, none, QM_DEVICE_VERIFIED), kExitNotReset);
    EXPECT_EQ(exitCodeFor(QM_ERR_NO_ANSWER, none, QM_DEVICE_VERIFIED), kExitNotReset);
    EXPECT_EQ(exitCodeFor(QM_ERR_CANCELLED, none, QM_DEVICE_VERIFIED), kExitInterrupted);
    EXPECT_EQ(exitCodeFor(QM_ERR_WRITE, none, QM_DEVICE_PARTLY_PROGRAMMED), kExitIo);
    EXPECT_EQ(exitCodeFor(QM_ERR_UNPLUGGED, none, QM_DEVICE_ERASED), kExitIo);
    EXPECT_EQ(exitCodeFor(QM_ERR_IDENTITY, none), kExitIo) << "not a swapped device";
    EXPECT_EQ(exitCodeFor(QM_ERR_DEVICE_CHANGED, none), kExitProtocol);
    EXPECT_EQ(exitCodeFor(QM_ERR_VERIFY, none, QM_DEVICE_VERIFY_FAILED), kExitVerifyMismatch);
    EXPECT_EQ(exitCodeFor(QM_ERR_AMBIGUOUS, none), kExitUsage);
    qm_error_detail denied = QM_INIT(qm_error_detail);
    denied.code_space = QM_CODE_ERRNO;
    denied.code = EACCES;
    EXPECT_EQ(exitCodeFor(QM_ERR_OPEN, denied), kExitPermission);
    const char* names[] = {"untouched", "erased", "partly programmed", "programmed", "verified", "verify failed", "reset"};
    const qm_device_state states[] = {QM_DEVICE_UNTOUCHED, QM_DEVICE_ERASED, QM_DEVICE_PARTLY_PROGRAMMED, QM_DEVICE_PROGRAMMED,
                                      QM_DEVICE_VERIFIED, QM_DEVICE_VERIFY_FAILED, QM_DEVICE_RESET};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_STREQ(stateName(states[i]), names[i]);
    EXPECT_NE(stateSentence(QM_DEVICE_VERIFIED).find("was not reset; reset it (quillmere reset) or replug it"), std::string::npos);
}

// Numeric options: only finite values in range pass; nothing is cast unchecked.
TEST(NumericOptions, SecondsOutsideTheirRangeAreRefusedWithASentence) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t ms;
    };
    const Case cases[] = {{"2.5", true, 2500},   {"0.0001", true, 1},  {"3600", true, 3600000}, {"0x10", true, 16000},
                          {"0", false, 0},       {"-1", false, 0},     {"1e12", false, 0},      {"3600.001", false, 0},
                          {"nan", false, 0},     {"inf", false, 0},    {"-inf", false, 0},      {"", false, 0},
                          {" 5", false, 0},      {"5s", false, 0},     {"1e400", false, 0}};
    for (const Case& c : cases) {
        std::uint32_t ms = 12345;
        std::string error;
        const bool ok = parseSeconds("--ready-bound", c.text, 0, false, 3600, ms, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, std::string("--ready-bound takes a number of seconds above 0 to 3600, not '") + c.text + "'");
        }
    }
    std::uint32_t ms = 1;
    std::string error;
    EXPECT_TRUE(parseSeconds("--wait", "0", 0, true, 86400, ms, error));
    EXPECT_EQ(ms, 0u);
}

TEST(NumericOptions, WholeNumbersOutsideTheirRangeAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    const Case cases[] = {{"1", true, 1},    {"16", true, 16},   {"0x10", true, 16}, {"010", true, 10},
                          {"0", false, 0},   {"17", false, 0},   {"-1", false, 0},   {"+3", false, 0},
                          {"1e3", false, 0}, {"0x-1", false, 0}, {"", false, 0},     {"99999999999999999999999", false, 0}};
    for (const Case& c : cases) {
        std::uint64_t v = 777;
        std::string error;
        EXPECT_EQ(parseWhole("--sim-count", c.text, 1, 16, v, error), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
        else EXPECT_EQ(error, std::string("--sim-count takes a whole number from 1 to 16, not '") + c.text + "'");
    }
}

// Device text and names: controls and bytes that are not UTF-8 escaped, the
// rest kept; escaping twice changes nothing (a log line escapes what a
// message already escaped).
TEST(Printable, EscapesControlsAndInvalidUtf8Only) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {{"plain", "plain"},
                          {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid UTF-8 stays
                          {"a\x1B[2Jb", "a\\x1B[2Jb"},                                   // an escape sequence
                          {"line\nnext\r", "line\\x0Anext\\x0D"},
                          {"del\x7F", "del\\x7F"},
                          {"c1 \xC2\x9B", "c1 \\xC2\\x9B"},                            // CSI as a C1 control
                          {"bad \xFF\xFE", "bad \\xFF\\xFE"},
                          {"cut \xE2\x82", "cut \\xE2\\x82"},
                          {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
                          {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
                          {"kept \xEF\xBF\xBD", "kept \xEF\xBF\xBD"},  // U+FFFD spelled out is text
                          {"above \xF4\x90\x80\x80", "above \\xF4\\x90\\x80\\x80"},
                          {std::string("nul\0x", 5), "nul\\x00x"}};
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.in), c.out) << c.in;
        EXPECT_EQ(printable(printable(c.in)), c.out) << c.in;
    }
}

TEST(LowerHex, TwoDigitsPerByteAsDigestsAreShown) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0, 0xFF};
    EXPECT_EQ(lowerHex(bytes, sizeof bytes), "00ab0ff0ff");
    EXPECT_EQ(lowerHex(bytes, 0), "");
}

TEST(LogLine, EscapesDeviceTextAndQuotes) {
    DeviceRecord d;
    d.path = "/dev/hidraw0";
    d.serial = "S\x1B]0;owned\x07\"x";
    d.port = "1-1";
    Outcome o;
    const std::string line = logLine("reset", nullptr, &d, o);
    EXPECT_NE(line.find("serial=\"S\\\\x1B]0;owned\\\\x07\\\"x\""), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1B'), std::string::npos);
    EXPECT_EQ(line.find('\x07'), std::string::npos);
}

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() / ("qm-cli-units-" + std::to_string(std::random_device{}()) + "-" +
                                                          std::to_string(counter_++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

#ifndef _WIN32  // Windows has no udev rule: its advice names the program that holds the device
// Where the rule is not active, the advice copies it from where the
// installation put it only when nobody but root and this user can have
// changed that file; otherwise it names the package.
enum class Installed { Missing, Kept, FileOthersMayWrite, FolderOthersMayWrite, FolderStickyForAll };
struct AdviceCase {
    const char* name;
    bool active;
    Installed installed;
    const char* advice;  // "copy": sudo cp from the installed rule
};
void PrintTo(const AdviceCase& c, std::ostream* out) { *out << c.name; }

class PermissionAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(PermissionAdvice, FitsWhereTheRuleIs) {
    const AdviceCase& c = GetParam();
    TempDir active, empty, prefix;
    std::ofstream(active.file("70-quillmere.rules")) << "# rule\n";
    const std::vector<std::string> dirs = {c.active ? active.file("") : empty.file("")};
    const std::string folder = prefix.file("rules.d"), installed = folder + "/70-quillmere.rules";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    if (c.installed != Installed::Missing) std::ofstream(installed) << "# rule\n";
    ::chmod(installed.c_str(), c.installed == Installed::FileOthersMayWrite ? 0666 : 0644);
    if (c.installed == Installed::FolderOthersMayWrite) ::chmod(folder.c_str(), 0777);
    if (c.installed == Installed::FolderStickyForAll) ::chmod(folder.c_str(), 01777);

    const std::string advice = permissionAdvice("/dev/hidraw3", &dirs, &installed);
    EXPECT_NE(advice.find("permission to open /dev/hidraw3 was refused; "), std::string::npos) << advice;
    EXPECT_NE(advice.find("GROUP=\"plugdev\""), std::string::npos) << "the remote user's alternative: " << advice;
    const std::string want = std::string(c.advice) == "copy"
                                 ? "no udev rule for the device is installed; install the udev rule that gives the "
                                   "logged-in user access: sudo cp " + installed +
                                       " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger, "
                                       "then replug the device."
                                 : std::string(c.advice);
    EXPECT_NE(advice.find(want), std::string::npos) << advice;
    if (std::string(c.advice) != "copy") {
        EXPECT_EQ(advice.find("sudo cp"), std::string::npos) << advice;
    }
}

constexpr const char* kActive = "70-quillmere.rules is installed: replug the device, or run 'sudo udevadm control "
                                "--reload && sudo udevadm trigger'; its uaccess tag";
constexpr const char* kPackage = "no udev rule for the device is installed; install the quillmere-udev package (it holds "
                                 "the rule), then replug the device.";

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionAdvice,
    ::testing::Values(AdviceCase{"ActiveRule", true, Installed::Kept, kActive},
                      AdviceCase{"ActiveRuleNothingInstalled", true, Installed::Missing, kActive},
                      AdviceCase{"CopiedFromTheInstallation", false, Installed::Kept, "copy"},
                      AdviceCase{"CopiedFromAStickyFolder", false, Installed::FolderStickyForAll, "copy"},
                      AdviceCase{"NothingInstalled", false, Installed::Missing, kPackage},
                      AdviceCase{"FileOthersMayWrite", false, Installed::FileOthersMayWrite, kPackage},
                      AdviceCase{"FolderOthersMayWrite", false, Installed::FolderOthersMayWrite, kPackage}),
    [](const auto& param) { return std::string(param.param.name); });
#endif

// Output targets and the log are checked before any device is touched.
TEST(Files, OutputsAreCheckedBeforeAnythingIsWritten) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(checkOutput(dir.file("new.hex"), false, error), 0) << error;
    std::ofstream(dir.file("old.hex")) << "old";
    EXPECT_EQ(checkOutput(dir.file("old.hex"), false, error), kExitCannotCreate);
    EXPECT_NE(error.find("exists; use --force to replace it"), std::string::npos) << error;
    EXPECT_EQ(checkOutput(dir.file("old.hex"), true, error), 0) << error;
    EXPECT_EQ(checkOutput(dir.file("no/such/folder/x.hex"), true, error), kExitCannotCreate);
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    EXPECT_EQ(checkOutput(dir.file(""), true, error), kExitCannotCreate) << "a folder as the target";
    EXPECT_EQ(checkLog(dir.file("no/such/folder/run.log"), error), kExitCannotCreate);
    EXPECT_EQ(checkLog(dir.file("run.log"), error), 0) << error;
    EXPECT_TRUE(appendLine(dir.file("run.log"), "one", error)) << error;
    EXPECT_TRUE(appendLine(dir.file("run.log"), "two", error)) << error;
    std::ifstream in(dir.file("run.log"));
    std::ostringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "one\ntwo\n");
    // A full disk: the append fails and says so (a short write is no success).
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(appendLine("/dev/full", "line", error));
        EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    }
}

qm_memory_map twoRegions() {
    qm_memory_map m = QM_INIT(qm_memory_map);
    m.bytes_per_address = 1;
    m.bytes_per_packet = 56;
    m.region_count = 2;
    m.regions[0] = {1, 0x800, 0x800};  // program memory: bytes 0x800-0xFFF
    m.regions[1] = {3, 0x3000, 0x10};  // configuration
    return m;
}

// The file's findings: what refuses it before the erase and what is a warning.
// What an update tells of its file before any device is touched, without
// reading the text (the library reads it once, as it loads it).
TEST(Input, WhatIsToldOfTheFileWithoutReadingIt) {
    TempDir dir;
    std::ofstream(dir.file("empty.hex")).flush();
    std::ofstream(dir.file("text.hex")) << ":00000001FF\n";
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        std::string name, path;
        int code;
        const char* says;
        bool regular;
    };
    std::vector<Case> cases = {
        {"missing", dir.file("nope.hex"), kExitNoInput, "cannot open", false},
        {"folder", dir.file("folder"), kExitNoInput, "it is a folder", false},
        {"empty", dir.file("empty.hex"), kExitBadInput, "is empty", true},
        {"text", dir.file("text.hex"), 0, "", true},
    };
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    cases.push_back({"FIFO: not opened, told by the load", dir.file("fifo"), 0, "", false});
    cases.push_back({"/dev/zero", "/dev/zero", kExitBadInput, "a NUL byte at offset 0", false});
#endif
    for (const Case& c : cases) {
        std::string error;
        bool regular = !c.regular;
        EXPECT_EQ(checkInput(c.path, error, &regular), c.code) << c.name << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.empty(), c.code == 0) << c.name;
        if (c.code != 0) continue;
        EXPECT_EQ(regular, c.regular) << c.name;
    }
}

// A file of more separate ranges than the load report keeps: the
// configuration values it sets are found from the images, where a two-byte
// device's unset odd unit reads FF 00 (its filler byte), not content.
TEST(ConfigValues, MoreRangesThanTheReportKeepsCountOnlyTheUnitsTheFileSets) {
    auto record = [](std::uint16_t address, std::uint8_t type, std::vector<std::uint8_t> data) {
        std::vector<std::uint8_t> body{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address), type};
        body.insert(body.end(), data.begin(), data.end());
        unsigned sum = 0;
        std::string line = ":";
        char hex[3];
        for (std::uint8_t b : body) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            line += hex;
            sum += b;
        }
        std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        return line + hex + "\n";
    };
    std::string text = record(0, 4, {0x00, 0x00});
    for (std::uint16_t k = 0; k < 100; ++k) text += record(static_cast<std::uint16_t>(0x800 + 64 * k), 0, {0x12});
    text += record(0, 4, {0x01, 0xF0});                // byte address 0x1F00000: unit 0xF80000
    text += record(0, 0, {0x34, 0x12, 0x78, 0x00});  // units 0xF80000 and 0xF80001 only
    text += ":00000001FF\n";

    qm_session* session = nullptr;
    char error[256] = "";
    ASSERT_EQ(qm_open("sim:units-config-values", &session, error, sizeof error), QM_OK) << error;
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    qm_hex_report report = QM_INIT(qm_hex_report);
    ASSERT_EQ(qm_load_hex_memory(session, text.data(), text.size(), nullptr, &report), QM_OK);
    ASSERT_TRUE(report.placed_bytes_beyond) << "the case needs more ranges than the report keeps";
    const std::vector<ConfigValue> values = configValues(session, map, report);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].address, 0xF80000u);
    EXPECT_EQ(values[0].value, 0x1234u);
    EXPECT_EQ(values[1].address, 0xF80001u);
    EXPECT_EQ(values[1].value, 0x0078u);
    qm_close(session);
}

TEST(Judgement, FilesForAnotherDeviceAreRefusedUnlessForced) {
    const qm_memory_map map = twoRegions();
    qm_hex_report onlyConfig = QM_INIT(qm_hex_report);
    onlyConfig.bytes_placed = 4;
    onlyConfig.placed_range_count = 1;
    onlyConfig.placed[0] = {0x3000, 0x3004};
    onlyConfig.conflict_check_complete = 1;
    Judgement j = judgeLoad(onlyConfig, map, "f.hex", {});
    EXPECT_EQ(j.exit, kExitBadInput);
    EXPECT_NE(j.refusal.find("places nothing in this device's program memory"), std::string::npos) << j.refusal;
    EXPECT_EQ(judgeLoad(onlyConfig, map, "f.hex", {false, true}).exit, 0) << "--force";

    qm_hex_report spill = QM_INIT(qm_hex_report);
    spill.conflict_check_complete = 1;
    spill.bytes_placed = 0x100;
    spill.placed_range_count = 1;
    spill.placed[0] = {0x800, 0x900};
    spill.bytes_dropped = 0x1000;  // a boot block outside: less than the device holds (0x810): still a warning?
    spill.dropped_range_count = 1;
    spill.dropped[0] = {0x0, 0x1000 - 0x800};
    spill.bytes_dropped = 0x800;
    j = judgeLoad(spill, map, "f.hex", {});
    EXPECT_EQ(j.exit, 0) << j.refusal;
    ASSERT_EQ(j.warnings.size(), 1u);
    EXPECT_NE(j.warnings[0].find("2048 bytes at 0x0000-0x07FF lie outside"), std::string::npos) << j.warnings[0];
    EXPECT_EQ(judgeLoad(spill, map, "f.hex", {true, false}).exit, kExitBadInput) << "--strict refuses any spill";
    spill.bytes_dropped = 0x811;  // more than the whole device (0x810 bytes)
    j = judgeLoad(spill, map, "f.hex", {});
    EXPECT_EQ(j.exit, kExitBadInput);
    EXPECT_NE(j.refusal.find("more bytes outside this device (2065) than the whole device holds (2064)"), std::string::npos)
        << j.refusal;
}

TEST(Judgement, FindingsAreWarningsWithTheirFirstPlacesAndStrictRefusesEach) {
    const qm_memory_map map = twoRegions();
    struct Case {
        void (*set)(qm_hex_report&);
        const char* words;
    };
    const Case cases[] = {
        {[](qm_hex_report& r) { r.conflicting_bytes = 2, r.first_conflicts[0] = 0x8FE, r.first_conflicts[1] = 0x8FF; },
         "2 bytes are given twice with different values (the last one is kept), first at 0x08FE, 0x08FF"},
        {[](qm_hex_report& r) { r.unknown_records = 1, r.first_unknown_lines[0] = 7; }, "records of an unknown type were skipped, on line 7"},
        {[](qm_hex_report& r) { r.filler_data_bytes = 1, r.first_filler_data[0] = 0x803; }, "where the device stores nothing"},
        {[](qm_hex_report& r) { r.conflict_check_complete = 0; }, "conflicts may be missing"},
    };
    for (const Case& c : cases) {
        qm_hex_report r = QM_INIT(qm_hex_report);
        r.conflict_check_complete = 1;
        r.bytes_placed = 0x100;
        r.placed_range_count = 1;
        r.placed[0] = {0x800, 0x900};
        c.set(r);
        const Judgement j = judgeLoad(r, map, "f.hex", {});
        EXPECT_EQ(j.exit, 0) << c.words;
        ASSERT_EQ(j.warnings.size(), 1u) << c.words;
        EXPECT_NE(j.warnings[0].find(c.words), std::string::npos) << j.warnings[0];
        const Judgement strict = judgeLoad(r, map, "f.hex", {true, false});
        EXPECT_EQ(strict.exit, kExitBadInput) << c.words;
        EXPECT_NE(strict.refusal.find("(refused: --strict)"), std::string::npos) << strict.refusal;
    }
}

}  // namespace
}  // namespace qm::cli
