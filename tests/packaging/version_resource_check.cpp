// Checks a binary of the Windows zip as a Windows host and Explorer see it:
//   version_resource_check VERSION FILE [NAME@ORDINAL ...]
// FILE (a path, relative to the current folder or absolute) is
//  - for a .dll: loaded with LoadLibraryW from exactly that path, and each
//    NAME@ORDINAL must resolve by name and by ordinal to one and the same
//    function;
//  - for any file: its version resource read with GetFileVersionInfoW and
//    VerQueryValueW must give file and product version VERSION (as the fixed
//    numbers MAJOR.MINOR.PATCH.0 and as the strings), the file type (DLL or
//    application), ProductName "Quillmere", a CompanyName and a
//    FileDescription, and the file's own name as OriginalFilename.
// Prints what it found; exit status 0 when everything holds, 1 otherwise.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <winver.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// Checks one binary's exports and version resource against the command line and turns the outcome
// into an exit status. main parses the version, makes the path absolute, runs checkExports for a
// DLL and then checkVersionResource for any file. Both report through fail, which adds to the
// shared count here and lets the run go on, so one run can show several faults. A step whose
// result the rest depends on, such as loading the DLL or reading the resource, ends its own check
// early.
int failures = 0;

// Only prints and counts; a caller that cannot go on has to return by itself.
void fail(const wchar_t* file, const std::wstring& what) {
    std::fwprintf(stderr, L"%ls: %ls\n", file, what.c_str());
    ++failures;
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// Only `s` is lowered, so `tail` must be given in lower case: "A.DLL" ends with ".dll". The size
// test comes first because the subtraction would wrap for a shorter `s`.
bool endsWith(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && lower(s.substr(s.size() - tail.size())) == tail;
}

// "MAJOR.MINOR.PATCH" with each part 0..65535.
bool parseVersion(const std::wstring& text, unsigned parts[3]) {
    unsigned n = 0;
    size_t i = 0;
    for (; n < 3; ++n) {
        // Each part needs at least one digit, so "1..2" and an empty text are refused.
        if (i >= text.size() || !std::iswdigit(text[i])) return false;
        unsigned long value = 0;
        while (i < text.size() && std::iswdigit(text[i])) {
            value = value * 10 + static_cast<unsigned long>(text[i] - L'0');
            // Testing after each digit also rules out overflow: the value is at most 65535 before
            // a step, so it cannot go beyond 655359 within one.
            if (value > 0xFFFF) return false;
            ++i;
        }
        parts[n] = static_cast<unsigned>(value);
        // A dot must follow the first two parts but not the third.
        if (n < 2) {
            if (i >= text.size() || text[i] != L'.') return false;
            ++i;
        }
    }
    return i == text.size();
}

std::wstring fullPath(const wchar_t* path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // The return value has two meanings: the length without the NUL when the path fits, and
        // the size needed when it does not. Hence the strict comparison below.
        const DWORD n = GetFullPathNameW(path, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        // Failure gives an empty string, which main tests for.
        if (n == 0) return {};
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

std::wstring moduleFileName(HMODULE module) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A path that does not fit is cut off and the buffer's size is returned, so only a smaller
        // value means a complete name.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        // Unlike GetFullPathNameW, this call does not tell the size needed, so the buffer doubles,
        // from 260 to 520 and on, until the name fits.
        buffer.resize(buffer.size() * 2);
    }
}

// Loads the DLL, compares where it was loaded from, and looks up each export twice. A bad argument
// or a failed lookup is counted and the next one is still tried; only a failed load ends the
// check.
void checkExports(const wchar_t* file, const std::wstring& path, int count, wchar_t** exportArgs) {
    const HMODULE dll = LoadLibraryW(path.c_str());
    if (!dll) {
        fail(file, L"LoadLibraryW failed, error " + std::to_wstring(GetLastError()));
        return;
    }
    // The folder's own DLL, not one of the same name found elsewhere.
    if (lower(moduleFileName(dll)) != lower(path)) fail(file, L"loaded as " + moduleFileName(dll));
    for (int i = 0; i < count; ++i) {
        const std::wstring exportArg(exportArgs[i]);
        const auto at = exportArg.find(L'@');
        unsigned long ordinal = 0;
        // Needs a name before the @ and something after it. wcstoul gives 0 when there is no
        // number, so 0 is refused along with values beyond 16 bits. "Reset@2" gives the name
        // "Reset" and the ordinal 2.
        if (at == std::wstring::npos || at == 0 || at + 1 >= exportArg.size() ||
            (ordinal = std::wcstoul(exportArg.c_str() + at + 1, nullptr, 10)) == 0 || ordinal > 0xFFFF) {
            fail(file, L"bad export argument '" + exportArg + L"' (expected NAME@ORDINAL)");
            continue;
        }
        // GetProcAddress takes narrow names only, so the part before the @ is copied character by
        // character.
        const std::string name(exportArg.begin(), exportArg.begin() + static_cast<std::ptrdiff_t>(at));
        const FARPROC byName = GetProcAddress(dll, name.c_str());
        // The ordinal travels in the low 16 bits of the name pointer, which is why larger values
        // were turned away above.
        const FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(static_cast<WORD>(ordinal)));
        if (!byName || !byOrdinal || byName != byOrdinal) {
            fail(file, L"the name " + exportArg.substr(0, at) + L" and ordinal " + std::to_wstring(ordinal) +
                           L" do not resolve to one function");
        } else {
            std::wprintf(L"%ls: %ls resolves by name and by ordinal %lu\n", file, exportArg.substr(0, at).c_str(),
                         ordinal);
        }
    }
    FreeLibrary(dll);
}

void checkVersionResource(const wchar_t* file, const std::wstring& path, const std::wstring& version,
                          const unsigned expected[3], bool isDll) {
    DWORD ignored = 0;
    // The size is needed first to provide the buffer; the second argument is an output with no use
    // here.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        fail(file, L"has no version resource (error " + std::to_wstring(GetLastError()) + L")");
        return;
    }
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
        fail(file, L"GetFileVersionInfoW failed, error " + std::to_wstring(GetLastError()));
        return;
    }

    void* value = nullptr;
    UINT length = 0;
    // The backslash asks for the root block, the fixed numbers. The pointer returned leads into
    // `info`, so that buffer has to outlive each value read from it.
    if (!VerQueryValueW(info.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        fail(file, L"no fixed file information");
    } else {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        // Two 16-bit numbers share each DWORD: version 1.2.3 gives 0x00010002 here and 0x00030000
        // below, whose low half is the fourth number, 0.
        const DWORD ms = (static_cast<DWORD>(expected[0]) << 16) | expected[1];
        const DWORD ls = static_cast<DWORD>(expected[2]) << 16;
        if (fixed->dwSignature != 0xFEEF04BD) fail(file, L"fixed file information has a wrong signature");
        if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls)
            fail(file, L"fixed file version differs from " + version);
        if (fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls)
            fail(file, L"fixed product version differs from " + version);
        if (fixed->dwFileType != static_cast<DWORD>(isDll ? VFT_DLL : VFT_APP))
            fail(file, L"file type is " + std::to_wstring(fixed->dwFileType));
        std::wprintf(L"%ls: fixed file version %lu.%lu.%lu.%lu\n", file, fixed->dwFileVersionMS >> 16,
                     fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
    }

    // Laid out like an entry of the resource's translation table, language first, because the
    // bytes are read through a cast.
    struct Translation {
        WORD language;
        WORD codePage;
    };
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
        length < sizeof(Translation)) {
        fail(file, L"no translation table");
        return;
    }
    // The table may hold several pairs; the strings are looked up under the first.
    const auto* translation = static_cast<const Translation*>(value);
    wchar_t block[64];
    // Four hexadecimal digits for each half: language 0x0409 and code page 0x04B0 give
    // \StringFileInfo\040904b0\, which fits the 64 characters easily.
    std::swprintf(block, sizeof block / sizeof block[0], L"\\StringFileInfo\\%04x%04x\\", translation->language,
                  translation->codePage);

    // Looks a string up under the block above and prints it whether or not it is there. `found`
    // separates a missing key from one with an empty text.
    auto text = [&](const wchar_t* key, bool& found) {
        void* p = nullptr;
        UINT n = 0;
        found = VerQueryValueW(info.data(), (std::wstring(block) + key).c_str(), &p, &n) != 0 && p != nullptr;
        std::wstring s = found ? std::wstring(static_cast<const wchar_t*>(p)) : std::wstring();
        std::wprintf(L"%ls: %ls \"%ls\"\n", file, key, s.c_str());
        return s;
    };
    // The part after the last separator; without one, npos + 1 is 0 and the whole path is taken.
    const std::wstring ownName = path.substr(path.find_last_of(L"\\/") + 1);
    struct Expectation {
        const wchar_t* key;
        std::wstring value;  // empty: any non-empty text
        bool ignoreCase;
    };
    // The file name is compared without regard to case, as Windows treats file names; versions and
    // product name must match exactly.
    const Expectation expectations[] = {
        {L"FileVersion", version, false},     {L"ProductVersion", version, false},
        {L"ProductName", L"Quillmere", false}, {L"CompanyName", L"", false},
        {L"FileDescription", L"", false},      {L"OriginalFilename", ownName, true},
    };
    for (const auto& e : expectations) {
        bool found = false;
        const std::wstring got = text(e.key, found);
        // Missing and empty count as the same failure, and the chain reports a key once, not also
        // as a mismatch.
        if (!found || got.empty())
            fail(file, std::wstring(e.key) + L" is missing");
        else if (!e.value.empty() && (e.ignoreCase ? lower(got) != lower(e.value) : got != e.value))
            fail(file, std::wstring(e.key) + L" is \"" + got + L"\", expected \"" + e.value + L"\"");
    }
}

}  // namespace

int main() {
    int argc = 0;
    // The wide command line is split here because main's own arguments would be narrow and could
    // lose characters of the path.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) {
        std::fwprintf(stderr, L"usage: version_resource_check VERSION FILE [NAME@ORDINAL ...]\n");
        // Status 2 stands for unusable arguments, apart from the 1 of a failed check.
        return 2;
    }
    const std::wstring version(argv[1]);
    unsigned expected[3] = {};
    if (!parseVersion(version, expected)) {
        std::fwprintf(stderr, L"version_resource_check: '%ls' is not MAJOR.MINOR.PATCH\n", argv[1]);
        return 2;
    }
    const wchar_t* file = argv[2];
    // `file` stays as it was typed, for the messages; the checks work on the absolute path, which
    // checkExports also compares with the loaded module's.
    const std::wstring path = fullPath(file);
    if (path.empty()) {
        fail(file, L"GetFullPathNameW failed");
        return 1;
    }
    const bool isDll = endsWith(path, L".dll");
    if (isDll) {
        // The exports begin at the fourth argument; with none given the count is 0 and only the
        // loading is checked.
        checkExports(file, path, argc - 3, argv + 3);
    } else if (argc > 3) {
        // Counted as a failure, but the version resource is still checked.
        fail(file, L"exports are checked for DLLs only");
    }
    checkVersionResource(file, path, version, expected, isDll);
    LocalFree(argv);
    if (failures) std::fwprintf(stderr, L"%ls: %d check(s) failed\n", file, failures);
    return failures ? 1 : 0;
}
