/*
 * Tests whether an output file or a log could be written, and appends lines to the log. The two
 * checks end in 0 or in the exit code for a target that cannot be created, with a finished
 * sentence in `error`, and both rely on one folder test for files that do not exist yet. A check
 * holds only for the moment it is made, so the later write still reports its own failure.
 */
#include "files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "exit_codes.h"
#include "platform/file.h"
#include "text.h"

#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace qm::cli {

namespace {

namespace fs = std::filesystem;

std::string why(int e) { return std::strerror(e); }

std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// The folder of `path` exists and this user may make files in it; 0, or 73
// with `error` beginning with `what`.
int folderTakesNewFiles(const std::string& path, const std::string& what, std::string& error) {
    std::error_code ec;
    fs::path folder = fs::u8path(path).parent_path();
    // A bare name such as "out.hex" has no parent part: its folder is the current one.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) {
        error = what + ": the folder " + printable(utf8(folder)) + " does not exist";
        return kExitCannotCreate;
    }
#ifndef _WIN32
    // Making a file needs both rights on the folder, write to add the entry and search to reach
    // it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = what + ": " + why(errno) + " (the folder " + printable(utf8(folder)) + ")";
        return kExitCannotCreate;
    }
#endif
    return 0;
}

}  // namespace

int checkOutput(const std::string& path, bool replace, std::string& error) {
    const std::string shown = printable(path);
    // The rule every writer follows: only a regular file is replaced, a
    // symbolic link is written through.
    const platform::WriteResult rule = platform::checkWholeFileTarget(path.c_str(), replace);
    // Exists is told apart from the other faults because only there does --force help.
    switch (rule.fault) {
    case platform::WriteFault::None: break;
    case platform::WriteFault::Exists: error = shown + " exists; use --force to replace it"; return kExitCannotCreate;
    case platform::WriteFault::NotAFile:
        error = "cannot write " + shown + ": " + platform::writeFaultText(rule) + ", with --force or not";
        return kExitCannotCreate;
    default: error = "cannot write " + shown + ": " + platform::writeFaultText(rule); return kExitCannotCreate;
    }
    return folderTakesNewFiles(path, "cannot write " + shown, error);
}

int checkLog(const std::string& path, std::string& error, bool open) {
    std::error_code ec;
    const std::string what = "cannot append to the log " + printable(path);
    if (fs::is_directory(fs::u8path(path), ec)) {
        error = what + ": it is a folder";
        return kExitCannotCreate;
    }
    if (!open) {
        // Nothing created or opened: an existing log must take appends, a
        // new one its folder.
        if (!fs::exists(fs::symlink_status(fs::u8path(path), ec))) return folderTakesNewFiles(path, what, error);
#ifndef _WIN32
        if (::access(path.c_str(), W_OK) != 0) {
            error = what + ": " + why(errno);
            return kExitCannotCreate;
        }
#endif
        return 0;
    }
#ifdef _WIN32
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::app);
    if (!out) {
        error = "cannot append to the log " + printable(path) + ": " + why(errno);
        return kExitCannotCreate;
    }
#else
    // The flags match those of appendLine(), so that this test meets the same refusals. O_NONBLOCK
    // makes a FIFO without a reader fail at once instead of hanging, O_NOCTTY keeps a terminal at
    // the path from becoming the controlling one, and without O_TRUNC the old lines stay.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = "cannot append to the log " + printable(path) + ": " + why(errno);
        return kExitCannotCreate;
    }
    ::close(fd);
#endif
    return 0;
}

bool appendLine(const std::string& path, const std::string& line, std::string& error) {
    // The line end is joined on beforehand so that line and end go out in the same write.
    const std::string whole = line + "\n";
#ifdef _WIN32
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::app);
    out << whole;
    out.close();
    if (out) return true;
    error = "cannot append to the log " + printable(path) + ": " + why(errno);
    return false;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = "cannot append to the log " + printable(path) + ": " + why(errno);
        return false;
    }
    // One write, so that lines of runs on other devices never interleave; a
    // short write is a failure (a full disk).
    ssize_t n;
    // A write cut off by a signal with -1 has written nothing, so repeating it cannot double the
    // line.
    do n = ::write(fd, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    // Kept before close(), which may set errno itself. A short write sets no errno, so ENOSPC
    // stands in for it.
    const int e = n < 0 ? errno : ENOSPC;
    const bool ok = n == static_cast<ssize_t>(whole.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) error = "cannot append to the log " + printable(path) + ": " + why(n == static_cast<ssize_t>(whole.size()) ? errno : e);
    return ok;
#endif
}

}  // namespace qm::cli
