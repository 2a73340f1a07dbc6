#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace qm::platform {

bool ReadOnlyFile::open(const char* path) {
    close();
    error_ = 0;
    if (!path || !*path) {
        error_ = path ? ENOENT : EINVAL;
        return false;
    }
    int fd;
    do {
        // O_NONBLOCK: opening a FIFO does not wait for a writer (one nobody
        // writes to then reads as an empty file).
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    // A directory opens for reading here but is no file to read (Windows
    // refuses to open one at all): refused before anything is read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return false;
    }
    // A regular file reads in blocking mode, which never waits long. A pipe,
    // FIFO or device stays non-blocking: read() waits for its bytes with
    // poll(), within the silence bound, so a writer that holds a pipe open
    // and sends nothing cannot hold the load for ever.
    waits_ = !S_ISREG(st.st_mode);
    if (!waits_) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            error_ = errno;
            ::close(fd);
            return false;
        }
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
    unsigned waited = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            error_ = 0;
            return true;
        }
        if (errno == EINTR) continue;
        const bool nothingYet = errno == EAGAIN || errno == EWOULDBLOCK;
        if (!nothingYet || !waits_ || waited >= silenceMs_ || cancelled()) {
            error_ = !nothingYet ? errno : cancelled() ? ECANCELED : ETIMEDOUT;
            return false;
        }
        // A writer is connected but has sent nothing yet: wait for bytes or
        // its end, in short slices (poll does not always wake when the last
        // writer of a FIFO leaves; the next read() then sees the end).
        const unsigned slice = std::min(cancel_ ? 25u : 100u, silenceMs_ - waited);
        pollfd ready{fd, POLLIN, 0};
        const int r = ::poll(&ready, 1, static_cast<int>(slice));
        if (r < 0 && errno != EINTR) {
            error_ = errno;
            return false;
        }
        if (r <= 0) waited += slice;
    }
}

void ReadOnlyFile::close() {
    if (!isOpen()) return;
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
}

}  // namespace qm::platform
