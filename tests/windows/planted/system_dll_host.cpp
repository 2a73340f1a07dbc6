// The Win32 backend's session path loads hid.dll and cfgmgr32.dll at run
// time. This host sits in a folder that also holds DLLs of those names; after
// a listing with details (wine's own virtual HID devices are listed) each of
// the two must be loaded, and from the system folder, not from the host's.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module_folder.h"
#include "platform/platform.h"

namespace {

std::wstring folderOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

}  // namespace

int main() {
    std::vector<qm::platform::HidInterface> listed;
    if (qm::platform::nativePlatform().listHidInterfaces(listed, true) != 0 || listed.empty()) {
        std::puts("FAIL: no HID interface listed, so nothing was described");
        return 1;
    }
    const std::wstring own = lower(ownFolder());
    int failures = 0;
    for (const wchar_t* name : {L"hid.dll", L"cfgmgr32.dll"}) {
        const HMODULE module = GetModuleHandleW(name);
        if (!module) {
            std::printf("FAIL: %ls was never loaded\n", name);
            ++failures;
            continue;
        }
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(module, path, MAX_PATH);
        if (lower(folderOf(path)) == own) {
            std::printf("FAIL: %ls loaded from the program's folder: %ls\n", name, path);
            ++failures;
        } else {
            std::printf("%ls from %ls\n", name, path);
        }
    }
    return failures == 0 ? 0 : 1;
}
