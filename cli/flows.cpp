#include "flows.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "checksums.h"
#include "exit_codes.h"
#include "hex_writer.h"
#include "terminal.h"

// The load options of the command-line host: it judges a missing end-of-file
// record itself, after the load.
static const qm_load_options kCliLoadOptions = [] {
    qm_load_options o = QM_INIT(qm_load_options);
    o.flags = QM_HEX_ACCEPT_NO_END_RECORD;
    return o;
}();

#ifndef QM_UDEV_RULE_INSTALLED
#  define QM_UDEV_RULE_INSTALLED "/usr/local/lib/udev/rules.d/70-quillmere.rules"
#endif

namespace qm::cli {

namespace {

using nlohmann::json;

std::string hex(std::uint64_t v, int digits = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

// Relays the session's progress to the sink and remembers where the call stood.
struct Relay {
    Sink* sink;
    qm_stage last = QM_STAGE_QUERY;
    bool any = false;
    std::uint64_t programmed = 0, verified = 0, read = 0;
};

extern "C" void QM_CALL relayProgress(void* context, qm_stage stage, std::uint64_t done, std::uint64_t total) {
    auto* r = static_cast<Relay*>(context);
    r->last = stage;
    r->any = true;
    if (stage == QM_STAGE_PROGRAM) r->programmed = std::max(r->programmed, done);
    if (stage == QM_STAGE_VERIFY) r->verified = std::max(r->verified, done);
    if (stage == QM_STAGE_READ) r->read = std::max(r->read, done);
    r->sink->progress(stage, done, total);
}

qm_error_detail detailOf(qm_session* session) {
    qm_error_detail d = QM_INIT(qm_error_detail);
    qm_last_error_detail(session, &d);
    return d;
}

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
    const qm_error_detail d = detailOf(session);
    std::string cause = qm_last_error(session);
    if (cause.empty()) cause = qm_status_name(status);
    if (permissionDenied(d)) cause += "; " + permissionAdvice(device.path);
    outcome.fail(exitCodeFor(status, d), step, cause, status);
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    if (qm_get_device_state(session, &state) == QM_OK) outcome.state = state;
    outcome.facts["error"] = {{"step", step},
                              {"status", qm_status_name(status)},
                              {"message", cause},
                              {"code_space", static_cast<int>(d.code_space)},
                              {"code", d.code}};
    sink.trace(std::string(qm_status_name(status)) + (d.code_space ? " (" + codeText(d) + ")" : ""));
}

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

std::string sizeText(std::uint64_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    if (bytes >= 10240) return std::to_string((bytes + 512) / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool query(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome, qm_memory_map& map) {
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

std::string rangesText(const qm_byte_range* ranges, std::uint32_t count) {
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        const int digits = ranges[i].end > 0x10000 ? 6 : 4;
        out += hex(ranges[i].first, digits) + "-" + hex(ranges[i].end - 1, digits);
    }
    return out;
}

json rangesJson(const qm_byte_range* ranges, std::uint32_t count) {
    json list = json::array();
    for (std::uint32_t i = 0; i < count; ++i) list.push_back({{"first", ranges[i].first}, {"end", ranges[i].end}});
    return list;
}

// Loads the file into the session and judges the load's report: a refusal
// fills `outcome` and returns false. Nothing is sent to the device.
bool load(qm_session* session, const DeviceRecord& device, const CheckedFile& file, bool strict, Sink& sink,
          Outcome& outcome, qm_hex_report& report) {
    const std::string& path = file.path;
    report = QM_INIT(qm_hex_report);
    const qm_status st = qm_load_hex(session, path.c_str(), &kCliLoadOptions, &report);
    outcome.facts["dropped"] = rangesJson(report.dropped, report.dropped_range_count);
    outcome.facts["bytes_dropped"] = report.bytes_dropped;
    outcome.facts["bytes_in_file"] = report.bytes_placed + report.bytes_dropped;
    if (st == QM_ERR_NOTHING_TO_PROGRAM) {
        outcome.fail(kExitBadInput, "file check",
                     "the HEX file " + path + " holds no data for this device's memory; nothing was erased", st);
        outcome.facts["error"] = {{"step", "file check"}, {"status", qm_status_name(st)}, {"message", outcome.cause}};
        outcome.state = QM_DEVICE_UNTOUCHED;
        return false;
    }
    if (st != QM_OK) {
        failFromSession(session, st, "file check", device, sink, outcome);
        return false;
    }
    if (report.bytes_dropped) {
        std::string text = std::to_string(report.bytes_dropped) + " bytes at " +
                           rangesText(report.dropped, report.dropped_range_count);
        if (report.dropped_ranges_beyond) text += " and " + std::to_string(report.dropped_ranges_beyond) + " more ranges";
        text += " lie outside the device's memory and will not be programmed";
        if (strict) {
            outcome.fail(kExitBadInput, "file check", text + " (refused: --strict); nothing was erased");
            outcome.facts["error"] = {{"step", "file check"}, {"status", "strict"}, {"message", outcome.cause}};
            outcome.state = QM_DEVICE_UNTOUCHED;
            return false;
        }
        sink.warning(text);
    }
    return true;
}

bool overlaps(const qm_byte_range& r, std::uint64_t first, std::uint64_t end) { return r.first < end && first < r.end; }

// The configuration values the file sets: address unit -> value, per region
// of the unverified type.
struct ConfigValue {
    std::uint32_t region;
    std::uint64_t address;  // address unit
    std::uint32_t value;
};

std::vector<ConfigValue> configValues(qm_session* session, const qm_memory_map& map, const qm_hex_report& report) {
    std::vector<ConfigValue> values;
    const std::uint32_t b = map.bytes_per_address;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        if (r.type != QM_REGION_UNVERIFIED) continue;
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (qm_get_image(session, i, &bytes, &size) != QM_OK || !bytes) continue;
        const std::uint64_t first = std::uint64_t{r.address} * b;
        for (std::uint64_t unit = 0; unit < r.size && (unit + 1) * b <= size; ++unit) {
            const std::uint64_t at = first + unit * b;
            bool placed = report.placed_bytes_beyond > 0;
            for (std::uint32_t k = 0; k < report.placed_range_count && !placed; ++k)
                placed = overlaps(report.placed[k], at, at + b);
            if (!placed) continue;
            std::uint32_t v = 0;
            for (std::uint32_t k = 0; k < b; ++k) v |= std::uint32_t{bytes[unit * b + k]} << (8 * k);
            values.push_back({i, r.address + unit, v});
        }
    }
    return values;
}

// Writes the placed bytes of every verified region to a temporary HEX file
// (the file without its configuration values).
bool writeWithoutConfig(qm_session* session, const qm_memory_map& map, const qm_hex_report& report,
                        const std::string& out) {
    hex::Content content;
    const std::uint32_t b = map.bytes_per_address;
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        if (r.type == QM_REGION_UNVERIFIED) continue;
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (qm_get_image(session, i, &bytes, &size) != QM_OK || !bytes) continue;
        const std::uint64_t first = std::uint64_t{r.address} * b, end = first + size;
        auto add = [&](std::uint64_t from, std::uint64_t to) {
            from = std::max(from, first);
            to = std::min(to, end);
            if (from < to)
                content[static_cast<std::uint32_t>(from)] =
                    std::vector<std::uint8_t>(bytes + (from - first), bytes + (to - first));
        };
        if (report.placed_bytes_beyond) add(first, end);  // more ranges than the report keeps: the whole image
        else
            for (std::uint32_t k = 0; k < report.placed_range_count; ++k) add(report.placed[k].first, report.placed[k].end);
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << hex::write(content, 16);
    return static_cast<bool>(file);
}

std::string temporaryHexPath() {
    static std::atomic<int> counter{0};  // flows may run on several threads
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return (dir / ("quillmere-" + std::to_string(stamp) + "-" + std::to_string(++counter) + ".hex")).string();
}

void imageChecksums(qm_session* session, const qm_memory_map& map, Outcome& outcome) {
    json list = json::array();
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        if (qm_get_image(session, i, &bytes, &size) != QM_OK || !bytes) continue;
        char text[12];
        std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc32(bytes, size)));
        list.push_back({{"region", i}, {"crc32", text}});
    }
    outcome.facts["image_crc32"] = list;
}

}  // namespace

std::string permissionAdvice(const std::string& path) {
#ifdef _WIN32
    return "permission to open " + path + " was refused; close any other program that uses the device";
#else
    return "permission to open " + path +
           " was refused; install the udev rule that gives the logged-in user access and replug the device: "
           "sudo cp " QM_UDEV_RULE_INSTALLED " /etc/udev/rules.d/ && sudo udevadm control --reload-rules && "
           "sudo udevadm trigger";
#endif
}

std::string stateSentence(qm_device_state state) {
    switch (state) {
        case QM_DEVICE_UNTOUCHED: return "the device is untouched";
        case QM_DEVICE_ERASED: return "the device is erased; run the update again to program it";
        case QM_DEVICE_PARTLY_PROGRAMMED:
        case QM_DEVICE_VERIFY_FAILED:
            return "the device is partly programmed; it stays in its bootloader: run the update again to program it";
        case QM_DEVICE_PROGRAMMED: return "the device is programmed but not verified; run verify, or the update again";
        case QM_DEVICE_VERIFIED:
        case QM_DEVICE_RESET: return "the device is programmed and verified";
    }
    return "the device's state is unknown";
}

bool listDevices(std::uint32_t flags, std::vector<DeviceRecord>& devices, std::string& error) {
    char text[512] = "";
    qm_device_list* list = nullptr;
    if (qm_list_devices(flags, &list, text, sizeof text) != QM_OK) {
        error = text;
        return false;
    }
    devices.clear();
    for (std::size_t i = 0; i < qm_device_list_count(list); ++i) {
        const qm_device_info* d = qm_device_list_item(list, i);
        DeviceRecord r;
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

std::string describeDevice(const DeviceRecord& d) {
    std::string text = d.path + " (";
    text += d.port.empty() ? "port unknown" : "port " + d.port;
    text += d.serial.empty() ? ", no serial" : ", serial " + d.serial;
    if (d.hasRevision) text += ", revision " + hex(d.revision, 4);
    return text + ")";
}

json deviceJson(const DeviceRecord& d) {
    return {{"path", d.path},
            {"port", d.port},
            {"serial", d.serial},
            {"revision", d.hasRevision ? json(d.revision) : json(nullptr)},
            {"simulated", d.simulated}};
}

bool chooseDevice(const DeviceChoice& choice, Sink& sink, DeviceRecord& chosen, Outcome& outcome) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(choice.waitSeconds.value_or(0) * 1000));
    bool announcedWait = false;
    for (;;) {
        std::vector<DeviceRecord> all;
        std::string error;
        if (!listDevices(choice.listFlags, all, error)) {
            outcome.fail(kExitIo, "device search", "the bootloader devices could not be listed: " + error);
            return false;
        }
        std::vector<DeviceRecord> matching;
        for (const DeviceRecord& d : all)
            if ((choice.path.empty() || d.path == choice.path) && (choice.port.empty() || d.port == choice.port) &&
                (choice.serial.empty() || d.serial == choice.serial))
                matching.push_back(d);
        if (matching.empty() && !choice.path.empty() && choice.path.rfind("sim:", 0) == 0) {
            // A simulated device comes into being at its first opening.
            DeviceRecord d;
            d.path = choice.path;
            d.simulated = true;
            matching.push_back(d);
        }
        if (matching.size() == 1) {
            chosen = matching.front();
            sink.step("found bootloader at " + describeDevice(chosen));
            outcome.facts["device"] = deviceJson(chosen);
            return true;
        }
        if (matching.size() > 1) {
            std::string text = std::to_string(matching.size()) +
                               " bootloaders are attached; choose one with --device PATH, --port PORT or --serial TEXT:";
            json list = json::array();
            for (const DeviceRecord& d : matching) {
                text += "\n  " + describeDevice(d);
                list.push_back(deviceJson(d));
            }
            outcome.fail(kExitUsage, "device choice", text);
            outcome.facts["candidates"] = list;
            outcome.facts["error"] = {{"step", "device choice"}, {"status", "several devices"}, {"message", text}};
            return false;
        }
        if (interrupted()) {
            outcome.fail(kExitInterrupted, "device search", "interrupted while waiting for a bootloader");
            outcome.state = QM_DEVICE_UNTOUCHED;
            return false;
        }
        if (!choice.waitSeconds || std::chrono::steady_clock::now() >= deadline) {
            std::string what = "no bootloader device";
            if (!choice.path.empty()) what += " at " + choice.path;
            if (!choice.port.empty()) what += " on port " + choice.port;
            if (!choice.serial.empty()) what += " with serial " + choice.serial;
            what += choice.waitSeconds ? " appeared in time" : " is attached";
            if (!all.empty() && (!choice.path.empty() || !choice.port.empty() || !choice.serial.empty())) {
                what += " (attached:";
                for (const DeviceRecord& d : all) what += " " + describeDevice(d);
                what += ")";
            }
            outcome.fail(kExitNoDevice, "device search", what, QM_ERR_NOT_FOUND);
            outcome.facts["error"] = {{"step", "device search"}, {"status", "QM_ERR_NOT_FOUND"}, {"message", what}};
            return false;
        }
        if (!announcedWait) {
            sink.step("waiting for a bootloader to appear");
            announcedWait = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool checkFile(const std::string& path, Sink& sink, CheckedFile& file, Outcome& outcome) {
    file.path = path;
    outcome.facts["file"] = {{"path", path}};
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) {
        const int e = errno;
        outcome.fail(kExitNoInput, "file check", "cannot open " + path + ": " + std::strerror(e));
        outcome.facts["error"] = {{"step", "file check"}, {"status", "open"}, {"message", outcome.cause}};
        return false;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        const int e = errno;
        outcome.fail(kExitNoInput, "file check", "cannot read " + path + ": " + std::strerror(e));
        outcome.facts["error"] = {{"step", "file check"}, {"status", "read"}, {"message", outcome.cause}};
        return false;
    }
    file.size = bytes.size();
    file.sha256 = sha256Hex(bytes.data(), bytes.size());
    outcome.facts["file"]["sha256"] = file.sha256;

    // The format does not depend on the device: check it against a one-unit
    // map, so that a malformed file is refused before any device is touched.
    qm_memory_map probe = QM_INIT(qm_memory_map);
    probe.bytes_per_address = 1;
    probe.bytes_per_packet = 56;
    probe.region_count = 1;
    probe.regions[0] = {1, 0, 1};
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[512] = "";
    const qm_status st = qm_check_hex(path.c_str(), &probe, &kCliLoadOptions, &report, error, sizeof error);
    if (st == QM_ERR_HEX_FILE) {
        const bool unreadable = report.error == QM_HEX_OPEN_FAILED || report.error == QM_HEX_READ_FAILED;
        outcome.fail(unreadable ? kExitNoInput : kExitBadInput, "file check", error, st);
        outcome.facts["error"] = {{"step", "file check"}, {"status", qm_status_name(st)}, {"message", outcome.cause},
                                  {"line", report.error_line}};
        return false;
    }
    if (st != QM_OK && st != QM_ERR_NOTHING_TO_PROGRAM) {
        outcome.fail(kExitSoftware, "file check", error, st);
        return false;
    }
    if (!report.end_of_file_record) {
        outcome.fail(kExitBadInput, "file check",
                     "the HEX file " + path +
                         " ends without an end-of-file record (a cut download looks like this); nothing was touched");
        outcome.facts["error"] = {{"step", "file check"}, {"status", "no end-of-file record"}, {"message", outcome.cause}};
        return false;
    }
    if (report.bytes_placed + report.bytes_dropped == 0) {
        outcome.fail(kExitBadInput, "file check", "the HEX file " + path + " holds no data");
        outcome.facts["error"] = {{"step", "file check"}, {"status", "empty"}, {"message", outcome.cause}};
        return false;
    }
    sink.trace("file " + path + ": " + std::to_string(file.size) + " bytes, sha256 " + file.sha256);
    return true;
}

qm_session* openSession(const DeviceRecord& device, Sink& sink, Outcome& outcome) {
    char error[512] = "";
    qm_session* session = nullptr;
    const qm_status st = qm_open(device.path.c_str(), &session, error, sizeof error);
    if (st == QM_OK) return session;
    std::string cause = error;
    qm_error_detail none = QM_INIT(qm_error_detail);
    int code = exitCodeFor(st, none);
    const std::string lower = [&] {
        std::string t = cause;
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return t;
    }();
    if (lower.find("permission") != std::string::npos || lower.find("access denied") != std::string::npos ||
        lower.find("access is denied") != std::string::npos) {
        code = kExitPermission;
        cause += "; " + permissionAdvice(device.path);
    }
    outcome.fail(code, "open", cause, st);
    outcome.state = QM_DEVICE_UNTOUCHED;
    outcome.facts["error"] = {{"step", "open"}, {"status", qm_status_name(st)}, {"message", cause}};
    sink.trace(qm_status_name(st));
    return nullptr;
}

void updateDevice(qm_session* session, const DeviceRecord& device, const CheckedFile& file,
                  const UpdateSettings& settings, Sink& sink, Outcome& outcome) {
    Relay relay{&sink};
    qm_set_progress(session, relayProgress, &relay);
    qm_memory_map map = QM_INIT(qm_memory_map);
    qm_hex_report report = QM_INIT(qm_hex_report);
    if (!query(session, device, sink, outcome, map)) return;
    if (!load(session, device, file, settings.strict, sink, outcome, report)) return;
    imageChecksums(session, map, outcome);

    // Configuration values: what the file sets, against what the device holds.
    std::vector<ConfigValue> config = configValues(session, map, report);
    json configJson = json::array();
    std::string toProgram = file.path;
    std::string temporary;
    if (!config.empty() && settings.skipConfig) {
        sink.step("leaving out " + std::to_string(config.size()) + " configuration values (--skip-config)");
        temporary = temporaryHexPath();
        if (!writeWithoutConfig(session, map, report, temporary)) {
            outcome.fail(kExitCannotCreate, "file check", "cannot write the temporary file " + temporary);
            return;
        }
        toProgram = temporary;
        config.clear();
    } else if (!config.empty()) {
        std::vector<std::optional<std::uint32_t>> current(config.size());
        std::vector<ConfigValue> wanted = config;
        {
            // The device's current values, where it answers for them.
            qm_set_progress(session, nullptr, nullptr);
            if (qm_read(session) == QM_OK) {
                const std::uint32_t b = map.bytes_per_address;
                for (std::size_t k = 0; k < wanted.size(); ++k) {
                    const std::uint8_t* bytes = nullptr;
                    std::size_t size = 0;
                    if (qm_get_image(session, wanted[k].region, &bytes, &size) != QM_OK || !bytes) continue;
                    const std::uint64_t unit = wanted[k].address - map.regions[wanted[k].region].address;
                    std::uint32_t v = 0;
                    for (std::uint32_t i = 0; i < b && (unit * b + i) < size; ++i)
                        v |= std::uint32_t{bytes[unit * b + i]} << (8 * i);
                    current[k] = v;
                }
            } else {
                sink.trace(std::string("the current configuration values could not be read: ") + qm_last_error(session));
            }
            qm_set_progress(session, relayProgress, &relay);
            if (interrupted()) {
                failFromSession(session, QM_ERR_CANCELLED, "configuration read", device, sink, outcome);
                outcome.fail(kExitInterrupted, "configuration read", "interrupted; nothing was erased");
                return;
            }
            // Back to the file's images (the read replaced them).
            qm_hex_report again = QM_INIT(qm_hex_report);
            if (const qm_status st = qm_query(session, nullptr); st != QM_OK) {
                failFromSession(session, st, "query", device, sink, outcome);
                return;
            }
            if (const qm_status st = qm_load_hex(session, file.path.c_str(), &kCliLoadOptions, &again); st != QM_OK) {
                failFromSession(session, st, "file check", device, sink, outcome);
                return;
            }
        }
        const int digits = map.bytes_per_address == 2 ? 4 : 2;
        std::string text = "configuration values the file sets (written, not verified):";
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            text += "\n  " + hex(wanted[k].address, 6) + ": " + hex(wanted[k].value, digits);
            if (current[k]) text += *current[k] == wanted[k].value ? " (unchanged)" : " (now " + hex(*current[k], digits) + ")";
            else text += " (current value not read)";
            configJson.push_back({{"address", wanted[k].address},
                                  {"value", wanted[k].value},
                                  {"current", current[k] ? json(*current[k]) : json(nullptr)}});
        }
        sink.step(text);
    }
    outcome.facts["config"] = configJson;

    if (settings.dryRun) {
        sink.step("dry run: stopping before the erase; the device is untouched");
        outcome.state = QM_DEVICE_UNTOUCHED;
        outcome.facts["dry_run"] = true;
        return;
    }

    qm_update_options options = QM_INIT(qm_update_options);
    options.waits = settings.fixedWaits ? QM_WAITS_FIXED : QM_WAITS_READY;
    options.ready_bound_ms = settings.readyBoundMs;
    qm_hex_report final = QM_INIT(qm_hex_report);
    const qm_status st = qm_update(session, toProgram.c_str(), &options, &final);
    sink.endProgress();
    if (!temporary.empty()) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
    }
    outcome.facts["bytes_programmed"] = relay.programmed;
    outcome.facts["bytes_verified"] = relay.verified;
    if (st != QM_OK) {
        failFromSession(session, st, relay.any ? stageName(relay.last) : "update", device, sink, outcome);
        if (st == QM_ERR_CANCELLED) outcome.cause = "interrupted (Ctrl-C); nothing more was sent and the device was not reset";
        return;
    }
    qm_device_state state = QM_DEVICE_VERIFIED;
    qm_get_device_state(session, &state);
    outcome.state = state;
    if (!configJson.empty()) sink.step("configuration values written, not verified");
    sink.step("firmware update succeeded");
}

void verifyDevice(qm_session* session, const DeviceRecord& device, const CheckedFile& file, Sink& sink,
                  Outcome& outcome) {
    Relay relay{&sink};
    qm_set_progress(session, relayProgress, &relay);
    qm_memory_map map = QM_INIT(qm_memory_map);
    qm_hex_report report = QM_INIT(qm_hex_report);
    if (!query(session, device, sink, outcome, map)) return;
    if (!load(session, device, file, false, sink, outcome, report)) return;
    imageChecksums(session, map, outcome);
    const qm_status st = qm_verify(session);
    sink.endProgress();
    outcome.facts["bytes_verified"] = relay.verified;
    if (st != QM_OK) {
        failFromSession(session, st, "verify", device, sink, outcome);
        if (st == QM_ERR_VERIFY) outcome.cause = "the device's memory differs from " + file.path + ": " + outcome.cause;
        outcome.state.reset();  // a verify changes nothing on the device
        return;
    }
    bool unverified = false;
    for (std::uint32_t i = 0; i < map.region_count; ++i) unverified |= map.regions[i].type == QM_REGION_UNVERIFIED;
    sink.step(std::string("the device holds ") + file.path + (unverified ? " (configuration regions not compared)" : ""));
}

void readDevice(qm_session* session, const DeviceRecord& device, const std::string& outPath,
                std::optional<std::uint32_t> region, Sink& sink, Outcome& outcome) {
    Relay relay{&sink};
    qm_set_progress(session, relayProgress, &relay);
    qm_memory_map map = QM_INIT(qm_memory_map);
    if (!query(session, device, sink, outcome, map)) return;
    if (region && *region >= map.region_count) {
        outcome.fail(kExitUsage, "read",
                     "the device has " + std::to_string(map.region_count) + " regions; --region " +
                         std::to_string(*region) + " is not one of them (0 to " + std::to_string(map.region_count - 1) + ")");
        return;
    }
    outcome.facts["output"] = outPath;
    if (!region) {
        const qm_status st = qm_save_hex(session, outPath.c_str());
        sink.endProgress();
        outcome.facts["bytes_read"] = relay.read;
        if (st != QM_OK) failFromSession(session, st, "read", device, sink, outcome);
        else sink.step("device memory saved to " + outPath);
        return;
    }
    const qm_status st = qm_read(session);
    sink.endProgress();
    outcome.facts["bytes_read"] = relay.read;
    if (st != QM_OK) return failFromSession(session, st, "read", device, sink, outcome);
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (qm_get_image(session, *region, &bytes, &size) != QM_OK || !bytes) {
        outcome.fail(kExitSoftware, "read", "no image for region " + std::to_string(*region));
        return;
    }
    const std::uint32_t b = map.bytes_per_address;
    const std::uint64_t first = std::uint64_t{map.regions[*region].address} * b;
    // Blank bytes are left out, as in a whole read: 0xFF, and 0x00 in the
    // unimplemented high byte of every odd address of a two-byte family.
    auto blank = [&](std::size_t k) { return bytes[k] == (b == 2 && (first + k + 1) % 4 == 0 ? 0x00 : 0xFF); };
    hex::Content content;
    for (std::size_t k = 0; k < size;) {
        if (blank(k)) {
            ++k;
            continue;
        }
        std::size_t n = 0;
        while (k + n < size && !blank(k + n)) ++n;
        content[static_cast<std::uint32_t>(first + k)] = std::vector<std::uint8_t>(bytes + k, bytes + k + n);
        k += n;
    }
    std::ofstream out(std::filesystem::u8path(outPath), std::ios::binary | std::ios::trunc);
    out << hex::write(content, 16);
    out.close();
    if (!out) {
        outcome.fail(kExitCannotCreate, "read", "cannot write " + outPath + ": " + std::strerror(errno));
        return;
    }
    sink.step("region " + std::to_string(*region) + " saved to " + outPath);
}

void infoDevice(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome, std::string& table) {
    qm_memory_map map = QM_INIT(qm_memory_map);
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

void resetDevice(qm_session* session, const DeviceRecord& device, Sink& sink, Outcome& outcome) {
    sink.step("resetting the device");
    const qm_status st = qm_reset(session);
    if (st != QM_OK) return failFromSession(session, st, "reset", device, sink, outcome);
    sink.step("reset sent to the device");
}

bool appendLogLine(const std::string& logPath, const std::string& command, const CheckedFile* file,
                   const DeviceRecord* device, const Outcome& outcome, std::string& error) {
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    auto quoted = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') q += '\\';
            q += (c == '\n' || c == '\r') ? ' ' : c;
        }
        return q + "\"";
    };
    std::string line = std::string(stamp) + " command=" + command;
    if (file) line += " file=" + quoted(file->path) + " sha256=" + (file->sha256.empty() ? "-" : file->sha256);
    if (outcome.facts.contains("image_crc32")) {
        line += " crc32=";
        bool first = true;
        for (const auto& c : outcome.facts["image_crc32"]) {
            line += (first ? "" : ",") + std::to_string(c["region"].get<unsigned>()) + ":" + c["crc32"].get<std::string>();
            first = false;
        }
    }
    line += " device=" + quoted(device ? device->path : "") + " port=" + quoted(device ? device->port : "") +
            " serial=" + quoted(device ? device->serial : "");
    line += std::string(" result=") + (outcome.exitCode == 0 ? "success" : "failure") +
            " exit=" + std::to_string(outcome.exitCode);
    if (outcome.state) line += std::string(" state=") + quoted(stateName(*outcome.state));
    if (!outcome.cause.empty()) line += " cause=" + quoted(outcome.cause);
    std::ofstream out(std::filesystem::u8path(logPath), std::ios::binary | std::ios::app);
    out << line << "\n";
    out.close();
    if (!out) {
        error = "cannot append to the log " + logPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qm::cli
