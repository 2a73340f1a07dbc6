#pragma once
// Gang programming: one HEX file to many bootloaders at once. Every device of a
// run gets its own session on its own thread; a device that fails, fails
// alone. Built on the public session API only.
//
// An update runs, for each device: open, query; then, once every device of the
// run has answered, the memory maps are compared (they must all be the same
// unless `mixed`) and the file's load is judged as the single-device update
// judges it (cli/common/findings.h: a malformed file, one without an
// end-of-file record, one that places nothing, one that looks built for
// another device, and with `strict` any finding, refuse the run before any
// device is touched; the warnings are told once per map); then erase, wait
// until ready, program, verify and reset.
//
// The file is loaded once per distinct memory map, into the session of the
// first device with that map, and its images are shared with every other
// device of that map (qm_share_images(), declared before their query, so that
// they never make images of their own): a run holds one copy of the firmware
// however many devices it updates. The queries and that load are made one
// device at a time. A regular file is read from its path; standard input, a
// pipe or a FIFO is read once into memory. With `mixed` each further map loads
// the file again, and that read must give the bytes of the first (the same
// SHA-256), else the devices of that map fail before their erase: no run
// programs two firmwares. Nothing is tried twice: a failed step ends that
// device's run, and after a failure once the device was erased no reset is
// sent (it stays in its bootloader, ready for a second run). `verify` runs
// open, query, check, verify; `reset` open and reset.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillmere/session.h"
#include "exit_codes.h"
#include "findings.h"

namespace qm::gang {

enum class Command { Update, Verify, Reset };
const char* commandName(Command command);

// Where a device of the run stands.
enum class Phase { Opening, Query, Erase, WaitReady, Program, Verify, Reset, Done };
const char* phaseName(Phase phase);

enum class Outcome {
    Succeeded,
    Failed,
    Cancelled,
    NotRun  // the run was refused before this device was touched
};
const char* outcomeName(Outcome outcome);

struct DeviceResult {
    std::string path;      // what qm_open() took
    std::string portPath;  // "" when the system does not tell
    std::string serial;    // "" when the device reports none
    std::string name;      // how the run names the device (see deviceName())
    Outcome outcome = Outcome::NotRun;
    qm_status status = QM_OK;
    std::string cause;     // one sentence for a failure, "" on success
    int exitCode = 0;      // the exit status the failure stands for
    Phase phase = Phase::Opening;  // the last phase the device reached
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    std::uint64_t bytesProgrammed = 0;
    std::uint64_t bytesVerified = 0;
    double seconds = 0;    // from the device's start to its end
    bool hasMap = false;
    qm_memory_map map = QM_INIT(qm_memory_map);
    bool hasReport = false;
    qm_hex_report report = QM_INIT(qm_hex_report);  // the HEX file against this device's map
};

// Exit statuses of a run: those of the command-line host (sysexits.h where one
// fits), kExitSomeFailed among them for a gang that did not fail as one.
inline constexpr int kExitSuccess = cli::kExitOk;
using cli::kExitBadInput;
using cli::kExitCannotCreate;
using cli::kExitInterrupted;
using cli::kExitIo;
using cli::kExitNoDevice;
using cli::kExitNoInput;
using cli::kExitPermission;
using cli::kExitProtocol;
using cli::kExitSoftware;
using cli::kExitSomeFailed;
using cli::kExitUsage;
using cli::kExitVerifyMismatch;
// The exit status one failed device stands for; `report` (of a HEX file
// failure) and `detail` (the system code behind a session's failure) may be NULL.
int exitCodeFor(qm_status status, const qm_hex_report* report, const qm_error_detail* detail = nullptr);

struct RunResult {
    Command command = Command::Update;
    std::string hexPath;
    std::string sha256;  // of the file as the run read it, "" when it was not read
    // The run was refused before any device was touched: why, and its exit status.
    bool refused = false;
    int refusalExit = 0;
    std::string refusalCause;
    bool cancelled = false;
    bool dryRun = false;
    bool leftOutConfig = false;  // --skip-config: the configuration regions were left out
    // The file's warnings, once per distinct memory map of the run.
    std::vector<std::string> warnings;
    // What the run tells once per distinct map beyond warnings (the configuration values the file sets).
    std::vector<std::string> notes;
    std::vector<DeviceResult> devices;  // in the order they joined the run
    // --count N: the devices asked for; fewer joined the run before the wait ended.
    std::size_t countAsked = 0;
    bool countShort() const { return countAsked != 0 && devices.size() < countAsked; }
    // 0 when every device succeeded (and, with --count N, N of them took
    // part); kExitInterrupted after cancelAll(); a refusal's own status;
    // fewer devices than --count: kExitNoDevice when every one that came
    // succeeded; when every device failed the same way, that way's status;
    // otherwise kExitSomeFailed.
    int exitCode() const;
};

// A device's name in a run: its port path (its device path when the port is
// not known or not unique in the run), and its serial number where it has one.
std::string deviceName(const std::string& path, const std::string& portPath, const std::string& serial,
                       bool portUnique);

bool sameMap(const qm_memory_map& a, const qm_memory_map& b);
// What differs between two memory maps, for a refusal: "bytes per packet 56
// and 58", "bytes per address 2 and 1", "region 1: type 3 at 0xF80000, 12
// units and type 3 at 0xF80000, 24 units", "3 regions and 2"; "" when the
// maps are the same.
std::string mapDifference(const qm_memory_map& a, const qm_memory_map& b);

// Time for the wait for devices (a virtual one in tests).
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t nowMs() = 0;
    virtual void sleepMs(std::uint32_t ms) = 0;
};
Clock& realClock();

struct Options {
    Command command = Command::Update;
    std::string hexPath;           // update and verify: the file's name, as shown
    bool strict = false;           // every finding of the file refuses the run
    bool force = false;            // a file that looks built for another device is programmed anyway
    bool dryRun = false;           // update: stop every device before its erase; reset: send nothing
    bool skipConfig = false;       // update: leave out the configuration regions
    bool mixed = false;            // devices may report different memory maps
    std::uint32_t readyBoundMs = 0;  // bound of the wait after the erase (0: the library's 30 s)
    // The devices: every path given, and with `all` every listed bootloader.
    std::vector<std::string> paths;
    bool all = false;
    std::uint32_t listFlags = QM_LIST_ATTACHED;
    // Listed devices the run may take (all of them when empty).
    std::function<bool(const qm_device_info&)> accept;
    // With `all`: keep polling the listing every pollMs for waitMs ms for new
    // devices, until `count` devices are in the run (0: until the wait ends).
    std::uint32_t waitMs = 0;
    std::size_t count = 0;
    std::uint32_t pollMs = 250;
    // Update: called for each device once the file is loaded into its session
    // and before its erase (the device is still untouched), from the device's
    // thread. It may read the device and load other images into the session
    // (a serial number of its own, say); a failure it returns ends the device
    // there, not erased. With it, every device loads the file into its own
    // session (no images are shared across the run).
    struct Prepared {
        bool ok = true;
        qm_status status = QM_OK;
        int exit = 0;  // the exit status the failure stands for (0: from the status)
        std::string cause;
    };
    std::function<Prepared(std::size_t index, qm_session* session, const DeviceResult& device)> beforeErase;
};

// What a run tells while it goes. Calls come from the devices' threads, one at
// a time (the runner serializes them).
class Observer {
public:
    virtual ~Observer() = default;
    virtual void deviceJoined(std::size_t /*index*/, const DeviceResult& /*device*/) {}
    virtual void progress(std::size_t /*index*/, Phase /*phase*/, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
    virtual void deviceFinished(std::size_t /*index*/, const DeviceResult& /*device*/) {}
};

// A USB host controller takes at most 127 devices; so does a run.
inline constexpr std::size_t kMaxDevices = 127;

class Runner {
public:
    explicit Runner(Options options, Observer* observer = nullptr, Clock* clock = nullptr);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs the command on every chosen device; returns when all are done.
    RunResult run();
    // Stops every session of the run at its next report boundary, and lets no
    // further device start. Safe from any thread and from a signal handler.
    void cancelAll() noexcept;

    struct Impl;

private:
    Impl* impl_;
};

// While it exists, SIGINT (Ctrl-C) calls runner.cancelAll() (one runner at a time).
class InterruptCancels {
public:
    explicit InterruptCancels(Runner& runner);
    ~InterruptCancels();
    InterruptCancels(const InterruptCancels&) = delete;
    InterruptCancels& operator=(const InterruptCancels&) = delete;

private:
    void (*previous_)(int);
};

}  // namespace qm::gang
