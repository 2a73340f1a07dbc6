#include "standin/device_standin.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>

namespace qm::standin {
namespace {

constexpr std::size_t kPoolSize = 16;
constexpr DWORD kReportBytes = 65;
// Bigger than a report, so that a longer message shows as one wrong message.
constexpr DWORD kReadBuffer = 128;
constexpr DWORD kPipeBuffer = 65 * 64;
// An answer sits in the pipe's buffer until the host reads it; a write still
// pending after this long means the reading side is gone or stuck.
constexpr DWORD kAnswerWriteBoundMs = 2000;
// When stopping: how long nothing must happen before the serving ends.
constexpr DWORD kQuietMs = 200;

constexpr wchar_t kEnumRoot[] = L"System\\CurrentControlSet\\Enum\\HID\\VID_04D8&PID_003C";
constexpr wchar_t kClassesRoot[] =
    L"System\\CurrentControlSet\\Control\\DeviceClasses\\{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t kInterfaceGuid[] = L"{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr wchar_t kHidDeviceClass[] = L"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
constexpr wchar_t kOurInstance[] = L"1&FAKE&0&0000";
// Sorts ahead of ours, so its interface and its device come first in the set.
constexpr wchar_t kAheadInstance[] = L"1&AHEAD&0&0000";
constexpr wchar_t kLinkName[] = L"\\??\\hid#vid_04d8&pid_003c#1&fake&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

std::wstring instanceKey(const wchar_t* instance) { return std::wstring(kEnumRoot) + L"\\" + instance; }
std::wstring interfaceKey(const wchar_t* instance) {
    return std::wstring(kClassesRoot) + L"\\##?#HID#VID_04D8&PID_003C#" + instance + L"#" + kInterfaceGuid;
}
std::wstring lower(std::wstring s) {
    for (auto& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

// One key, created volatile (it goes with the wineserver or the session).
class Key {
public:
    Key(const std::wstring& path, LONG& status) {
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LONG setString(const wchar_t* name, const std::wstring& value) {
        return set(name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
    }
    LONG setMultiString(const wchar_t* name, const std::vector<std::wstring>& values) {
        std::wstring multi;
        for (const auto& v : values) {
            multi += v;
            multi.push_back(L'\0');
        }
        multi.push_back(L'\0');
        return set(name, REG_MULTI_SZ, multi.data(), multi.size() * sizeof(wchar_t));
    }
    LONG setDword(const wchar_t* name, DWORD value) { return set(name, REG_DWORD, &value, sizeof value); }

private:
    LONG set(const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
        if (!key_) return ERROR_INVALID_HANDLE;
        return RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes));
    }
    HKEY key_ = nullptr;
};

// One present HID device: its instance key and its interface key, linked.
LONG registerOne(const wchar_t* instance, bool withHardwareId) {
    LONG status = ERROR_SUCCESS;
    {
        Key device(instanceKey(instance), status);
        if (status != ERROR_SUCCESS) return status;
        if ((status = device.setString(L"ClassGUID", kHidDeviceClass)) != ERROR_SUCCESS) return status;
        if (withHardwareId &&
            (status = device.setMultiString(L"HardwareID", {L"HID\\VID_04D8&PID_003C&REV_0001",
                                                             L"HID\\VID_04D8&PID_003C"})) != ERROR_SUCCESS)
            return status;
    }
    const std::wstring iface = interfaceKey(instance);
    {
        Key key(iface, status);
        if (status != ERROR_SUCCESS) return status;
        status = key.setString(L"DeviceInstance", std::wstring(L"HID\\VID_04D8&PID_003C\\") + instance);
        if (status != ERROR_SUCCESS) return status;
    }
    {
        Key hash(iface + L"\\#", status);
        if (status != ERROR_SUCCESS) return status;
        const std::wstring link =
            L"\\\\?\\hid#vid_04d8&pid_003c#" + lower(instance) + L"#" + kInterfaceGuid;
        if ((status = hash.setString(L"SymbolicLink", link)) != ERROR_SUCCESS) return status;
    }
    // Without Linked = 1 the interface is not present and the search skips it.
    Key control(iface + L"\\#\\Control", status);
    if (status != ERROR_SUCCESS) return status;
    return control.setDword(L"Linked", 1);
}

// NtCreateSymbolicLinkObject, looked up at run time (not in the import libraries).
using CreateSymbolicLinkFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PUNICODE_STRING);
constexpr ACCESS_MASK kSymbolicLinkAllAccess = 0xF0001;

UNICODE_STRING unicode(const std::wstring& s) {
    UNICODE_STRING u;
    u.Length = static_cast<USHORT>(s.size() * sizeof(wchar_t));
    u.MaximumLength = u.Length;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    return u;
}

}  // namespace

const wchar_t kDevicePath[] = L"\\\\?\\hid#vid_04d8&pid_003c#1&fake&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

std::vector<std::wstring> registryKeys(bool withDeviceAhead) {
    std::vector<std::wstring> keys{interfaceKey(kOurInstance), instanceKey(kOurInstance)};
    if (withDeviceAhead) {
        keys.push_back(interfaceKey(kAheadInstance));
        keys.push_back(instanceKey(kAheadInstance));
    }
    return keys;
}

// One pipe instance: listening (a connection pending) or connected (a read
// pending). Its overlapped record and buffer belong to the system meanwhile.
struct DeviceStandin::Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
    bool pending = false;
    bool connected = false;
    bool writer = false;       // delivered a report since it was connected
    std::uint64_t armed = 0;   // order in which it started listening
    std::uint8_t buffer[kReadBuffer]{};
};

DeviceStandin::DeviceStandin(Options options) : options_(std::move(options)), device_(options_.device) {
    device_.behaviour.answerLimit = options_.answerLimit;
    pipeName_ = L"\\\\.\\pipe\\quillmere-standin-" + std::to_wstring(GetCurrentProcessId());
    QueryPerformanceFrequency(&frequency_);
    QueryPerformanceCounter(&origin_);
}

DeviceStandin::~DeviceStandin() { stop(); }

void DeviceStandin::fail(const std::string& what, DWORD code) {
    if (error_.empty()) error_ = what + " (error " + std::to_string(code) + ")";
}

void DeviceStandin::serveFault(const std::string& what, DWORD code) {
    const std::lock_guard lock(mutex_);
    if (serveError_.empty()) serveError_ = what + " (error " + std::to_string(code) + ")";
}

std::string DeviceStandin::serveError() const {
    const std::lock_guard lock(mutex_);
    return serveError_;
}

std::uint64_t DeviceStandin::nowUs() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart - origin_.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency_.QuadPart);
    return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

bool DeviceStandin::start() {
    if (running_) return true;
    error_.clear();
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent_) fail("CreateEventW", GetLastError());
    // Pipes first: the device is only listed once its path can be served.
    if (error_.empty() && createPipes() && (!options_.linkPath || createLink()) && registerDevice()) {
        running_ = true;
        server_ = std::thread([this] { serve(); });
        return true;
    }
    stop();
    return false;
}

bool DeviceStandin::registerDevice() {
    // Keys a run that crashed may have left in a wineserver still running.
    unregisterDevice();
    registered_ = true;
    if (options_.brokenDeviceAhead) {
        if (const LONG s = registerOne(kAheadInstance, false); s != ERROR_SUCCESS) {
            fail("registering the device ahead", static_cast<DWORD>(s));
            return false;
        }
    }
    if (const LONG s = registerOne(kOurInstance, true); s != ERROR_SUCCESS) {
        fail("registering the device", static_cast<DWORD>(s));
        return false;
    }
    return true;
}

void DeviceStandin::unregisterDevice() {
    // Whole interface keys: an interface without Linked still leaves its
    // device in the set, out of step with the interfaces.
    for (const auto& key : registryKeys(true)) RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    // Removed only when nothing else lives under it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEnumRoot);
    registered_ = false;
}

bool DeviceStandin::createLink() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC proc = ntdll ? GetProcAddress(ntdll, "NtCreateSymbolicLinkObject") : nullptr;
    if (!proc) {
        fail("NtCreateSymbolicLinkObject not found", GetLastError());
        return false;
    }
    // void(*)() is the one function type a FARPROC converts to without a warning.
    const auto create = reinterpret_cast<CreateSymbolicLinkFn>(reinterpret_cast<void (*)()>(proc));
    const std::wstring name = kLinkName;
    const std::wstring target = L"\\Device\\NamedPipe\\" + pipeName_.substr(std::wcslen(L"\\\\.\\pipe\\"));
    UNICODE_STRING linkName = unicode(name);
    UNICODE_STRING linkTarget = unicode(target);
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.ObjectName = &linkName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    HANDLE link = nullptr;
    const LONG status = create(&link, kSymbolicLinkAllAccess, &attributes, &linkTarget);
    if (status != 0) {
        fail("NtCreateSymbolicLinkObject", static_cast<DWORD>(status));
        return false;
    }
    link_ = link;
    return true;
}

bool DeviceStandin::createPipes() {
    for (std::size_t i = 0; i < kPoolSize; ++i) {
        auto* in = new Instance;
        instances_.push_back(in);
        in->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        in->pipe = CreateNamedPipeW(pipeName_.c_str(), open, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    static_cast<DWORD>(kPoolSize), kPipeBuffer, kPipeBuffer, 0, nullptr);
        if (!in->event || in->pipe == INVALID_HANDLE_VALUE) {
            fail("CreateNamedPipeW", GetLastError());
            return false;
        }
        arm(*in);
        if (!serveError().empty()) {
            fail(serveError(), 0);
            return false;
        }
    }
    return true;
}

void DeviceStandin::stop() {
    if (running_) {
        SetEvent(stopEvent_);
        server_.join();
        running_ = false;
    }
    // Nothing may still use a record or a buffer when its instance goes.
    for (Instance* in : instances_) {
        if (in->pipe != INVALID_HANDLE_VALUE) {
            if (in->pending) {
                CancelIoEx(in->pipe, &in->ov);
                DWORD n = 0;
                GetOverlappedResult(in->pipe, &in->ov, &n, TRUE);
            }
            CloseHandle(in->pipe);
        }
        if (in->event) CloseHandle(in->event);
        delete in;
    }
    instances_.clear();
    if (link_) {
        CloseHandle(link_);
        link_ = nullptr;
    }
    if (registered_) unregisterDevice();
    if (stopEvent_) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
}

// --- Serving -------------------------------------------------------------------

void DeviceStandin::arm(Instance& in) {
    in.connected = in.writer = false;
    in.armed = nextArm_++;
    in.ov = OVERLAPPED{};
    in.ov.hEvent = in.event;
    ResetEvent(in.event);
    if (ConnectNamedPipe(in.pipe, &in.ov)) {
        in.pending = true;  // completed at once; the event is set
        return;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
        in.pending = true;
    } else if (code == ERROR_PIPE_CONNECTED) {
        // A client came between creation (or disconnection) and this call.
        in.pending = false;
        onConnected(in);
    } else if (code == ERROR_NO_DATA) {
        // ... and has gone again already.
        in.pending = false;
        rearm(in);
    } else {
        in.pending = false;
        serveFault("ConnectNamedPipe", code);
    }
}

void DeviceStandin::onConnected(Instance& in) {
    in.connected = true;
    ++connections_;
    startRead(in);
    flushAnswers();
}

void DeviceStandin::startRead(Instance& in) {
    in.ov = OVERLAPPED{};
    in.ov.hEvent = in.event;
    ResetEvent(in.event);
    if (ReadFile(in.pipe, in.buffer, kReadBuffer, nullptr, &in.ov)) {
        in.pending = true;  // the event is set; taken in the loop like any other
        return;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_IO_PENDING) {
        in.pending = true;
        return;
    }
    in.pending = false;
    onReadDone(in, code, 0);
}

void DeviceStandin::onReadDone(Instance& in, DWORD error, DWORD bytes) {
    if (error == ERROR_SUCCESS && bytes == kReportBytes) {
        sim::Report report;
        std::memcpy(report.data(), in.buffer, report.size());
        in.writer = true;
        lastWriterArm_ = in.armed;
        {
            const std::lock_guard lock(mutex_);
            device_.deliver(report, nowUs(), false);
        }
        flushAnswers();
        startRead(in);
        return;
    }
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        // Not one report. The rest of a longer message comes with the next read.
        ++malformed_;
        startRead(in);
        return;
    }
    // The client closed its end (109), or the instance failed: listen again.
    if (error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED && error != ERROR_NO_DATA)
        serveFault("ReadFile on a pipe instance", error);
    rearm(in);
}

void DeviceStandin::rearm(Instance& in) {
    DisconnectNamedPipe(in.pipe);
    arm(in);
}

// Answers go to the read channel of the last write channel that delivered: the
// first opening after it that is still connected and has delivered nothing.
void DeviceStandin::flushAnswers() {
    if (!lastWriterArm_) return;
    Instance* reader = nullptr;
    for (Instance* in : instances_)
        if (in->connected && !in->writer && in->armed > *lastWriterArm_ && (!reader || in->armed < reader->armed))
            reader = in;
    if (!reader) return;  // answers wait in the device's queue until it opens
    for (;;) {
        std::optional<sim::Report> answer;
        {
            const std::lock_guard lock(mutex_);
            const auto ready = device_.nextAnswerTime();
            if (!ready) return;
            answer = device_.takeAnswer(std::max(*ready, nowUs()), false);
        }
        if (!answer) return;
        if (!sendAnswer(*reader, *answer)) ++failedAnswers_;
    }
}

bool DeviceStandin::sendAnswer(Instance& to, const sim::Report& answer) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return false;
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD written = 0;
    bool ok = WriteFile(to.pipe, answer.data(), kReportBytes, nullptr, &ov) != FALSE;
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event, kAnswerWriteBoundMs) != WAIT_OBJECT_0) CancelIoEx(to.pipe, &ov);
        ok = GetOverlappedResult(to.pipe, &ov, &written, TRUE) && written == kReportBytes;
    }
    CloseHandle(event);
    return ok;
}

void DeviceStandin::serve() {
    std::vector<HANDLE> waits;
    std::vector<Instance*> waiting;
    bool stopping = false;
    for (;;) {
        waits.clear();
        waiting.clear();
        if (!stopping) waits.push_back(stopEvent_);
        for (Instance* in : instances_)
            if (in->pending) {
                waits.push_back(in->event);
                waiting.push_back(in);
            }
        const std::size_t first = stopping ? 0 : 1;  // index of the first instance event
        // Once told to stop, what the host sent before is still taken (its last
        // report may not have been read yet); a quiet spell ends the serving.
        const DWORD r = waits.empty() ? WAIT_TIMEOUT
                                      : WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                                               FALSE, stopping ? kQuietMs : INFINITE);
        if (stopping && r == WAIT_TIMEOUT) return;
        if (!stopping && r == WAIT_OBJECT_0) {
            stopping = true;
            continue;
        }
        if (r < WAIT_OBJECT_0 + first || r >= WAIT_OBJECT_0 + waits.size()) {
            serveFault("WaitForMultipleObjects", GetLastError());
            return;
        }
        Instance& in = *waiting[r - WAIT_OBJECT_0 - first];
        DWORD bytes = 0;
        const bool ok = GetOverlappedResult(in.pipe, &in.ov, &bytes, FALSE) != FALSE;
        const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && code == ERROR_IO_INCOMPLETE) continue;  // not done after all
        in.pending = false;
        if (!in.connected) {
            if (ok) {
                onConnected(in);
            } else {
                // The client went before the connection was taken.
                rearm(in);
            }
        } else {
            onReadDone(in, code, bytes);
        }
    }
}

// --- Views -----------------------------------------------------------------------

std::vector<sim::WireEntry> DeviceStandin::wireLog() const {
    const std::lock_guard lock(mutex_);
    return device_.wireLog();
}

std::vector<sim::Report> DeviceStandin::received() const {
    const std::lock_guard lock(mutex_);
    return device_.received();
}

std::vector<sim::Report> DeviceStandin::answersSent() const {
    std::vector<sim::Report> out;
    for (const auto& e : wireLog())
        if (e.direction == sim::Direction::FromDevice) out.push_back(e.bytes);
    return out;
}

sim::BootloaderModel DeviceStandin::model() const {
    const std::lock_guard lock(mutex_);
    return device_.model();
}

}  // namespace qm::standin
