#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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

bool writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size) {
    if (!path || !*path) return false;
    const std::u16string wide = utf8ToUtf16(path);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    const HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == invalidHandle()) return false;
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = size - done > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size - done);
        DWORD n = 0;
        if (!WriteFile(h, bytes + done, want, &n, nullptr) || n == 0) break;
        done += n;
    }
    const bool ok = CloseHandle(h) && done == size;
    if (!ok) DeleteFileW(name);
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
