// quillmere.exe, the command-line host of the cross build, over the Win32
// backend of the session library against the device stand-in: it lists the
// device, updates it, reads it back and verifies the read-back, and reports an
// opening that fails with its own exit status. The program runs as a process
// of its own, as a user runs it; the stand-in serves from this test's thread.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "example_device.h"
#include "hex_writer.h"
#include "module_folder.h"
#include "standin/device_standin.h"
#include "support/temp_file.h"

namespace qm {
namespace {

struct Outcome {
    DWORD exitCode = 0xFFFFFFFFu;
    std::string output;  // standard output and standard error together
};

// Runs quillmere.exe (copied beside this test) with `args`, at most 120 s.
Outcome quillmere(const std::wstring& args) {
    Outcome run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    wchar_t tempDir[MAX_PATH], outName[MAX_PATH];
    GetTempPathW(MAX_PATH, tempDir);
    GetTempFileNameW(tempDir, L"qmo", 0, outName);
    HANDLE out = CreateFileW(outName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (out == INVALID_HANDLE_VALUE) return run;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    std::wstring command = L"\"" + ownFolder() + L"quillmere.exe\" " + args;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    std::ifstream in(outName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.output = text.str();
    in.close();
    DeleteFileW(outName);
    return run;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string narrowPath() {
    std::string p;
    for (const wchar_t* c = standin::kDevicePath; *c; ++c) p += static_cast<char>(*c);
    return p;
}

TEST(CommandLineHost, ListsUpdatesReadsBackAndVerifiesTheDevice) {
    standin::Options options{example::defaultDevice()};
    standin::DeviceStandin device(options);
    ASSERT_TRUE(device.start()) << device.error();
    const hex::Content content = example::firmwareFor(options.device);
    const test::TempFile file(hex::write(content, 16));
    const test::TempFile back("", ".hex");

    const Outcome list = quillmere(L"list");
    EXPECT_EQ(list.exitCode, 0u) << list.output;
    EXPECT_NE(list.output.find(narrowPath()), std::string::npos) << list.output;

    const Outcome update = quillmere(L"update \"" + wide(file.path()) + L"\"");
    EXPECT_EQ(update.exitCode, 0u) << update.output;
    EXPECT_NE(update.output.find("found bootloader at " + narrowPath()), std::string::npos) << update.output;
    EXPECT_NE(update.output.find("firmware update succeeded"), std::string::npos) << update.output;
    const sim::BootloaderModel model = device.model();
    for (const auto& [address, bytes] : content)
        for (std::size_t k = 0; k < bytes.size(); ++k)
            ASSERT_EQ(model.readByte(address + k), bytes[k]) << "byte address 0x" << std::hex << address + k;

    const Outcome read = quillmere(L"read --force \"" + wide(back.path()) + L"\"");  // the file exists (empty)
    EXPECT_EQ(read.exitCode, 0u) << read.output;
    const Outcome verify = quillmere(L"verify \"" + wide(back.path()) + L"\"");
    EXPECT_EQ(verify.exitCode, 0u) << verify.output;
    EXPECT_NE(verify.output.find("the device holds"), std::string::npos) << verify.output;

    device.stop();
    EXPECT_EQ(device.serveError(), "");
    EXPECT_EQ(device.malformedMessages(), 0u);
}

TEST(CommandLineHost, AnOpeningThatFailsIsAnIoFailureNamingTheDevice) {
    standin::Options options{example::defaultDevice()};
    options.linkPath = false;
    standin::DeviceStandin device(options);
    ASSERT_TRUE(device.start()) << device.error();
    const test::TempFile file(hex::write(example::firmwareFor(options.device), 16));

    const Outcome update = quillmere(L"--json update \"" + wide(file.path()) + L"\"");
    device.stop();
    EXPECT_EQ(update.exitCode, 74u) << update.output;  // I/O failure with the device
    EXPECT_NE(update.output.find(narrowPath()), std::string::npos) << update.output;
    EXPECT_NE(update.output.find("\"device_state\":\"untouched\""), std::string::npos) << update.output;
    EXPECT_TRUE(device.received().empty());
}

TEST(CommandLineHost, NoDeviceAttachedIsItsOwnExitStatus) {
    const Outcome reset = quillmere(L"reset");
    EXPECT_EQ(reset.exitCode, 69u) << reset.output;
    EXPECT_NE(reset.output.find("no bootloader device is attached"), std::string::npos) << reset.output;
}

}  // namespace
}  // namespace qm
