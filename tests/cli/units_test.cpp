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

// At width 1 nothing may be printed at all, since the limit is one column less than the width. The
// amounts include 50000, above the total of 43032, and 43031, one byte short of it.
TEST(ProgressBar, FitsEveryTerminalWidthWithoutTouchingTheLastColumn) {
    for (int width : {1, 5, 12, 20, 21, 40, 80, 200}) {
        for (std::uint64_t done : {0ull, 1ull, 21504ull, 43031ull, 43032ull, 50000ull}) {
            const std::string bar = ConsoleSink::bar("programming", done, 43032, width);
            EXPECT_LE(static_cast<int>(bar.size()), width - 1) << width << " columns: '" << bar << "'";
        }
    }
    // Of the 29 columns allowed, the label with its space takes 10, the brackets 2 and " 50%" 4,
    // which leaves 13 cells. Half of 13 is 6.5, rounded down to 6.
    EXPECT_EQ(ConsoleSink::bar("verifying", 50, 100, 30), "verifying [######.......] 50%");
    // More than the total is shown as 100%. The longer percentage costs the bar one cell, leaving
    // 12.
    EXPECT_EQ(ConsoleSink::bar("verifying", 200, 100, 30), "verifying [############] 100%");
    // A total of zero counts as complete, so no division by zero may happen.
    EXPECT_EQ(ConsoleSink::bar("verifying", 0, 0, 30), "verifying [############] 100%");
    // In 19 columns the label, brackets and percentage would leave room for a single cell, so the
    // bar is dropped and the text kept.
    EXPECT_EQ(ConsoleSink::bar("programming", 10, 100, 20), "programming 10%");  // too narrow for a bar
    // The amount, rate and time left after the percentage where they fit; before the bar goes.
    const std::string detail = ConsoleSink::amountText(21504, 43032, 2.0);
    // 21504 bytes in 2 s are 10752 bytes a second, or 10.5 KiB/s. The 21528 bytes remaining at
    // that rate take about 2.0 s.
    EXPECT_EQ(detail, "21.0 of 42.0 KiB, 10.5 KiB/s, 2.0 s left");
    // The detail is 40 characters, so after the label, percentage and spacing 19 cells remain and
    // the line is exactly 79 long. The ratio 0.4997 is rounded down both in the percentage, 49,
    // and in the cells, 9.
    EXPECT_EQ(ConsoleSink::bar("programming", 21504, 43032, 80, detail),
              "programming [#########..........] 49%  21.0 of 42.0 KiB, 10.5 KiB/s, 2.0 s left");
    // The detail does not fit here and goes as a whole, not cut short; the bar then takes the
    // freed room and has 21 cells.
    EXPECT_EQ(ConsoleSink::bar("programming", 21504, 43032, 40, detail), "programming [##########...........] 49%");
    for (int width : {1, 20, 40, 60, 80})
        EXPECT_LE(static_cast<int>(ConsoleSink::bar("verifying", 5, 9, width, detail).size()), width - 1) << width;
}

TEST(ProgressBar, AmountsRatesAndTimeLeft) {
    struct Case {
        std::uint64_t done, total;
        double seconds;
        const char* text;
    };
    // The amount's unit follows the total, while the rate picks its own: 8 MiB in 64 s is 131072
    // bytes a second, shown as 128.0 KiB/s under amounts in MiB. In the sixth row 15 MiB remain at
    // 102.4 KiB/s, which is 150 s, shown as 2 min 30 s. The last row cuts 50 to 40 before working
    // out the rate, so the rate is 40 and not 50.
    const Case cases[] = {
        {0, 43032, 0.0, "0.0 of 42.0 KiB"},
        {43032, 43032, 4.0, "42.0 of 42.0 KiB, 10.5 KiB/s"},             // done: no time left
        {100, 1000, 1.0, "100 of 1000 bytes, 100 bytes/s, 9.0 s left"},  // below a KiB in bytes
        {1, 1, 0.1, "1 of 1 byte"},                                      // too soon for a rate
        {8u << 20, 16u << 20, 64.0, "8.0 of 16.0 MiB, 128.0 KiB/s, 64 s left"},
        {1u << 20, 16u << 20, 10.0, "1.0 of 16.0 MiB, 102.4 KiB/s, 2 min 30 s left"},
        {50, 40, 1.0, "40 of 40 bytes, 40 bytes/s"},                     // more than the total is the total
    };
    for (const Case& c : cases) EXPECT_EQ(ConsoleSink::amountText(c.done, c.total, c.seconds), c.text);
}

TEST(Text, CountsAgreeWithTheirNouns) {
    // Zero takes the plural; only a count of one does not.
    EXPECT_EQ(countOf(0, "record"), "0 records");
    EXPECT_EQ(countOf(1, "record"), "1 record");
    EXPECT_EQ(countOf(2, "range"), "2 ranges");
}

// A script acts on the exit status: each state that calls for another action
// has its own (verified but not reset is no I/O failure; an unplug is one).
TEST(ExitCodes, StatusesAndStatesThatCallForAnotherAction) {
    qm_error_detail none = QM_INIT(qm_error_detail);
    // The device's state outranks the failure: the same QM_ERR_WRITE exits with kExitNotReset once
    // the device is verified, but with kExitIo while it is partly programmed. Cancelling outranks
    // the state in turn.
    EXPECT_EQ(exitCodeFor(QM_ERR_WRITE, none, QM_DEVICE_VERIFIED), kExitNotReset);
    EXPECT_EQ(exitCodeFor(QM_ERR_NO_ANSWER, none, QM_DEVICE_VERIFIED), kExitNotReset);
    EXPECT_EQ(exitCodeFor(QM_ERR_CANCELLED, none, QM_DEVICE_VERIFIED), kExitInterrupted);
    EXPECT_EQ(exitCodeFor(QM_ERR_WRITE, none, QM_DEVICE_PARTLY_PROGRAMMED), kExitIo);
    EXPECT_EQ(exitCodeFor(QM_ERR_UNPLUGGED, none, QM_DEVICE_ERASED), kExitIo);
    EXPECT_EQ(exitCodeFor(QM_ERR_IDENTITY, none), kExitIo) << "not a swapped device";
    EXPECT_EQ(exitCodeFor(QM_ERR_DEVICE_CHANGED, none), kExitProtocol);
    EXPECT_EQ(exitCodeFor(QM_ERR_VERIFY, none, QM_DEVICE_VERIFY_FAILED), kExitVerifyMismatch);
    EXPECT_EQ(exitCodeFor(QM_ERR_AMBIGUOUS, none), kExitUsage);
    // The code only means EACCES when its code space says errno; together they turn a failed open
    // into the permission exit code.
    qm_error_detail denied = QM_INIT(qm_error_detail);
    denied.code_space = QM_CODE_ERRNO;
    denied.code = EACCES;
    EXPECT_EQ(exitCodeFor(QM_ERR_OPEN, denied), kExitPermission);
    // Paired by index with the states below, so a new state needs an entry at the same place in
    // both arrays and a larger loop bound.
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
    // 0.0001 s is a tenth of a millisecond and becomes 1 ms, because a value above zero must not
    // turn into a zero wait. "0x10" is read as hexadecimal, giving 16 s. "1e400" does not fit a
    // double, and " 5" and "5s" check that the whole text has to be the number, with nothing
    // before or after it.
    const Case cases[] = {{"2.5", true, 2500},   {"0.0001", true, 1},  {"3600", true, 3600000}, {"0x10", true, 16000},
                          {"0", false, 0},       {"-1", false, 0},     {"1e12", false, 0},      {"3600.001", false, 0},
                          {"nan", false, 0},     {"inf", false, 0},    {"-inf", false, 0},      {"", false, 0},
                          {" 5", false, 0},      {"5s", false, 0},     {"1e400", false, 0}};
    for (const Case& c : cases) {
        // No row expects 12345, so a parser that reports success without storing a result is
        // caught.
        std::uint32_t ms = 12345;
        std::string error;
        // The lower limit is 0 and the false excludes it, which is why the message says "above 0
        // to 3600".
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
    // The same lower limit with true lets zero through, meaning here that no waiting is a valid
    // choice.
    EXPECT_TRUE(parseSeconds("--wait", "0", 0, true, 86400, ms, error));
    EXPECT_EQ(ms, 0u);
}

TEST(NumericOptions, WholeNumbersOutsideTheirRangeAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    // "010" is ten, not octal eight, though the 0x prefix is honoured. The signed forms, "0x-1"
    // among them, must be refused outright because the C library's unsigned conversions accept a
    // minus sign and wrap the value. The last row exceeds 64 bits.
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
        // Held as std::string and not as a C string, since the last row contains a NUL that would
        // otherwise end it early.
        std::string in, out;
    };
    // Every byte of a rejected sequence is escaped on its own, not replaced by one mark. C2 9B is
    // well-formed UTF-8 but encodes the control U+009B, so it is escaped too. C0 AF is an overlong
    // slash, ED A0 80 a surrogate, and F4 90 80 80 would be U+110000, just above the last code
    // point.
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
        // This holds because a backslash is left as it is: the text \x1B made by the first pass is
        // plain ASCII to the second.
        EXPECT_EQ(printable(printable(c.in)), c.out) << c.in;
    }
}

TEST(LowerHex, TwoDigitsPerByteAsDigestsAreShown) {
    // 0x0F and 0x00 check that the leading zero is kept, 0xAB that the letters are lower case.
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
    // Two steps are visible here. The control character first becomes the text \x1B, and quoting
    // the field then doubles that backslash and puts one before the quote mark. The line therefore
    // holds \\x1B and \" and still reads as one quoted field.
    EXPECT_NE(line.find("serial=\"S\\\\x1B]0;owned\\\\x07\\\"x\""), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1B'), std::string::npos);
    EXPECT_EQ(line.find('\x07'), std::string::npos);
}

// A folder that exists as long as the object does and is removed with everything in it.
class TempDir {
public:
    TempDir() {
        // The counter separates folders made within one run, where a test may hold three at once;
        // the random number separates runs going on at the same time.
        path_ = std::filesystem::temp_directory_path() / ("qm-cli-units-" + std::to_string(std::random_device{}()) + "-" +
                                                          std::to_string(counter_++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The overload taking an error code is used because an exception leaving a destructor
        // would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // An empty name gives the folder itself with a trailing separator, which some tests use to
    // pass a folder where a file or a search path is expected.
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
// One situation on the disk and the advice it must lead to. Whether a rule is active and whether
// an installed copy exists vary independently.
struct AdviceCase {
    const char* name;
    bool active;
    Installed installed;
    // Other than the marker "copy", this is the text itself to look for in the advice.
    const char* advice;  // "copy": sudo cp from the installed rule
};
// googletest finds this through the argument's namespace and prints the name in a failure instead
// of the struct's raw bytes.
void PrintTo(const AdviceCase& c, std::ostream* out) { *out << c.name; }

class PermissionAdvice : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(PermissionAdvice, FitsWhereTheRuleIs) {
    const AdviceCase& c = GetParam();
    TempDir active, empty, prefix;
    std::ofstream(active.file("70-quillmere.rules")) << "# rule\n";
    // The search list points either at the folder holding the rule or at the empty one, so the
    // result does not depend on what the machine running the test has installed.
    const std::vector<std::string> dirs = {c.active ? active.file("") : empty.file("")};
    const std::string folder = prefix.file("rules.d"), installed = folder + "/70-quillmere.rules";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    // Permissions are then set with chmod and not left to creation, because the process's umask
    // would take bits away from a newly made file or folder. When the file is missing that chmod
    // fails, and its result is not used.
    if (c.installed != Installed::Missing) std::ofstream(installed) << "# rule\n";
    ::chmod(installed.c_str(), c.installed == Installed::FileOthersMayWrite ? 0666 : 0644);
    if (c.installed == Installed::FolderOthersMayWrite) ::chmod(folder.c_str(), 0777);
    // With the sticky bit, as on /tmp, others may add files to the folder but cannot rename or
    // delete one they do not own. The rule therefore still counts as unchanged and may be copied.
    if (c.installed == Installed::FolderStickyForAll) ::chmod(folder.c_str(), 01777);

    const std::string advice = permissionAdvice("/dev/hidraw3", &dirs, &installed);
    EXPECT_NE(advice.find("permission to open /dev/hidraw3 was refused; "), std::string::npos) << advice;
    EXPECT_NE(advice.find("GROUP=\"plugdev\""), std::string::npos) << "the remote user's alternative: " << advice;
    // The copy command contains this run's temporary path, so the expected sentence is built here
    // and the table holds only a marker.
    const std::string want = std::string(c.advice) == "copy"
                                 ? "no udev rule for the device is installed; install the udev rule that gives the "
                                   "logged-in user access: sudo cp " + installed +
                                       " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger, "
                                       "then replug the device."
                                 : std::string(c.advice);
    EXPECT_NE(advice.find(want), std::string::npos) << advice;
    // The command copies as root into the system's rules. Where another user could have written
    // the file, or swapped it in an open folder, offering that command would install their text.
    if (std::string(c.advice) != "copy") {
        EXPECT_EQ(advice.find("sudo cp"), std::string::npos) << advice;
    }
}

constexpr const char* kActive = "70-quillmere.rules is installed: replug the device, or run 'sudo udevadm control "
                                "--reload && sudo udevadm trigger'; its uaccess tag";
constexpr const char* kPackage = "no udev rule for the device is installed; install the quillmere-udev package (it holds "
                                 "the rule), then replug the device.";

// An active rule settles the advice whatever the installation holds, as the first two rows show.
// Without one, the copy is offered only for a rule whose file and folder others cannot change, and
// the remaining rows name the package.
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
    // Forcing permits replacing a file, but does not create the folders leading to it.
    EXPECT_EQ(checkOutput(dir.file("no/such/folder/x.hex"), true, error), kExitCannotCreate);
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    EXPECT_EQ(checkOutput(dir.file(""), true, error), kExitCannotCreate) << "a folder as the target";
    EXPECT_EQ(checkLog(dir.file("no/such/folder/run.log"), error), kExitCannotCreate);
    // The log is checked first and then appended to twice. The exact content compared below shows
    // that the check wrote nothing into it and that each append ends its line with one newline.
    EXPECT_EQ(checkLog(dir.file("run.log"), error), 0) << error;
    EXPECT_TRUE(appendLine(dir.file("run.log"), "one", error)) << error;
    EXPECT_TRUE(appendLine(dir.file("run.log"), "two", error)) << error;
    std::ifstream in(dir.file("run.log"));
    std::ostringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "one\ntwo\n");
    // A full disk: the append fails and says so (a short write is no success).
    if (std::filesystem::exists("/dev/full")) {
        // Opening /dev/full succeeds and only the write fails, so a result taken from the open, or
        // before buffered data is flushed, would miss it.
        EXPECT_FALSE(appendLine("/dev/full", "line", error));
        EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    }
}

// One byte per address, so addresses and byte offsets are the same number in the tests that use
// this map. Each region is given as type, start and length; the configuration region ends before
// 0x3010.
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
    // A vector and not an array, because the rows for special files are added only where such
    // files exist.
    std::vector<Case> cases = {
        {"missing", dir.file("nope.hex"), kExitNoInput, "cannot open", false},
        {"folder", dir.file("folder"), kExitNoInput, "it is a folder", false},
        {"empty", dir.file("empty.hex"), kExitBadInput, "is empty", true},
        {"text", dir.file("text.hex"), 0, "", true},
    };
#ifndef _WIN32
    // Opening a FIFO for reading blocks until a writer comes, and none does here. A check that
    // opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    cases.push_back({"FIFO: not opened, told by the load", dir.file("fifo"), 0, "", false});
    // This device never reaches an end, so the check has to stop at the NUL byte it meets first
    // and cannot wait for the whole input.
    cases.push_back({"/dev/zero", "/dev/zero", kExitBadInput, "a NUL byte at offset 0", false});
#endif
    for (const Case& c : cases) {
        std::string error;
        // Starts as the opposite of the expected answer, so a check that forgets to set it fails.
        // It is compared only for rows that pass the check.
        bool regular = !c.regular;
        EXPECT_EQ(checkInput(c.path, error, &regular), c.code) << c.name << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        // The previous line passes for any message when the expected text is empty; this one
        // requires a message exactly when the code is not zero.
        EXPECT_EQ(error.empty(), c.code == 0) << c.name;
        if (c.code != 0) continue;
        EXPECT_EQ(regular, c.regular) << c.name;
    }
}

// A file of more separate ranges than the load report keeps: the
// configuration values it sets are found from the images, where a two-byte
// device's unset odd unit reads FF 00 (its filler byte), not content.
TEST(ConfigValues, MoreRangesThanTheReportKeepsCountOnlyTheUnitsTheFileSets) {
    // Builds one Intel HEX record. The checksum makes all bytes add up to zero modulo 256: a body
    // summing to 0x0E gets F2. The outer mask matters when the sum is already a multiple of 256,
    // where 0x100 has to become 00 to stay two digits.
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
    // One byte every 64, from 0x800 up to 0x20C0. The gaps keep the ranges from merging, so the
    // file has a hundred of them in program memory before its configuration starts.
    for (std::uint16_t k = 0; k < 100; ++k) text += record(static_cast<std::uint16_t>(0x800 + 64 * k), 0, {0x12});
    text += record(0, 4, {0x01, 0xF0});                // byte address 0x1F00000: unit 0xF80000
    // Values are little-endian, two bytes per unit: 34 12 is 0x1234 and 78 00 is 0x0078. The
    // second is set by the file although its high byte is zero, so it must be reported.
    text += record(0, 0, {0x34, 0x12, 0x78, 0x00});  // units 0xF80000 and 0xF80001 only
    text += ":00000001FF\n";

    qm_session* session = nullptr;
    char error[256] = "";
    ASSERT_EQ(qm_open("sim:units-config-values", &session, error, sizeof error), QM_OK) << error;
    qm_memory_map map = QM_INIT(qm_memory_map);
    ASSERT_EQ(qm_query(session, &map), QM_OK);
    qm_hex_report report = QM_INIT(qm_hex_report);
    ASSERT_EQ(qm_load_hex_memory(session, text.data(), text.size(), nullptr, &report), QM_OK);
    // If the report ever holds this many ranges, the test stops here instead of passing without
    // exercising the search through the images.
    ASSERT_TRUE(report.placed_bytes_beyond) << "the case needs more ranges than the report keeps";
    const std::vector<ConfigValue> values = configValues(session, map, report);
    // The other units of the region are blank in the images and must not come back as values, so
    // exactly two are expected.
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
    // Ranges are half open: these are the four bytes 0x3000 to 0x3003, all in the configuration
    // region, so no program code is placed.
    onlyConfig.placed[0] = {0x3000, 0x3004};
    onlyConfig.conflict_check_complete = 1;
    Judgement j = judgeLoad(onlyConfig, map, "f.hex", {});
    EXPECT_EQ(j.exit, kExitBadInput);
    EXPECT_NE(j.refusal.find("places nothing in this device's program memory"), std::string::npos) << j.refusal;
    // The two settings are strict and then force. Force turns this refusal into a pass.
    EXPECT_EQ(judgeLoad(onlyConfig, map, "f.hex", {false, true}).exit, 0) << "--force";

    qm_hex_report spill = QM_INIT(qm_hex_report);
    spill.conflict_check_complete = 1;
    spill.bytes_placed = 0x100;
    spill.placed_range_count = 1;
    spill.placed[0] = {0x800, 0x900};
    spill.dropped_range_count = 1;
    // The end is not included, so 0x780 to 0x800 is 128 bytes, and the message shows the last
    // byte, 0x07FF. With 256 bytes placed, a third of the file is lost, which is below the half
    // that refuses it.
    spill.dropped[0] = {0x780, 0x800};  // the end of a boot block below program memory: a warning
    spill.bytes_dropped = 0x80;
    j = judgeLoad(spill, map, "f.hex", {});
    EXPECT_EQ(j.exit, 0) << j.refusal;
    ASSERT_EQ(j.warnings.size(), 1u);
    EXPECT_NE(j.warnings[0].find("128 bytes at 0x0780-0x07FF lie outside"), std::string::npos) << j.warnings[0];
    EXPECT_EQ(judgeLoad(spill, map, "f.hex", {true, false}).exit, kExitBadInput) << "--strict refuses any spill";
    // Most of the file lost: 0x101 of 0x201 bytes (a byte more than half).
    spill.bytes_dropped = 0x101;
    j = judgeLoad(spill, map, "f.hex", {});
    EXPECT_EQ(j.exit, kExitBadInput);
    EXPECT_NE(j.refusal.find("looks built for another device: 257 of its 513 data bytes (50%) would not be programmed here"),
              std::string::npos)
        << j.refusal;
    // 256 of 512 bytes is exactly half and passes; the limit is crossed only by the byte more
    // tested above.
    spill.bytes_dropped = 0x100;  // half: a warning
    EXPECT_EQ(judgeLoad(spill, map, "f.hex", {}).exit, 0);
}

// Intel HEX text of `bytes` from byte address `first` (16-byte records,
// type 4 records where the upper half changes), with an end-of-file record.
std::string hexOf(std::uint64_t first, const std::vector<std::uint8_t>& bytes) {
    // The start address has to be a multiple of 16, as it is in every call here. Records are then
    // never split across a 64 KiB boundary, where the second part would need a new type 4 record.
    // Empty data gives only the end-of-file record.
    std::string text;
    const auto record = [&](std::uint32_t address, std::uint8_t type, const std::uint8_t* data, std::size_t n) {
        // The narrowing to eight bits keeps just the low two address bytes in the sum, the same
        // two that are printed, so callers may pass the full address.
        std::uint8_t sum = static_cast<std::uint8_t>(n + (address >> 8) + address + type);
        char head[16];
        std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(n), static_cast<unsigned>(address & 0xFFFF),
                      static_cast<unsigned>(type));
        text += head;
        for (std::size_t k = 0; k < n; ++k) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(data[k]));
            text += byte;
            sum = static_cast<std::uint8_t>(sum + data[k]);
        }
        char tail[8];
        std::snprintf(tail, sizeof tail, "%02X\n", static_cast<unsigned>(static_cast<std::uint8_t>(-sum)));
        text += tail;
    };
    // No address has this upper half, so the first data record is always preceded by a type 4
    // record, even when the upper half is zero.
    std::uint64_t upper = ~0ull;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::uint64_t address = first + at;
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const std::uint8_t base[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
            record(0, 4, base, 2);
        }
        record(static_cast<std::uint32_t>(address), 0, bytes.data() + at, std::min<std::size_t>(16, bytes.size() - at));
    }
    return text + ":00000001FF\n";
}

// Code of a device with two bytes per address: every fourth byte (the high
// byte of an odd address) 0x00; of a one-byte device: every byte data.
std::vector<std::uint8_t> code(std::size_t n, bool twoBytes) {
    // The data values run from 0x11 to 0xF0, so a zero appears only where it is put on purpose,
    // and no data byte can pass for a blank 0xFF. With two bytes per address the start is 11 18 1F
    // 00.
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t k = 0; k < n; ++k) bytes[k] = twoBytes && k % 4 == 3 ? 0 : static_cast<std::uint8_t>(0x11 + k * 7 % 0xE0);
    return bytes;
}

// The one rule for another family's file, with real loads (the library's
// loader at both widths): a file that loses bytes here and fits the same
// regions exactly at the other width is refused before the erase.
TEST(Judgement, AnotherFamilysFileIsToldByTheOtherWidth) {
    struct Case {
        const char* name;
        unsigned deviceWidth;
        std::string text;
        bool refused;
        const char* words;
    };
    // Program memory at units 0x400-0x13FF, configuration 8 units at 0x8000
    // (bytes 0x400-0x13FF and 0x8000 at one byte per address, 0x800-0x27FF
    // and 0x10000 at two).
    std::vector<std::uint8_t> config1(8, 0x5A), config2 = code(16, true);
    const std::string oneByteFile = hexOf(0x400, code(0x800, false)) , twoByteFile = hexOf(0x800, code(0x1000, true));
    // The end-of-file record is cut off before the configuration is added, since a reader stops
    // there and would not see what follows; hexOf supplies a new one.
    const auto withConfig = [](const std::string& text, std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
        std::string body = text.substr(0, text.rfind(":00000001FF"));
        return body + hexOf(at, bytes);
    };
    // The one-byte file fills 0x400-0xBFF, so a two-byte device, starting at byte 0x800, loses its
    // first half and the configuration. The two-byte file fills 0x800-0x17FF and loses what lies
    // above 0x13FF on a one-byte device. The overlong file runs from 0x400 to 0x17FF and loses
    // bytes at either width. The last row would fit a one-byte device as well, yet is accepted:
    // two odd bytes are too small a loss to blame on another family.
    const Case cases[] = {
        {"one-byte file on a two-byte device", 2, withConfig(oneByteFile, 0x8000, config1), true,
         "looks built for a device of 1 byte per address, and this one has 2"},
        {"two-byte file on a one-byte device", 1, withConfig(twoByteFile, 0x10000, config2), true,
         "looks built for a device of 2 bytes per address, and this one has 1"},
        {"two-byte file on its own device", 2, withConfig(twoByteFile, 0x10000, config2), false, ""},
        {"one-byte file on its own device", 1, withConfig(oneByteFile, 0x8000, config1), false, ""},
        // Bytes past the end at both widths: its own device's file, too long.
        {"one-byte file too long for both", 1, hexOf(0x400, code(0x1400, false)), false, ""},
        // A few stray non-zero high bytes are a warning, not another family.
        {"two-byte file with stray high bytes", 2, hexOf(0x800, [] { auto b = code(0x40, true); b[3] = b[7] = 1; return b; }()),
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qm_memory_map map = QM_INIT(qm_memory_map);
        map.bytes_per_address = static_cast<std::uint8_t>(c.deviceWidth);
        map.bytes_per_packet = 56;
        map.region_count = 2;
        map.regions[0] = {1, 0x400, 0x1000};
        map.regions[1] = {3, 0x8000, 8};
        HexSource source;
        source.path = "f.hex";
        // The text is supplied in memory, so the name f.hex only appears in messages and no such
        // file is needed.
        source.held = true;
        source.text = c.text;
        qm_load_options options = QM_INIT(qm_load_options);
        options.flags = QM_HEX_ACCEPT_NO_END_RECORD;
        qm_hex_report report = QM_INIT(qm_hex_report);
        std::string error;
        ASSERT_EQ(source.check(map, &options, report, error), QM_OK) << error;
        qm_hex_report other = QM_INIT(qm_hex_report);
        // The second load is made only when the first one lost bytes, with the same flags so that
        // both read the text by the same rules. Otherwise the judgement gets a null pointer and
        // does not compare widths.
        const bool checked = bytesLost(report) > 0 && checkOtherWidth(source, map, options.flags, other);
        const Judgement j = judgeLoad(report, map, "f.hex", {}, checked ? &other : nullptr);
        EXPECT_EQ(j.exit, c.refused ? kExitBadInput : 0) << j.refusal;
        if (c.refused) {
            EXPECT_NE(j.refusal.find(c.words), std::string::npos) << j.refusal;
            EXPECT_NE(j.refusal.find("nothing was erased (--force programs it anyway)"), std::string::npos) << j.refusal;
            // Forcing does not silence the finding; the refusal becomes the last warning.
            const Judgement forced = judgeLoad(report, map, "f.hex", {false, true}, &other);
            EXPECT_EQ(forced.exit, 0);
            ASSERT_FALSE(forced.warnings.empty());
            EXPECT_NE(forced.warnings.back().find("programming it anyway (--force)"), std::string::npos);
        }
    }
}

// What a success line adds: the bytes of the file that were not programmed, by cause.
TEST(Judgement, SuccessLinesCountWhatWasNotProgrammed) {
    const qm_memory_map map = twoRegions();
    qm_hex_report r = QM_INIT(qm_hex_report);
    // 0x104 is 256 program bytes and 4 configuration bytes, matching the two ranges below. The
    // text derives the configuration share from those ranges, so count and ranges must agree.
    r.bytes_placed = 0x104;
    r.placed_range_count = 2;
    r.placed[0] = {0x800, 0x900};
    r.placed[1] = {0x3000, 0x3004};
    EXPECT_EQ(notProgrammedText(r, map, false), "");
    // Skipping the configuration turns its 4 placed bytes into bytes not programmed.
    EXPECT_EQ(notProgrammedText(r, map, true), "; 4 bytes of the file were not programmed (4 in the configuration regions left out (--skip-config))");
    r.bytes_dropped = 1;
    EXPECT_EQ(notProgrammedText(r, map, false), "; 1 byte of the file was not programmed (1 outside the device's memory)");
    r.bytes_dropped = 424;
    r.filler_data_bytes = 3;
    EXPECT_EQ(notProgrammedText(r, map, false, true),
              "; 427 bytes of the file would not be programmed (424 outside the device's memory, 3 where the device stores nothing)");
    // The causes add up: 424 outside, 3 where nothing is stored and 4 of skipped configuration
    // make 431.
    EXPECT_EQ(bytesNotProgrammed(r, map, true), 431u);
}

TEST(Judgement, FindingsAreWarningsWithTheirFirstPlacesAndStrictRefusesEach) {
    const qm_memory_map map = twoRegions();
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(qm_hex_report&);
        const char* words;
    };
    const Case cases[] = {
        {[](qm_hex_report& r) { r.conflicting_bytes = 2, r.first_conflicts[0] = 0x8FE, r.first_conflicts[1] = 0x8FF; },
         "2 bytes are given twice with different values (the last one is kept), first at 0x08FE-0x08FF"},
        {[](qm_hex_report& r) { r.unknown_records = 1, r.first_unknown_lines[0] = 7; }, "1 record of an unknown type was skipped, on line 7"},
        {[](qm_hex_report& r) { r.filler_data_bytes = 1, r.first_filler_data[0] = 0x803; }, "where the device stores nothing"},
        {[](qm_hex_report& r) { r.conflict_check_complete = 0; }, "conflicts may be missing"},
    };
    for (const Case& c : cases) {
        qm_hex_report r = QM_INIT(qm_hex_report);
        // A report with this at zero earns the warning of the last row, so it is set first; each
        // row then adds a single finding and exactly one warning is expected.
        r.conflict_check_complete = 1;
        r.bytes_placed = 0x100;
        r.placed_range_count = 1;
        // Inside program memory, so the file is not refused for placing nothing there and the
        // finding alone decides the result.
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
