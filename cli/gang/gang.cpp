#include "gang.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "images.h"
#include "input.h"

namespace qm::gang {

namespace {

// The load options of the gang runner: it judges a missing end-of-file record
// itself, after the load, as it judges every other finding (findings.h);
// --skip-config leaves the configuration regions out of the images.
qm_load_options loadOptions(const Options& options) {
    qm_load_options o = QM_INIT(qm_load_options);
    // With this flag a file without its last record still loads, so checkFor() can refuse it with
    // a sentence of its own. The check and every device's load take the same options, so both see
    // the same images.
    o.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    if (options.command == Command::Update && options.skipConfig) o.flags |= QM_HEX_LEAVE_OUT_UNVERIFIED;
    return o;
}

}  // namespace

const char* commandName(Command command) {
    switch (command) {
    case Command::Update: return "update";
    case Command::Verify: return "verify";
    case Command::Reset: return "reset";
    }
    // Reached by a value that has no case above, so the caller still gets a printable string and
    // not NULL.
    return "?";
}

const char* phaseName(Phase phase) {
    switch (phase) {
    case Phase::Opening: return "opening";
    case Phase::Query: return "query";
    case Phase::Erase: return "erase";
    case Phase::WaitReady: return "wait";
    case Phase::Program: return "program";
    case Phase::Verify: return "verify";
    case Phase::Reset: return "reset";
    case Phase::Done: return "done";
    }
    return "?";
}

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Succeeded: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Cancelled: return "cancelled";
    case Outcome::NotRun: return "not run";
    }
    return "?";
}

int exitCodeFor(qm_status status, const qm_hex_report* report, const qm_error_detail* detail) {
    // Works on a copy, so the caller's detail stays as it was. Without a detail the initialised
    // one stands in, and the status alone decides unless the file's report fills in a code below.
    qm_error_detail d = detail ? *detail : QM_INIT(qm_error_detail);
    if (status == QM_ERR_HEX_FILE && report) {  // the file's own error decides between 65 and 66
        d.code_space = QM_CODE_HEX_FILE;
        d.code = static_cast<std::uint32_t>(report->error);
    }
    return cli::exitCodeFor(status, d);
}

int RunResult::exitCode() const {
    if (refused) return refusalExit;
    if (cancelled) return kExitInterrupted;
    if (devices.empty()) return kExitNoDevice;
    if (countShort())
        return std::all_of(devices.begin(), devices.end(), [](const DeviceResult& d) { return d.outcome == Outcome::Succeeded; })
                   ? kExitNoDevice
                   : kExitSomeFailed;
    std::set<int> codes;
    std::size_t failed = 0;
    for (const DeviceResult& d : devices) {
        if (d.outcome == Outcome::Succeeded) continue;
        ++failed;
        codes.insert(d.outcome == Outcome::Cancelled ? kExitInterrupted
                     : d.exitCode != 0                ? d.exitCode
                                                      : exitCodeFor(d.status, &d.report));
    }
    if (failed == 0) return kExitSuccess;
    if (failed == devices.size() && codes.size() == 1) return *codes.begin();
    return kExitSomeFailed;
}

// Prefers the port to the path, but just while it tells the devices apart. Port "1-4" with serial
// "AB" gives "1-4 (serial AB)"; if another device shares that port, the path takes its place.
std::string deviceName(const std::string& path, const std::string& portPath, const std::string& serial,
                       bool portUnique) {
    // Device text is shown on the terminal: made safe there.
    std::string name = cli::printable(!portPath.empty() && portUnique ? portPath : path);
    if (!serial.empty()) name += " (serial " + cli::printable(serial) + ")";
    return name;
}

// Compares the fields that decide where data goes, region by region and in order, so the same
// regions listed in another order count as a different map. A region count above QM_MAX_REGIONS
// compares unequal, even with itself, before `regions` is indexed.
bool sameMap(const qm_memory_map& a, const qm_memory_map& b) {
    if (a.bytes_per_address != b.bytes_per_address || a.bytes_per_packet != b.bytes_per_packet ||
        a.region_count != b.region_count || a.region_count > QM_MAX_REGIONS)
        return false;
    for (std::uint32_t i = 0; i < a.region_count; ++i)
        if (a.regions[i].type != b.regions[i].type || a.regions[i].address != b.regions[i].address ||
            a.regions[i].size != b.regions[i].size)
            return false;
    return true;
}

namespace {

std::string regionText(const qm_region& r) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "type %u at 0x%X, %u units", static_cast<unsigned>(r.type),
                  static_cast<unsigned>(r.address), static_cast<unsigned>(r.size));
    return buffer;
}

}  // namespace

std::string mapDifference(const qm_memory_map& a, const qm_memory_map& b) {
    std::vector<std::string> parts;
    if (a.bytes_per_address != b.bytes_per_address)
        parts.push_back("bytes per address " + std::to_string(a.bytes_per_address) + " and " + std::to_string(b.bytes_per_address));
    if (a.bytes_per_packet != b.bytes_per_packet)
        parts.push_back("bytes per packet " + std::to_string(a.bytes_per_packet) + " and " + std::to_string(b.bytes_per_packet));
    if (a.region_count != b.region_count)
        parts.push_back(cli::countOf(a.region_count, "region") + " and " + std::to_string(b.region_count));
    const std::uint32_t common = std::min({a.region_count, b.region_count, static_cast<std::uint32_t>(QM_MAX_REGIONS)});
    for (std::uint32_t i = 0; i < common; ++i) {
        const qm_region &x = a.regions[i], &y = b.regions[i];
        if (x.type != y.type || x.address != y.address || x.size != y.size)
            parts.push_back("region " + std::to_string(i) + ": " + regionText(x) + " and " + regionText(y));
    }
    const qm_memory_map& longer = a.region_count > b.region_count ? a : b;
    for (std::uint32_t i = common; i < longer.region_count && i < QM_MAX_REGIONS; ++i)
        parts.push_back("region " + std::to_string(i) + " (" + regionText(longer.regions[i]) + ") only on one");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
    return text;
}

namespace {

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait for
// devices.
class SteadyClock final : public Clock {
public:
    std::uint64_t nowMs() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void sleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Gives text such as "2 regions: type 1 at 0x1000 size 0x400, type 2 at 0x2000 size 0x40". It is
// used to tell two maps apart in refusals and to say which devices a warning is meant for.
std::string describeMap(const qm_memory_map& m) {
    std::string text = std::to_string(m.region_count) + " region" + (m.region_count == 1 ? "" : "s");
    for (std::uint32_t i = 0; i < m.region_count && i < QM_MAX_REGIONS; ++i) {
        // One region takes at most 47 characters with 32-bit values (ten digits for the type,
        // eight each for address and size), so nothing is cut off.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s type %u at 0x%X size 0x%X", i == 0 ? ":" : ",",
                      static_cast<unsigned>(m.regions[i].type), static_cast<unsigned>(m.regions[i].address),
                      static_cast<unsigned>(m.regions[i].size));
        text += buffer;
    }
    return text;
}

Phase phaseOf(qm_stage stage) {
    switch (stage) {
    case QM_STAGE_QUERY: return Phase::Query;
    case QM_STAGE_ERASE: return Phase::Erase;
    case QM_STAGE_WAIT: return Phase::WaitReady;
    case QM_STAGE_PROGRAM: return Phase::Program;
    case QM_STAGE_VERIFY:
    // Reading back is shown as verifying, so its byte count also goes into bytesVerified in
    // tellProgress().
    case QM_STAGE_READ: return Phase::Verify;
    case QM_STAGE_RESET: return Phase::Reset;
    }
    return Phase::Query;
}

// The file against one memory map, checked once for every device with that map.
struct Check {
    qm_memory_map map = QM_INIT(qm_memory_map);
    qm_status status = QM_OK;
    int exit = 0;  // a refusal of the judgement, with status QM_OK
    std::string cause;
    std::vector<std::string> warnings;
    qm_hex_report report = QM_INIT(qm_hex_report);
};

// What the admission of a device decided.
struct Admission {
    bool go = false;
    bool runRefused = false;  // the whole run was refused
    qm_status status = QM_OK;
    int exit = 0;
    std::string cause;
    // Points into Impl::checks, a deque that is only appended to, so it stays valid after `lock`
    // is released. It is null when the map was refused before the file was looked at.
    const Check* check = nullptr;
};

// The firmware's images for every device with one memory map: loaded once,
// into the session of the first such device, and shared with the others
// (qm_share_images()), so that a run holds one copy however many devices it
// updates.
struct Images {
    qm_memory_map map = QM_INIT(qm_memory_map);
    qm_session* session = nullptr;  // the session the file was loaded into, open until the run ends
    qm_status status = QM_OK;
    std::string cause;
    qm_hex_report report = QM_INIT(qm_hex_report);
};

}  // namespace

struct Runner::Impl {
    struct Slot {
        std::size_t index = 0;
        DeviceResult result;
        std::string listedPath;  // the path as listed (a sim: path without its keys)
        bool initial = true;
        bool arrived = false;
        Admission admission;
        const Images* images = nullptr;  // the run's images for this device's map
        bool holdsImages = false;        // its session is the one they were loaded into
        Impl* impl = nullptr;
        std::chrono::steady_clock::time_point start;
    };

    Options options;
    Observer* observer;
    Clock* clock;
    cli::HexSource source;  // the file of the run (standard input or a pipe held in memory, once)

    std::atomic<bool> cancelled{false};
    std::atomic<int> cancelling{0};
    // Indexed by Slot::index. chooseDevices() and waitForMore() hold the number of slots to
    // kMaxDevices, which keeps the index inside the array.
    std::array<std::atomic<qm_session*>, kMaxDevices> sessions{};

    std::mutex observerLock;
    std::mutex lock;  // the slots, the admission
    std::condition_variable changed;
    std::deque<Slot> slots;
    std::vector<std::thread> threads;
    std::size_t initialCount = 0, arrivedCount = 0;
    bool gateOpen = false;
    bool refused = false;
    int refusalExit = 0;
    std::string refusalCause;
    bool haveReference = false;
    qm_memory_map reference = QM_INIT(qm_memory_map);
    std::deque<Check> checks;
    // One load of the file per distinct map; the query of each device and the
    // load are made one device at a time, so that a device takes the images
    // at its query and never makes blank ones of its own.
    std::mutex imagesLock;
    std::deque<Images> images;
    // The SHA-256 of the file as the first check read it: every later read must match it.
    bool haveDigest = false;
    std::array<std::uint8_t, 32> digest{};
    std::vector<std::string> runWarnings;
    std::vector<std::string> runNotes;
    std::vector<qm_memory_map> notedMaps;

    Impl(Options o, Observer* obs, Clock* c) : options(std::move(o)), observer(obs), clock(c ? c : &realClock()) {}

    // --- observer -------------------------------------------------------------------------
    void tellJoined(const Slot& s) {
        if (!observer) return;
        const std::lock_guard<std::mutex> g(observerLock);
        observer->deviceJoined(s.index, s.result);
    }
    void tellProgress(Slot& s, Phase phase, std::uint64_t done, std::uint64_t total) {
        s.result.phase = phase;
        // The larger value is kept, so a stage that starts counting again from 0 does not lower
        // what was already reported.
        if (phase == Phase::Program) s.result.bytesProgrammed = std::max(s.result.bytesProgrammed, done);
        if (phase == Phase::Verify && options.command != Command::Reset)
            s.result.bytesVerified = std::max(s.result.bytesVerified, done);
        if (!observer) return;
        const std::lock_guard<std::mutex> g(observerLock);
        observer->progress(s.index, phase, done, total);
    }
    void tellFinished(const Slot& s) {
        if (!observer) return;
        const std::lock_guard<std::mutex> g(observerLock);
        observer->deviceFinished(s.index, s.result);
    }

    // Called by the library from inside a session call. `context` is the Slot given to
    // qm_set_progress(), which outlives the session because slots are not removed during the run.
    static void QM_CALL onProgress(void* context, qm_stage stage, std::uint64_t done, std::uint64_t total) {
        Slot& s = *static_cast<Slot*>(context);
        s.impl->tellProgress(s, phaseOf(stage), done, total);
    }

    // --- sessions -----------------------------------------------------------------------------
    void publish(const Slot& s, qm_session* session) { sessions[s.index].store(session); }
    void unpublishAndClose(const Slot& s, qm_session* session) {
        // The order matters: first the session is withdrawn, then running cancels are waited out,
        // then it is closed. A cancelAll() that starts after the store finds null; one that loaded
        // the pointer earlier has already raised `cancelling`, so the loop below waits for it.
        // Closing sooner could leave qm_cancel() with a closed session.
        sessions[s.index].store(nullptr);
        // A cancelAll() that saw the session may still be using it.
        while (cancelling.load() != 0) std::this_thread::yield();
        qm_close(session);
    }

    void cancelAll() noexcept {
        // Raised before any session is loaded and lowered after the last qm_cancel(), so
        // unpublishAndClose() can tell when no pointer is in use here.
        cancelling.fetch_add(1);
        // Set before the sessions are walked. A thread publishes its session and then reads this
        // flag, so either the walk below finds the session or the thread sees the cancel itself.
        cancelled.store(true);
        for (auto& session : sessions)
            if (qm_session* s = session.load()) qm_cancel(s);
        cancelling.fetch_sub(1);
    }

    // --- devices joining --------------------------------------------------------------------------
    // Adds a device to the run (under `lock`).
    Slot& join(const std::string& path, const qm_device_info* info, bool initial) {
        Slot& s = slots.emplace_back();
        s.index = slots.size() - 1;
        s.impl = this;
        s.initial = initial;
        s.result.path = path;
        s.listedPath = info && info->path ? info->path : path;
        if (info) {
            s.result.portPath = info->port_path ? info->port_path : "";
            s.result.serial = info->serial_number ? info->serial_number : "";
        }
        name(s);
        return s;
    }

    // Names a device by its port when no other device of the run has that port (under `lock`).
    void name(Slot& s) {
        bool unique = true;
        for (const Slot& other : slots)
            if (&other != &s && !s.result.portPath.empty() && other.result.portPath == s.result.portPath) unique = false;
        s.result.name = deviceName(s.listedPath, s.result.portPath, s.result.serial, unique);
    }

    // Call this under `lock`, since collect() swaps `threads` out under it. The new thread may
    // have to wait for the lock before it can arrive or be admitted.
    void start(Slot& s) {
        threads.emplace_back([this, &s] { work(s); });
    }

    // --- admission ---------------------------------------------------------------------------------
    // The file against `map`, checked once per distinct map (under `lock`).
    const Check& checkFor(const qm_memory_map& map) {
        for (const Check& c : checks)
            if (sameMap(c.map, map)) return c;
        Check& c = checks.emplace_back();
        c.map = map;
        const qm_load_options o = loadOptions(options);
        if (const Images* loaded = imagesFor(map)) {
            c.status = loaded->status;
            c.report = loaded->report;
            c.cause = loaded->cause;
        } else {
            c.status = source.check(map, &o, c.report, c.cause);
        }
        if (!haveDigest && c.report.input_bytes != 0) {
            std::copy(std::begin(c.report.sha256), std::end(c.report.sha256), digest.begin());
            haveDigest = true;
        } else if (haveDigest && !sameBytes(c.report)) {
            c.status = QM_ERR_HEX_FILE;
            c.exit = kExitBadInput;
            c.cause = changedText(c.report);
            return c;
        }
        // A download cut at a line boundary looks like a good file without its last record.
        if (c.status == QM_OK && !c.report.end_of_file_record) {
            c.status = QM_ERR_HEX_FILE;
            c.cause = "the HEX file " + source.shown() + " ends without an end-of-file record (it may have been cut short)";
        }
        if (c.status == QM_OK) {
            const bool update = options.command == Command::Update;
            // The one rule of the single-device update: a file that loses
            // bytes here and fits exactly at the other width is another family's.
            qm_hex_report other = QM_INIT(qm_hex_report);
            const bool otherChecked = update && cli::bytesLost(c.report) > 0 && cli::checkOtherWidth(source, map, o.flags, other);
            cli::Judgement j = cli::judgeLoad(c.report, map, source.shown(), {update && options.strict, !update || options.force},
                                              otherChecked ? &other : nullptr);
            c.exit = j.exit;
            if (j.exit) c.cause = j.refusal;
            c.warnings = std::move(j.warnings);
            const std::string where = checks.size() > 1 || options.mixed ? " (devices with " + describeMap(map) + ")" : "";
            for (const std::string& w : c.warnings) runWarnings.push_back(w + where);
        }
        return c;
    }

    const Images* imagesFor(const qm_memory_map& map) {
        const std::lock_guard<std::mutex> g(imagesLock);
        for (const Images& i : images)
            if (sameMap(i.map, map)) return &i;
        return nullptr;
    }

    // Queries the device and gives it the run's images for its map: those
    // loaded already (shared, taken at the query when the map is the first
    // one's), or the file loaded now, once for that map. False when the query
    // failed (noted).
    bool queryAndTakeImages(Slot& s, qm_session* session) {
        const std::lock_guard<std::mutex> g(imagesLock);
        // A run whose devices get images of their own before the erase
        // (beforeErase) loads the file per device: shared images would only
        // be copied away again.
        const bool sharing = options.command != Command::Reset && !options.beforeErase;
        if (sharing && !images.empty() && images.front().status == QM_OK)
            qm_share_images(session, images.front().session);
        if (!step(s, session, [&] { return qm_query(session, &s.result.map); })) return false;
        s.result.hasMap = true;
        if (!sharing) return true;
        for (const Images& i : images)
            if (sameMap(i.map, s.result.map)) {
                s.images = &i;
                if (&i != &images.front() && i.status == QM_OK) qm_share_images(session, i.session);
                return true;
            }
        Images& loaded = images.emplace_back();
        loaded.map = s.result.map;
        loaded.session = session;
        const qm_load_options o = loadOptions(options);
        loaded.status = source.load(session, &o, loaded.report);
        if (loaded.status != QM_OK) loaded.cause = cli::withSourceName(cli::printable(qm_last_error(session)), source.shown());
        s.images = &loaded;
        s.holdsImages = true;
        return true;
    }

    // Whether a read of the file gave the bytes of the run's first read.
    bool sameBytes(const qm_hex_report& report) const {
        return haveDigest && std::equal(digest.begin(), digest.end(), std::begin(report.sha256));
    }
    std::string changedText(const qm_hex_report& report) const {
        return "the HEX file " + source.shown() + " changed during the run (SHA-256 " +
               cli::lowerHex(report.sha256, sizeof report.sha256) + ", the run's is " +
               cli::lowerHex(digest.data(), digest.size()) + "); this device was not erased";
    }

    // Whether a device with `map` may go on (under `lock`). Without `mixed`
    // its map must be the run's; the file must place something in it.
    Admission admit(const qm_memory_map& map) {
        Admission a;
        if (!haveReference) {
            reference = map;
            haveReference = true;
        }
        if (!options.mixed && !sameMap(map, reference)) {
            a.status = QM_ERR_UNUSABLE_DEVICE;
            a.exit = kExitUsage;
            a.cause = "its memory map differs from the run's (" + mapDifference(map, reference) +
                      "): most likely another product; --mixed allows different maps";
            return a;
        }
        const Check& c = checkFor(map);
        a.check = &c;
        if (c.status != QM_OK || c.exit != 0) {
            a.status = c.status;
            a.exit = c.exit ? c.exit : exitCodeFor(c.status, &c.report);
            a.cause = c.cause;
            return a;
        }
        a.go = true;
        return a;
    }

    // Decides for the devices of the start at once, before any is touched:
    // different maps without `mixed`, or a file that is not fit, refuse the
    // whole run (under `lock`).
    void decideInitial() {
        std::vector<Slot*> ready;
        for (Slot& s : slots)
            if (s.initial && s.result.hasMap && s.result.outcome == Outcome::NotRun) ready.push_back(&s);
        if (options.command == Command::Reset) {
            for (Slot* s : ready) s->admission.go = true;
            return;
        }
        if (!options.mixed)
            for (Slot* s : ready)
                if (!sameMap(s->result.map, ready.front()->result.map)) {
                    refuse(kExitUsage, "the devices report different memory maps, " + ready.front()->result.name +
                                           " and " + s->result.name + " (" +
                                           mapDifference(ready.front()->result.map, s->result.map) +
                                           "): most likely different products; nothing was touched (--mixed allows different maps)");
                    return;
                }
        for (Slot* s : ready) {
            s->admission = admit(s->result.map);
            const Check* c = s->admission.check;
            // A file that is malformed, cut short or unreadable is unfit for every device.
            if (c && c->status == QM_ERR_HEX_FILE) {
                refuse(exitCodeFor(c->status, &c->report), c->cause);
                return;
            }
            if (!options.mixed && c && (c->status != QM_OK || c->exit != 0)) {
                refuse(c->exit ? c->exit : exitCodeFor(c->status, &c->report), c->cause);
                return;
            }
        }
    }

    // Call under `lock` and before the gate opens. Any admission already granted is wiped, so no
    // waiting device goes on; those that failed earlier keep their own cause.
    void refuse(int exit, const std::string& cause) {
        refused = true;
        refusalExit = exit;
        refusalCause = cause;
        for (Slot& s : slots) {
            s.admission = Admission{};
            s.admission.runRefused = true;
        }
    }

    // --- one device ------------------------------------------------------------------------------------
    void arrive(Slot& s) {
        // May be called more than once: run() arrives as soon as the map is known, and work()
        // calls again for the paths that returned before that. Counting a device twice, or not at
        // all, would leave startInitial() waiting for a total that never comes.
        if (!s.initial || s.arrived) return;
        const std::lock_guard<std::mutex> g(lock);
        s.arrived = true;
        ++arrivedCount;
        changed.notify_all();
    }

    Admission waitForGate(Slot& s) {
        std::unique_lock<std::mutex> g(lock);
        // The gate is for the devices of the start. A later one decides here, and a refusal is its
        // own and leaves the run alone.
        if (!s.initial) return admit(s.result.map);
        // The predicate is checked before sleeping, so a thread that comes after the gate has
        // opened passes straight through.
        changed.wait(g, [this] { return gateOpen; });
        return s.admission;
    }

    // An `exit` other than 0 is taken as it is; otherwise the status is derived from `status`, the
    // report and the detail. A file that changed during the run comes with QM_OK and
    // kExitBadInput, and still counts as failed because only QM_ERR_CANCELLED gives Cancelled.
    void fail(Slot& s, qm_status status, const std::string& cause, int exit = 0,
              const qm_error_detail* detail = nullptr) {
        s.result.status = status;
        s.result.cause = cause;
        s.result.exitCode =
            exit != 0 ? exit : exitCodeFor(status, s.result.hasReport ? &s.result.report : nullptr, detail);
        s.result.outcome = status == QM_ERR_CANCELLED ? Outcome::Cancelled : Outcome::Failed;
    }

    // Runs `step` unless the run is cancelled; false (with the failure noted) when it fails.
    template <typename Step>
    bool step(Slot& s, qm_session* session, Step&& call) {
        if (cancelled.load()) {
            fail(s, QM_ERR_CANCELLED, "cancelled before the next step");
            return false;
        }
        const qm_status status = call();
        if (status == QM_OK) return true;
        qm_error_detail detail = QM_INIT(qm_error_detail);
        const bool known = qm_last_error_detail(session, &detail) == QM_OK;
        fail(s, status, qm_last_error(session), 0, known ? &detail : nullptr);
        return false;
    }

    // The configuration values the file sets, told once per distinct map (as
    // the single-device update lists them; the devices' current values are
    // not read, which would cost every device a read of its own).
    void noteConfiguration(Slot& s, qm_session* session) {
        // Read from the loaded session and its report, so loadFile() must have succeeded first. It
        // is done before `lock` is taken, which keeps other devices from waiting for it.
        const std::vector<cli::ConfigValue> values = cli::configValues(session, s.result.map, s.result.report);
        if (values.empty()) return;
        const std::lock_guard<std::mutex> g(lock);
        for (const qm_memory_map& m : notedMaps)
            if (sameMap(m, s.result.map)) return;
        notedMaps.push_back(s.result.map);
        const std::string where = options.mixed ? " (devices with " + describeMap(s.result.map) + ")" : "";
        runNotes.push_back(cli::configText(values, s.result.map.bytes_per_address, false) + where);
    }

    // Loads the file into the device's session, from its path: the bytes must
    // be those the run checked (the same SHA-256), else the device fails here,
    // before its erase.
    bool loadFile(Slot& s, qm_session* session) {
        if (s.images && s.images->status == QM_OK) {  // loaded once for the run, held or shared
            s.result.report = s.images->report;
            s.result.hasReport = true;
            return true;
        }
        const qm_load_options o = loadOptions(options);
        if (!step(s, session, [&] { return source.load(session, &o, s.result.report); }))
            return false;
        bool same = false;
        {
            const std::lock_guard<std::mutex> g(lock);
            same = sameBytes(s.result.report);
        }
        if (same) return true;
        fail(s, QM_OK, changedText(s.result.report), kExitBadInput);
        return false;
    }

    // The body of each device thread. Whatever way run() returns, the time is taken, the device
    // arrives and the observer hears that it finished.
    void work(Slot& s) {
        s.start = std::chrono::steady_clock::now();
        s.result.outcome = Outcome::NotRun;
        run(s);
        s.result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
        // Set on success alone, so a failed or cancelled device keeps the phase it had reached.
        if (s.result.outcome == Outcome::Succeeded) s.result.phase = Phase::Done;
        arrive(s);  // a device that failed before its query
        tellFinished(s);
    }

    void run(Slot& s) {
        if (cancelled.load()) return fail(s, QM_ERR_CANCELLED, "cancelled before it started");
        char error[512] = "";
        qm_session* session = nullptr;
        tellProgress(s, Phase::Opening, 0, 1);
        const qm_status opened = qm_open(s.result.path.c_str(), &session, error, sizeof error);
        if (opened != QM_OK) return fail(s, opened, error);
        publish(s, session);
        const auto finish = [&] {
            qm_get_device_state(session, &s.result.state);
            // The session the run's images were loaded into stays open for the
            // devices that share them; the run closes it at its end.
            if (s.holdsImages) sessions[s.index].store(nullptr);
            else unpublishAndClose(s, session);
        };
        // A cancelAll() that ran before the session was published did not see it.
        if (cancelled.load()) {
            fail(s, QM_ERR_CANCELLED, "cancelled before it started");
            return finish();
        }
        qm_set_progress(session, &Impl::onProgress, &s);

        if (options.command == Command::Reset) {
            // A dry run finds the device and sends nothing.
            if (options.dryRun || step(s, session, [&] { return qm_reset(session); })) s.result.outcome = Outcome::Succeeded;
            arrive(s);
            return finish();
        }
        if (!queryAndTakeImages(s, session)) {
            arrive(s);
            return finish();
        }
        arrive(s);
        const Admission a = waitForGate(s);
        if (a.check) {
            s.result.report = a.check->report;
            s.result.hasReport = true;
        }
        if (a.runRefused) {
            s.result.outcome = Outcome::NotRun;
            s.result.cause = "the run was refused: " + refusalCause;
            return finish();
        }
        if (!a.go) {
            fail(s, a.status, a.cause, a.exit);
            return finish();
        }
        bool ok = loadFile(s, session);
        if (ok && options.command == Command::Update && !options.skipConfig) noteConfiguration(s, session);
        if (ok && options.command == Command::Update && options.beforeErase) {
            Options::Prepared prepared = options.beforeErase(s.index, session, s.result);
            if (!prepared.ok) {
                fail(s, prepared.status, prepared.cause, prepared.exit);
                return finish();
            }
        }
        if (ok && options.command == Command::Update && options.dryRun) {
            s.result.outcome = Outcome::Succeeded;  // checked and loaded; stopped before the erase
            return finish();
        }
        if (ok && options.command == Command::Update) {
            // Erase to reset over the images just loaded, as the library's update runs it.
            qm_update_options sequence = QM_INIT(qm_update_options);
            sequence.waits = QM_WAITS_READY;
            sequence.ready_bound_ms = options.readyBoundMs;
            ok = step(s, session, [&] { return qm_update_loaded(session, &sequence); });
        } else if (ok) {
            ok = step(s, session, [&] { return qm_verify(session); });
        }
        if (ok) s.result.outcome = Outcome::Succeeded;
        finish();
    }
};

Runner::Runner(Options options, Observer* observer, Clock* clock)
    : impl_(new Impl(std::move(options), observer, clock)) {}

// Joins what collect() has not taken, for instance when run() was left early. The threads use
// Impl, so it is deleted after they have ended.
Runner::~Runner() {
    for (std::thread& t : impl_->threads)
        if (t.joinable()) t.join();
    delete impl_;
}

void Runner::cancelAll() noexcept { impl_->cancelAll(); }

namespace {

bool pathMatches(const std::string& given, const char* listed) {
    if (!listed) return false;
    const std::string l(listed);
    // Given "sim:a?k=1", the listed "sim:a" matches because the character after its five is '?'; a
    // given "sim:ab?k=1" does not match it, as 'b' stands there.
    if (given == l) return true;
    // sim:NAME?KEYS is listed as sim:NAME.
    return given.rfind("sim:", 0) == 0 && given.size() > l.size() && given.compare(0, l.size(), l) == 0 &&
           given[l.size()] == '?';
}

// Owns the list, and the items that at() and find() return are read from it, so it has to outlive
// the pointers kept in Chosen.
struct Listing {
    qm_device_list* list = nullptr;
    ~Listing() { qm_device_list_free(list); }
    std::size_t count() const { return list ? qm_device_list_count(list) : 0; }
    const qm_device_info* at(std::size_t i) const { return qm_device_list_item(list, i); }
    const qm_device_info* find(const std::string& path) const {
        for (std::size_t i = 0; i < count(); ++i)
            if (pathMatches(path, at(i)->path)) return at(i);
        return nullptr;
    }
};

}  // namespace

namespace {

using Chosen = std::vector<std::pair<std::string, const qm_device_info*>>;

void refuseRun(RunResult& out, int exit, std::string cause) {
    out.refused = true;
    out.refusalExit = exit;
    out.refusalCause = std::move(cause);
}

// What can be told of the file before any device is touched: it opens, it
// is no folder and not empty. A regular file is read from its path by each
// check and load; standard input, a pipe or a FIFO is read here, once, into
// memory, and every device is loaded from that text.
bool fileFit(const Options& options, cli::HexSource& source, RunResult& out) {
    if (options.command == Command::Reset) return true;
    std::string error;
    source.path = options.hexPath;
    int code = cli::checkInput(options.hexPath, error, &source.regular);
    if (!code) code = source.hold(error);
    if (code) {
        refuseRun(out, code, error);
        return false;
    }
    return true;
}

// The devices the run starts with: every path given, then with `all` every
// listed one it accepts; `known` receives their paths. False: refused.
bool chooseDevices(const Options& options, const Listing& listing, Chosen& chosen, std::set<std::string>& known,
                   RunResult& out) {
    const auto accepted = [&](const qm_device_info& info) { return !options.accept || options.accept(info); };
    // A count of 0 means no wish, and kMaxDevices applies. A count above kMaxDevices is lowered to
    // it.
    const std::size_t limit = options.count != 0 ? std::min(options.count, kMaxDevices) : kMaxDevices;
    for (const std::string& path : options.paths)
        if (known.insert(path).second) {
            const qm_device_info* info = listing.find(path);
            // The listed path is remembered besides the given one, so `all` does not take the same
            // device a second time under its listed name.
            if (info) known.insert(info->path);
            chosen.emplace_back(path, info);
        }
    if (options.all)
        for (std::size_t i = 0; i < listing.count(); ++i) {
            const qm_device_info* info = listing.at(i);
            if (!accepted(*info) || known.count(info->path)) continue;
            known.insert(info->path);
            chosen.emplace_back(info->path, info);
        }
    // Paths given by hand are refused when there are more than the count, because dropping one
    // would silently pass over a device the user named. With `all` the surplus is cut further
    // down: count 2 with five attached takes the first two.
    if (chosen.size() > kMaxDevices || (options.count != 0 && !options.all && chosen.size() > options.count)) {
        refuseRun(out, kExitUsage,
                  "too many devices for one run (" + std::to_string(chosen.size()) + ", at most " + std::to_string(limit) + ")");
        return false;
    }
    if (chosen.size() > limit) chosen.resize(limit);
    // An empty start is allowed when `all` comes with a wait, since the devices may still appear.
    if (chosen.empty() && !(options.all && options.waitMs != 0)) {
        refuseRun(out, kExitNoDevice, "no bootloader device is attached");
        return false;
    }
    return true;
}

// Starts the devices of the start and decides, once all of them answered,
// whether the run goes on.
void startInitial(Runner::Impl& m, const Chosen& chosen) {
    using Impl = Runner::Impl;
    {
        const std::lock_guard<std::mutex> g(m.lock);
        m.initialCount = chosen.size();
        for (const auto& [path, info] : chosen) m.join(path, info, true);
        for (Impl::Slot& s : m.slots) m.name(s);  // now that every port of the start is known
    }
    // Told before the threads start, so the observer hears of a device joining before its first
    // progress. No thread runs yet, so the slots can be walked without `lock`.
    for (Impl::Slot& s : m.slots) m.tellJoined(s);
    {
        const std::lock_guard<std::mutex> g(m.lock);
        for (Impl::Slot& s : m.slots) m.start(s);
    }
    std::unique_lock<std::mutex> g(m.lock);
    // Waits for every device of the start, failed ones included. With no devices the counts are
    // both 0 and it passes at once.
    m.changed.wait(g, [&] { return m.arrivedCount == m.initialCount; });
    // Decided and opened under one hold of `lock`, so no thread can see the gate open before its
    // admission is final.
    m.decideInitial();
    m.gateOpen = true;
    m.changed.notify_all();
}

// With `all` and a wait: polls the listing for new devices until the count
// is reached, the wait ends or the run is cancelled.
void waitForMore(Runner::Impl& m, std::uint32_t flags, std::set<std::string>& known) {
    using Impl = Runner::Impl;
    const auto accepted = [&](const qm_device_info& info) { return !m.options.accept || m.options.accept(info); };
    const std::size_t limit = m.options.count != 0 ? std::min(m.options.count, kMaxDevices) : kMaxDevices;
    // The wait is counted from here, after the devices of the start were decided, and not from the
    // start of the run.
    const std::uint64_t deadline = m.clock->nowMs() + m.options.waitMs;
    while (!m.cancelled.load()) {
        {
            const std::lock_guard<std::mutex> g(m.lock);
            // Slots count whatever became of their device: with a count of 4 and two at the start,
            // two more are taken even if one of the first failed.
            if (m.slots.size() >= limit) break;
        }
        const std::uint64_t now = m.clock->nowMs();
        if (now >= deadline) break;
        // Sleeps no longer than what is left: with 300 ms to go and a poll of 500 ms it sleeps
        // 300.
        m.clock->sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(m.options.pollMs, deadline - now)));
        if (m.cancelled.load()) break;
        Listing again;
        // A listing that fails costs this round and no more; the next poll tries again until the
        // deadline.
        if (qm_list_devices(flags, &again.list, nullptr, 0) != QM_OK) continue;
        for (std::size_t i = 0; i < again.count(); ++i) {
            const qm_device_info* info = again.at(i);
            // A path stays known after its device has finished, so one that is still attached, or
            // comes back at the same path, is not run twice.
            if (!accepted(*info) || known.count(info->path)) continue;
            Impl::Slot* s = nullptr;
            {
                const std::lock_guard<std::mutex> g(m.lock);
                if (m.slots.size() >= limit) break;
                known.insert(info->path);
                s = &m.join(info->path, info, false);
            }
            m.tellJoined(*s);
            const std::lock_guard<std::mutex> g(m.lock);
            m.start(*s);
        }
    }
}

// Waits for every device's thread and gathers what the run did.
void collect(Runner::Impl& m, RunResult& out) {
    using Impl = Runner::Impl;
    std::vector<std::thread> all;
    {
        const std::lock_guard<std::mutex> g(m.lock);
        all.swap(m.threads);
    }
    for (std::thread& t : all) t.join();
    while (m.cancelling.load() != 0) std::this_thread::yield();
    for (const Images& i : m.images) qm_close(i.session);
    m.images.clear();
    out.refused = m.refused;
    out.refusalExit = m.refusalExit;
    out.refusalCause = m.refusalCause;
    out.cancelled = m.cancelled.load();
    out.dryRun = m.options.dryRun && m.options.command != Command::Verify;
    if (m.options.all && m.options.waitMs != 0) out.countAsked = m.options.count;
    out.leftOutConfig = m.options.command == Command::Update && m.options.skipConfig;
    out.warnings = m.runWarnings;
    out.notes = m.runNotes;
    if (m.haveDigest) out.sha256 = cli::lowerHex(m.digest.data(), m.digest.size());
    for (const Impl::Slot& s : m.slots) out.devices.push_back(s.result);
}

}  // namespace

RunResult Runner::run() {
    Impl& m = *impl_;
    RunResult out;
    out.command = m.options.command;
    out.hexPath = m.options.hexPath;
    if (!fileFit(m.options, m.source, out)) return out;
    std::uint32_t flags = m.options.listFlags;
    for (const std::string& path : m.options.paths)
        if (path.rfind("sim:", 0) == 0) {
            qm_declare_simulated_device(path.c_str(), nullptr, 0);  // a bad path fails at its opening
            flags |= QM_LIST_SIMULATED;
        }
    Listing listing;
    char error[512] = "";
    if (qm_list_devices(flags, &listing.list, error, sizeof error) != QM_OK && m.options.all) {
        refuseRun(out, kExitIo, std::string("the attached devices could not be listed: ") + error);
        return out;
    }
    Chosen chosen;
    std::set<std::string> known;
    if (!chooseDevices(m.options, listing, chosen, known, out)) return out;
    startInitial(m, chosen);
    if (m.options.all && m.options.waitMs != 0 && !m.refused) waitForMore(m, flags, known);
    collect(m, out);
    return out;
}

Clock& realClock() {
    static SteadyClock clock;
    return clock;
}

namespace {
// One target for the whole process, as a signal handler gets no context of its own. Keep one
// InterruptCancels alive at a time, since each one sets and clears it.
std::atomic<Runner*> interruptTarget{nullptr};
void cancelOnInterrupt(int) {
    if (Runner* r = interruptTarget.load()) r->cancelAll();
}
}  // namespace

InterruptCancels::InterruptCancels(Runner& runner) {
    // The target is set before the handler is installed, so an interrupt that comes right after
    // finds the runner.
    interruptTarget.store(&runner);
    previous_ = std::signal(SIGINT, cancelOnInterrupt);
}

InterruptCancels::~InterruptCancels() {
    // The reverse order of the constructor: the old handler is back before the target is cleared.
    // If installing had failed, SIG_ERR is no handler to restore, and the default is set.
    std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
    interruptTarget.store(nullptr);
}

}  // namespace qm::gang
