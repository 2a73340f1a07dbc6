/*
 * Carries out the host's device commands on a library session and records how each one ended in an
 * Outcome. openChosen() finds and opens the device, and the session it returns is passed to the
 * command functions, none of which closes it. A command queries the memory map first, because
 * loading a file, judging it and naming regions all depend on that map; an update or a verify then
 * loads the file into the session's images before the library programs or compares them. Progress
 * reaches the sink through a Relay, which also remembers the last stage so that a failure can be
 * given its step. Failures go through Outcome::fail(), and the facts gathered on the way stay in
 * the Outcome for the report and the log line.
 */
#include "flows.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "exit_codes.h"
#include "files.h"
#include "findings.h"
#include "images.h"
#include "input.h"
#include "terminal.h"
#include "text.h"

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

#ifndef QM_UDEV_RULE_INSTALLED
// Used when the build does not define the place itself; permissionAdvice() offers this file for
// copying.
#  define QM_UDEV_RULE_INSTALLED "/usr/local/lib/udev/rules.d/70-quillmere.rules"
#endif

#ifndef _WIN32
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace qm::cli {

using nlohmann::json;

// Sets the exit code, step, cause and status together and mirrors them in facts["error"]. That
// object is replaced as a whole, so extras such as a line or a code have to be added after this
// call. The status text is `statusName` if given, else the library's name of `st`, else "refused"
// when the host itself said no and `st` is QM_OK. `state` is left alone: callers set it where they
// know it.
void Outcome::fail(int code, std::string atStep, std::string why, qm_status st, std::string statusName) {
    exitCode = code;
    step = std::move(atStep);
    cause = std::move(why);
    status = st;
    facts["error"] = {{"step", step},
                      {"status", !statusName.empty() ? statusName : st != QM_OK ? qm_status_name(st) : "refused"},
                      {"message", cause}};
}

namespace {

// Relays the session's progress to the sink and remembers where the call stood.
struct Relay {
    // Borrowed; the sink has to outlive the relay.
    Sink* sink;
    // Means something only once `any` is true; until then it is just a starting value.
    qm_stage last = QM_STAGE_QUERY;
    bool any = false;
    std::uint64_t programmed = 0, verified = 0, read = 0;
};

// Called by the library with the Relay given to qm_set_progress() as `context`. The counts keep
// the highest value seen, so a report of 512 after one of 1024 leaves 1024, and they stay readable
// after the call has failed, which is how a broken update can still say how far it came.
extern "C" void QM_CALL relayProgress(void* context, qm_stage stage, std::uint64_t done, std::uint64_t total) {
    auto* r = static_cast<Relay*>(context);
    r->last = stage;
    r->any = true;
    if (stage == QM_STAGE_PROGRAM) r->programmed = std::max(r->programmed, done);
    if (stage == QM_STAGE_VERIFY) r->verified = std::max(r->verified, done);
    if (stage == QM_STAGE_READ) r->read = std::max(r->read, done);
    r->sink->progress(stage, done, total);
}

// The library's own step texts, shown with -v.
extern "C" void QM_CALL relayLog(void* context, qm_log_level level, const char* message) {
    // The order has to follow the numeric values of qm_log_level; a level outside 0 to 3 is shown
    // as "?" rather than read past the table.
    static const char* const names[] = {"error", "warning", "info", "debug"};
    const int k = static_cast<int>(level);
    static_cast<Sink*>(context)->trace(std::string("library ") + (k >= 0 && k < 4 ? names[k] : "?") + ": " +
                                       printable(message ? message : ""));
}

// The session is given the addresses of `relay` and `sink`, so both must be alive whenever it
// makes a call that reports progress or logs. The log callback is set only when the sink traces,
// which spares a quiet run the debug texts.
void attach(qm_session* session, Relay& relay, Sink& sink) {
    qm_set_progress(session, relayProgress, &relay);
    if (sink.tracing()) qm_set_log(session, relayLog, &sink, QM_LOG_DEBUG);
}

// Names the number space along with the number, since the same value means different things in
// each; an empty text means there is no such code to tell.
std::string codeText(const qm_error_detail& d) {
    switch (d.code_space) {
        case QM_CODE_WIN32: return "Windows error " + std::to_string(d.code);
        case QM_CODE_ERRNO: return "errno " + std::to_string(d.code);
        case QM_CODE_DEVICE: return "device answer " + std::to_string(d.code);
        case QM_CODE_HEX_FILE: return "HEX error " + std::to_string(d.code);
        default: return "";
    }
}

// Fills `outcome` from the session's last error, at `step`.
void failFromSession(qm_session* session, qm_status status, const std::string& step, const DeviceRecord& device,
                     Sink& sink, Outcome& outcome) {
    // The cause is the session's own sentence, or the status name when it has none. The device
    // state, if the session can tell it, goes into both the outcome and the choice of exit code;
    // if it cannot, the code is chosen from status and detail alone and outcome.state keeps its
    // earlier value. fail() copies the cause into facts["error"]["message"], so a later change to
    // outcome.cause does not reach the facts by itself.
    qm_error_detail d = QM_INIT(qm_error_detail);
    qm_last_error_detail(session, &d);
    std::string cause = printable(qm_last_error(session));
    if (cause.empty()) cause = qm_status_name(status);
    if (status == QM_ERR_UNPLUGGED && cause.find("unplugged") == std::string::npos)
        cause = "the device was unplugged or reset: " + cause;
    if (permissionDenied(d)) cause += "; " + permissionAdvice(device.path);
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    const bool known = qm_get_device_state(session, &state) == QM_OK;
    if (known) outcome.state = state;
    outcome.fail(known ? exitCodeFor(status, d, state) : exitCodeFor(status, d), step, cause, status);
    // Added after fail(), which would otherwise have thrown them away.
    outcome.facts["error"]["code_space"] = static_cast<int>(d.code_space);
    outcome.facts["error"]["code"] = d.code;
    sink.trace(std::string(qm_status_name(status)) + (d.code_space ? " (" + codeText(d) + ")" : ""));
}

// The region count is held against QM_MAX_REGIONS as well, so that the loop stays within the map's
// array whatever count it carries. Sizes are in address units: 0x8000 units at 2 bytes each are
// told as 65536 bytes, multiplied in 64 bits so that a large region does not overflow.
json regionsJson(const qm_memory_map& map) {
    json list = json::array();
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        list.push_back({{"index", i},
                        {"type", r.type},
                        {"address", r.address},
                        {"size", r.size},
                        {"bytes", std::uint64_t{r.size} * map.bytes_per_address},
                        {"verified", r.type != QM_REGION_UNVERIFIED}});
    }
    return list;
}

// Exact multiples of 1024 are told in KiB, larger sizes from 10240 are rounded to the nearest KiB,
// and small uneven ones stay exact: 2048 gives "2 KiB", 11000 gives (11000 + 512) / 1024 = "11
// KiB", and 1536 gives "1536 bytes".
std::string sizeText(std::uint64_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    if (bytes >= 10240) return std::to_string((bytes + 512) / 1024) + " KiB";
    return countOf(bytes, "byte");
}

// The first exchange of each command here that needs the map. `map` is initialised again before
// the call, and on false it must not be used: `outcome` already holds the failure and the caller
// just returns.
bool query(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome, qm_memory_map& map) {
    map = QM_INIT(qm_memory_map);
    const qm_status st = qm_query(session, &map);
    if (st != QM_OK) {
        failFromSession(session, st, "query", device, sink, outcome);
        return false;
    }
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i)
        total += std::uint64_t{map.regions[i].size} * map.bytes_per_address;
    sink.step("device memory: " + std::to_string(map.region_count) + (map.region_count == 1 ? " region, " : " regions, ") +
              sizeText(total));
    outcome.facts["regions"] = regionsJson(map);
    return true;
}

json rangesJson(const qm_byte_range* ranges, std::uint32_t count) {
    json list = json::array();
    for (std::uint32_t i = 0; i < count; ++i) list.push_back({{"first", ranges[i].first}, {"end", ranges[i].end}});
    return list;
}

// The library names text loaded from memory "(in memory)": the file it came
// from, here; a sentence that does not name the file is told as the file's.
std::string withFileName(std::string text, const InputHex& file) {
    const std::string shown = file.shown();
    text = withSourceName(std::move(text), shown);
    if (text.find(shown) == std::string::npos) text = "the HEX file " + shown + ": " + text;
    return text;
}

// The file's facts once the loader read it: its size and checksums, of the
// bytes exactly as they were read.
void takeReport(InputHex& file, const qm_hex_report& report, Sink& sink, Outcome& outcome) {
    file.report = report;
    file.sha256 = lowerHex(report.sha256, sizeof report.sha256);
    char crc[12];
    // Eight digits and the NUL; the leading zeros are kept so that checksums compare as text.
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(report.crc32));
    file.crc32 = crc;
    outcome.facts["file"] = {{"path", printable(file.path)}, {"sha256", file.sha256}, {"crc32", file.crc32},
                             {"bytes", report.input_bytes}};
    sink.trace("file " + file.shown() + ": " + std::to_string(report.input_bytes) + " bytes, sha256 " +
               file.sha256 + ", crc32 " + file.crc32);
}

}  // namespace

// The faults of the file itself, whatever the device: unreadable (66),
// malformed, empty, without an end-of-file record or without data (65).
// `st` and `text` are the load's or the check's status and sentence.
bool refuseFileFault(const InputHex& file, qm_status st, const std::string& text, Outcome& outcome) {
    // Judges file.report, so takeReport() must have run before. The order of the tests matters: an
    // empty file also lacks the end-of-file record and the data, and it should be called empty; a
    // cut file may lack data too, and there the missing record is the better explanation. True
    // means `outcome` is filled; the device state is left to the caller.
    const qm_hex_report& report = file.report;
    const std::string shown = file.shown();
    if (st == QM_ERR_HEX_FILE) {
        const bool unreadable = report.error == QM_HEX_OPEN_FAILED || report.error == QM_HEX_READ_FAILED;
        outcome.fail(unreadable ? kExitNoInput : kExitBadInput, "file check", withFileName(printable(text), file), st);
        // A file that could not be opened or read has no line to point at.
        if (!unreadable) outcome.facts["error"]["line"] = report.error_line;
        return true;
    }
    if (st != QM_OK && st != QM_ERR_NOTHING_TO_PROGRAM) return false;  // not the file's: the caller tells it
    if (report.input_bytes == 0) {
        outcome.fail(kExitBadInput, "file check",
                     "the HEX file " + shown + " is empty (a FIFO nobody writes to reads as empty); nothing was touched",
                     QM_OK, "empty");
        return true;
    }
    if (!report.end_of_file_record) {
        outcome.fail(kExitBadInput, "file check",
                     "the HEX file " + shown + " ends without an end-of-file record (a cut download looks like this); nothing was touched",
                     QM_OK, "no end-of-file record");
        return true;
    }
    // Dropped bytes count as data here. A file whose bytes all miss the device is not an empty
    // file; load() tells that case in other words.
    if (report.bytes_placed + report.bytes_dropped == 0) {
        outcome.fail(kExitBadInput, "file check", "the HEX file " + shown + " holds no data", QM_OK, "empty");
        return true;
    }
    return false;
}

namespace {

// Loads the file into the session (the library reads it once, from its
// path) and judges the load's report: a refusal fills `outcome` and returns
// false. Nothing is sent to the device.
bool load(qm_session* session, const DeviceRecord& device, InputHex& file, JudgeRules rules, std::uint32_t flags,
          Sink& sink, Outcome& outcome, const qm_memory_map& map, qm_hex_report& report) {
    // Works in stages, each able to end the command: bring the input in, let the library parse it,
    // refuse faults of the file, refuse a file with nothing for this device, pass on other library
    // errors, and at last judge what was dropped. The facts are filled between the stages, so a
    // refused file still appears in them with its size and checksums.
    report = QM_INIT(qm_hex_report);
    std::string error;
    if (const int code = file.hold(error)) {
        // The reading failed before the library was involved, so the status name is derived from
        // the exit code: no input, an interruption, or else content that is not HEX text.
        outcome.fail(code, "file check", error + "; nothing was erased", QM_OK, code == kExitNoInput ? "unreadable" : code == kExitInterrupted ? "interrupted" : "not HEX text");
        outcome.state = QM_DEVICE_UNTOUCHED;
        return false;
    }
    qm_load_options options = QM_INIT(qm_load_options);
    options.flags = flags | QM_HEX_ACCEPT_NO_END_RECORD;  // told below in words of its own
    const qm_status st = file.load(session, &options, report);
    // Before the judging, since refuseFileFault() reads the report from `file`, not from the local
    // one.
    takeReport(file, report, sink, outcome);
    if (refuseFileFault(file, st, qm_last_error(session), outcome)) {
        outcome.state = QM_DEVICE_UNTOUCHED;
        return false;
    }
    outcome.facts["dropped"] = rangesJson(report.dropped, report.dropped_range_count);
    outcome.facts["bytes_dropped"] = report.bytes_dropped;
    outcome.facts["bytes_in_file"] = report.bytes_placed + report.bytes_dropped;
    outcome.facts["bytes_not_programmed"] = bytesNotProgrammed(report, map, flags & QM_HEX_LEAVE_OUT_UNVERIFIED);
    if (st == QM_ERR_NOTHING_TO_PROGRAM) {
        // Tells a file that has nothing for this device from one whose only data --skip-config
        // took away; the second user needs to hear about the option and not about a wrong file.
        const bool onlyLeftOut = (flags & QM_HEX_LEAVE_OUT_UNVERIFIED) && setsConfiguration(map, report);
        outcome.fail(kExitBadInput, "file check",
                     "the HEX file " + file.shown() +
                         (onlyLeftOut ? " holds data only for the configuration regions, which --skip-config leaves out"
                                      : " holds no data for this device's memory") +
                         "; nothing was erased",
                     st);
        outcome.state = QM_DEVICE_UNTOUCHED;
        return false;
    }
    if (st != QM_OK) {
        // failFromSession() knows nothing of the file, so the name is worked into the cause
        // afterwards and copied to the facts again.
        failFromSession(session, st, "file check", device, sink, outcome);
        outcome.cause = withFileName(outcome.cause, file);
        outcome.facts["error"]["message"] = outcome.cause;
        return false;
    }
    // A file that loses bytes here is checked at the other width too: one
    // that fits exactly there was built for the other family.
    qm_hex_report other = QM_INIT(qm_hex_report);
    // Skipped when no byte was lost, as there is then nothing to explain. judgeLoad() gets a null
    // pointer both in that case and when the second check could not be made.
    const bool otherChecked = bytesLost(report) > 0 && checkOtherWidth(file, map, options.flags, other);
    const Judgement j = judgeLoad(report, map, file.shown(), rules, otherChecked ? &other : nullptr);
    if (j.exit) {
        outcome.fail(j.exit, "file check", j.refusal, QM_OK, j.status);
        outcome.state = QM_DEVICE_UNTOUCHED;
        return false;
    }
    for (const std::string& w : j.warnings) sink.warning(w);
    // After any told before the load (a configuration region that could not be read).
    for (const std::string& w : j.warnings) outcome.facts["warnings"].push_back(w);
    // With no warning at all the key would be absent; an empty array gives readers of the report
    // the same shape each time.
    if (!outcome.facts.contains("warnings")) outcome.facts["warnings"] = json::array();
    return true;
}

// Must run after a successful load, when the images hold what the file sets. Regions without an
// image are passed over, which is why an entry carries its region index: with an image missing for
// region 1, the second entry may be region 2.
void imageChecksums(qm_session* session, const qm_memory_map& map, Outcome& outcome) {
    json list = json::array();
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (qm_get_image(session, i, &bytes, &size) != QM_OK || !bytes) continue;
        char text[12];
        // The first argument is zlib's starting value for a new checksum.
        std::snprintf(text, sizeof text, "%08lx", ::crc32(0L, bytes, static_cast<uInt>(size)));
        list.push_back({{"region", i}, {"crc32", text}});
    }
    outcome.facts["image_crc32"] = list;
}


// A configuration region as the device holds it, read before the load.
struct RegionCopy {
    std::uint32_t region;
    std::vector<std::uint8_t> bytes;
};

// Whether a failed read is the device's: it did not answer, or could not be
// reached (rather than the host running out of memory).
bool deviceFailure(qm_status st) {
    // Cancelling is listed although it is no fault of the device, because it must end the update
    // in the same place; readConfigRegions() gives it its own wording. A status not listed counts
    // as the host's trouble and leads only to a warning.
    switch (st) {
        case QM_ERR_OPEN:
        case QM_ERR_WRITE:
        case QM_ERR_READ:
        case QM_ERR_TRANSFER:
        case QM_ERR_NO_ANSWER:
        case QM_ERR_BAD_ANSWER:
        case QM_ERR_UNPLUGGED:
        case QM_ERR_IDENTITY:
        case QM_ERR_DEVICE_CHANGED:
        case QM_ERR_CANCELLED: return true;
        default: return false;
    }
}

// The device's configuration regions (of type QM_REGION_UNVERIFIED), one
// region read each, nothing else: small copies, read before the load fills
// the images with the file's values. Nothing has been erased yet, so a
// device that does not answer a read (or cannot be reached) ends the update
// here with the device untouched, naming the region whose read went
// unanswered (false, `outcome` filled). A region that cannot be read for
// another reason is a warning, and its values are shown without the current ones.
bool readConfigRegions(qm_session* session, const qm_memory_map& map, const DeviceRecord& device, Sink& sink,
                       Outcome& outcome, std::vector<RegionCopy>& copies) {
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        if (map.regions[i].type != QM_REGION_UNVERIFIED) continue;
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        char where[96];
        std::snprintf(where, sizeof where, "configuration region %u (%u address units from 0x%X)",
                      static_cast<unsigned>(i), static_cast<unsigned>(map.regions[i].size),
                      static_cast<unsigned>(map.regions[i].address));
        // One failed read has two ways on: a device failure stops the update, any other failure
        // gives up this region's current values and goes to the next.
        const qm_status st = qm_read_region(session, i);
        if (st != QM_OK && deviceFailure(st)) {
            failFromSession(session, st, "configuration read", device, sink, outcome);
            // Reworded because the session's sentence does not tell which region was being read or
            // that the flash is intact. The original cause is kept inside the new one, except
            // after an interruption, where it would add nothing.
            outcome.cause = st == QM_ERR_CANCELLED ? std::string("interrupted; nothing was erased")
                                                   : std::string("the read of the current values of ") + where +
                                                         " went unanswered: " + outcome.cause + "; nothing was erased";
            outcome.facts["error"]["message"] = outcome.cause;
            outcome.facts["error"]["region"] = i;
            // Only reads were sent so far, so this holds whatever state failFromSession() took
            // from the session.
            outcome.state = QM_DEVICE_UNTOUCHED;
            return false;
        }
        // The image is asked for only after a read that succeeded; the order of the conditions
        // keeps stale contents from being taken for the device's.
        if (st != QM_OK || qm_get_image(session, i, &bytes, &size) != QM_OK || !bytes) {
            const std::string warning = std::string("the current values of ") + where + " could not be read (" +
                                        printable(qm_last_error(session)) + "); they are shown without them";
            sink.warning(warning);
            outcome.facts["warnings"].push_back(warning);
            continue;
        }
        copies.push_back({i, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    return true;
}

// Joins each value of the file with what the device held at the same address. `current` stays
// unset where the region could not be read or its copy ends too early, and showConfig() then
// reports null.
void takeCurrentValues(const qm_memory_map& map, const std::vector<RegionCopy>& copies, std::vector<ConfigValue>& values) {
    const std::uint32_t b = map.bytes_per_address;
    for (const RegionCopy& c : copies)
        for (ConfigValue& v : values) {
            // The offset in address units. With a region at 0x100 and 2 bytes per address, a value
            // at 0x102 is unit 2, and the copy must hold (2 + 1) * 2 = 6 bytes to cover it. For a
            // value of another region the difference is meaningless, so it is used only after the
            // region has been compared.
            const std::uint64_t unit = v.address - map.regions[c.region].address;
            if (v.region == c.region && (unit + 1) * b <= c.bytes.size()) v.current = unitValue(c.bytes.data(), unit, b);
        }
}

bool hasConfigRegion(const qm_memory_map& map) {
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i)
        if (map.regions[i].type == QM_REGION_UNVERIFIED) return true;
    return false;
}

// Adds to `out` rather than replacing it, and sends the same values to the sink as readable text.
void showConfig(const std::vector<ConfigValue>& values, std::uint32_t bytesPerAddress, Sink& sink, json& out) {
    for (const ConfigValue& v : values)
        out.push_back({{"address", v.address}, {"value", v.value}, {"current", v.current ? json(*v.current) : json(nullptr)}});
    sink.step(configText(values, bytesPerAddress, true));
}

// The error_code form does not throw on a path that cannot be looked at; such a path counts as
// absent, as does an empty one.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(std::filesystem::u8path(path), ec);
}

// An empty serial or port matches any device, and when both are given both must agree. The path is
// not compared, since openOnce() opens a chosen path directly.
bool fitsChoice(const DeviceRecord& d, const DeviceChoice& choice) {
    return (choice.serial.empty() || d.serial == choice.serial) && (choice.port.empty() || d.port == choice.port);
}

// The path of the one listed device a match names ("the device" when the
// listing does not tell).
std::string matchedPath(const DeviceChoice& choice) {
    std::vector<DeviceRecord> all;
    std::string ignored;
    std::string found;
    if (listDevices(choice.listFlags, all, ignored))
        for (const DeviceRecord& d : all)
            if (fitsChoice(d, choice)) {
                // A second match makes the answer ambiguous, and a path that may be the wrong one
                // would be worse advice than none.
                if (!found.empty()) return "the device";
                found = d.path;
            }
    return found.empty() ? "the device" : found;
}

}  // namespace

#ifndef _WIN32
namespace {

// Only root and this user can change the file at `path` or any folder above
// it (a folder others may write to is fine only with its sticky bit, as /tmp
// has): a file fit to be copied with sudo.
bool onlyRootOrUserCanChange(const std::string& path) {
    // Links are resolved first, so that the walk below goes through the folders that really hold
    // the file and not through those of a link's name.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string at(real);
    std::free(real);
    const uid_t me = ::geteuid();
    // Goes up from the file to the root. For /usr/local/x.rules the steps are the file,
    // /usr/local, /usr and "/". `file` is true in the first round only, because the sticky bit
    // excuses a shared folder but not a shared file. The root is tested like the rest before the
    // walk may end with true.
    for (bool file = true;; file = false) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != me)) return false;
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && (file || (st.st_mode & S_ISVTX) == 0)) return false;
        if (at == "/") return true;
        const std::size_t slash = at.rfind('/');
        // The slash at index 0 is itself the parent, so "/usr" becomes "/" and not an empty
        // string.
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

}  // namespace
#endif

// Builds a sentence part that is appended after a failed open. On Linux it depends on what is
// installed: with a rule in one of the folders the cure is to replug or reload, without one it is
// to install the rule. Null arguments mean the system's own folders and the built-in place of the
// rule; other values let a caller look elsewhere.
std::string permissionAdvice(const std::string& path, const std::vector<std::string>* rulesDirs,
                             const std::string* installedRule) {
#ifdef _WIN32
    (void)rulesDirs;
    (void)installedRule;
    return "permission to open " + printable(path) + " was refused; close any other program that uses the device";
#else
    static const std::vector<std::string> systemDirs = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                                        "/lib/udev/rules.d"};
    const std::vector<std::string>& dirs = rulesDirs ? *rulesDirs : systemDirs;
    const std::string head = "permission to open " + printable(path) + " was refused; ";
    const std::string remote =
        " A user who is not at the local seat (over SSH, say) gets no access from uaccess: add a rule with "
        "GROUP=\"plugdev\", MODE=\"0660\" for the device and add that user to the group.";
    for (const std::string& dir : dirs) {
        const std::string rule = dir + "/70-quillmere.rules";
        if (fileExists(rule))
            return head + "the udev rule " + rule +
                   " is installed: replug the device, or run 'sudo udevadm control --reload && sudo udevadm trigger'; "
                   "its uaccess tag gives access to the user logged in at the local seat." + remote;
    }
    // Missing: copied from where this installation put it (a prefix whose
    // rules folder udev does not read), when nobody else can have changed it;
    // else the package that holds it.
    const std::string installed = installedRule ? *installedRule : std::string(QM_UDEV_RULE_INSTALLED);
    // The command line is offered only if the copy exists and passes the ownership walk, since it
    // asks the user to install that file as root.
    const std::string install =
        fileExists(installed) && onlyRootOrUserCanChange(installed)
            ? "install the udev rule that gives the logged-in user access: sudo cp " + printable(installed) +
                  " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger"
            : "install the quillmere-udev package (it holds the rule)";
    return head + "no udev rule for the device is installed; " + install + ", then replug the device." + remote;
#endif
}

// No default case, so that a compiler can warn when a state is added to the enum; a value outside
// it falls through to the last sentence.
std::string stateSentence(qm_device_state state) {
    switch (state) {
        case QM_DEVICE_UNTOUCHED: return "the device is untouched";
        case QM_DEVICE_ERASED: return "the device is erased; run the update again to program it";
        case QM_DEVICE_PARTLY_PROGRAMMED:
            return "the device is partly programmed; it stays in its bootloader: run the update again to program it";
        case QM_DEVICE_PROGRAMMED: return "the device is programmed but not verified; run verify, or the update again";
        case QM_DEVICE_VERIFY_FAILED:
            return "the device was programmed but its memory differs from the file; it stays in its bootloader: run the update again";
        case QM_DEVICE_VERIFIED:
            return "the device is programmed and verified but was not reset; reset it (quillmere reset) or replug it";
        case QM_DEVICE_RESET: return "the device is programmed, verified and reset";
    }
    return "the device's state is unknown";
}

std::string failureLine(const std::string& command, const Outcome& o) {
    // The library's sentence may begin as this line does ("verify failed:
    // ..."): said once.
    std::string cause = o.cause;
    for (const std::string& lead : {command + " failed: ", o.step + " failed: "})
        for (std::size_t at = cause.find(lead); !o.step.empty() && at != std::string::npos; at = cause.find(lead, at))
            if (at == 0 || cause.compare(at - 2, 2, ": ") == 0) cause.erase(at, lead.size());
            else at += lead.size();
    // The step is left out when it is missing or would repeat the command: "update failed at
    // erase: ...", but "verify failed: ...".
    return command + " failed" + (o.step.empty() || o.step == command ? "" : " at " + o.step) + ": " + cause;
}

// On failure `devices` keeps what it held and `error` receives the library's text. A successful
// call with nothing attached returns true and an empty list, so callers have to look at both.
bool listDevices(std::uint32_t flags, std::vector<DeviceRecord>& devices, std::string& error) {
    char text[512] = "";
    qm_device_list* list = nullptr;
    if (qm_list_devices(flags, &list, text, sizeof text) != QM_OK) {
        error = printable(text);
        return false;
    }
    devices.clear();
    for (std::size_t i = 0; i < qm_device_list_count(list); ++i) {
        const qm_device_info* d = qm_device_list_item(list, i);
        DeviceRecord r;
        // The record takes its own copies because the strings belong to the list, which is freed
        // below; a null string becomes an empty one.
        r.path = d->path ? d->path : "";
        r.serial = d->serial_number ? d->serial_number : "";
        r.port = d->port_path ? d->port_path : "";
        r.hasRevision = d->has_revision != 0;
        r.revision = d->revision;
        r.simulated = d->simulated != 0;
        devices.push_back(r);
    }
    qm_device_list_free(list);
    return true;
}

// Path, port and serial come from outside and pass through printable() before they reach a
// terminal. A device of which only the path is known reads "/dev/hidraw0 (port unknown, no
// serial)".
std::string describeDevice(const DeviceRecord& d) {
    std::string text = printable(d.path) + " (";
    text += d.port.empty() ? "port unknown" : "port " + printable(d.port);
    text += d.serial.empty() ? ", no serial" : ", serial " + printable(d.serial);
    if (d.hasRevision) text += ", revision " + hexAddress(d.revision, 4);
    return text + ")";
}

// An unknown revision is null and not 0, because 0 could be a real revision.
json deviceJson(const DeviceRecord& d) {
    return {{"path", printable(d.path)},
            {"port", printable(d.port)},
            {"serial", printable(d.serial)},
            {"revision", d.hasRevision ? json(d.revision) : json(nullptr)},
            {"simulated", d.simulated}};
}

// Starts from a fresh InputHex, so nothing of an earlier file survives in it. The path is put in
// the facts before the check, which lets a refusal name its file.
bool checkHexInput(const std::string& path, InputHex& input, Outcome& outcome) {
    input = InputHex{};
    input.path = path;
    outcome.facts["file"] = {{"path", printable(path)}};
    std::string error;
    if (const int code = checkInput(path, error, &input.regular)) {
        // The exit code alone cannot tell an empty file from one that is not HEX text. The
        // difference is read from the words " is empty" in checkInput()'s sentence, so a change of
        // that wording also changes the status name reported here.
        outcome.fail(code, "file check", error, QM_OK,
                     code == kExitNoInput                            ? "unreadable"
                     : code == kExitUsage                            ? "usage"
                     : error.find(" is empty") != std::string::npos ? "empty"
                                                                     : "not HEX text");
        return false;
    }
    return true;
}

// Lets a fault of the file take the place of an outcome that is already there. True means
// `outcome` was replaced by the file's failure; false leaves it as it was, although `input` has by
// then taken the report and checksums. No session is needed, as the check runs on the file alone.
bool fileFaultFirst(InputHex& input, Sink& sink, Outcome& outcome) {
    // The format does not depend on the device: checked against a one-unit map.
    qm_memory_map probe = QM_INIT(qm_memory_map);
    probe.bytes_per_address = 1;
    probe.bytes_per_packet = 56;
    probe.region_count = 1;
    // Nearly all data of a real file misses so small a map and is counted as dropped, which
    // refuseFileFault() still accepts as data.
    probe.regions[0] = {1, 0, 1};
    qm_hex_report report = QM_INIT(qm_hex_report);
    qm_load_options options = QM_INIT(qm_load_options);
    options.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    std::string text;
    if (const int code = input.hold(text)) {
        // A new Outcome, so that no exit code, state or cause of the earlier one remains. Its
        // facts are carried over without the device, which has no part in a fault of the file.
        Outcome failed;
        failed.facts = outcome.facts;
        failed.facts.erase("device");
        failed.fail(code, "file check", text, QM_OK, code == kExitNoInput ? "unreadable" : code == kExitInterrupted ? "interrupted" : "not HEX text");
        outcome = std::move(failed);
        return true;
    }
    const qm_status st = input.check(probe, &options, report, text);
    Outcome file;
    file.facts = outcome.facts;
    takeReport(input, report, sink, file);
    // The new outcome is thrown away here when the file is in order.
    if (!refuseFileFault(input, st, text, file)) return false;
    file.facts.erase("device");
    outcome = std::move(file);
    return true;
}

namespace {

// One attempt without waiting. A given path wins and the serial and port are then not looked at;
// otherwise the library matches by them. The result is null on any failure, and `st` tells
// openChosen() whether trying again makes sense.
qm_session* openOnce(const DeviceChoice& choice, qm_status& st, std::string& cause) {
    char error[1024] = "";
    qm_session* session = nullptr;
    if (!choice.path.empty()) {
        st = qm_open(choice.path.c_str(), &session, error, sizeof error);
    } else {
        qm_match match = QM_INIT(qm_match);
        match.flags = choice.listFlags;
        match.serial_number = choice.serial.empty() ? nullptr : choice.serial.c_str();
        match.port_path = choice.port.empty() ? nullptr : choice.port.c_str();
        st = qm_open_match(&match, &session, error, sizeof error);
    }
    cause = printable(error);
    return st == QM_OK ? session : nullptr;
}

// Fills the record from the open session, so that it describes the device that was really opened.
// If the identity cannot be had, only the path the user gave is taken, which is empty for a match
// by serial or port.
void takeIdentity(qm_session* session, const DeviceChoice& choice, DeviceRecord& chosen) {
    qm_device_info info = QM_INIT(qm_device_info);
    if (qm_get_identity(session, &info) != QM_OK) {
        chosen.path = choice.path;
        return;
    }
    chosen.path = info.path ? info.path : choice.path;
    chosen.serial = info.serial_number ? info.serial_number : "";
    chosen.port = info.port_path ? info.port_path : "";
    chosen.hasRevision = info.has_revision != 0;
    chosen.revision = info.revision;
    chosen.simulated = info.simulated != 0;
}

// Several devices fit the choice: refused, with the candidates.
void refuseAmbiguous(const DeviceChoice& choice, Outcome& outcome) {
    std::vector<DeviceRecord> all;
    std::string ignored;
    json list = json::array();
    std::string names;
    if (listDevices(choice.listFlags, all, ignored))
        for (const DeviceRecord& d : all)
            if (fitsChoice(d, choice)) {
                names += "\n  " + describeDevice(d);
                list.push_back(deviceJson(d));
            }
    // The devices are listed again after the failed open, and some may have gone in between. With
    // one or none left the number would contradict the sentence, so it says "several" instead.
    const std::string text = (list.size() > 1 ? std::to_string(list.size()) + " bootloaders are attached" : std::string("several bootloaders are attached")) +
                             "; choose one with --device PATH, --port PORT or --serial TEXT:" + names;
    outcome.fail(kExitUsage, "device choice", text, QM_ERR_AMBIGUOUS, "several devices");
    outcome.facts["candidates"] = list;
    outcome.state = QM_DEVICE_UNTOUCHED;
}

// A refusal for lack of rights is recognised by the words of the library's text and gets an exit
// code and advice of its own; other failures keep the code that belongs to their status.
void refuseOpen(const DeviceChoice& choice, qm_status st, std::string cause, Outcome& outcome) {
    qm_error_detail none = QM_INIT(qm_error_detail);
    int code = exitCodeFor(st, none);
    std::string lower = cause;
    // The parameter is unsigned char because tolower() is undefined for the negative values a
    // plain char can have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("permission") != std::string::npos || lower.find("access denied") != std::string::npos ||
        lower.find("access is denied") != std::string::npos) {
        code = kExitPermission;
        cause += "; " + permissionAdvice(choice.path.empty() ? matchedPath(choice) : choice.path);
    }
    outcome.fail(code, "open", cause, st);
    outcome.state = QM_DEVICE_UNTOUCHED;
}

void refuseNotFound(const DeviceChoice& choice, Outcome& outcome) {
    std::string what = "no bootloader device";
    if (!choice.path.empty()) what += " at " + printable(choice.path);
    if (!choice.port.empty()) what += " on port " + printable(choice.port);
    if (!choice.serial.empty()) what += " with serial " + printable(choice.serial);
    what += choice.waitMs ? " appeared in time" : " is attached";
    std::vector<DeviceRecord> all;
    std::string ignored;
    // Other devices are named only if the choice was narrowed; they show the user that a wrong
    // port or serial, and not a missing device, may be the reason.
    if ((!choice.path.empty() || !choice.port.empty() || !choice.serial.empty()) && listDevices(choice.listFlags, all, ignored) &&
        !all.empty()) {
        what += " (attached:";
        for (const DeviceRecord& d : all) what += " " + describeDevice(d);
        what += ")";
    }
    outcome.fail(kExitNoDevice, "device search", what, QM_ERR_NOT_FOUND);
}

}  // namespace

// Tries to open until it succeeds, fails for good or runs out of time. Only "not found" is worth
// another attempt: an ambiguous choice or a refused open ends the search at once. Null means
// `outcome` is filled; `chosen` and the device facts are set on success only.
qm_session* openChosen(const DeviceChoice& choice, Sink& sink, DeviceRecord& chosen, Outcome& outcome) {
    const auto started = std::chrono::steady_clock::now();
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto deadline = started + std::chrono::milliseconds(choice.waitMs.value_or(0));
    bool announcedWait = false;
    for (;;) {
        qm_status st = QM_OK;
        std::string cause;
        if (qm_session* session = openOnce(choice, st, cause)) {
            takeIdentity(session, choice, chosen);
            const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            sink.step("found bootloader at " + describeDevice(chosen) +
                      (announcedWait ? " after " + durationText(waited) + " of waiting" : ""));
            outcome.facts["device"] = deviceJson(chosen);
            return session;
        }
        if (st == QM_ERR_AMBIGUOUS) return refuseAmbiguous(choice, outcome), nullptr;
        if (st != QM_ERR_NOT_FOUND) return refuseOpen(choice, st, cause, outcome), nullptr;
        if (interrupted()) {
            outcome.fail(kExitInterrupted, "device search", "interrupted while waiting for a bootloader", QM_ERR_CANCELLED);
            outcome.state = QM_DEVICE_UNTOUCHED;
            return nullptr;
        }
        // Tested after an attempt, so that the device is looked for at least once even with no
        // wait or a wait of 0. With 250 ms and opens that take no time, attempts fall at about 0,
        // 100, 200 and 300 ms, and the last one gives up.
        if (!choice.waitMs || std::chrono::steady_clock::now() >= deadline) return refuseNotFound(choice, outcome), nullptr;
        if (!announcedWait) {
            sink.step("waiting for a bootloader to appear");
            announcedWait = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

namespace {

// The device of a failed step: `outcome` from the session, at the step the
// progress last reported (`fallback` when it reported none).
void failStep(qm_session* session, qm_status st, const Relay& relay, const char* fallback, const DeviceRecord& device,
              Sink& sink, Outcome& outcome) {
    // The stage last reported is the best hint at what was going on. If the call failed before its
    // first report, `fallback` names the step it would have begun with.
    failFromSession(session, st, relay.any ? stageName(relay.last) : fallback, device, sink, outcome);
    if (st == QM_ERR_CANCELLED) outcome.cause = "interrupted (Ctrl-C); nothing more was sent and the device was not reset";
    outcome.facts["error"]["message"] = outcome.cause;
}

}  // namespace

// Queries the map, reads the current configuration values, loads and judges the file, shows the
// values, and only then starts the sequence that erases. Everything that can refuse the file or
// the device by reading comes before the erase, and that order must be kept: once the erase has
// run, a refusal would leave a device without firmware.
void updateDevice(qm_session* session, const DeviceRecord& device, InputHex& file, const UpdateSettings& settings,
                  Sink& sink, Outcome& outcome) {
    Relay relay{&sink};
    attach(session, relay, sink);
    qm_memory_map map{};
    qm_hex_report report{};
    if (settings.fixedWaits) {
        // The contract library's waits before the device is looked at and before its query.
        for (const std::uint32_t ms : {5000u, 2500u})
            if (const qm_status st = qm_wait(session, ms); st != QM_OK)
                return failStep(session, st, relay, "wait", device, sink, outcome);
    }
    if (!query(session, device, sink, outcome, map)) return;

    // The device's configuration values, read before the load puts the file's in the images.
    std::vector<RegionCopy> current;
    const bool showValues = !settings.skipConfig && hasConfigRegion(map);
    if (showValues) {
        // Progress is switched off for these small reads; they would otherwise show as a stage of
        // the update and leave their mark in `relay`. It is set again before any return.
        qm_set_progress(session, nullptr, nullptr);
        const bool answered = readConfigRegions(session, map, device, sink, outcome, current);
        qm_set_progress(session, relayProgress, &relay);
        if (!answered) return;
        // Catches a Ctrl-C that arrived without making a read fail, while stopping still costs
        // nothing.
        if (interrupted()) {
            outcome.fail(kExitInterrupted, "configuration read", "interrupted; nothing was erased", QM_ERR_CANCELLED);
            outcome.state = QM_DEVICE_UNTOUCHED;
            return;
        }
    }
    const std::uint32_t flags = settings.skipConfig ? QM_HEX_LEAVE_OUT_UNVERIFIED : 0u;
    if (!load(session, device, file, {settings.strict, settings.force}, flags, sink, outcome, map, report)) return;
    if (settings.imageChecksums) imageChecksums(session, map, outcome);

    // Configuration values: what the file sets, against what the device holds.
    json configJson = json::array();
    if (settings.skipConfig && setsConfiguration(map, report)) {
        // The count can come out as 0 even though the file sets configuration data, and then the
        // sentence does without a number.
        const std::size_t n = configValues(session, map, report).size();
        sink.step("leaving out " + (n ? countOf(n, "configuration value") : std::string("the configuration values")) +
                  " (--skip-config)");
    } else if (showValues) {
        std::vector<ConfigValue> config = configValues(session, map, report);
        takeCurrentValues(map, current, config);
        if (!config.empty()) showConfig(config, map.bytes_per_address, sink, configJson);
    }
    // Set before the dry run returns, so that its report has the same values as a real update; the
    // array is empty when there is nothing to show.
    outcome.facts["config"] = configJson;

    // By now the device has been queried, its configuration read and the file loaded and judged,
    // so a dry run finds the same refusals as a real one up to this point.
    if (settings.dryRun) {
        sink.step("dry run: stopping before the erase; the device is untouched" +
                  notProgrammedText(report, map, settings.skipConfig, true));
        outcome.state = QM_DEVICE_UNTOUCHED;
        outcome.facts["dry_run"] = true;
        return;
    }

    // From the erase to the reset as the library's update runs them: no reset
    // after a failure once the device was erased (it stays in its bootloader,
    // ready for the update to run again), the map checked again after the
    // erase, a reset that fails after the verify leaving the device verified;
    // with the fixed waits, those of the contract library between the steps.
    qm_update_options sequence = QM_INIT(qm_update_options);
    sequence.waits = settings.fixedWaits ? QM_WAITS_FIXED : QM_WAITS_READY;
    // The bound matters only when the library waits for readiness; with fixed waits it is passed
    // as 0.
    sequence.ready_bound_ms = settings.fixedWaits ? 0u : settings.readyBoundMs;
    relay.any = false;  // the step that fails is the one the sequence last reported
    const qm_status st = qm_update_loaded(session, &sequence);
    sink.endProgress();
    // Recorded before the status is looked at, so that a failed update also reports how much was
    // programmed and verified.
    outcome.facts["bytes_programmed"] = relay.programmed;
    outcome.facts["bytes_verified"] = relay.verified;
    if (st != QM_OK) return failStep(session, st, relay, "erase", device, sink, outcome);
    // The value to keep if the state cannot be asked for: a sequence that succeeded ends with the
    // reset.
    qm_device_state state = QM_DEVICE_RESET;
    qm_get_device_state(session, &state);
    outcome.state = state;
    if (!configJson.empty()) sink.step("configuration values written, not verified");
    sink.step("firmware update succeeded" + notProgrammedText(report, map, settings.skipConfig));
}

void verifyDevice(qm_session* session, const DeviceRecord& device, InputHex& file, Sink& sink, Outcome& outcome) {
    Relay relay{&sink};
    attach(session, relay, sink);
    qm_memory_map map{};
    qm_hex_report report{};
    if (!query(session, device, sink, outcome, map)) return;
    // Loaded without strictness and with force, because a verify writes nothing: a file that an
    // update would refuse for what it loses here may still be compared.
    if (!load(session, device, file, {false, true}, 0u, sink, outcome, map, report)) return;
    imageChecksums(session, map, outcome);
    const qm_status st = qm_verify(session);
    sink.endProgress();
    outcome.facts["bytes_verified"] = relay.verified;
    if (st != QM_OK) {
        failFromSession(session, st, "verify", device, sink, outcome);
        // A mismatch is an answer and not a breakdown, so it has an exit code of its own in place
        // of the one chosen from the session. The file's name is put in front because the
        // library's sentence speaks of the memory alone.
        if (st == QM_ERR_VERIFY) {
            outcome.exitCode = kExitVerifyMismatch;
            outcome.cause = "the device's memory differs from " + file.shown() + ": " + outcome.cause;
            outcome.facts["error"]["message"] = outcome.cause;
        }
        outcome.state.reset();  // a verify changes nothing on the device
        return;
    }
    bool unverified = false;
    for (std::uint32_t i = 0; i < map.region_count; ++i) unverified |= map.regions[i].type == QM_REGION_UNVERIFIED;
    std::string notCompared;
    // A success must not claim more than was compared, so the bytes with no place in the device
    // are counted out in the final line.
    if (const std::uint64_t lost = bytesLost(report))
        notCompared = "; " + countOf(lost, "byte") + " of the file " + (lost == 1 ? "lies" : "lie") +
                      " where the device stores nothing and " + (lost == 1 ? "was" : "were") + " not compared";
    sink.step("the device holds " + file.shown() + (unverified ? " (configuration regions not compared)" : "") + notCompared);
}

// The library writes HEX text to a path, so the text takes a detour through a file in a private
// temporary folder and is copied to standard output from there. On failure `error` holds the whole
// sentence, which readDevice() uses in place of the session's.
qm_status writeHexToStandardOutput(qm_session* session, std::uint32_t regionMask, std::string& error) {
    namespace fs = std::filesystem;
    const auto utf8 = [](const fs::path& p) {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    };
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return error = "no temporary folder for the HEX text: " + ec.message(), QM_ERR_OUTPUT_FILE;
    // A folder of its own (created, never taken over), so that the name cannot be another's.
    fs::path folder;
    std::random_device random;
    // create_directory() returns false for a name that is already there, so a clash leads to a new
    // random name; after 16 failures the attempt is given up.
    for (int attempt = 0; attempt < 16 && folder.empty(); ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "quillmere-read-%08x%08x", random(), random());
        if (fs::create_directory(base / name, ec)) folder = base / name;
    }
    if (folder.empty()) return error = "cannot make a folder for the HEX text under " + utf8(base), QM_ERR_OUTPUT_FILE;
    // Only the owner may enter, as the file will hold the firmware read from the device.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    const fs::path file = folder / "read.hex";
    qm_status st = qm_write_hex(session, utf8(file).c_str(), regionMask, 0);
    if (st != QM_OK) {
        error = printable(qm_last_error(session));
    } else {
#ifdef _WIN32
        // Text mode would turn line ends into CR LF a second time on the way out.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        std::ifstream in(file, std::ios::binary);
        char buffer[1 << 16];
        while (in && st == QM_OK) {
            in.read(buffer, sizeof buffer);
            // The last read usually ends short with the stream in a failed state, yet its bytes
            // still count: a text of 70000 bytes comes as 65536 and then 4464, and the loop stops
            // only after the second block is written.
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n && std::fwrite(buffer, 1, n, stdout) != n) st = QM_ERR_OUTPUT_FILE;
        }
        // stdio buffers, so a full disk or a closed pipe may show up only when flushing.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) st = QM_ERR_OUTPUT_FILE;
        if (st != QM_OK) error = std::string("cannot write to standard output: ") + std::strerror(errno);
        else if (in.bad()) st = QM_ERR_OUTPUT_FILE, error = "cannot read the HEX text back from " + utf8(file);
    }
    // Runs after success and failure alike. The input stream has gone out of scope by here, which
    // matters on Windows, where an open file cannot ordinarily be deleted.
    fs::remove_all(folder, ec);
    return st;
}

// Reads one region, or the whole memory if none is chosen, into the session's images and then
// writes them out as HEX. The region is checked against the map before anything is read, and a dry
// run does the reading but skips the writing.
void readDevice(qm_session* session, const DeviceRecord& device, const std::string& outPath,
                std::optional<std::uint32_t> region, bool replace, bool dryRun, Sink& sink, Outcome& outcome) {
    Relay relay{&sink};
    attach(session, relay, sink);
    qm_memory_map map{};
    if (!query(session, device, sink, outcome, map)) return;
    if (region && *region >= map.region_count) {
        outcome.fail(kExitUsage, "read",
                     "the device has " + countOf(map.region_count, "region") + "; --region " + std::to_string(*region) +
                         " is not one of them (0 to " + std::to_string(map.region_count - 1) + ")",
                     QM_OK, "no such region");
        return;
    }
    const bool toStandardOutput = isStandardStream(outPath);
    const std::string shown = toStandardOutput ? "standard output" : printable(outPath);
    outcome.facts["output"] = toStandardOutput ? std::string(kStandardStream) : printable(outPath);
    const qm_status st = region ? qm_read_region(session, *region) : qm_read(session);
    sink.endProgress();
    outcome.facts["bytes_read"] = relay.read;
    if (st != QM_OK) return failFromSession(session, st, "read", device, sink, outcome);
    const std::string what = region ? "region " + std::to_string(*region) : std::string("device memory");
    if (dryRun) {
        outcome.facts["dry_run"] = true;
        return sink.step("dry run: " + what + " read (" + countOf(relay.read, "byte") + "); " + shown + " not written");
    }
    // One bit per region: region 2 gives the mask 4. Without a chosen region the mask is 0, which
    // goes with the full read above.
    const std::uint32_t mask = region ? 1u << *region : 0u;
    std::string error;
    const qm_status written = toStandardOutput ? writeHexToStandardOutput(session, mask, error)
                                               : qm_write_hex(session, outPath.c_str(), mask, replace ? QM_WRITE_REPLACE : 0u);
    // Told apart from a failed file write because the reason may lie with the temporary folder or
    // the pipe, of which the session knows nothing.
    if (written != QM_OK && toStandardOutput) {
        outcome.fail(kExitCannotCreate, "read", error, written, "output");
        return;
    }
    if (written != QM_OK) {
        failFromSession(session, written, "read", device, sink, outcome);
        // The hint appears only if a file is really in the way; for a missing folder or a full
        // disk --force would not help.
        if (written == QM_ERR_OUTPUT_FILE && !replace && fileExists(outPath))
            outcome.cause += "; use --force to replace it";
        return;
    }
    sink.step(what + " saved to " + shown);
}

// Fills `table` only when the query succeeded, and asks the device nothing beyond it. The size
// column is in address units, the bytes column is that size times the bytes per address: 0x200
// units at 2 bytes show as 1024.
void infoDevice(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome, std::string& table) {
    qm_memory_map map{};
    if (!query(session, device, sink, outcome, map)) return;
    std::ostringstream t;
    t << "device:            " << describeDevice(device) << "\n"
      << "bytes per address: " << unsigned{map.bytes_per_address} << "\n"
      << "bytes per packet:  " << unsigned{map.bytes_per_packet} << "\n"
      << "region  type  address   size (units)  bytes   verified\n";
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        char line[128];
        std::snprintf(line, sizeof line, "%-6u  %-4u  0x%06X  0x%-10X  %-6llu  %s\n", static_cast<unsigned>(i),
                      unsigned{r.type}, static_cast<unsigned>(r.address), static_cast<unsigned>(r.size),
                      static_cast<unsigned long long>(std::uint64_t{r.size} * map.bytes_per_address),
                      r.type == QM_REGION_UNVERIFIED ? "no" : "yes");
        t << line;
    }
    table = t.str();
    outcome.facts["bytes_per_address"] = map.bytes_per_address;
    outcome.facts["bytes_per_packet"] = map.bytes_per_packet;
}

// A dry run returns before anything is sent. Success is worded as "sent" because nothing here
// looks whether the device started again.
void resetDevice(qm_session* session, const DeviceRecord& device, bool dryRun, Sink& sink, Outcome& outcome) {
    if (dryRun) {
        outcome.facts["dry_run"] = true;
        return sink.step("dry run: the reset was not sent");
    }
    sink.step("resetting the device");
    const qm_status st = qm_reset(session);
    if (st != QM_OK) return failFromSession(session, st, "reset", device, sink, outcome);
    sink.step("reset sent to the device");
}

// Makes one line of key=value fields without the line end, which appendLine() adds. `file` and
// `device` may be null: without a file its fields are left out, without a device the three device
// fields stay as empty quotes. State and cause appear only if the outcome has them.
std::string logLine(const std::string& command, const InputHex* file, const DeviceRecord* device, const Outcome& outcome) {
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::tm utc{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order; both give UTC, which the Z in the
    // stamp promises.
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // printable() turns a line break inside a value into an escape, so an entry cannot spill onto
    // a second line. Quotes and backslashes then get a backslash in front, those of the escapes
    // included: an ESC byte is logged as \\x1B.
    auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : printable(s)) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        return q + "\"";
    };
    std::string line = std::string(stamp) + " command=" + command;
    if (file) line += " file=" + quoted(file->path) + " sha256=" + (file->sha256.empty() ? "-" : file->sha256);
    // `outcome` is const, and indexing a const JSON object by a missing key is undefined, so the
    // key is tested first.
    if (outcome.facts.contains("image_crc32")) {
        line += " crc32=";
        bool first = true;
        for (const auto& c : outcome.facts["image_crc32"]) {
            // Gives pairs of region and checksum, such as crc32=0:1a2b3c4d,2:00ff00ff.
            line += (first ? "" : ",") + std::to_string(c["region"].get<unsigned>()) + ":" + c["crc32"].get<std::string>();
            first = false;
        }
    }
    line += " device=" + quoted(device ? device->path : "") + " port=" + quoted(device ? device->port : "") +
            " serial=" + quoted(device ? device->serial : "");
    line += std::string(" result=") + (outcome.exitCode == 0 ? "success" : "failure") + " exit=" + std::to_string(outcome.exitCode);
    if (outcome.state) line += std::string(" state=") + quoted(stateName(*outcome.state));
    if (!outcome.cause.empty()) line += " cause=" + quoted(outcome.cause);
    return line;
}

}  // namespace qm::cli
