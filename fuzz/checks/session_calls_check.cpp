/*
 * Turns a fuzz input into a simulated device, some firmware and at most 48 steps, and compares
 * what the session API says with what the device really holds. A step is either an API call,
 * judged right after it returns, or a disturbance of the device or its platform that later calls
 * run into. A tap on the device's answers records the memory map the session was given, which the
 * image checks then rely on. The device is described first, then opened, then tapped, and the
 * session is closed before the last look for open channels and events.
 */
#include "checks/session_calls_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <sstream>

#include "checks/byte_reader.h"
#include "checks/intel_hex.h"
#include "checks/scratch_file.h"
#include "checks/sim_device.h"
#include "common/wire.h"
#include "host/simulated.h"
#include "image/memory_map.h"
#include "quillmere.h"
#include "quillmere/session.h"
#include "sim/sim_platform.h"

namespace qm::fuzz {
namespace {

// Largest region the input can ask for, in address units: a few dozen read
// requests per pass.
constexpr std::uint32_t kMaxRegionUnits = 160;
// Bound of one call in virtual time: the longest fixed waits of an update, the
// ready wait's bound, and per report moved (or tried) a blocking transfer's
// bound plus the read-back's silence watchdog.
constexpr std::uint64_t kFixedWaitsUs = (5000 + 2500 + 5000 + 5000) * 1000ull;
constexpr std::uint64_t kPerReportUs = 30'000'000;
// Limits a reopen on its own, and is also added to the time bound of every other call in check().
constexpr std::uint64_t kOpenRetryUs = 3'000'000;


constexpr std::uint32_t kTransferErrors[4] = {sim::kErrorGenFailure, sim::kErrorInvalidHandle,
                                              sim::kErrorOperationAborted, sim::kErrorDeviceNotConnected};
constexpr std::uint32_t kOpenErrors[3] = {sim::kErrorAccessDenied, sim::kErrorFileNotFound, sim::kErrorGenFailure};

// The order matters twice: everything before ReadTransferError goes to call() and the rest to
// fault(), and an input byte modulo kOps picks the value. With 22 operations, byte 23 means Load.
// Adding or moving an entry changes what existing inputs do.
enum Op : std::uint8_t {
    Query, Load, Erase, WaitReady, Program, Verify, Read, Save, Reset, Update, Cancel, Reopen,
    ReadTransferError, WriteTransferError, FailedReport, IdentityChange, Unplug, OpenFault, MapChange,
    StopAnswering, ContractReset, FlipByte, kOps
};
// Must follow the order of Op, one name for each. A name left out at the end would be a null
// pointer, which go() would append to trail_.
const char* const kOpNames[kOps] = {"query", "load", "erase", "wait_ready", "program", "verify", "read", "save",
                                    "reset", "update", "cancel", "reopen", "read transfer error",
                                    "write transfer error", "failed report", "identity change", "unplug",
                                    "open fault", "map change", "stop answering", "IssueDeviceReset", "flip byte"};

// One run: the device, the session and what the checks need to know.
class Run {
public:
    explicit Run(ByteReader& in) : in_(in) {}
    // The first entry ends the steps in go(), but the step that made it may still add others, up
    // to eight.
    std::vector<std::string> problems;
    // Collects the statuses of the opens and of the checked calls when the caller wants them; null
    // otherwise.
    std::set<int>* reached = nullptr;

    void go();

private:
    void describeDevice();
    void call(Op op);
    void fault(Op op);
    void check(Op op, qm_status st, std::uint64_t startUs, std::size_t ioBefore, std::size_t erasesBefore,
               std::uint32_t boundMs, bool loadFailed);
    // The bytes pointer is what qm_get_image gave, not a copy, so images() builds the list anew
    // for each check and nothing keeps it across calls.
    struct Image {
        sim::RegionSpec region;
        const std::uint8_t* bytes;
        std::size_t size;
    };
    bool images(std::vector<Image>& out);
    void checkVerified(bool update);
    void checkImagesEqualDevice(const char* after, bool verifiedOnly);
    void checkSaved();
    void report(const std::string& what) {
        if (problems.size() < 8) problems.push_back(what + " (after " + trail_ + ")");
    }
    // Reports moved in both directions. The difference over a call scales its time bound, and no
    // difference shows that the call sent and read nothing.
    std::size_t io() const { return system_->reportWrites() + system_->reportReads(); }

    ByteReader& in_;
    std::string path_, trail_;
    // The device is this input's alone: the NAME is the same for every input
    // (a replay does what the fuzzer saw), and the device is forgotten when the
    // run ends, however it ends.
    ForgetSimulatedDevice forget_;
    host::SimulatedDevice sim_;
    // Both pointers are set in go() only after the path has been opened, so nothing may use them
    // before that.
    std::shared_ptr<sim::SimPlatform> system_;
    std::shared_ptr<sim::SimDevice> device_;
    // The identity at the start of the run. Every identity change starts from it, so changes do
    // not pile up.
    sim::Identity original_;
    qm_session* session_ = nullptr;
    // Bytes per address unit: 2 for family 2, otherwise 1. Region addresses and sizes are in
    // units, while firmware_, the images and the device's bytes are counted in bytes, so every
    // crossing multiplies by this.
    std::uint8_t b_ = 2;
    ihex::Bytes firmware_;
    std::string hexPath_ = scratchPath("in"), savePath_ = scratchPath("save");
    // Device behaviour the operations turn on.
    bool mapChangeAfterErase_ = false;
    // The total of answers_ from which the device falls silent; unset while it answers normally.
    std::optional<std::size_t> silentAfter_;
    std::size_t answers_ = 0;
    // Taken at the start of each call, so that an update's reset can be told from earlier ones.
    std::size_t resetsBefore_ = 0;
    const bool verbose_ = std::getenv("QM_FUZZ_VERBOSE") != nullptr;
    // Query answers the device sent during the current call, and the one the
    // session's map was last taken from.
    std::vector<sim::Report> queryAnswers_;
    bool fromLoaded_ = false;  // the update under way runs from the images loaded: it makes no query of the map
    // The whole query answer, from which images() works out the regions. Unset until a query
    // passes or an update makes its own, and again after a reopen, since a new session has no map
    // yet.
    std::optional<sim::Report> sessionAnswer_;
};

void Run::describeDevice() {
    // Bits 0-1 pick the family, 2-4 the packet size, 5-6 the busy time after an erase, and bit 7
    // the access-denied option. For example, 0x45 gives family 1, packet 16 and 3 ms.
    const std::uint8_t g = in_.byte();
    static constexpr std::uint8_t kFamilies[4] = {2, 1, 3, 2};
    static constexpr std::uint8_t kPackets[8] = {56, 16, 8, 58, 57, 2, 32, 12};
    static constexpr unsigned kBusyMs[4] = {0, 0, 3, 250};
    const std::uint8_t family = kFamilies[g & 3];
    b_ = family == 2 ? 2 : 1;
    std::ostringstream p;
    // The braces widen the byte-sized values to unsigned, because a stream would write a uint8_t
    // as a character and not as a number.
    p << "sim:fuzz-session?family=" << unsigned{family} << "&packet=" << unsigned{kPackets[(g >> 2) & 7]}
      << "&busy-after-erase=" << kBusyMs[(g >> 5) & 3] << "&serial=FUZZ&port=1-2";
    if (g & 0x80) p << "&access-denied=1";
    // Regions one after the other, with gaps, some at odd addresses.
    const std::size_t count = 1 + in_.byte() % 3;
    std::uint32_t next = 0;
    std::vector<sim::RegionSpec> regions;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t t = in_.byte();
        const std::uint16_t gap = in_.u16();
        const std::uint8_t s = in_.byte();
        static constexpr std::uint8_t kTypes[4] = {1, 1, 2, REGION_UNVERIFIED};
        // The gap is added to the end of the region before, so regions never overlap; bit 2 of the
        // type byte allows the full 16-bit gap, otherwise only its low byte counts. With t = 0,
        // gap = 0x0110 and s = 161, the first region starts at 16 and has 1 + 161 % 160 = 2 units,
        // so the next one starts at 18 or later.
        sim::RegionSpec r{kTypes[t & 3], next + (t & 4 ? gap : gap & 0xFFu), 1u + s % kMaxRegionUnits};
        next = r.address + r.size;
        regions.push_back(r);
        p << "&region=" << unsigned{r.type} << ":" << r.address << ":" << r.size;
        // The first region's type byte also says how the node behaves: writes
        // that block while the device is busy, answers that come late (after
        // a cancel or a timeout), at one of four latencies.
        if (i == 0 && (t & 0x08)) p << "&writes=blocking";
        if (i == 0 && (t & 0x10)) {
            static constexpr unsigned kLatencyUs[4] = {1000, 20000, 300000, 5500000};
            p << "&late-answers=on&answer-latency=" << kLatencyUs[(t >> 5) & 3];
        }
    }
    path_ = p.str();
    forget_.path = path_;
    // Firmware: a few runs of bytes, mostly inside the regions, some spilling out.
    for (std::size_t k = in_.byte() % 4; k > 0; --k) {
        const sim::RegionSpec& r = regions[in_.byte() % regions.size()];
        const std::uint16_t offset = in_.u16();
        const std::size_t length = in_.byte() % 40 + 1;
        const std::uint8_t seed = in_.byte();
        // Lets a run start up to two units past the region's end. A region of 10 units at two
        // bytes each gives a span of 25, so offsets go from 0 to 24 while the region's own bytes
        // end at 19.
        const std::uint64_t span = std::uint64_t{r.size} * b_ + 2 * b_ + 1;
        const std::uint64_t at = std::uint64_t{r.address} * b_ + offset % span;
        // Seed 0xFF makes a run of blank bytes, which a saved file may leave out. Other seeds give
        // a changing pattern: seed 0x10 gives 0x10, 0x8D, 0x2A and so on.
        for (std::size_t i = 0; i < length; ++i)
            firmware_[at + i] = seed == 0xFF ? 0xFF : static_cast<std::uint8_t>(seed ^ (i * 0x9Du));
    }
}

void Run::go() {
    describeDevice();
    if (verbose_) std::fprintf(stderr, "%s\n", path_.c_str());
    // Written once and not touched by the steps, so that every load or update from this path sees
    // the whole firmware.
    writeFile(hexPath_, ihex::encode(firmware_));
    char error[256];
    const qm_status opened = qm_open(path_.c_str(), &session_, error, sizeof error);
    if (reached) reached->insert(opened);
    Error e;
    // Asks for the device by the path just opened, to get the handles through which the run
    // watches and disturbs it. A path that names no device is reported before the status of
    // qm_open is looked at.
    if (!host::simulatedDevice(path_, sim_, e)) {
        report("the path " + path_ + " names no simulated device: " + e.message);
        return;
    }
    system_ = sim_.system;
    device_ = sim_.device;
    original_ = device_->identity;
    if (opened != QM_OK) {
        report(std::string("qm_open failed: ") + qm_status_name(opened) + ": " + error);
        return;
    }
    // Runs on each batch of answers before it goes out. The order is needed: the map is changed
    // and silence applied before the answer is recorded, so that queryAnswers_ holds only what was
    // really sent, in the form it was sent.
    device_->behaviour.rewriteAnswers = [this](const sim::Report& received, std::vector<sim::Report>& answers) {
        // The first region record starts at byte 4 with its type, followed by four address bytes
        // and four size bytes, so byte 9 is the low byte of that region's size. An answer with no
        // region is left alone.
        if (mapChangeAfterErase_ && received[1] == CMD_QUERY && device_->model().eraseCount() > 0)
            for (sim::Report& a : answers)
                if (a[4] != REGION_LIST_END) a[9] = static_cast<std::uint8_t>(a[9] + 1);  // region 0 grows
        // Tested before the batch is counted, so a batch goes out whole or not at all. With a
        // limit of 5 and 4 answers sent, a batch of 3 still goes out; the count is then 7 and the
        // next batch is dropped.
        if (silentAfter_ && answers_ >= *silentAfter_) answers.clear();
        answers_ += answers.size();
        if (received[1] == CMD_QUERY && !answers.empty()) queryAnswers_.push_back(answers.front());
    };
    for (std::size_t steps = 0; in_.left() > 0 && steps < 48 && problems.empty(); ++steps) {
        const Op op = static_cast<Op>(in_.byte() % kOps);
        // Extended before the step runs, so that a problem's text ends with the operation that
        // showed it.
        trail_ += trail_.empty() ? "" : ", ";
        trail_ += kOpNames[op];
        if (op < ReadTransferError) call(op);
        else fault(op);
    }
    qm_close(session_);
    session_ = nullptr;
    if (system_->openChannels() || system_->openEvents())
        report("left open after qm_close: " + std::to_string(system_->openChannels()) + " channels, " +
               std::to_string(system_->openEvents()) + " events");
    std::remove(hexPath_.c_str());
    std::remove(savePath_.c_str());
}

void Run::call(Op op) {
    // Handled apart because it replaces the session that check() would question. It takes no
    // operand byte, unlike the other calls.
    if (op == Reopen) {
        qm_close(session_);
        session_ = nullptr;
        sessionAnswer_.reset();
        char error[256];
        const std::uint64_t start = system_->nowUs();
        const qm_status st = qm_open(path_.c_str(), &session_, error, sizeof error);
        if (reached) reached->insert(st);
        if (verbose_) std::fprintf(stderr, "  reopen: %s %s\n", qm_status_name(st), error);
        if ((st == QM_OK) != (session_ != nullptr)) report("qm_open's status and session disagree");
        if (system_->nowUs() - start > kOpenRetryUs) report("qm_open took " + std::to_string(system_->nowUs() - start) + " us");
        if (system_->openChannels() || system_->openEvents()) report("qm_open left a channel or event open");
        return;
    }
    // After a reopen that failed, calls are skipped without taking an operand, so the next input
    // byte is read as an operation, until a reopen succeeds.
    if (!session_) return;
    const std::uint8_t operand = in_.byte();
    // These snapshots must come before the call: check() judges the call by how far the clock and
    // the counters have moved since.
    const std::uint64_t start = system_->nowUs();
    const std::size_t ioBefore = io(), erasesBefore = device_->model().eraseCount();
    resetsBefore_ = device_->model().resetCount();
    std::uint32_t boundMs = 0;
    bool loadFailed = false;
    qm_status st = QM_OK;
    queryAnswers_.clear();
    fromLoaded_ = false;
    switch (op) {
    case Query: {
        qm_memory_map map = QM_INIT(qm_memory_map);
        // Bit 0 decides whether the caller asks for the map or passes no place for it.
        st = qm_query(session_, operand & 1 ? &map : nullptr);
        break;
    }
    case Load: {
        // The firmware, a copy cut short, empty text, or a file that is not
        // there; from a file or from memory; with the load's flags or none.
        std::string file = hexPath_, text = ihex::encode(firmware_);
        // The top three bits give the length in eighths, so the cut never keeps the whole text.
        // Operand 0x61 cuts 80 characters to 80 * 3 / 8 = 30 and loads them from a file.
        if ((operand & 3) == 1) text.resize(text.size() * (operand >> 5) / 8);
        if ((operand & 3) == 2) text.clear();
        // The changed text goes to a file of its own, since hexPath_ must stay whole for later
        // steps.
        if ((operand & 3) == 1 || (operand & 3) == 2) writeFile(file = scratchPath("cut"), text);
        // Removed first, so that the name is sure to have no file behind it. This case is kept
        // away from the memory load below, whose text would be the full firmware.
        if ((operand & 3) == 3) std::remove((file = scratchPath("missing")).c_str());
        static constexpr std::uint32_t kFlags[4] = {0, QM_HEX_ACCEPT_NO_END_RECORD, QM_HEX_STRICT, QM_HEX_REFUSE_OUTSIDE};
        qm_load_options options = QM_INIT(qm_load_options);
        options.flags = kFlags[(operand >> 3) & 3];
        const qm_load_options* given = operand & 0x10 ? &options : nullptr;
        qm_hex_report r = QM_INIT(qm_hex_report);
        if ((operand & 4) && (operand & 3) != 3)
            st = qm_load_hex_memory(session_, text.data(), text.size(), given, &r);
        else
            st = qm_load_hex(session_, file.c_str(), given, &r);
        break;
    }
    case Erase: st = qm_erase(session_); break;
    case WaitReady: {
        static constexpr std::uint32_t kBounds[4] = {0, 1, 40, 3000};
        boundMs = kBounds[operand & 3];
        st = qm_wait_ready(session_, boundMs);
        // A bound of 0 goes to the API as it is, and the time check then allows 30000 ms for it;
        // Update does the same.
        if (boundMs == 0) boundMs = 30000;
        break;
    }
    case Program: st = qm_program(session_); break;
    case Verify: st = qm_verify(session_); break;
    case Read: st = qm_read(session_); break;
    case Save:
        // Without this, checkSaved() could read the file of an earlier save and take it for this
        // one's.
        std::remove(savePath_.c_str());
        st = qm_save_hex(session_, savePath_.c_str());
        break;
    case Reset: st = qm_reset(session_); break;
    case Update: {
        qm_update_options options = QM_INIT(qm_update_options);
        options.waits = operand & 1 ? QM_WAITS_FIXED : QM_WAITS_READY;
        options.ready_bound_ms = operand & 2 ? 50u : 0u;
        boundMs = options.ready_bound_ms ? options.ready_bound_ms : 30000;
        qm_hex_report r = QM_INIT(qm_hex_report);
        if (operand & 8) {
            // From the erase on, over what the last load left.
            fromLoaded_ = true;
            st = qm_update_loaded(session_, &options);
            if (st == QM_ERR_WRONG_STATE && io() != ioBefore) report("an update with nothing loaded sent a report");
        } else if (operand & 4) {
            const std::string text = ihex::encode(firmware_);
            st = qm_update_memory(session_, text.data(), text.size(), &options, &r);
        } else {
            st = qm_update(session_, hexPath_.c_str(), &options, &r);
        }
        // Tells check() that the update stopped at its file, in which case an erase is a problem
        // too.
        loadFailed = st == QM_ERR_HEX_FILE || st == QM_ERR_NOTHING_TO_PROGRAM;
        // A file refused before the erase: nothing follows the query, no reset either.
        if (loadFailed && device_->model().resetCount() != resetsBefore_) report("an update whose file did not load reset the device");
        break;
    }
    case Cancel: st = qm_cancel(session_); break;
    default: return;
    }
    check(op, st, start, ioBefore, erasesBefore, boundMs, loadFailed);
}

// Takes one operand byte for every operation, even where it is not used, and calls no check().
// Most cases only set up what later calls will meet; ContractReset and FlipByte act at once.
void Run::fault(Op op) {
    const std::uint8_t operand = in_.byte();
    switch (op) {
    case ReadTransferError: device_->behaviour.readErrorStatus[operand] = kTransferErrors[operand & 3]; break;
    case WriteTransferError: device_->behaviour.writeErrorStatus[operand] = kTransferErrors[operand & 3]; break;
    case FailedReport:
        // The number counts from the start of the run, so the failing report is one of the next
        // sixteen in its direction. With 10 writes so far, operand 7 picks write 10 + 1 + 3 = 14.
        if (operand & 1)
            system_->faults.failWriteNumber = system_->reportWrites() + 1 + (operand >> 1) % 16;
        else
            system_->faults.failReadNumber = system_->reportReads() + 1 + (operand >> 1) % 16;
        break;
    case IdentityChange: {
        // Operand values whose low two bits are 0 change nothing here, and so put the original
        // identity back.
        sim::Identity id = original_;
        if ((operand & 3) == 1) id.serialNumber += "-other";
        if ((operand & 3) == 2) id.portPath = "3-4";
        if ((operand & 3) == 3) id.revision = static_cast<std::uint16_t>(id.revision + 1);  // not who, only what version
        device_->identity = id;
        // The platform's list of interfaces carries its own copy of the identity, which has to
        // change along with the device's for the two to agree.
        for (sim::HidInterface& hid : system_->interfaces)
            if (hid.path == sim_.path) hid.identity = id;
        break;
    }
    case Unplug: system_->unplug(sim_.path); break;
    case OpenFault:
        if (operand & 0x80) {
            system_->faults.open = nullptr;
        } else {
            const std::size_t from = system_->channelsOpened() + operand % 4;
            const std::uint32_t code = kOpenErrors[(operand >> 2) % 3];
            // Every attempt numbered from here on fails, not just one, until an operand with bit 7
            // set lifts the fault. The values are captured by copy because the function outlives
            // this block.
            system_->faults.open = [from, code](const sim::OpenAttempt& a) { return a.number >= from ? code : 0u; };
        }
        break;
    case MapChange: mapChangeAfterErase_ = !(operand & 1); break;
    case StopAnswering:
        if (operand & 0x80) silentAfter_.reset();
        else silentAfter_ = answers_ + operand % 8;
        break;
    case ContractReset: {
        // The contract's export on the same system: its own search and opening.
        const std::size_t resetsBefore = device_->model().resetCount();
        {
            // The inner block ends the installation of the platform before the results are
            // checked.
            sim::ScopedPlatform installed(*system_);
            IssueDeviceReset();
            std::fflush(stdout);
        }
        // No reset at all is accepted, since an earlier fault may keep it from reaching the
        // device; only a second one is a problem.
        if (device_->model().resetCount() > resetsBefore + 1) report("IssueDeviceReset sent more than one reset");
        if (system_->openChannels() || system_->openEvents()) report("IssueDeviceReset left a channel or event open");
        break;
    }
    case FlipByte: {
        const auto& regions = device_->model().config().regions;
        const sim::RegionSpec& r = regions[operand % regions.size()];
        const std::uint64_t at = std::uint64_t{r.address} * b_ + (in_.u16() % (std::uint64_t{r.size} * b_));
        // The mask is never zero, so the byte really changes; operand 0 flips bit 0. The images
        // now differ from the device, and a later verify that passes over a stored byte changed
        // this way is caught by checkImagesEqualDevice().
        device_->model().writeByte(at, static_cast<std::uint8_t>(device_->model().readByte(at) ^ (operand | 1)));
        break;
    }
    default: break;
    }
}

// Goes from what must hold for any status, through the record of the session's map, to the
// contents, which are compared only when the call passed. The map comes before the early return
// because an update that fails later on has already made its query.
void Run::check(Op op, qm_status st, std::uint64_t startUs, std::size_t ioBefore, std::size_t erasesBefore,
                std::uint32_t boundMs, bool loadFailed) {
    if (reached) reached->insert(st);
    if (verbose_) std::fprintf(stderr, "  %s: %s %s\n", kOpNames[op], qm_status_name(st), qm_last_error(session_));
    const std::string name = qm_status_name(st);
    if (st < QM_OK || st > QM_ERR_IDENTITY) report("status " + std::to_string(st) + " is none of the API's");
    const std::string sentence = qm_last_error(session_);
    if ((st == QM_OK) != sentence.empty() && op != Cancel)
        report(name + " with the last error \"" + sentence + "\"");
    qm_error_detail detail = QM_INIT(qm_error_detail);
    if (op != Cancel && (qm_last_error_detail(session_, &detail) != QM_OK || detail.status != st))
        report(name + ", but the detail says " + qm_status_name(detail.status));
    if (st == QM_ERR_INTERNAL) report("QM_ERR_INTERNAL: " + sentence);
    if (system_->openChannels() || system_->openEvents())
        report(name + " left open: " + std::to_string(system_->openChannels()) + " channels, " +
               std::to_string(system_->openEvents()) + " events");
    const std::uint64_t took = system_->nowUs() - startUs;
    // The two extra reports leave room for transfers that were tried but not counted. A wait of 40
    // ms that moved 10 reports may take 17.5 + 3 + 0.04 + 12 * 30 = 380.54 seconds of virtual
    // time.
    const std::uint64_t bound = kFixedWaitsUs + kOpenRetryUs + std::uint64_t{boundMs} * 1000 +
                                kPerReportUs * (io() - ioBefore + 2);
    if (took > bound) report(name + " took " + std::to_string(took) + " us of virtual time, bound " + std::to_string(bound));
    const std::size_t erases = device_->model().eraseCount() - erasesBefore;
    // Only these two operations may erase; any other call that moves the erase count is a problem,
    // whatever its status.
    if (erases != 0 && op != Erase && op != Update) report(name + ": the device was erased");
    if (erases != 0 && loadFailed) report(name + ": an update whose file did not load erased the device");
    // An update that fails once the device is erased leaves it in its bootloader.
    if (op == Update && st != QM_OK && erases != 0 && device_->model().resetCount() != resetsBefore_)
        report(name + ": an update that failed after its erase reset the device");
    // The map the session now holds: the answer to a query that passed, or to
    // the update's own query (a query that fails keeps the map there was, or
    // leaves none, and then no call that needs one passes).
    if (op == Query && st == QM_OK && !queryAnswers_.empty()) sessionAnswer_ = queryAnswers_.back();
    // (The query of the ready wait after the erase gives the session no map.)
    if (op == Update && !fromLoaded_ && !queryAnswers_.empty()) sessionAnswer_ = queryAnswers_.front();
    if (st != QM_OK) return;
    if (op == Verify || op == Update) checkVerified(op == Update);
    if (op == Read) checkImagesEqualDevice("a read", false);
    if (op == Save) checkSaved();
}

// The regions of a query answer, as the session reads them.
std::vector<sim::RegionSpec> regionsOf(const sim::Report& answer) {
    std::vector<sim::RegionSpec> out;
    // Records are nine bytes long and start at byte 4. The list ends at the end mark or, when
    // every record is in use, with the last one.
    for (std::size_t k = 0; k < kQueryRegionRecords; ++k) {
        const std::uint8_t* r = &answer[4 + 9 * k];
        if (r[0] == REGION_LIST_END) break;
        // Little-endian: the bytes 10 01 00 00 in hexadecimal give 0x110. The upper bytes are
        // widened to 32 unsigned bits before the shift, so that a high top byte does not shift
        // into a sign bit.
        const auto le = [](const std::uint8_t* p) {
            return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
        };
        out.push_back({r[0], le(r + 1), le(r + 5)});
    }
    return out;
}

// The session's images with the regions they are for; false (with a problem
// reported) when they do not fit the map the session was last given.
bool Run::images(std::vector<Image>& out) {
    out.clear();
    if (!sessionAnswer_) return report("a call passed without a memory map"), false;
    const std::vector<sim::RegionSpec> regions = regionsOf(*sessionAnswer_);
    // Goes one index past the last region on purpose: that index must be refused, which shows that
    // the session has no more images than its map has regions.
    for (std::uint32_t i = 0; i <= regions.size(); ++i) {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        const qm_status st = qm_get_image(session_, i, &bytes, &size);
        if (i == regions.size()) {
            if (st != QM_ERR_INVALID_ARGUMENT) return report("an image beyond the map's regions"), false;
            break;
        }
        if (st != QM_OK || size != std::uint64_t{regions[i].size} * b_)
            return report("region " + std::to_string(i) + " has no image of its size"), false;
        out.push_back({regions[i], bytes, size});
    }
    return true;
}

void Run::checkVerified(bool update) {
    qm_device_state state{};
    qm_get_device_state(session_, &state);
    // A verify of images nobody programmed (blank ones, say) may pass; an
    // update that passes programmed, verified and reset the device.
    if (update && state != QM_DEVICE_RESET) report("an update passed, state " + std::to_string(state));
    checkImagesEqualDevice("a verify", true);
}

// Reads the device's memory straight from its model, so that planted transfer faults cannot
// disturb the comparison. Stops at the first difference, as one is enough to fail the run.
void Run::checkImagesEqualDevice(const char* after, bool verifiedOnly) {
    std::vector<Image> all;
    if (!images(all)) return;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Image& im = all[i];
        // A verify that passes says nothing about these regions, so they are compared only after a
        // read or a save.
        if (verifiedOnly && im.region.type == REGION_UNVERIFIED) continue;
        const std::uint64_t start = std::uint64_t{im.region.address} * b_;
        for (std::size_t o = 0; o < im.size; ++o) {
            // Filler bytes are no part of what the device stores, so they have nothing to be
            // compared with.
            if (isFillerByte(b_, start + o)) continue;
            const std::uint8_t device = device_->model().readByte(start + o);
            if (device != im.bytes[o]) {
                std::ostringstream s;
                s << "after " << after << " that passed, device byte address 0x" << std::hex << start + o << " holds 0x"
                  << unsigned{device} << " and region " << std::dec << i << "'s image 0x" << std::hex
                  << unsigned{im.bytes[o]};
                report(s.str());
                return;
            }
        }
    }
}

void Run::checkSaved() {
    // A save that passed must leave the images equal to the device, the unverified regions
    // included, as a read does.
    checkImagesEqualDevice("a save", false);
    const ihex::Decoded file = ihex::decode(readFile(savePath_));
    if (!file.ok) return report("the saved file is not strict Intel HEX: " + file.why);
    std::vector<Image> all;
    if (!images(all)) return;
    std::size_t matched = 0;
    for (const Image& im : all) {
        const std::uint64_t start = std::uint64_t{im.region.address} * b_;
        for (std::size_t o = 0; o < im.size; ++o) {
            const auto it = file.bytes.find(start + o);
            // The value a byte must have in the image if the file leaves it out: 0x00 for filler,
            // 0xFF for the rest. An absent byte with image value 0x12 is a problem; a blank byte
            // that is present is accepted as long as it equals the image.
            const std::uint8_t blank = isFillerByte(b_, start + o) ? 0x00 : 0xFF;
            if (it == file.bytes.end() ? im.bytes[o] != blank : it->second != im.bytes[o]) {
                std::ostringstream s;
                s << "the saved file " << (it == file.bytes.end() ? "leaves out" : "differs at") << " byte address 0x"
                  << std::hex << start + o << " (image 0x" << unsigned{im.bytes[o]} << ")";
                return report(s.str());
            }
            matched += it != file.bytes.end();
        }
    }
    // Regions that do not overlap count each file byte at most once, so a smaller count means
    // bytes elsewhere: 8 matched out of 10 leaves two outside.
    if (matched != file.bytes.size()) report("the saved file holds bytes outside every region");
}

}  // namespace

// The run keeps a reference to the reader, so the reader is declared first and outlives it. An
// empty result means that every check held.
std::vector<std::string> CheckSessionCallsInput(const std::uint8_t* data, std::size_t size, std::set<int>* reached) {
    ByteReader in(data, size);
    Run run(in);
    run.reached = reached;
    run.go();
    return run.problems;
}

}  // namespace qm::fuzz
