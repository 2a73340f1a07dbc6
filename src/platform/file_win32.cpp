#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/text.h"
#include "platform/file.h"

namespace qm::platform {
namespace {

// INVALID_HANDLE_VALUE without the C-style cast of its macro.
HANDLE invalidHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

HANDLE toHandle(std::uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The errno value for a Windows error of opening or reading a file.
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

// After the attributes were read (INVALID_FILE_ATTRIBUTES: they could not
// be) and the file opened: refuses a directory before anything is read, and
// anything but a disk file or a pipe (a console would wait for typing).
bool opened(HANDLE h, DWORD attributes, std::uintptr_t& handle, int& error, bool& waits) {
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (h != invalidHandle()) CloseHandle(h);
        error = EISDIR;
        return false;
    }
    if (h == invalidHandle()) {
        error = errnoOf(GetLastError());
        return false;
    }
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
        CloseHandle(h);
        error = EINVAL;
        return false;
    }
    waits = type == FILE_TYPE_PIPE;
    handle = reinterpret_cast<std::uintptr_t>(h);
    return true;
}

}  // namespace

bool ReadOnlyFile::open(const char* path) {
    close();
    error_ = 0;
    if (!path || !*path) {
        error_ = path ? ENOENT : EINVAL;
        return false;
    }
    // The narrow form: the path is taken in the ANSI code page. Sharing read
    // only: other readers may open the file, no writer can while it is open,
    // and the open fails when someone already has it open for writing.
    const DWORD attributes = GetFileAttributesA(path);
    const HANDLE h = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                         ? invalidHandle()
                         : CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return opened(h, attributes, handle_, error_, waits_);
}

bool ReadOnlyFile::openUtf8(const char* path) {
    close();
    error_ = 0;
    if (!path || !*path) {
        error_ = path ? ENOENT : EINVAL;
        return false;
    }
    const std::u16string wide = utf8ToUtf16(path);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    const DWORD attributes = GetFileAttributesW(name);
    const HANDLE h = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                         ? invalidHandle()
                         : CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return opened(h, attributes, handle_, error_, waits_);
}

namespace {

// Every byte of `size`, short writes continued; false on any error.
bool writeAll(HANDLE h, const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = size - done > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size - done);
        DWORD n = 0;
        if (!WriteFile(h, bytes + done, want, &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

WriteResult systemFault(DWORD error) { return WriteResult{WriteFault::System, errnoOf(error)}; }

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// A name the system takes for a device wherever it stands: CON, NUL, COM1,
// LPT1 and the others (with any extension), or a path into the device
// namespace (\\.\ and \\?\ followed by no drive).
bool namesADevice(const std::u16string& path) {
    if (path.size() >= 4 && (path[0] == u'\\' || path[0] == u'/') && (path[1] == u'\\' || path[1] == u'/') &&
        (path[2] == u'.' || path[2] == u'?') && (path[3] == u'\\' || path[3] == u'/')) {
        const std::u16string rest = path.substr(4);
        const bool drive = rest.size() >= 2 && rest[1] == u':';
        std::u16string head;
        for (char16_t c : rest.substr(0, 4)) head += lower(c);
        if (path[2] == u'.' || !(drive || head == u"unc\\" || head == u"unc/")) return true;
    }
    const std::size_t slash = path.find_last_of(u"\\/:");
    std::u16string name = path.substr(slash == std::u16string::npos ? 0 : slash + 1);
    const std::size_t dot = name.find(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    while (!name.empty() && (name.back() == u' ')) name.pop_back();
    std::u16string n;
    for (char16_t c : name) n += lower(c);
    if (n == u"con" || n == u"prn" || n == u"aux" || n == u"nul" || n == u"conin$" || n == u"conout$") return true;
    return n.size() == 4 && (n.compare(0, 3, u"com") == 0 || n.compare(0, 3, u"lpt") == 0) && n[3] >= u'0' && n[3] <= u'9';
}

// Where a write goes: the path itself, or the file a symbolic link (or
// another name surrogate) leads to; `exists` when a regular file is there.
struct Target {
    std::u16string path;
    bool exists = false;
    DWORD attributes = 0;  // the existing file's
};

// The final path of an open file, without the \\?\ prefix where it names a drive.
bool finalPath(HANDLE h, std::u16string& out) {
    std::u16string buffer(MAX_PATH, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, reinterpret_cast<wchar_t*>(buffer.data()),
                                                  static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return false;
        if (n < buffer.size()) {
            buffer.resize(n);
            if (buffer.compare(0, 4, u"\\\\?\\") == 0 && buffer.size() > 6 && buffer[5] == u':') buffer.erase(0, 4);
            out = buffer;
            return true;
        }
        buffer.resize(n + 1);
    }
    return false;
}

// A path the system takes beyond MAX_PATH: a long one made absolute and
// given the \\?\ prefix (the new file's name beside it is longer still).
std::u16string longForm(const std::u16string& path) {
    if (path.size() < 200 || path.compare(0, 4, u"\\\\?\\") == 0) return path;
    const DWORD n = GetFullPathNameW(wide(path), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::u16string full(n, u'\0');
    const DWORD got = GetFullPathNameW(wide(path), n, reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (got == 0 || got >= n) return path;
    full.resize(got);
    if (full.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + full.substr(2);
    return u"\\\\?\\" + full;
}

WriteResult resolve(const char* path, bool replace, Target& t) {
    if (!path || !*path) return WriteResult{WriteFault::System, path ? ENOENT : EINVAL};
    t.path = utf8ToUtf16(path);
    if (t.path.empty()) return WriteResult{WriteFault::System, ENOENT};
    if (t.path.back() == u'\\' || t.path.back() == u'/') return WriteResult{WriteFault::Folder, EISDIR};
    if (namesADevice(t.path)) return WriteResult{WriteFault::NotAFile, 0};
    t.path = longForm(t.path);
    const DWORD attributes = GetFileAttributesW(wide(t.path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        // Missing, or its folder missing: nothing is replaced (the write tells the rest).
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? WriteResult{} : systemFault(e);
    }
    // Opened only to be looked at (no access asked, every sharing allowed),
    // following a link: what it leads to is the target.
    const HANDLE h = CreateFileW(wide(t.path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == invalidHandle()) {
        const DWORD e = GetLastError();
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND))
            return WriteResult{WriteFault::LinkToNothing, ENOENT};
        return systemFault(e);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(h);
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    WriteResult r;
    if (type != FILE_TYPE_DISK) r = WriteResult{WriteFault::NotAFile, 0};
    else if (!ok) r = systemFault(GetLastError());
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) r = WriteResult{WriteFault::Folder, EISDIR};
    else if (!replace) r = WriteResult{WriteFault::Exists, EEXIST};
    else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !finalPath(h, t.path)) r = systemFault(GetLastError());
    CloseHandle(h);
    t.path = longForm(t.path);
    t.exists = bool(r);
    t.attributes = info.dwFileAttributes;
    return r;
}

// A name for the new file beside `name` within 255 UTF-16 units, and within
// 255 bytes in UTF-8 as well (wine keeps names on file systems that count
// bytes): the target's name, cut (never inside a surrogate pair) to leave
// room for the unique suffix.
std::u16string temporaryName(const std::u16string& name, unsigned counter) {
    const std::string ascii = ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter) + "-" +
                              std::to_string(GetTickCount());
    const std::u16string suffix(ascii.begin(), ascii.end());
    constexpr std::size_t room = 255;
    std::size_t keep = 0, bytes = 0;
    while (keep < name.size()) {
        const char16_t c = name[keep];
        const bool pair = c >= 0xD800 && c <= 0xDBFF && keep + 1 < name.size();
        const std::size_t units = pair ? 2 : 1, size = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (keep + units + suffix.size() > room || bytes + size + suffix.size() > room) break;
        keep += units;
        bytes += size;
    }
    return name.substr(0, keep) + suffix;
}

}  // namespace

WriteResult checkWholeFileTarget(const char* path, bool replace) {
    Target t;
    return resolve(path, replace, t);
}

WriteResult writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size, bool replace) {
    if (size > 0 && !bytes) return WriteResult{WriteFault::System, EINVAL};
    Target t;
    if (const WriteResult r = resolve(path, replace, t); !r) return r;
    const std::size_t slash = t.path.find_last_of(u"\\/");
    const std::u16string folder = slash == std::u16string::npos ? std::u16string() : t.path.substr(0, slash + 1);
    const std::u16string name = slash == std::u16string::npos ? t.path : t.path.substr(slash + 1);
    // A new name beside the target, created exclusively (CREATE_NEW): nobody
    // else's file is opened, and a name someone else made meanwhile is passed over.
    static std::atomic<unsigned> counter{0};
    std::u16string temporary;
    HANDLE h = invalidHandle();
    for (int attempt = 0; attempt < 100 && h == invalidHandle(); ++attempt) {
        temporary = folder + temporaryName(name, counter++);
        h = CreateFileW(wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == invalidHandle() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return systemFault(GetLastError());
    }
    if (h == invalidHandle()) return systemFault(ERROR_FILE_EXISTS);
    bool ok = writeAll(h, bytes, size) && FlushFileBuffers(h);
    DWORD error = ok ? 0 : GetLastError();
    if (!CloseHandle(h) && ok) ok = false, error = GetLastError();
    if (ok && t.exists) {
        // The new file takes the old one's attributes (hidden, system,
        // archive...); a read-only file is not replaced (the move fails).
        constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        if ((t.attributes & kept) != 0) SetFileAttributesW(wide(temporary), t.attributes & kept);
        ok = MoveFileExW(wide(temporary), wide(t.path), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!ok) error = GetLastError();
    } else if (ok) {
        // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target.
        ok = MoveFileExW(wide(temporary), wide(t.path), MOVEFILE_WRITE_THROUGH) != 0;
        if (!ok) error = GetLastError();
        if (!ok && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
            DeleteFileW(wide(temporary));
            return WriteResult{replace ? WriteFault::System : WriteFault::Exists, EEXIST};
        }
    }
    if (!ok) {
        DeleteFileW(wide(temporary));
        return systemFault(error);
    }
    return WriteResult{};
}

bool ReadOnlyFile::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = 0;
    if (!isOpen()) return false;
    DWORD want = capacity > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(capacity);
    if (waits_) {
        // A pipe: wait for bytes, or for its writer to leave (the end), in
        // short slices within the silence bound; ReadFile then never waits.
        unsigned waited = 0;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(toHandle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
                const DWORD e = GetLastError();
                if (e == ERROR_BROKEN_PIPE) return true;  // the writer closed it: the end
                error_ = errnoOf(e);
                return false;
            }
            if (available > 0) {
                if (available < want) want = available;
                break;
            }
            if (waited >= silenceMs_ || cancelled()) {
                error_ = cancelled() ? ECANCELED : ETIMEDOUT;
                return false;
            }
            const unsigned slice = silenceMs_ - waited < 10 ? silenceMs_ - waited : 10;
            Sleep(slice);
            waited += slice;
        }
    }
    DWORD n = 0;
    if (!ReadFile(toHandle(handle_), buffer, want, &n, nullptr)) {
        const DWORD e = GetLastError();
        if (waits_ && e == ERROR_BROKEN_PIPE) return true;
        error_ = errnoOf(e);
        return false;
    }
    got = n;
    error_ = 0;
    return true;
}

void ReadOnlyFile::close() {
    if (!isOpen()) return;
    CloseHandle(toHandle(handle_));
    handle_ = kClosed;
}

}  // namespace qm::platform
