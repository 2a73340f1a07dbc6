// The page's way into the session library compiled to WebAssembly: a handful
// of calls over the public session API (include/quillmere/session.h) for the
// one device the page works with, each answering in a small JSON text that the
// page's JavaScript shows as it is. Every decision about the device and the
// file, and every sentence about them, is the library's; this file only
// strings the calls together as the command-line host does.
//
// Calls that reach the device suspend (Asyncify) while they wait for it; the
// page calls them with ccall(..., {async: true}). wq_cancel() may be called
// while one of them is suspended.
//
// The firmware file is handed over by name: the page puts its bytes into the
// engine's in-memory file system under the file's own name, in the working
// folder, so that the library's sentences name the file as the user knows it
// and the loader reads it in chunks, as it reads any file.
//
// What the page shows is written for the person at the device: the library's
// sentences pass through plain() on their way out, which puts the device the
// user chose, and the region's addresses as the page's map shows them, where
// the library names its own path and index, and leaves out the browser's
// error numbers and the bounds in milliseconds of the step lines.

#include <emscripten.h>
#include <quillmere/session.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// clang-format off
EM_JS(void, wq_emit_progress, (int stage, double done, double total), {
    if (Module.qmOnProgress) Module.qmOnProgress(stage, done, total);
});
EM_JS(void, wq_emit_log, (int level, const char* text), {
    if (Module.qmOnLog) Module.qmOnLog(level, UTF8ToString(text));
});
// clang-format on

namespace {

// Where a read-back is written, in the engine's in-memory file system.
constexpr char kReadBackPath[] = "/read-back.hex";

qm_session* session = nullptr;
qm_memory_map map{};
bool mapKnown = false;
std::string out;

std::string hexAddress(std::uint32_t a) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(a));
    return text;
}

bool digitAt(const std::string& t, std::size_t i) {
    return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
}

// The digits from `i` on (at least one): their value and where they end.
bool numberAt(const std::string& t, std::size_t i, unsigned long long& value, std::size_t& end) {
    if (!digitAt(t, i)) return false;
    value = 0;
    for (end = i; digitAt(t, end) && end - i < 12; ++end) value = value * 10 + static_cast<unsigned>(t[end] - '0');
    return !digitAt(t, end);
}

// Where the library's path for the device, a region's index, the browser's
// error number and a step's bound in milliseconds stood, the words a user
// reads: "webhid:0" is the device chosen in the browser (" at webhid:0"
// says nothing more than "the device" before it), "region 0" the
// region's addresses in the map (the index alone goes when no map came);
// "(error 43)" and "(at most 30000 ms)" go.
std::string plain(const std::string& t) {
    static const std::string at = " at webhid:", device = "webhid:", region = "region ", code = " (error ",
                             bound = " (at most ";
    std::string said;
    said.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        unsigned long long n = 0;
        std::size_t end = 0;
        if (t.compare(i, at.size(), at) == 0 && numberAt(t, i + at.size(), n, end)) {
            i = end;  // the device: the one the user chose
        } else if (t.compare(i, device.size(), device) == 0 && numberAt(t, i + device.size(), n, end)) {
            said += "the chosen USB device";
            i = end;
        } else if (t.compare(i, region.size(), region) == 0 && numberAt(t, i + region.size(), n, end)) {
            said += "region";
            if (n < map.region_count && n < QM_MAX_REGIONS) {
                const qm_region& r = map.regions[n];
                said += " " + hexAddress(r.address) + " to " + hexAddress(r.address + r.size - 1);
            }
            i = end;
        } else if (t.compare(i, code.size(), code) == 0 && numberAt(t, i + code.size(), n, end) &&
                   end < t.size() && t[end] == ')') {
            i = end + 1;
        } else if (t.compare(i, bound.size(), bound) == 0 && numberAt(t, i + bound.size(), n, end) &&
                   t.compare(end, 4, " ms)") == 0) {
            i = end + 4;
        } else {
            said += t[i++];
        }
    }
    return said;
}

void QM_CALL onProgress(void*, qm_stage stage, std::uint64_t done, std::uint64_t total) {
    wq_emit_progress(static_cast<int>(stage), static_cast<double>(done), static_cast<double>(total));
}

// While a file is checked, the library's warnings about it are collected for
// the page's list of findings, and its other lines (the step, the refusal the
// answer carries anyway) are not shown as steps: nothing was done.
std::vector<std::string>* checkWarnings = nullptr;

void QM_CALL onLog(void*, qm_log_level level, const char* message) {
    if (checkWarnings) {
        if (level == QM_LOG_WARNING) checkWarnings->push_back(plain(message));
        return;
    }
    wq_emit_log(static_cast<int>(level), plain(message).c_str());
}

std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            q += esc;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

const char* stateName(int state) {
    static const char* const names[] = {"untouched", "erased", "partly-programmed", "programmed",
                                        "verified",  "verify-failed", "reset"};
    return state >= 0 && state < static_cast<int>(sizeof names / sizeof *names) ? names[state] : "unknown";
}

int deviceState() {
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    if (!session || qm_get_device_state(session, &state) != QM_OK) return -1;
    return static_cast<int>(state);
}

// {"status":..,"name":..,"error":..,"state":..} plus `extra` fields.
const char* answer(qm_status status, const std::string& error, const std::string& extra = "") {
    const int state = deviceState();
    out = "{\"status\":" + std::to_string(static_cast<int>(status)) + ",\"name\":" + quoted(qm_status_name(status)) +
          ",\"error\":" + quoted(plain(error)) + ",\"state\":" + quoted(stateName(state));
    if (!extra.empty()) out += "," + extra;
    out += "}";
    return out.c_str();
}

const char* sessionAnswer(qm_status status, const std::string& extra = "") {
    return answer(status, status == QM_OK || !session ? "" : qm_last_error(session), extra);
}

std::string mapJson() {
    std::string j = "\"map\":{\"bytesPerAddress\":" + std::to_string(map.bytes_per_address) +
                    ",\"bytesPerPacket\":" + std::to_string(map.bytes_per_packet) + ",\"regions\":[";
    for (std::uint32_t i = 0; i < map.region_count && i < QM_MAX_REGIONS; ++i) {
        const qm_region& r = map.regions[i];
        if (i) j += ",";
        j += "{\"type\":" + std::to_string(r.type) + ",\"address\":" + std::to_string(r.address) +
             ",\"size\":" + std::to_string(r.size) + ",\"verified\":" +
             (r.type == QM_REGION_UNVERIFIED ? "false" : "true") + "}";
    }
    return j + "]}";
}

// The load's report and the library's warnings about the file.
std::string reportJson(const qm_hex_report& report, const std::vector<std::string>& warnings) {
    std::string list;
    for (const std::string& w : warnings) list += (list.empty() ? "" : ",") + quoted(w);
    return "\"report\":{\"bytesPlaced\":" + std::to_string(report.bytes_placed) +
           ",\"bytesDropped\":" + std::to_string(report.bytes_dropped) +
           ",\"endRecord\":" + (report.end_of_file_record ? "true" : "false") + ",\"errorLine\":" +
           std::to_string(report.error_line) + "},\"warnings\":[" + list + "]";
}

}  // namespace

extern "C" {

// Opens the device the page chose (its index in the bridge) and asks it for
// its memory map.
EMSCRIPTEN_KEEPALIVE const char* wq_connect(int index) {
    if (session) qm_close(session);
    session = nullptr;
    mapKnown = false;
    map = QM_INIT(qm_memory_map);
    const std::string path = "webhid:" + std::to_string(index);
    char error[512] = "";
    if (const qm_status st = qm_open(path.c_str(), &session, error, sizeof error); st != QM_OK) {
        session = nullptr;
        return answer(st, error);
    }
    qm_set_progress(session, onProgress, nullptr);
    qm_set_log(session, onLog, nullptr, QM_LOG_INFO);
    const qm_status st = qm_query(session, &map);
    mapKnown = st == QM_OK;
    return sessionAnswer(st, mapKnown ? mapJson() : "");
}

// Checks the HEX file `name` (in the working folder) for the connected
// device without touching it: the library loads it into the session's images
// (nothing is sent) and judges it; its report, its warnings and, when it
// refuses the file, why.
EMSCRIPTEN_KEEPALIVE const char* wq_check(const char* name) {
    if (!session || !mapKnown) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    qm_hex_report report = QM_INIT(qm_hex_report);
    std::vector<std::string> warnings;
    checkWarnings = &warnings;
    const qm_status st = qm_load_hex(session, name, nullptr, &report);
    checkWarnings = nullptr;
    return sessionAnswer(st, reportJson(report, warnings));
}

// The whole update, as the command-line host runs it: the file checked
// against the memory map first (a refusal ends it before anything reaches the
// device: no erase, and no reset either), then the library's whole update:
// erase, wait until ready, program, verify and, after success, the reset.
EMSCRIPTEN_KEEPALIVE const char* wq_update(const char* name) {
    if (!session || !mapKnown) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[512] = "";
    qm_status st = qm_check_hex(name, &map, nullptr, &report, error, sizeof error);
    if (st != QM_OK) return answer(st, error, reportJson(report, {}));
    report = QM_INIT(qm_hex_report);
    qm_update_options options = QM_INIT(qm_update_options);
    options.waits = QM_WAITS_READY;
    st = qm_update(session, name, &options, &report);
    return sessionAnswer(st, reportJson(report, {}));
}

// Compares the device's memory with the HEX file `name`.
EMSCRIPTEN_KEEPALIVE const char* wq_verify(const char* name) {
    if (!session || !mapKnown) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    qm_hex_report report = QM_INIT(qm_hex_report);
    qm_status st = qm_load_hex(session, name, nullptr, &report);
    if (st == QM_OK) st = qm_verify(session);
    return sessionAnswer(st, reportJson(report, {}));
}

// Reads the device's memory into a HEX file of the in-memory file system;
// the page offers it for download.
EMSCRIPTEN_KEEPALIVE const char* wq_read_back() {
    if (!session) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    const qm_status st = qm_save_hex(session, kReadBackPath);
    return sessionAnswer(st, st == QM_OK ? std::string("\"file\":") + quoted(kReadBackPath) : "");
}

EMSCRIPTEN_KEEPALIVE const char* wq_reset() {
    if (!session) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    return sessionAnswer(qm_reset(session));
}

// Any time, also while another call is suspended.
EMSCRIPTEN_KEEPALIVE void wq_cancel() {
    if (session) qm_cancel(session);
}

EMSCRIPTEN_KEEPALIVE const char* wq_state() { return answer(QM_OK, ""); }

EMSCRIPTEN_KEEPALIVE void wq_close() {
    qm_close(session);
    session = nullptr;
    mapKnown = false;
    map = QM_INIT(qm_memory_map);
}

EMSCRIPTEN_KEEPALIVE std::uint32_t wq_version() { return qm_version(); }

}  // extern "C"
