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

}  // namespace

bool writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size, bool replace) {
    if (!path || !*path || (size > 0 && !bytes)) return false;
    const std::u16string wide = utf8ToUtf16(path);
    if (wide.empty() || wide.back() == u'\\' || wide.back() == u'/') return false;
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    if (!replace && GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES) return false;
    // A new name beside the target, created exclusively (CREATE_NEW): nobody
    // else's file is opened, and a name someone else made meanwhile is passed over.
    static std::atomic<unsigned> counter{0};
    std::u16string temporary;
    HANDLE h = invalidHandle();
    for (int attempt = 0; attempt < 100 && h == invalidHandle(); ++attempt) {
        const std::string suffix = ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                                   std::to_string(counter++) + "-" + std::to_string(GetTickCount());
        temporary = wide + std::u16string(suffix.begin(), suffix.end());
        h = CreateFileW(reinterpret_cast<const wchar_t*>(temporary.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == invalidHandle() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (h == invalidHandle()) return false;
    const auto* temporaryName = reinterpret_cast<const wchar_t*>(temporary.c_str());
    bool ok = writeAll(h, bytes, size) && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0u);
    if (ok) ok = MoveFileExW(temporaryName, name, flags) != 0;
    if (!ok) DeleteFileW(temporaryName);
    return ok;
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
