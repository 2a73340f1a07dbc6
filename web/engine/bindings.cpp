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

#include <emscripten.h>
#include <quillmere/session.h>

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

void QM_CALL onProgress(void*, qm_stage stage, std::uint64_t done, std::uint64_t total) {
    wq_emit_progress(static_cast<int>(stage), static_cast<double>(done), static_cast<double>(total));
}

// While a file is checked, the library's warnings about it are collected for
// the page's list of findings, and its other lines (the step, the refusal the
// answer carries anyway) are not shown as steps: nothing was done.
std::vector<std::string>* checkWarnings = nullptr;

void QM_CALL onLog(void*, qm_log_level level, const char* message) {
    if (checkWarnings) {
        if (level == QM_LOG_WARNING) checkWarnings->push_back(message);
        return;
    }
    wq_emit_log(static_cast<int>(level), message);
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
          ",\"error\":" + quoted(error) + ",\"state\":" + quoted(stateName(state));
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
    const std::string path = "webhid:" + std::to_string(index);
    char error[512] = "";
    if (const qm_status st = qm_open(path.c_str(), &session, error, sizeof error); st != QM_OK) {
        session = nullptr;
        return answer(st, error);
    }
    qm_set_progress(session, onProgress, nullptr);
    qm_set_log(session, onLog, nullptr, QM_LOG_INFO);
    map = QM_INIT(qm_memory_map);
    const qm_status st = qm_query(session, &map);
    mapKnown = st == QM_OK;
    return sessionAnswer(st, mapKnown ? mapJson() : "");
}

// Checks HEX text for the connected device without touching it: the
// library loads it into the session's images (nothing is sent) and judges it;
// its report, its warnings and, when it refuses the file, why.
EMSCRIPTEN_KEEPALIVE const char* wq_check(const std::uint8_t* text, std::size_t size) {
    if (!session || !mapKnown) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    qm_hex_report report = QM_INIT(qm_hex_report);
    std::vector<std::string> warnings;
    checkWarnings = &warnings;
    const qm_status st = qm_load_hex_memory(session, text, size, nullptr, &report);
    checkWarnings = nullptr;
    return sessionAnswer(st, reportJson(report, warnings));
}

// The whole update, as the command-line host runs it: the file checked
// against the memory map first (a refusal ends it before anything reaches the
// device: no erase, and no reset either), then the library's whole update:
// erase, wait until ready, program, verify and, after success, the reset.
EMSCRIPTEN_KEEPALIVE const char* wq_update(const std::uint8_t* text, std::size_t size) {
    if (!session || !mapKnown) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    qm_hex_report report = QM_INIT(qm_hex_report);
    char error[512] = "";
    qm_status st = qm_check_hex_memory(text, size, &map, nullptr, &report, error, sizeof error);
    if (st != QM_OK) return answer(st, error, reportJson(report, {}));
    report = QM_INIT(qm_hex_report);
    qm_update_options options = QM_INIT(qm_update_options);
    options.waits = QM_WAITS_READY;
    st = qm_update_memory(session, text, size, &options, &report);
    return sessionAnswer(st, reportJson(report, {}));
}

// Compares the device's memory with the HEX text.
EMSCRIPTEN_KEEPALIVE const char* wq_verify(const std::uint8_t* text, std::size_t size) {
    if (!session || !mapKnown) return answer(QM_ERR_WRONG_STATE, "connect to a device first");
    qm_hex_report report = QM_INIT(qm_hex_report);
    qm_status st = qm_load_hex_memory(session, text, size, nullptr, &report);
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
}

EMSCRIPTEN_KEEPALIVE std::uint32_t wq_version() { return qm_version(); }

}  // extern "C"
