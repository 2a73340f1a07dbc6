#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace qm::platform {

bool ReadOnlyFile::open(const char* path) {
    close();
    if (!path || !*path) return false;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // A directory opens for reading here but is no file to read (Windows
    // refuses to open one at all).
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    handle_ = static_cast<std::uintptr_t>(fd);
    return true;
}

// Paths are bytes here: UTF-8 is taken as it is.
bool ReadOnlyFile::openUtf8(const char* path) { return open(path); }

namespace {

// Every byte of `size`, short writes continued; false on any error.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd;
    do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Some file systems cannot sync a folder at all; that is no failure of this write.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

// Moves `from` to `to` only while `to` does not exist.
bool renameNoReplace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // Where the file system cannot do that: a second name, which fails on an existing one.
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

}  // namespace

bool writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size, bool replace) {
    if (!path || !*path || (size > 0 && !bytes)) return false;
    const std::string target(path);
    if (target.back() == '/') return false;
    if (!replace && ::access(path, F_OK) == 0) return false;
    // A new name beside the target, created exclusively: nobody else's file is
    // opened, and a name someone else made meanwhile is passed over.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(now.tv_nsec);
        do fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes, size) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = replace ? ::rename(temporary.c_str(), path) == 0 : renameNoReplace(temporary.c_str(), path);
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    return syncFolderOf(target);
}

bool ReadOnlyFile::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = 0;
    if (!isOpen()) return false;
    const int fd = static_cast<int>(handle_);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

void ReadOnlyFile::close() {
    if (!isOpen()) return;
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

}  // namespace qm::platform
