// The session API (include/quillmere/session.h) over the library's sessions.
// Nothing thrown inside leaves a call: every failure is a status, with its
// sentence kept in the session or copied to the caller's buffer.

#include "quillmere/session.h"
#include "quillmere/version.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/simulated.h"
#include "host/steps.h"
#include "image/hex_writer.h"
#include "link/search.h"
#include "platform/file.h"
#include "protocol/commands.h"
#include "protocol/program.h"
#include "protocol/query.h"
#include "protocol/readback.h"
#include "protocol/ready.h"

static_assert(QM_MAX_REGIONS == qm::kMemoryRegionSlots);
// qm_cancel() stores into it from any thread or a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(QM_REGION_UNVERIFIED == qm::REGION_UNVERIFIED);

namespace {

using qm::Error;
using qm::ErrorKind;
using qm::Session;

qm_status statusOf(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::None: return QM_OK;
    case ErrorKind::NotFound: return QM_ERR_NOT_FOUND;
    case ErrorKind::WriteChannel:
    case ErrorKind::ReadChannel: return QM_ERR_OPEN;
    case ErrorKind::Write: return QM_ERR_WRITE;
    case ErrorKind::Read: return QM_ERR_READ;
    case ErrorKind::TransferStatus: return QM_ERR_TRANSFER;
    case ErrorKind::Watchdog: return QM_ERR_NO_ANSWER;
    case ErrorKind::BadAnswer: return QM_ERR_BAD_ANSWER;
    case ErrorKind::Verify: return QM_ERR_VERIFY;
    case ErrorKind::UnusableDevice: return QM_ERR_UNUSABLE_DEVICE;
    case ErrorKind::NoMemory: return QM_ERR_NO_MEMORY;
    case ErrorKind::HexFile: return QM_ERR_HEX_FILE;
    case ErrorKind::NothingToProgram: return QM_ERR_NOTHING_TO_PROGRAM;
    case ErrorKind::Cancelled: return QM_ERR_CANCELLED;
    case ErrorKind::DeviceChanged: return QM_ERR_DEVICE_CHANGED;
    case ErrorKind::NotReady: return QM_ERR_NOT_READY;
    case ErrorKind::MapChanged: return QM_ERR_MAP_CHANGED;
    case ErrorKind::OutputFile: return QM_ERR_OUTPUT_FILE;
    case ErrorKind::InvalidArgument: return QM_ERR_INVALID_ARGUMENT;
    case ErrorKind::WrongState: return QM_ERR_WRONG_STATE;
    case ErrorKind::Internal: return QM_ERR_INTERNAL;
    }
    return QM_ERR_INTERNAL;
}

qm_code_space spaceOf(qm::CodeSpace space) {
    switch (space) {
    case qm::CodeSpace::None: return QM_CODE_NONE;
    case qm::CodeSpace::Win32: return QM_CODE_WIN32;
    case qm::CodeSpace::Errno: return QM_CODE_ERRNO;
    case qm::CodeSpace::Device: return QM_CODE_DEVICE;
    case qm::CodeSpace::HexFile: return QM_CODE_HEX_FILE;
    }
    return QM_CODE_NONE;
}

qm_stage stageOf(qm::Stage stage) {
    switch (stage) {
    case qm::Stage::Query: return QM_STAGE_QUERY;
    case qm::Stage::Erase: return QM_STAGE_ERASE;
    case qm::Stage::Program: return QM_STAGE_PROGRAM;
    case qm::Stage::Verify: return QM_STAGE_VERIFY;
    case qm::Stage::Read: return QM_STAGE_READ;
    case qm::Stage::Reset: return QM_STAGE_RESET;
    case qm::Stage::WaitForDevice: return QM_STAGE_WAIT;
    }
    return QM_STAGE_WAIT;
}

// Copies `message` into the caller's buffer, cut at a whole UTF-8 character.
void copyMessage(const std::string& message, char* error, std::size_t size) {
    if (!error || size == 0) return;
    std::size_t n = message.size() < size - 1 ? message.size() : size - 1;
    if (n < message.size())
        while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
}

qm_status failBefore(const Error& e, char* error, std::size_t size) {
    copyMessage(e.message, error, size);
    return statusOf(e.kind);
}

qm_status failBefore(ErrorKind kind, const std::string& message, char* error, std::size_t size) {
    Error e;
    e.kind = kind;
    e.message = message;
    return failBefore(e, error, size);
}

qm_hex_error hexErrorOf(qm::HexError e) {
    switch (e) {
    case qm::HexError::None: return QM_HEX_OK;
    case qm::HexError::OpenFailed: return QM_HEX_OPEN_FAILED;
    case qm::HexError::NoColon: return QM_HEX_NO_COLON;
    case qm::HexError::TooShort: return QM_HEX_TOO_SHORT;
    case qm::HexError::BadChecksum: return QM_HEX_BAD_CHECKSUM;
    case qm::HexError::ReadFailed: return QM_HEX_READ_FAILED;
    case qm::HexError::BadCharacter: return QM_HEX_BAD_CHARACTER;
    case qm::HexError::MixedAddressing: return QM_HEX_MIXED_ADDRESSING;
    case qm::HexError::SegmentOverrun: return QM_HEX_SEGMENT_OVERRUN;
    case qm::HexError::AddressOverrun: return QM_HEX_ADDRESS_OVERRUN;
    }
    return QM_HEX_READ_FAILED;
}

static_assert(QM_HEX_RANGES == qm::kDroppedRangesKept && QM_HEX_RANGES == qm::kPlacedRangesKept);

void fillReport(const qm::HexLoadReport& from, qm_hex_report* to) {
    if (!to) return;
    std::memset(to, 0, sizeof *to);
    to->error = hexErrorOf(from.error);
    to->error_line = from.error == qm::HexError::None ? 0 : from.line;
    to->end_of_file_record = from.endOfFileRecord ? 1 : 0;
    to->conflicting_data = from.conflictingData ? 1 : 0;
    to->bytes_placed = from.bytesPlaced;
    to->bytes_dropped = from.bytesDropped;
    to->placed_range_count = static_cast<uint32_t>(from.placedRangeCount);
    for (std::size_t i = 0; i < from.placedRangeCount; ++i)
        to->placed[i] = {from.placedRanges[i].first, from.placedRanges[i].end};
    to->placed_bytes_beyond = from.bytesPlacedBeyond;
    to->dropped_range_count = static_cast<uint32_t>(from.droppedRangeCount);
    for (std::size_t i = 0; i < from.droppedRangeCount; ++i)
        to->dropped[i] = {from.droppedRanges[i].first, from.droppedRanges[i].end};
    to->dropped_bytes_beyond = from.bytesDroppedBeyond;
    to->dropped_ranges_beyond = from.rangesDroppedBeyond;
}

class ProgressToHost final : public qm::ProgressSink {
public:
    void progress(qm::Stage stage, std::uint64_t done, std::uint64_t total) override {
        if (callback) callback(context, stageOf(stage), done, total);
    }
    qm_progress_fn callback = nullptr;
    void* context = nullptr;
};

}  // namespace

struct qm_session {
    std::shared_ptr<qm::sim::SimPlatform> simulated;  // keeps the simulated system of a sim: path alive
    Session s;
    std::atomic<bool> cancel{false};
    std::string message;
    ProgressToHost progress;
    qm_device_state state = QM_DEVICE_UNTOUCHED;
    bool queried = false;  // the images follow a usable memory map
};

struct qm_device_list {
    struct Item {
        std::string path, serial, port;
        qm_device_info info{};
    };
    std::vector<Item> items;
};

namespace {

// Runs one call on a session: its error becomes the status and the sentence.
template <typename F>
qm_status run(qm_session* q, F&& call) {
    if (!q) return QM_ERR_INVALID_ARGUMENT;
    Session& s = q->s;
    s.lastError = Error{};
    try {
        call(*q);
    } catch (const std::bad_alloc&) {
        s.fail(ErrorKind::NoMemory, "out of memory");
    } catch (...) {
        s.fail(ErrorKind::Internal, "internal error");
    }
    const qm_status status = statusOf(s.lastError.kind);
    q->message = s.lastError.message;
    if (status == QM_ERR_CANCELLED) q->cancel.store(false);
    return status;
}

bool needsQuery(qm_session& q) {
    if (q.queried) return true;
    return q.s.fail(ErrorKind::WrongState, "the device's memory map is not known yet: query it first");
}

// A query from a fresh memory map; true when the map and geometry can be used.
bool query(qm_session& q) {
    Session& s = q.s;
    q.queried = false;
    if (!s.map.resetMemoryMap()) return s.fail(ErrorKind::NoMemory, "no memory for the memory map");
    s.map.bytesPerAddress = 0;
    QueryDevice(s);
    if (s.lastError) return false;
    if (!qm::host::queryUsable(s)) return false;
    q.queried = true;
    return true;
}

bool load(qm_session& q, const char* path, qm_hex_report* report) {
    Session& s = q.s;
    if (!path) return s.fail(ErrorKind::InvalidArgument, "no HEX file given");
    if (!needsQuery(q)) return false;
    s.map.rebuildMemoryRegions();  // blank images: nothing of an earlier load or read stays
    if (!s.map.memoryMapUsable()) return s.fail(ErrorKind::NoMemory, "no memory for the region images");
    const bool ok = qm::host::loadFirmware(s, path, true) && qm::host::somethingToProgram(s, path);
    fillReport(s.hexReport, report);
    return ok;
}

void resetKeepingTheError(Session& s) {
    const Error why = s.lastError;
    ResetDevice(s);
    s.lastError = why;
}

void fixedWait(Session& s, std::uint32_t ms) {
    s.report(qm::Stage::WaitForDevice, 0, 1);
    s.link.os().sleep(ms);
    s.report(qm::Stage::WaitForDevice, 1, 1);
}

bool verify(qm_session& q) {
    const bool was = q.state == QM_DEVICE_PROGRAMMED || q.state == QM_DEVICE_VERIFIED;
    const bool ok = VerifyThreadStart(q.s);
    if (ok && was) q.state = QM_DEVICE_VERIFIED;
    if (!ok && q.s.lastError.kind == ErrorKind::Verify && was) q.state = QM_DEVICE_PARTLY_PROGRAMMED;
    return ok;
}

bool program(qm_session& q) {
    q.state = QM_DEVICE_PARTLY_PROGRAMMED;
    if (!qm::SendImages(q.s)) return false;
    q.state = QM_DEVICE_PROGRAMMED;
    return true;
}

bool reset(qm_session& q) {
    q.s.report(qm::Stage::Reset, 0, 1);
    ResetDevice(q.s);
    if (q.s.ResetThreadResults != qm::RESULT_SUCCESS) return false;
    q.s.report(qm::Stage::Reset, 1, 1);
    return true;
}

}  // namespace

extern "C" {

QM_API uint32_t QM_CALL qm_version(void) {
    return (uint32_t{QUILLMERE_VERSION_MAJOR} << 16) | (uint32_t{QUILLMERE_VERSION_MINOR} << 8) |
           uint32_t{QUILLMERE_VERSION_PATCH};
}

QM_API const char* QM_CALL qm_status_name(qm_status status) {
    switch (status) {
    case QM_OK: return "QM_OK";
    case QM_ERR_INVALID_ARGUMENT: return "QM_ERR_INVALID_ARGUMENT";
    case QM_ERR_WRONG_STATE: return "QM_ERR_WRONG_STATE";
    case QM_ERR_NO_MEMORY: return "QM_ERR_NO_MEMORY";
    case QM_ERR_NOT_FOUND: return "QM_ERR_NOT_FOUND";
    case QM_ERR_OPEN: return "QM_ERR_OPEN";
    case QM_ERR_WRITE: return "QM_ERR_WRITE";
    case QM_ERR_READ: return "QM_ERR_READ";
    case QM_ERR_TRANSFER: return "QM_ERR_TRANSFER";
    case QM_ERR_NO_ANSWER: return "QM_ERR_NO_ANSWER";
    case QM_ERR_BAD_ANSWER: return "QM_ERR_BAD_ANSWER";
    case QM_ERR_UNUSABLE_DEVICE: return "QM_ERR_UNUSABLE_DEVICE";
    case QM_ERR_HEX_FILE: return "QM_ERR_HEX_FILE";
    case QM_ERR_NOTHING_TO_PROGRAM: return "QM_ERR_NOTHING_TO_PROGRAM";
    case QM_ERR_VERIFY: return "QM_ERR_VERIFY";
    case QM_ERR_CANCELLED: return "QM_ERR_CANCELLED";
    case QM_ERR_DEVICE_CHANGED: return "QM_ERR_DEVICE_CHANGED";
    case QM_ERR_NOT_READY: return "QM_ERR_NOT_READY";
    case QM_ERR_MAP_CHANGED: return "QM_ERR_MAP_CHANGED";
    case QM_ERR_OUTPUT_FILE: return "QM_ERR_OUTPUT_FILE";
    case QM_ERR_INTERNAL: return "QM_ERR_INTERNAL";
    }
    return "QM_ERR_UNKNOWN";
}

QM_API qm_status QM_CALL qm_list_devices(uint32_t flags, qm_device_list** list, char* error, size_t error_size) {
    if (!list) return failBefore(ErrorKind::InvalidArgument, "no place for the list", error, error_size);
    *list = nullptr;
    try {
        auto out = std::make_unique<qm_device_list>();
        const auto add = [&](const qm::platform::HidInterface& hid, bool simulated) {
            qm_device_list::Item item;
            item.path = hid.path;
            item.serial = hid.serialNumber;
            item.port = hid.portPath;
            item.info.vendor_id = hid.vendorId;
            item.info.product_id = hid.productId;
            item.info.has_revision = hid.hasRevision ? 1 : 0;
            item.info.revision = hid.revision;
            item.info.simulated = simulated ? 1 : 0;
            out->items.push_back(std::move(item));
        };
        if (flags & QM_LIST_ATTACHED) {
            qm::platform::Platform& os = qm::platform::nativePlatform();
            std::vector<qm::platform::HidInterface> attached;
            if (const std::uint32_t code = os.listHidInterfaces(attached, true); code != 0)
                return failBefore(ErrorKind::NotFound,
                                  "the attached HID devices could not be listed: " +
                                      qm::withCode(os.describeError(code), code),
                                  error, error_size);
            for (const auto& hid : attached)
                if (hid.vendorId == qm::kBootloaderVendorId &&
                    hid.productId == qm::kBootloaderProductId)
                    add(hid, false);
        }
        if (flags & QM_LIST_SIMULATED) {
            for (const auto& sim : qm::host::simulatedDevices()) {
                std::vector<qm::platform::HidInterface> listed;
                sim.system->listHidInterfaces(listed, true);
                for (const auto& hid : listed) add(hid, true);
            }
        }
        for (auto& item : out->items) {  // the strings are in place now
            item.info.path = item.path.c_str();
            item.info.serial_number = item.serial.c_str();
            item.info.port_path = item.port.c_str();
        }
        *list = out.release();
        return QM_OK;
    } catch (const std::bad_alloc&) {
        return failBefore(ErrorKind::NoMemory, "out of memory", error, error_size);
    } catch (...) {
        return failBefore(ErrorKind::Internal, "internal error", error, error_size);
    }
}

QM_API size_t QM_CALL qm_device_list_count(const qm_device_list* list) { return list ? list->items.size() : 0; }

QM_API const qm_device_info* QM_CALL qm_device_list_item(const qm_device_list* list, size_t index) {
    if (!list || index >= list->items.size()) return nullptr;
    return &list->items[index].info;
}

QM_API void QM_CALL qm_device_list_free(qm_device_list* list) { delete list; }

QM_API qm_status QM_CALL qm_declare_simulated_device(const char* path, char* error, size_t error_size) {
    if (!path) return failBefore(ErrorKind::InvalidArgument, "no path given", error, error_size);
    try {
        qm::host::SimulatedDevice device;
        Error e;
        if (!qm::host::simulatedDevice(path, device, e)) return failBefore(e, error, error_size);
        return QM_OK;
    } catch (const std::bad_alloc&) {
        return failBefore(ErrorKind::NoMemory, "out of memory", error, error_size);
    } catch (...) {
        return failBefore(ErrorKind::Internal, "internal error", error, error_size);
    }
}

QM_API qm_status QM_CALL qm_open(const char* path, qm_session** session, char* error, size_t error_size) {
    if (!session) return failBefore(ErrorKind::InvalidArgument, "no place for the session", error, error_size);
    *session = nullptr;
    if (!path || !*path) return failBefore(ErrorKind::InvalidArgument, "no device path given", error, error_size);
    try {
        auto q = std::make_unique<qm_session>();
        Session& s = q->s;
        qm::platform::HidInterface identity;
        if (qm::host::isSimulatedPath(path)) {
            qm::host::SimulatedDevice device;
            Error e;
            if (!qm::host::simulatedDevice(path, device, e)) return failBefore(e, error, error_size);
            q->simulated = device.system;
            s.link.bind(*device.system);
            s.link.devicePath = device.path;
        } else {
            s.link.bind(qm::platform::nativePlatform());
            s.link.devicePath = path;
        }
        // Who the device is: what the listing says of the path.
        std::vector<qm::platform::HidInterface> attached;
        s.link.os().listHidInterfaces(attached, true);
        bool found = false;
        for (const auto& hid : attached)
            if (hid.path == s.link.devicePath && hid.vendorId == qm::kBootloaderVendorId &&
                hid.productId == qm::kBootloaderProductId) {
                identity = hid;
                found = true;
            }
        if (!found)
            return failBefore(ErrorKind::NotFound, std::string("no bootloader device is attached at ") + path, error,
                              error_size);
        s.link.expected = identity;
        s.link.retryPermissionDenied = true;
        s.waiting = qm::Waiting::OnPlatform;
        s.cancelRequested = &q->cancel;
        s.progress = &q->progress;

        // Both channels must open (and lead to this device); nothing is sent.
        qm::platform::Handle write = qm::platform::kInvalidHandle, read = qm::platform::kInvalidHandle;
        if (const std::uint32_t code = s.link.open(qm::platform::Access::Write, qm::platform::ChannelMode::Blocking, write);
            code != 0) {
            s.failWithCode(ErrorKind::WriteChannel, "the write channel to " + s.pathText() + " would not open", code);
            return failBefore(s.lastError, error, error_size);
        }
        s.link.os().closeHandle(write);
        if (const std::uint32_t code = s.link.open(qm::platform::Access::Read, qm::platform::ChannelMode::Blocking, read);
            code != 0) {
            s.failWithCode(ErrorKind::ReadChannel, "the read channel to " + s.pathText() + " would not open", code);
            return failBefore(s.lastError, error, error_size);
        }
        s.link.os().closeHandle(read);
        *session = q.release();
        return QM_OK;
    } catch (const std::bad_alloc&) {
        return failBefore(ErrorKind::NoMemory, "out of memory", error, error_size);
    } catch (...) {
        return failBefore(ErrorKind::Internal, "internal error", error, error_size);
    }
}

QM_API void QM_CALL qm_close(qm_session* session) { delete session; }

QM_API const char* QM_CALL qm_last_error(const qm_session* session) {
    return session ? session->message.c_str() : "no session";
}

QM_API qm_status QM_CALL qm_last_error_detail(const qm_session* session, qm_error_detail* detail) {
    if (!session || !detail) return QM_ERR_INVALID_ARGUMENT;
    const Error& e = session->s.lastError;
    detail->status = statusOf(e.kind);
    detail->code_space = spaceOf(e.space);
    detail->code = e.code;
    detail->at = e.at;
    detail->region = e.region;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_set_progress(qm_session* session, qm_progress_fn callback, void* context) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    session->progress.callback = callback;
    session->progress.context = context;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_cancel(qm_session* session) {
    if (!session) return QM_ERR_INVALID_ARGUMENT;
    session->cancel.store(true);  // lock-free: safe in a signal handler
    return QM_OK;
}

QM_API qm_status QM_CALL qm_get_device_state(const qm_session* session, qm_device_state* state) {
    if (!session || !state) return QM_ERR_INVALID_ARGUMENT;
    *state = session->state;
    return QM_OK;
}

QM_API qm_status QM_CALL qm_query(qm_session* session, qm_memory_map* map) {
    return run(session, [map](qm_session& q) {
        query(q);
        if (!map) return;
        const qm::MemoryMap& m = q.s.map;
        std::memset(map, 0, sizeof *map);
        map->bytes_per_address = m.bytesPerAddress;
        map->bytes_per_packet = m.bytesPerPacket;
        for (std::uint8_t i = 0; m.memoryRegions && i < m.memoryRegionsDetected && i < QM_MAX_REGIONS; ++i) {
            map->regions[i].type = m.memoryRegions[i].type;
            map->regions[i].address = m.memoryRegions[i].address.get();
            map->regions[i].size = m.memoryRegions[i].size.get();
            map->region_count = i + 1u;
        }
    });
}

QM_API qm_status QM_CALL qm_load_hex(qm_session* session, const char* hex_path, qm_hex_report* report) {
    return run(session, [&](qm_session& q) { load(q, hex_path, report); });
}

QM_API qm_status QM_CALL qm_check_hex(const char* hex_path, const qm_memory_map* map, qm_hex_report* report,
                                      char* error, size_t error_size) {
    if (!hex_path || !map) return failBefore(ErrorKind::InvalidArgument, "no HEX file or memory map given", error, error_size);
    if (map->region_count > QM_MAX_REGIONS)
        return failBefore(ErrorKind::InvalidArgument, "a memory map has at most 6 regions", error, error_size);
    try {
        qm::MemoryMap m;
        if (!m.resetMemoryMap()) return failBefore(ErrorKind::NoMemory, "out of memory", error, error_size);
        for (std::uint32_t i = 0; i < map->region_count; ++i) {
            m.memoryRegions[i].type = map->regions[i].type;
            m.memoryRegions[i].address = map->regions[i].address;
            m.memoryRegions[i].size = map->regions[i].size;
        }
        m.memoryRegionsDetected = static_cast<std::uint8_t>(map->region_count);
        m.bytesPerAddress = map->bytes_per_address;
        m.bytesPerPacket = map->bytes_per_packet;
        m.rebuildMemoryRegions();
        if (!m.memoryMapUsable())
            return failBefore(ErrorKind::UnusableDevice, "the memory map cannot be used to place a HEX file", error,
                              error_size);
        qm::HexLoadReport loaded;
        const bool ok = qm::OpenHexFile(m, hex_path, loaded, true);
        fillReport(loaded, report);
        if (!ok) return failBefore(qm::host::hexFileError(loaded, hex_path), error, error_size);
        if (loaded.bytesPlaced == 0)
            return failBefore(ErrorKind::NothingToProgram,
                              std::string("the HEX file ") + hex_path + " holds no data for this memory map",
                              error, error_size);
        return QM_OK;
    } catch (const std::bad_alloc&) {
        return failBefore(ErrorKind::NoMemory, "out of memory", error, error_size);
    } catch (...) {
        return failBefore(ErrorKind::Internal, "internal error", error, error_size);
    }
}

QM_API qm_status QM_CALL qm_erase(qm_session* session) {
    return run(session, [](qm_session& q) {
        q.s.report(qm::Stage::Erase, 0, 1);
        EraseDevice(q.s);
        if (q.s.EraseThreadResults != qm::RESULT_SUCCESS) return;
        q.state = QM_DEVICE_ERASED;
        q.s.report(qm::Stage::Erase, 1, 1);
    });
}

QM_API qm_status QM_CALL qm_wait_ready(qm_session* session, uint32_t bound_ms) {
    return run(session, [bound_ms](qm_session& q) {
        if (!needsQuery(q)) return;
        WaitUntilReady(q.s, bound_ms ? bound_ms : qm::kReadyBoundMs);
    });
}

QM_API qm_status QM_CALL qm_program(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) program(q);
    });
}

QM_API qm_status QM_CALL qm_verify(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) verify(q);
    });
}

QM_API qm_status QM_CALL qm_read(qm_session* session) {
    return run(session, [](qm_session& q) {
        if (needsQuery(q)) ReadDevice(q.s);
    });
}

QM_API qm_status QM_CALL qm_save_hex(qm_session* session, const char* hex_path) {
    return run(session, [hex_path](qm_session& q) {
        if (!hex_path) return static_cast<void>(q.s.fail(ErrorKind::InvalidArgument, "no HEX file given"));
        if (!needsQuery(q)) return;
        ReadDevice(q.s);
        if (q.s.lastError) return;
        const std::string text = qm::imagesAsHex(q.s.map);
        if (!qm::platform::writeWholeFile(hex_path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            q.s.fail(ErrorKind::OutputFile, std::string("the HEX file ") + hex_path + " could not be written");
    });
}

QM_API qm_status QM_CALL qm_get_image(const qm_session* session, uint32_t index, const uint8_t** bytes, size_t* size) {
    if (!session || !bytes || !size) return QM_ERR_INVALID_ARGUMENT;
    const qm::MemoryMap& m = session->s.map;
    if (!session->queried) return QM_ERR_WRONG_STATE;
    if (index >= m.memoryRegionsDetected) return QM_ERR_INVALID_ARGUMENT;
    const auto i = static_cast<std::uint8_t>(index);
    *bytes = m.getMemoryRegion(i);
    *size = static_cast<std::size_t>(std::uint64_t{m.memoryRegions[i].size.get()} * m.bytesPerAddress);
    return *bytes ? QM_OK : QM_ERR_WRONG_STATE;
}

QM_API qm_status QM_CALL qm_reset(qm_session* session) {
    return run(session, [](qm_session& q) { reset(q); });
}

QM_API qm_status QM_CALL qm_update(qm_session* session, const char* hex_path, const qm_update_options* options,
                                   qm_hex_report* report) {
    return run(session, [&](qm_session& q) {
        Session& s = q.s;
        const bool fixed = options && options->waits == QM_WAITS_FIXED;
        const std::uint32_t bound = options && options->ready_bound_ms ? options->ready_bound_ms : qm::kReadyBoundMs;

        if (fixed) fixedWait(s, 5000);
        if (fixed) fixedWait(s, 2500);
        // Nothing is erased yet: a device that cannot be updated, or a file
        // that cannot be, ends the call with the device told to reset.
        if (!query(q) || !load(q, hex_path, report)) {
            if (s.lastError.kind != ErrorKind::Cancelled && s.lastError.kind != ErrorKind::DeviceChanged)
                resetKeepingTheError(s);
            return;
        }
        // From the erase on, a failure leaves the device in its bootloader.
        s.report(qm::Stage::Erase, 0, 1);
        EraseDevice(s);
        if (s.lastError) return;
        q.state = QM_DEVICE_ERASED;
        s.report(qm::Stage::Erase, 1, 1);
        if (fixed) fixedWait(s, 5000);
        if (!WaitUntilReady(s, fixed ? qm::platform::kReportTransferTimeoutMs : bound)) return;
        if (!program(q) || !verify(q)) return;
        if (fixed) fixedWait(s, 5000);
        if (!reset(q))
            s.lastError.message = "the device was programmed and verified, but " + s.lastError.message;
    });
}

}  // extern "C"
