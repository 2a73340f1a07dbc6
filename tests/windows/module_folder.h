#pragma once
// The folder of the running executable, with a trailing separator; the test
// hosts load the Quillmere.dll that the build copied next to them.

#include <windows.h>

#include <string>
#include <vector>

inline std::wstring ownFolder() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) break;
        path.resize(path.size() * 2);
    }
    std::wstring p(path.data());
    const auto slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : p.substr(0, slash + 1);
}
