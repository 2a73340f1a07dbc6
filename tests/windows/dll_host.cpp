// A host program for the shipped DLL: loads Quillmere.dll from its own folder
// with LoadLibraryW, checks that ordinal 1 and the name "IssueDeviceReset", and
// ordinal 2 and the name "PerformFirmwareUpdate", resolve to the same functions,
// makes sure no bootloader device is present, and calls one of them:
//   dll_host          IssueDeviceReset (returns after its two 5000 ms waits)
//   dll_host update   PerformFirmwareUpdate("no-such-file.hex") (false after one)
// Standard output belongs to the DLL (the test compares it byte for byte); this
// program reports on standard error and through its exit code.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "module_folder.h"

namespace {

// void(*)() is the one function-pointer type a FARPROC converts to without a
// type-mismatch warning; it is IssueDeviceReset's cdecl signature, and the
// step between FARPROC and PerformFirmwareUpdate's.
using IssueDeviceResetFn = void(__cdecl*)();
using PerformFirmwareUpdateFn = bool(__cdecl*)(const char*);

// Resolves one export by ordinal and by name; null unless both give the same.
FARPROC resolve(HMODULE dll, WORD ordinal, const char* name) {
    const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
    const FARPROC byName = GetProcAddress(dll, name);
    if (!byOrdinal || !byName || byOrdinal != byName) {
        std::fprintf(stderr, "dll_host: ordinal %u and the name %s do not resolve to one function\n", ordinal, name);
        return nullptr;
    }
    return byName;
}

int fail(const char* what) {
    std::fprintf(stderr, "dll_host: %s (last error %lu)\n", what, GetLastError());
    return 1;
}

// Counts the present HID interfaces and those whose device's first hardware id
// carries the bootloader's VID/PID, through SetupAPI directly (not the DLL).
bool countHidInterfaces(unsigned& present, unsigned& bootloaders) {
    static const GUID hidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    present = bootloaders = 0;
    const HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, i, &iface)) break;
        ++present;
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        if (!SetupDiEnumDeviceInfo(set, i, &dev)) continue;
        wchar_t ids[512] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                               sizeof ids - sizeof(wchar_t), nullptr))
            continue;
        std::wstring first(ids);
        for (auto& c : first) c = static_cast<wchar_t>(std::towlower(c));
        std::fprintf(stderr, "dll_host: HID interface %lu: %ls\n", i, first.c_str());
        if (first.find(L"vid_04d8&pid_003c") != std::wstring::npos) ++bootloaders;
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool update = argc > 1 && std::string(argv[1]) == "update";
    const std::wstring dllPath = ownFolder() + L"Quillmere.dll";
    const HMODULE dll = LoadLibraryW(dllPath.c_str());
    if (!dll) return fail("LoadLibraryW(Quillmere.dll) failed");

    const FARPROC reset = resolve(dll, 1, "IssueDeviceReset");
    const FARPROC perform = resolve(dll, 2, "PerformFirmwareUpdate");
    if (!reset || !perform) return fail("the exports do not resolve");

    unsigned present = 0, bootloaders = 0;
    if (!countHidInterfaces(present, bootloaders)) return fail("no HID device-information set");
    std::fprintf(stderr, "dll_host: %u HID interface(s) present, %u bootloader(s)\n", present, bootloaders);
    if (bootloaders != 0) return fail("a bootloader device is present; this test needs none");

    const DWORD start = GetTickCount();
    if (update) {
        const bool result = reinterpret_cast<PerformFirmwareUpdateFn>(reinterpret_cast<void (*)()>(perform))("no-such-file.hex");
        const DWORD elapsed = GetTickCount() - start;
        std::fprintf(stderr, "dll_host: PerformFirmwareUpdate returned %d after %lu ms\n", result, elapsed);
        if (result) return fail("PerformFirmwareUpdate reported success without a device");
        // One 5000 ms wait before the search; the tick counter may be coarse.
        if (elapsed + 32 < 5000) return fail("PerformFirmwareUpdate returned before its wait");
    } else {
        reinterpret_cast<IssueDeviceResetFn>(reset)();
        const DWORD elapsed = GetTickCount() - start;
        std::fprintf(stderr, "dll_host: IssueDeviceReset returned after %lu ms\n", elapsed);
        // Two 5000 ms waits come before the search; the tick counter may be one
        // period (up to 16 ms) coarse at either end.
        if (elapsed + 32 < 10000) return fail("IssueDeviceReset returned before its two waits");
    }

    if (!FreeLibrary(dll)) return fail("FreeLibrary failed");
    return 0;
}
