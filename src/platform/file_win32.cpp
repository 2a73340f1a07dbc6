#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "common/text.h"
#include "platform/file.h"

namespace qm::platform {
namespace {

// INVALID_HANDLE_VALUE without the C-style cast of its macro.
HANDLE invalidHandle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

HANDLE toHandle(std::uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

bool ReadOnlyFile::open(const char* path) {
    close();
    if (!path || !*path) return false;
    // The narrow form: the path is taken in the ANSI code page. Sharing read
    // only: other readers may open the file, no writer can while it is open,
    // and the open fails when someone already has it open for writing.
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == invalidHandle()) return false;
    handle_ = reinterpret_cast<std::uintptr_t>(h);
    return true;
}

bool ReadOnlyFile::openUtf8(const char* path) {
    close();
    if (!path || !*path) return false;
    const std::u16string wide = utf8ToUtf16(path);
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == invalidHandle()) return false;
    handle_ = reinterpret_cast<std::uintptr_t>(h);
    return true;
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
    const DWORD want = capacity > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(capacity);
    DWORD n = 0;
    if (!ReadFile(toHandle(handle_), buffer, want, &n, nullptr)) return false;
    got = n;
    return true;
}

void ReadOnlyFile::close() {
    if (!isOpen()) return;
    CloseHandle(toHandle(handle_));
    handle_ = kClosed;
}

}  // namespace qm::platform
