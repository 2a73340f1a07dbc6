/*
 * Runs one station from job file to printed result. Run::go() claims the station's name, opens the
 * store, updates the devices and closes the run, in that order; the first two steps can refuse the
 * run before a device is touched. During the update the gang calls prepare() for a device before
 * its erase, which checks it and loads its serial number, and deviceFinished() afterwards, which
 * hands a record to the recorder. Numbers and records travel on two separate store connections, so
 * neither waits for the other.
 */
#include "station.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "input.h"
#include "recorder.h"
#include "render.h"
#include "store.h"
#include "text.h"

namespace qm::line {

using nlohmann::json;

std::string defaultStationName() {
    char host[256] = "";
    // One byte is held back from gethostname() because a truncated name may come without a
    // terminating zero; the zeroed buffer then supplies it. The result still has to pass
    // goodStationName(), so a host name over 64 characters needs --station.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "station";
    return host;
}

namespace {

// Gives 16 hex digits that tell this run's record ids from those of other runs of the same
// station.
std::string randomId() {
    std::uint8_t bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom() may return fewer bytes than asked, or -1 when a signal interrupts it; the
        // loop then asks for the rest.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return cli::lowerHex(bytes, sizeof bytes);
}

// The name becomes part of the spool's and the lock's file names, so a slash or anything else
// outside this small set is refused.
bool goodStationName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return name != "." && name != "..";
}

std::string fileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// While it exists, SIGTERM (a service manager stopping the station) cancels
// the run as Ctrl-C does: every device stops at its next report boundary and
// is recorded; none is left half-told.
class TerminateCancels {
public:
    explicit TerminateCancels(gang::Runner& runner) {
        // The runner is stored before the handler is installed, and the destructor goes the other
        // way round, so while this handler is in place it finds its runner.
        target().store(&runner);
        // signal() takes a plain function pointer, so the lambda cannot capture; it reaches the
        // runner through the static in target().
        previous_ = std::signal(SIGTERM, [](int) {
            if (gang::Runner* r = target().load()) r->cancelAll();
        });
    }
    ~TerminateCancels() {
        // signal() returns SIG_ERR when it failed, which is not a handler that can be put back.
        std::signal(SIGTERM, previous_ == SIG_ERR ? SIG_DFL : previous_);
        target().store(nullptr);
    }
    TerminateCancels(const TerminateCancels&) = delete;
    TerminateCancels& operator=(const TerminateCancels&) = delete;

private:
    static std::atomic<gang::Runner*>& target() {
        static std::atomic<gang::Runner*> runner{nullptr};
        return runner;
    }
    void (*previous_)(int);
};

// What the station knows of one device beyond the gang's result.
struct Device {
    DeviceSerial serial;
    // deviceFinished() records this as the failure kind in place of the gang's phase.
    std::string kind;  // the refusal of the station's own checks, "" when none
    // -1 until the device reports a revision.
    int revision = -1;
};

// Holds the station's lock file while it runs: one station of a name per machine.
struct StationLock {
    int fd = -1;
    // Closing the descriptor gives up the flock. The lock file stays on disk, and its mere
    // presence stops nobody.
    ~StationLock() {
        if (fd >= 0) ::close(fd);
    }
};

// One run of one station. It keeps references to the options and to the loaded job and firmware,
// so those must outlive it; runStation() holds the job in a variable declared before the Run.
class Run final : public gang::Observer {
public:
    Run(const StationOptions& options, JobLoad& load, std::ostream& err)
        : options_(options), job_(load.job), firmware_(load.firmware),
          view_(err, options.terminal, options.width), runId_(randomId()) {}
    ~Run() override {
        // The startup thread uses allocator_ and `this`, and a joinable std::thread must not be
        // destroyed, so it is joined before any member goes away.
        if (startup_.joinable()) startup_.join();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    StationResult go(std::ostream& out, std::ostream& err);

    void deviceJoined(std::size_t index, const gang::DeviceResult& device) override {
        if (!options_.quiet) view_.deviceJoined(index, device);
    }
    void progress(std::size_t index, gang::Phase phase, std::uint64_t done, std::uint64_t total) override {
        if (!options_.quiet) view_.progress(index, phase, done, total);
    }
    void deviceFinished(std::size_t index, const gang::DeviceResult& device) override;

private:
    gang::Options::Prepared prepare(std::size_t index, qm_session* session, const gang::DeviceResult& device);
    // Builds the answer that stops a device before its erase, and leaves `kind` in the device's
    // entry for the record that deviceFinished() writes later.
    gang::Options::Prepared refuse(Device& d, const std::string& kind, std::string cause, int exit,
                                   qm_status status = QM_OK) {
        d.kind = kind;
        gang::Options::Prepared p;
        p.ok = false;
        p.status = status;
        p.exit = exit;
        p.cause = std::move(cause);
        return p;
    }
    // Finds or creates the entry of a device; asking for index 3 first creates 0 to 3. The
    // returned reference is used after the lock is released, which works because a deque keeps
    // references valid when it grows at the end; a vector would not. The record id is set on each
    // call but comes out the same: station, run id and index, such as "bench-", 16 hex digits and
    // "-3".
    Device& device(std::size_t index) {
        const std::lock_guard<std::mutex> g(devicesLock_);
        while (devices_.size() <= index) devices_.emplace_back();
        devices_[index].serial.recordId = options_.station + "-" + runId_ + "-" + std::to_string(index);
        return devices_[index];
    }
    bool sendSpool(StationResult& result, std::ostream& err);
    bool claimStation(StationResult& result, StationLock& lock);
    bool openStore(StationResult& result, std::ostream& err, bool& reachable);
    void runGang(StationResult& result);
    void finishRun(StationResult& result, bool reachable);

    const StationOptions& options_;
    Job& job_;
    const std::string& firmware_;
    gang::LiveView view_;
    std::string runId_;
    std::mutex devicesLock_;
    std::deque<Device> devices_;
    // Numbers for devices that ask at once come in one transaction: the first
    // to ask takes every request waiting, the others wait for its answer.
    struct Ask {
        // An Ask lives on the stack of the thread that waits in allocate(), and asks_ and the
        // batch hold pointers to it. That thread must not leave before `done` is set.
        std::string recordId;
        std::optional<std::int64_t> number;
        std::string error;  // the store's failure, "" when it answered
        bool done = false;
    };
    // Returns std::nullopt when the range is used up, which is an answer and not a failure.
    std::optional<std::int64_t> allocate(const std::string& recordId);  // throws StoreError
    std::mutex askLock_;
    std::condition_variable answered_;
    std::vector<Ask*> asks_;
    // True while one thread is at the store for a batch. It is guarded by askLock_ and keeps
    // allocator_ to one thread although the lock is open during the call.
    bool asking_ = false;
    // Used in turn by the startup thread, by the thread asking in allocate() and by the closing
    // thread in finishRun(); each hand-over goes through a join or through asking_.
    std::unique_ptr<Store> allocator_;
    // The recorder's own connection. It is declared before recorder_ and so destroyed after it, as
    // the recorder holds a reference to it.
    std::unique_ptr<Store> records_;
    std::unique_ptr<Recorder> recorder_;
    std::thread startup_;  // the start's bookkeeping on the allocation connection
};

// Decides whether a device may be erased. The checks come first and the number is taken late, so a
// device refused for its job, map or firmware uses up no number. Without serial numbers nothing
// more is loaded after the checks.
gang::Options::Prepared Run::prepare(std::size_t index, qm_session* session, const gang::DeviceResult& result) {
    Device& d = device(index);
    // The job file must still be the one the station read.
    std::string text, error;
    // The file is read and hashed again for each device, so an edit stops the next device and not
    // just the next start. Saving the same content again changes nothing.
    if (cli::readInput(job_.path, text, error) != 0 || sha256Hex(text) != job_.sha256)
        return refuse(d, "job changed",
                      "the job file " + cli::printable(job_.path) +
                          " changed since the station started (or cannot be read); this device was not erased: "
                          "start the station again to run the new job",
                      cli::kExitBadInput);
    if (!gang::sameMap(result.map, job_.map))
        return refuse(d, "memory map",
                      "its memory map differs from the job's: another product, or the job is for another device; "
                      "it was not erased",
                      cli::kExitUsage, QM_ERR_UNUSABLE_DEVICE);
    // The gang reads the firmware file itself, by path; comparing hashes ties what it loaded to
    // the firmware_ text that the serial number is put into below.
    if (!result.hasReport || cli::lowerHex(result.report.sha256, 32) != job_.firmwareSha256)
        return refuse(d, "firmware", "the firmware file read for it is not the job's (SHA-256 differs); it was not erased",
                      cli::kExitBadInput);
    qm_device_info info = QM_INIT(qm_device_info);
    // The revision is for the record alone: when it cannot be read the device goes on and the
    // field stays at -1.
    if (qm_get_identity(session, &info) == QM_OK && info.has_revision) d.revision = info.revision;
    if (!job_.serialize) return {};

    const SerialRule& rule = job_.serial;
    const std::uint8_t b = job_.map.bytes_per_address;
    std::vector<std::uint8_t> value;
    if (rule.keepExisting) {
        const std::uint32_t region = regionOf(rule, job_.map);
        // The region has to be read now, since the erase would take the old value with it. A
        // failed read refuses the device, because going on could destroy a number that was meant
        // to be kept.
        if (qm_read_region(session, region) != QM_OK)
            return refuse(d, "read", std::string("its serial number could not be read before the erase: ") +
                                         cli::printable(qm_last_error(session)) + "; it was not erased",
                          cli::kExitIo, QM_ERR_READ);
        const std::uint8_t* image = nullptr;
        std::size_t size = 0;
        qm_get_image(session, region, &image, &size);
        // The image starts at the region's first byte, so byte addresses are turned into indexes
        // by subtracting the region's start. With two bytes per address, a region at 0x800 and a
        // serial number at 0x810, the start is 0x1000, the first byte 0x1020 and the index 0x20.
        const std::uint64_t start = std::uint64_t{job_.map.regions[region].address} * b;
        std::vector<std::uint8_t> carried;
        for (const std::uint64_t a : byteAddresses(b, rule.address, valueSize(rule)))
            if (image && a - start < size) carried.push_back(image[a - start]);
        const Existing e = judgeExisting(rule, carried);
        if (e.kind == Existing::Kind::Foreign)
            return refuse(d, "serial", e.text + "; it was not erased (clear it, or run a job that does not keep it)",
                          cli::kExitBadInput);
        if (e.kind == Existing::Kind::Carried) {
            // The old bytes are written back exactly as read, not encoded again. No number is
            // taken from the store, so hasNumber stays false and the record has the text alone.
            value = carried;
            d.serial.source = "kept";
        }
    }
    // Still empty when the job does not keep existing values or the device was blank.
    if (value.empty()) {
        std::optional<std::int64_t> n;
        try {
            n = allocate(d.serial.recordId);
        } catch (const StoreError& e) {
            return refuse(d, "store",
                          "no serial number could be taken from the store (" + cli::printable(e.what()) +
                              "); the device was not erased",
                          kExitStoreUnreachable);
        }
        // A used-up range gets an exit code of its own, apart from a store that failed: trying
        // again does not help, a new range does.
        if (!n)
            return refuse(d, "range",
                          "the serial range of series \"" + cli::printable(rule.series) + "\" is used up (it ends at " +
                              std::to_string(rule.last) + "); the device was not erased: a job with a new range is needed",
                          kExitRangeUsedUp);
        d.serial.hasNumber = true;
        d.serial.number = *n;
        d.serial.source = "store";
        value = encode(rule, static_cast<std::uint64_t>(*n));
    }
    d.serial.text = valueText(rule, value);
    // The value is merged into the firmware as HEX text and the whole is loaded again, so firmware
    // and serial number pass through the same parser. A firmware without an end record gives no
    // text here, and the device is refused.
    const std::optional<std::string> hex = withRecords(firmware_, valueRecords(b, rule.address, value));
    qm_load_options o = QM_INIT(qm_load_options);
    o.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    qm_hex_report report = QM_INIT(qm_hex_report);
    const qm_status s = hex ? qm_load_hex_memory(session, hex->data(), hex->size(), &o, &report) : QM_ERR_HEX_FILE;
    if (s != QM_OK)
        return refuse(d, "load", std::string("its image with the serial number could not be loaded: ") +
                                     cli::printable(qm_last_error(session)) + "; it was not erased",
                      cli::kExitSoftware, s);
    return {};
}

// Gathers requests without a timer. Device 0 asks first and goes to the store with its own
// request; 1 and 2 arrive meanwhile and queue. When 0 is done, one of them wakes, takes both
// requests in a single call, and the other finds its answer ready. Each thread returns or throws
// its own result.
std::optional<std::int64_t> Run::allocate(const std::string& recordId) {
    Ask ask;
    ask.recordId = recordId;
    std::unique_lock<std::mutex> g(askLock_);
    asks_.push_back(&ask);
    while (!ask.done) {
        if (asking_) {
            answered_.wait(g);
            // Back to the loop condition: the batch that just ended may have held this request, or
            // this thread may have to lead the next one.
            continue;
        }
        asking_ = true;
        std::vector<Ask*> batch;
        // Empties the queue under the lock, so a request that comes in during the store call
        // belongs to the next batch. This thread's own request is in the batch, as it has not been
        // answered yet.
        batch.swap(asks_);
        // The lock is open during the store call so that other devices can queue their requests.
        g.unlock();
        if (startup_.joinable()) startup_.join();  // only the one asking touches the connection
        std::vector<std::string> ids;
        for (const Ask* a : batch) ids.push_back(a->recordId);
        std::vector<std::optional<std::int64_t>> numbers;
        std::string error;
        try {
            const SerialRule& rule = job_.serial;
            numbers = allocator_->allocateMany(rule.series, rule.first, rule.last, options_.station, ids, job_.sha256);
        } catch (const StoreError& e) {
            error = e.what();
        }
        g.lock();
        // Answers come in the order of the ids. A failure is handed to every request of the batch,
        // since the call was made for all of them together.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->done = true;
            if (error.empty()) batch[i]->number = numbers.at(i);
            else batch[i]->error = error;
        }
        asking_ = false;
        answered_.notify_all();
    }
    // Thrown here, on the thread of each waiting device, so that each prepare() refuses its own
    // device.
    if (!ask.error.empty()) throw StoreError(ask.error, true);
    return ask.number;
}

// Makes one record of the device whatever its outcome. It also works for a device that prepare()
// did not see: device() then creates an entry with no serial number and revision -1.
void Run::deviceFinished(std::size_t index, const gang::DeviceResult& r) {
    if (!options_.quiet) view_.deviceFinished(index, r);
    // A copy, so the record is built without holding devicesLock_.
    const Device d = device(index);
    Record rec;
    rec.id = d.serial.recordId;
    rec.at = utcNow();
    rec.station = options_.station;
    rec.jobName = job_.name;
    rec.jobPath = job_.path;
    rec.jobSha256 = job_.sha256;
    rec.devicePath = r.path;
    rec.portPath = r.portPath;
    rec.usbSerial = r.serial;
    rec.revision = d.revision;
    rec.firmwareSha256 = job_.firmwareSha256;
    rec.series = job_.serialize ? job_.serial.series : "";
    if (d.serial.hasNumber) rec.number = d.serial.number;
    rec.serialText = d.serial.text;
    rec.serialSource = d.serial.source;
    rec.result = gang::outcomeName(r.outcome);
    // A refusal by prepare() is named by its own kind, such as "range" or "memory map"; any other
    // failure by the phase in which it happened.
    if (r.outcome == gang::Outcome::Failed) rec.failureKind = d.kind.empty() ? gang::phaseName(r.phase) : d.kind;
    else if (r.outcome == gang::Outcome::Cancelled) rec.failureKind = "cancelled";
    else if (r.outcome == gang::Outcome::NotRun) rec.failureKind = "not run";
    rec.deviceState = cli::stateName(r.state);
    rec.durationS = r.seconds;
    rec.error = r.cause;
    rec.exitCode = r.outcome == gang::Outcome::Succeeded ? 0 : r.exitCode;
    // This only queues the record; disk and store are the recorder thread's work, so the device's
    // thread is not held up.
    recorder_->add(std::move(rec));
}

// Takes over what an earlier run left and tries once to send it. Returns true when nothing is left
// over; openStore() needs that answer before it voids numbers.
bool Run::sendSpool(StationResult& result, std::ostream& err) {
    try {
        recorder_->adopt(readSpool(result.spoolPath));
    } catch (const std::exception& e) {
        // An unreadable spool stops the station, because the recorder would write its own records
        // over the file and the old ones would be gone.
        result.refused = true;
        result.exit = cli::kExitIo;
        result.refusal = cli::printable(e.what());
        return false;
    }
    const bool all = recorder_->sendNow();
    if (!all && !options_.quiet)
        err << "quillmere station: records of an earlier run are still only in " << cli::printable(result.spoolPath)
            << " (" << cli::printable(recorder_->lastError()) << "); they are sent when the store is back\n";
    return all;
}

void refusedWith(StationResult& result, int exit, std::string why) {
    result.refused = true;
    result.exit = exit;
    result.refusal = std::move(why);
}

// The station's name, its spool's place, its devices and its lock: false
// (and `result` refused) when it may not run.
bool Run::claimStation(StationResult& result, StationLock& lock) {
    // Checked first, since the name goes into the paths built below.
    if (!goodStationName(options_.station)) {
        refusedWith(result, cli::kExitUsage, "the station name \"" + cli::printable(options_.station) +
                                                 "\" must be 1 to 64 of A-Z a-z 0-9 . _ - (give one with --station)");
        return false;
    }
    const std::string folder = options_.spoolDir.empty() ? (job_.folder.empty() ? "." : job_.folder) : options_.spoolDir;
    // Job /srv/jobs/a.json and station s1 give /srv/jobs/a.json.s1.spool, with the lock beside it
    // as a.json.s1.spool.lock. Two stations of different names can therefore run the same job,
    // each with its own spool.
    result.spoolPath = folder + "/" + fileName(job_.path) + "." + options_.station + ".spool";
    if (!job_.all && job_.devices.empty() && options_.devices.empty()) {
        refusedWith(result, cli::kExitUsage, "the job takes no attached device (gang.all is false) and names none (gang.devices): "
                                             "give the station's devices with --device");
        return false;
    }
    lock.fd = ::open((result.spoolPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock.fd < 0) {
        refusedWith(result, cli::kExitCannotCreate,
                    "the station's lock file " + cli::printable(result.spoolPath) + ".lock cannot be created");
        return false;
    }
    // LOCK_NB refuses at once instead of waiting for the other station to end. The lock must be
    // held before openStore() reads the spool, or two processes could send and rewrite the same
    // file.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        refusedWith(result, cli::kExitUsage, "another station named \"" + options_.station +
                                                 "\" runs this job on this machine; give each station its own --station");
        return false;
    }
    return true;
}

// The record store and the recorder, the spool of an earlier run sent: false
// (and `result` refused) when the run may not go on; `reachable` tells
// whether the store answered.
bool Run::openStore(StationResult& result, std::ostream& err, bool& reachable) {
    StoreAddress address{job_.sqlitePath, job_.postgresql};
    allocator_ = std::make_unique<Store>(address);
    records_ = std::make_unique<Store>(address);
    recorder_ = std::make_unique<Recorder>(*records_, result.spoolPath, options_.retryMs);
    // Done before the recorder's thread exists, because adopt() and sendNow() work on the
    // recorder's unlocked list.
    const bool spoolSent = sendSpool(result, err);
    if (result.refused) return false;
    reachable = true;
    try {
        allocator_->connect();
        // The store's bookkeeping of the start goes on while the devices open
        // and answer; the first number waits for it (one connection).
        startup_ = std::thread([this, spoolSent] {
            try {
                // Skipped while earlier records are still in the spool: a number whose record has
                // not arrived yet would look like one that has none.
                if (spoolSent) allocator_->voidOrphans(options_.station);
                allocator_->stationState(options_.station, job_.name, job_.path, job_.sha256, job_.firmwareSha256, true);
            } catch (const StoreError&) {
                // Told by the first number, which needs the store too; orphans are voided at the next start.
            }
        });
    } catch (const StoreError& e) {
        reachable = false;
        // The run goes on without the store in one case: it cannot be reached and the job gives no
        // serial numbers. Records then wait in the spool. A store that answers with another error,
        // or a job that needs numbers, ends the run here.
        if (!e.unreachable || job_.serialize) {
            // The writer thread has not started, so this is one more pass() on this thread, a last
            // try for records of an earlier run.
            recorder_->finish(0);
            refusedWith(result, e.unreachable ? kExitStoreUnreachable : cli::kExitSoftware,
                        "the record store cannot be used (" + cli::printable(e.what()) + ")" +
                            (job_.serialize ? "; no device was touched: the job gives serial numbers from it" : ""));
            return false;
        }
        if (!options_.quiet)
            err << "quillmere station: the record store cannot be reached (" << cli::printable(e.what())
                << "); records are kept in " << cli::printable(result.spoolPath) << " until it is back\n";
    }
    // Started without a reachable store too, as the recorder spools the records and keeps trying
    // to send them.
    recorder_->start();
    return true;
}

void Run::runGang(StationResult& result) {
    gang::Options g;
    g.command = gang::Command::Update;
    g.hexPath = job_.firmwarePath;
    g.all = job_.all;
    g.paths = job_.devices;
    // Devices given on the command line are added to those the job names; they do not replace
    // them.
    g.paths.insert(g.paths.end(), options_.devices.begin(), options_.devices.end());
    g.count = job_.count;
    g.waitMs = job_.waitMs;
    g.readyBoundMs = job_.readyBoundMs;
    g.accept = options_.accept;
    g.beforeErase = [this](std::size_t index, qm_session* session, const gang::DeviceResult& device) {
        return prepare(index, session, device);
    };
    gang::Runner runner(g, this, options_.clock);
    // Both guards are declared after the runner and so destroyed before it, which takes the signal
    // handling away while the runner still exists.
    const gang::InterruptCancels ctrlC(runner);
    const TerminateCancels stop(runner);
    result.run = runner.run();
}

// The station's row, while the last records are sent on their own
// connection, and the serial numbers and exit of the run.
void Run::finishRun(StationResult& result, bool reachable) {
    // Nobody has joined this thread yet if no device asked for a number. It must be done before
    // the next one uses the same connection.
    if (startup_.joinable()) startup_.join();
    std::thread stopped([this, reachable] {
        try {
            if (reachable)
                allocator_->stationState(options_.station, job_.name, job_.path, job_.sha256, job_.firmwareSha256, false);
        } catch (const StoreError&) {
            // The station's row says "running" until its next start; the records are what counts.
        }
    });
    // Runs beside the thread above, so a slow update of the station's row does not use up the time
    // given to the records. The writer has stopped when this returns, which makes the three values
    // read below final.
    result.recordsUnsent = recorder_->finish(options_.flushBoundMs);
    result.recordsSent = recorder_->sent();
    result.spoolWritten = recorder_->spooled();
    // lastError() can still hold a failure that was overcome later, so it is reported only when
    // records are left.
    if (result.recordsUnsent != 0) result.recordError = recorder_->lastError();
    stopped.join();
    {
        const std::lock_guard<std::mutex> g2(devicesLock_);
        // Keeps the serials in step with the gang's devices by index; a device without an entry
        // here gets an empty one.
        for (std::size_t i = 0; i < result.run.devices.size(); ++i)
            result.serials.push_back(i < devices_.size() ? devices_[i].serial : DeviceSerial{});
    }
    result.exit = result.run.exitCode();
    // Spooled records change the exit of a successful run alone. With two records left an exit of
    // 0 becomes kExitRecordsSpooled, while the code of a failed device stays.
    if (result.exit == 0 && result.recordsUnsent != 0) result.exit = kExitRecordsSpooled;
    // Records that reached neither the store nor the station's disk are lost with this process: that outweighs
    // what the devices did.
    if (result.recordsUnsent != 0 && !result.spoolWritten) result.exit = cli::kExitCannotCreate;
}

StationResult Run::go(std::ostream& out, std::ostream& err) {
    (void)out;
    StationResult result;
    // Lives in this function so that the lock is held until finishRun() has made the last write to
    // the spool.
    StationLock lock;
    if (!claimStation(result, lock)) return result;
    bool reachable = true;
    if (!openStore(result, err, reachable)) return result;
    runGang(result);
    finishRun(result, reachable);
    return result;
}

json stationJson(const StationOptions& options, const Job& job, const StationResult& r) {
    // A run refused before it had devices starts from an empty object and so has no "devices"
    // list. The station's keys are set afterwards and win over equal ones from the gang.
    json j = r.run.devices.empty() && r.refused ? json::object() : gang::toJson(r.run);
    j["schema"] = "quillmere-station-result";
    j["version"] = 1;
    j["station"] = options.station;
    j["job"] = {{"path", job.path}, {"name", job.name}, {"sha256", job.sha256}, {"firmware_sha256", job.firmwareSha256}};
    j["exit_code"] = r.exit;
    j["ok"] = r.exit == 0;
    if (r.refused) j["refusal"] = r.refusal;
    j["records_sent"] = r.recordsSent;
    j["records_unsent"] = r.recordsUnsent;
    j["spool"] = r.spoolPath;
    j["spool_written"] = r.spoolWritten;
    if (!r.recordError.empty()) j["record_error"] = r.recordError;
    // Asked first because operator[] on a json that is not const would add the missing key.
    if (j.contains("devices"))
        for (std::size_t i = 0; i < j["devices"].size() && i < r.serials.size(); ++i) {
            const DeviceSerial& s = r.serials[i];
            j["devices"][i]["record_id"] = s.recordId;
            // null stands for a device without a value, so a reader need not give an empty text a
            // meaning.
            j["devices"][i]["serial_value"] = s.text.empty() ? json(nullptr) : json(s.text);
            j["devices"][i]["serial_source"] = s.source;
            j["devices"][i]["serial_number"] = s.hasNumber ? json(s.number) : json(nullptr);
        }
    return j;
}

}  // namespace

// Loads the job, runs it and reports. A refusal goes to `err` in either mode; with --json the
// result object is still written to `out`, so a caller that parses the output gets one for a
// refused run as well.
StationResult runStation(const StationOptions& options, std::ostream& out, std::ostream& err) {
    JobLoad load = loadJob(options.jobPath);
    StationResult result;
    if (!load.ok) {
        result.refused = true;
        result.exit = load.exit;
        result.refusal = load.fault;
    } else {
        Run run(options, load, err);
        result = run.go(out, err);
    }
    if (result.refused) err << "quillmere station: " << result.refusal << '\n';
    if (options.json) {
        // An indent of -1 gives a single line, and bytes that are not UTF-8, as a path may hold,
        // are replaced instead of making dump() throw.
        out << stationJson(options, load.job, result).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } else if (!result.refused) {
        out << gang::summaryTable(result.run);
        // Devices without a value are left out. A number from the store is called void when its
        // device did not succeed; a kept value is not, since this run did not take it from the
        // store.
        for (std::size_t i = 0; i < result.run.devices.size() && i < result.serials.size(); ++i)
            if (!result.serials[i].text.empty())
                out << "serial " << cli::printable(result.serials[i].text) << " ("
                    << (result.serials[i].source == "kept" ? "kept" : "from the store") << "): "
                    << result.run.devices[i].name << ", " << gang::outcomeName(result.run.devices[i].outcome)
                    << (result.serials[i].source == "store" && result.run.devices[i].outcome != gang::Outcome::Succeeded
                            ? ", the number is void"
                            : "")
                    << '\n';
        if (result.recordsUnsent != 0 && result.spoolWritten)
            out << result.recordsUnsent << " record(s) are kept in " << cli::printable(result.spoolPath)
                << ": the store could not be reached (" << cli::printable(result.recordError)
                << "); they are sent at the station's next start\n";
        else if (result.recordsUnsent != 0)
            out << result.recordsUnsent << " record(s) reached neither the store nor the spool "
                << cli::printable(result.spoolPath) << " (" << cli::printable(result.recordError)
                << "): they are LOST; their devices are in the summary above\n";
    }
    out.flush();
    return result;
}

}  // namespace qm::line
