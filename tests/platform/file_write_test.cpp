// Files written whole or not at all: what the target holds after a write that
// succeeds or fails at each step, and that no other file is left beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <cstring>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "platform/file.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

enum class Setup {
    None,
    FolderMissing,    // the target's folder does not exist
    ReadOnlyFolder,   // no new file can be created beside the target
    TargetIsFolder,   // the target names a folder
    SizeLimit,        // the process may not write more than a few bytes to any file
    TargetHeldOpen,   // another handle has the target open without sharing its deletion
};

struct WriteCase {
    const char* name;
    std::optional<std::string> old;  // the target's content before, nullopt: no target
    Setup setup;
    bool replace;
    bool succeeds;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

std::string readAll(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return "(cannot be read)";
    std::string text(static_cast<std::size_t>(size), '\0');
    std::ifstream(p, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// A path as the writer takes it: UTF-8 on every system.
std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(utf8(it->path().filename()));
    return names;
}

// More than one write of most systems and more than the size limit below.
std::string newContent() {
    std::string text;
    for (int i = 0; text.size() < 300 * 1024; ++i) text += ":10" + std::to_string(i) + "0000AABBCCDDEEFF\n";
    return text;
}

// A folder of this run's own, removed with all it holds (other builds run
// the same tests at the same time).
class OwnFolder {
public:
    explicit OwnFolder(const std::string& name) {
        std::random_device random;
        do path_ = fs::temp_directory_path() / ("quillmere-" + name + "-" + std::to_string(random()));
        while (!fs::create_directory(path_));
    }
    ~OwnFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class WholeFile : public ::testing::TestWithParam<WriteCase> {
protected:
    const OwnFolder own_{std::string("write-") + GetParam().name};
    const fs::path& folder_ = own_.path();
};

TEST_P(WholeFile, TargetHoldsAllNewBytesOrItsOldContentAndNothingElseIsLeft) {
    const WriteCase& c = GetParam();
    fs::path target = folder_ / "backup.hex";
    if (c.old) std::ofstream(target, std::ios::binary) << *c.old;
    std::set<std::string> before = namesIn(folder_);

#ifdef _WIN32
    if (c.setup == Setup::ReadOnlyFolder || c.setup == Setup::SizeLimit)
        GTEST_SKIP() << "a folder's read-only attribute and file size limits are POSIX cases";
#else
    if (c.setup == Setup::TargetHeldOpen) GTEST_SKIP() << "POSIX replaces a file that is open";
    if (c.setup == Setup::ReadOnlyFolder && ::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder; the size-limit case fails a write as root";
#endif
    switch (c.setup) {
    case Setup::None:
    case Setup::SizeLimit:
    case Setup::TargetHeldOpen:
        break;
    case Setup::FolderMissing:
        target = folder_ / "missing" / "backup.hex";
        break;
    case Setup::ReadOnlyFolder:
        fs::permissions(folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        break;
    case Setup::TargetIsFolder:
        fs::create_directory(target);
        before = namesIn(folder_);
        break;
    }

    const std::string content = newContent();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    WriteResult ok;
    // The C runtime opens files sharing reading and writing, not deletion: the
    // rename over the target fails while this is open.
    std::optional<std::ifstream> holder;
    if (c.setup == Setup::TargetHeldOpen) holder.emplace(target, std::ios::binary);
#ifndef _WIN32
    if (c.setup == Setup::SizeLimit) {
        // A file may grow to 1000 bytes: the first write is short, the next fails.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = 1000;
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        ok = writeWholeFile(utf8(target).c_str(), bytes, content.size(), c.replace);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    } else
#endif
        ok = writeWholeFile(utf8(target).c_str(), bytes, content.size(), c.replace);

    EXPECT_EQ(bool(ok), c.succeeds) << writeFaultText(ok);
    holder.reset();
    if (c.setup == Setup::TargetIsFolder) {
        EXPECT_TRUE(fs::is_directory(target));
    } else if (c.succeeds) {
        EXPECT_EQ(readAll(target), content);
        before.insert(target.filename().string());
    } else if (c.old) {
        EXPECT_EQ(readAll(target), *c.old) << "the old file is untouched";
    } else {
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(namesIn(folder_), before) << "no new file is left beside the target";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFile,
    ::testing::Values(
        WriteCase{"NewFile", std::nullopt, Setup::None, true, true},
        WriteCase{"NewFileWhereReplacingIsRefused", std::nullopt, Setup::None, false, true},
        WriteCase{"ReplacesAnExistingFile", std::string("old backup\n"), Setup::None, true, true},
        WriteCase{"RefusesAnExistingFileWhenAsked", std::string("old backup\n"), Setup::None, false, false},
        WriteCase{"EmptyOldFileReplaced", std::string(), Setup::None, true, true},
        WriteCase{"FolderMissing", std::nullopt, Setup::FolderMissing, true, false},
        WriteCase{"ReadOnlyFolderKeepsTheOldFile", std::string("old backup\n"), Setup::ReadOnlyFolder, true, false},
        WriteCase{"TargetIsAFolder", std::nullopt, Setup::TargetIsFolder, true, false},
        WriteCase{"FailedWriteKeepsTheOldFile", std::string("old backup\n"), Setup::SizeLimit, true, false},
        WriteCase{"FailedWriteLeavesNoNewFile", std::nullopt, Setup::SizeLimit, true, false},
        WriteCase{"FailedRenameKeepsTheOldFile", std::string("old backup\n"), Setup::TargetHeldOpen, true, false}),
    [](const auto& param) { return std::string(param.param.name); });

// What stands at the target decides: only a regular file is ever replaced,
// with `replace` or not; a symbolic link is written through to its file.
enum class AtTarget {
    Nothing,
    RegularFile,
    Folder,
    Fifo,
    Socket,
    CharDevice,      // a node of its own (made as root), like /dev/null
    LinkToFile,      // written through: the file it leads to gets the bytes, the link stays
    LinkToFifo,
    LinkToDevice,    // to a node like /dev/null
    LinkToFolder,
    LinkToNothing,
    DeviceName,      // a name Windows takes for a device wherever it stands (NUL)
};

struct TargetCase {
    const char* name;
    AtTarget at;
    bool replace;
    WriteFault fault;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

fs::file_type typeAt(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

class WhatIsReplaced : public ::testing::TestWithParam<TargetCase> {
protected:
    // Makes what the case puts at `target`; false (with a reason) when this
    // system or user cannot.
    bool make(AtTarget at, const fs::path& target, std::string& why) {
        const fs::path elsewhere = folder_ / "elsewhere";
        switch (at) {
        case AtTarget::Nothing: return true;
        case AtTarget::RegularFile: std::ofstream(target, std::ios::binary) << "old\n"; return true;
        case AtTarget::Folder: return fs::create_directory(target);
        case AtTarget::DeviceName: return true;
#ifdef _WIN32
        default: why = "POSIX file types and symbolic links"; return false;
#else
        case AtTarget::Fifo: return ::mkfifo(target.c_str(), 0644) == 0;
        case AtTarget::Socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (target.string().size() >= sizeof address.sun_path) return why = "a socket path this long", false;
            std::strcpy(address.sun_path, target.c_str());
            const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bound;
        }
        case AtTarget::CharDevice:
            if (::geteuid() != 0) return why = "only root makes a device node", false;
            return ::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        case AtTarget::LinkToFile:
            std::ofstream(elsewhere, std::ios::binary) << "old\n";
            fs::create_symlink(elsewhere.filename(), target);
            return true;
        case AtTarget::LinkToFifo:
            fs::create_symlink(elsewhere, target);
            return ::mkfifo(elsewhere.c_str(), 0644) == 0;
        case AtTarget::LinkToDevice:
            // As root, a node of the folder's own: a writer that went wrong
            // must not be able to replace the system's /dev/null.
            if (::geteuid() != 0) return fs::create_symlink("/dev/null", target), true;
            fs::create_symlink(elsewhere, target);
            return ::mknod(elsewhere.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        case AtTarget::LinkToFolder:
            fs::create_directory(elsewhere);
            fs::create_symlink(elsewhere, target);
            return true;
        case AtTarget::LinkToNothing: fs::create_symlink(folder_ / "nothing", target); return true;
#endif
        }
        return false;
    }
    const OwnFolder own_{std::string("rule-") + GetParam().name};
    const fs::path& folder_ = own_.path();
};

TEST_P(WhatIsReplaced, OnlyARegularFileIsReplaced) {
    const TargetCase& c = GetParam();
#ifdef _WIN32
    const fs::path target = c.at == AtTarget::DeviceName ? fs::path("NUL") : folder_ / "out.hex";
#else
    if (c.at == AtTarget::DeviceName) GTEST_SKIP() << "a name of the Windows device namespace";
    const fs::path target = folder_ / "out.hex";
#endif
    std::string why;
    if (!make(c.at, target, why)) GTEST_SKIP() << why;
    const fs::file_type before = typeAt(target);
    const std::set<std::string> namesBefore = namesIn(folder_);
    const std::string content = ":00000001FF\n";

    const WriteResult checked = checkWholeFileTarget(utf8(target).c_str(), c.replace);
    const WriteResult written =
        writeWholeFile(utf8(target).c_str(), reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                       c.replace);
    EXPECT_EQ(checked.fault, c.fault) << "the check: " << writeFaultText(checked);
    EXPECT_EQ(written.fault, c.fault) << "the write: " << writeFaultText(written);

    std::set<std::string> namesAfter = namesBefore;
    if (c.at == AtTarget::Nothing && c.fault == WriteFault::None) namesAfter.insert("out.hex");
    EXPECT_EQ(namesIn(folder_), namesAfter) << "nothing new beside the target";
    if (c.at == AtTarget::DeviceName) return;
    if (c.fault != WriteFault::None) {
        EXPECT_EQ(typeAt(target), before) << "what was there is still there";
        if (c.at == AtTarget::RegularFile || c.at == AtTarget::LinkToFile) {
            EXPECT_EQ(readAll(target), "old\n");
        }
        return;
    }
    // Written: through the link, which stays a link.
    EXPECT_EQ(typeAt(target), c.at == AtTarget::LinkToFile ? fs::file_type::symlink : fs::file_type::regular);
    EXPECT_EQ(readAll(target), content);
    if (c.at == AtTarget::LinkToFile) {
        EXPECT_EQ(readAll(folder_ / "elsewhere"), content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatIsReplaced,
    ::testing::Values(
        TargetCase{"Nothing", AtTarget::Nothing, false, WriteFault::None},
        TargetCase{"RegularFileReplaced", AtTarget::RegularFile, true, WriteFault::None},
        TargetCase{"RegularFileKeptUnlessAsked", AtTarget::RegularFile, false, WriteFault::Exists},
        TargetCase{"Folder", AtTarget::Folder, true, WriteFault::Folder},
        TargetCase{"Fifo", AtTarget::Fifo, true, WriteFault::NotAFile},
        TargetCase{"FifoNotAskedToReplace", AtTarget::Fifo, false, WriteFault::NotAFile},
        TargetCase{"Socket", AtTarget::Socket, true, WriteFault::NotAFile},
        TargetCase{"CharacterDevice", AtTarget::CharDevice, true, WriteFault::NotAFile},
        TargetCase{"LinkWrittenThrough", AtTarget::LinkToFile, true, WriteFault::None},
        TargetCase{"LinkToAFileKeptUnlessAsked", AtTarget::LinkToFile, false, WriteFault::Exists},
        TargetCase{"LinkToFifo", AtTarget::LinkToFifo, true, WriteFault::NotAFile},
        TargetCase{"LinkToDevice", AtTarget::LinkToDevice, true, WriteFault::NotAFile},
        TargetCase{"LinkToFolder", AtTarget::LinkToFolder, true, WriteFault::Folder},
        TargetCase{"LinkToNothing", AtTarget::LinkToNothing, true, WriteFault::LinkToNothing},
        TargetCase{"DeviceName", AtTarget::DeviceName, true, WriteFault::NotAFile}),
    [](const auto& param) { return std::string(param.param.name); });

#ifndef _WIN32
// The new file is the old one's in all but content: its mode, and as root its
// owner and group.
TEST(WholeFileReplaced, KeepsTheModeAndOwnerOfTheFileItReplaces) {
    const OwnFolder own("mode");
    const fs::path& folder = own.path();
    const std::string content = "new\n";
    for (const mode_t mode : {0600, 0640, 0755, 0444, 0604}) {
        const fs::path target = folder / ("mode-" + std::to_string(mode));
        std::ofstream(target) << "old\n";
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        const bool asRoot = ::geteuid() == 0;
        if (asRoot) {
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        ASSERT_TRUE(writeWholeFile(target.c_str(), reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << target;
        if (asRoot) {
            EXPECT_EQ(st.st_uid, 65534u) << target;
            EXPECT_EQ(st.st_gid, 65534u) << target;
        }
        EXPECT_EQ(readAll(target), content);
    }
}
#endif

// A name as long as the folder allows (255 bytes on Linux, 255 UTF-16 units on
// Windows) is written: the new file's temporary name is cut to fit, never
// inside a character.
TEST(WholeFileNames, ANameAtTheFoldersLimitIsWritten) {
    const OwnFolder own("long");
    const fs::path& folder = own.path();
    std::string ascii(251, 'n'), accented;
    ascii += ".hex";
#ifdef _WIN32
    // 249 UTF-16 units, two of each emoji, near where the cut falls; no more
    // than 255 bytes in UTF-8 either (wine keeps the name on a Linux file system).
    accented = std::string(225, 'a') + "\xF0\x9F\x94\xA7\xF0\x9F\x94\xA7\xF0\x9F\x94\xA7" + std::string(14, 'a');
#else
    for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";  // 250 bytes
    accented += "x";
#endif
    accented += ".hex";
    const std::string content = "whole\n";
    for (const std::string& name : {ascii, accented}) {
        const std::string target = utf8(folder / fs::u8path(name));
        for (const bool replace : {false, true}) {
            const WriteResult r =
                writeWholeFile(target.c_str(), reinterpret_cast<const std::uint8_t*>(content.data()), content.size(), replace);
            EXPECT_TRUE(r) << name.size() << " bytes, replace " << replace << ": " << writeFaultText(r);
        }
        EXPECT_EQ(readAll(folder / fs::u8path(name)), content);
    }
    EXPECT_EQ(namesIn(folder).size(), 2u) << "the two files alone";
}

TEST(WholeFileArguments, NoPathOrNoBytesIsRefused) {
    const std::uint8_t byte = 0;
    EXPECT_FALSE(writeWholeFile(nullptr, &byte, 1));
    EXPECT_FALSE(writeWholeFile("", &byte, 1));
    const fs::path target = fs::temp_directory_path() / "quillmere-write-null-bytes.hex";
    EXPECT_FALSE(writeWholeFile(utf8(target).c_str(), nullptr, 1));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace qm::platform
