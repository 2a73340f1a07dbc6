#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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
