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

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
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

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// More than one write of most systems and more than the size limit below.
std::string newContent() {
    std::string text;
    for (int i = 0; text.size() < 300 * 1024; ++i) text += ":10" + std::to_string(i) + "0000AABBCCDDEEFF\n";
    return text;
}

class WholeFile : public ::testing::TestWithParam<WriteCase> {
protected:
    void SetUp() override {
        // A folder of this run's own: other builds run the same tests at the same time.
        std::random_device random;
        do folder_ = fs::temp_directory_path() / ("quillmere-write-" + std::to_string(random()) + "-" + GetParam().name);
        while (!fs::create_directory(folder_));
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(folder_, ec);
    }
    fs::path folder_;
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
    bool ok;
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
        ok = writeWholeFile(target.string().c_str(), bytes, content.size(), c.replace);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    } else
#endif
        ok = writeWholeFile(target.string().c_str(), bytes, content.size(), c.replace);

    EXPECT_EQ(ok, c.succeeds);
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

TEST(WholeFileArguments, NoPathOrNoBytesIsRefused) {
    const std::uint8_t byte = 0;
    EXPECT_FALSE(writeWholeFile(nullptr, &byte, 1));
    EXPECT_FALSE(writeWholeFile("", &byte, 1));
    const fs::path target = fs::temp_directory_path() / "quillmere-write-null-bytes.hex";
    EXPECT_FALSE(writeWholeFile(target.string().c_str(), nullptr, 1));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace qm::platform
