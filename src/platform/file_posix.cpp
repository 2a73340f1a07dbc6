#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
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
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

WriteResult systemFault(int error) { return WriteResult{WriteFault::System, error ? error : EIO}; }

// What the rule makes of an existing target's status (not a link).
WriteResult judge(const struct stat& st, bool replace) {
    if (S_ISDIR(st.st_mode)) return WriteResult{WriteFault::Folder, EISDIR};
    if (!S_ISREG(st.st_mode)) return WriteResult{WriteFault::NotAFile, 0};
    if (!replace) return WriteResult{WriteFault::Exists, EEXIST};
    return WriteResult{};
}

// Where a write to `path` goes: the path itself, or the file a symbolic link
// leads to; `old` is set when a regular file is there.
struct Target {
    std::string folder, name;
    std::optional<struct stat> old;
};

WriteResult resolve(const char* path, bool replace, Target& t) {
    if (!path || !*path) return systemFault(path ? ENOENT : EINVAL);
    std::string final(path);
    if (final.back() == '/') return WriteResult{WriteFault::Folder, EISDIR};
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT) return systemFault(errno);
    } else {
        if (S_ISLNK(st.st_mode)) {
            // Written through: the file the link leads to is the target.
            char* real = ::realpath(path, nullptr);
            if (!real) return errno == ENOENT ? WriteResult{WriteFault::LinkToNothing, ENOENT} : systemFault(errno);
            final = real;
            std::free(real);
            if (::stat(final.c_str(), &st) != 0) return systemFault(errno);
        }
        if (const WriteResult r = judge(st, replace); !r) return r;
        t.old = st;
    }
    const std::size_t slash = final.rfind('/');
    t.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : final.substr(0, slash);
    t.name = slash == std::string::npos ? final : final.substr(slash + 1);
    return WriteResult{};
}

// A name for the new file beside `name` that fits the folder's limit of
// `limit` bytes: the target's name, cut (never inside a UTF-8 sequence) to
// leave room for the unique suffix.
std::string temporaryName(const std::string& name, long limit, unsigned counter) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string suffix =
        ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter) + "-" + std::to_string(now.tv_nsec);
    std::size_t keep = name.size();
    const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) : 255;
    if (keep + suffix.size() > room) {
        keep = room > suffix.size() ? room - suffix.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return name.substr(0, keep) + suffix;
}

// Moves `from` to `to` (both in `folder`) only while `to` does not exist.
bool renameNoReplace(int folder, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // Where the file system cannot do that: a second name, which fails on an existing one.
    if (::linkat(folder, from, folder, to, 0) != 0) return false;
    ::unlinkat(folder, from, 0);
    return true;
}

// The new file takes the old one's owner and group (as root; otherwise the
// group where the user may give it) and then its mode (after the owner: a
// change of owner clears the set-ID bits).
bool takeOver(int fd, const struct stat& old) {
    if (::geteuid() == 0) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) return false;
    } else {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && now.st_gid != old.st_gid) {
            // Where the user may not give it that group, the folder's stays.
            const int given = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
            (void)given;
        }
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// The bytes into a new file in `folder` (open), synced, renamed over `t.name`.
WriteResult writeInto(int folder, const Target& t, const std::uint8_t* bytes, std::size_t size, bool replace) {
    static std::atomic<unsigned> counter{0};
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    // A file replaced has its content readable only by this user until its
    // own mode is given back; a new one gets what the umask allows.
    const mode_t mode = t.old ? 0600 : 0666;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(t.name, limit, counter++);
        do fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return systemFault(errno);
    }
    if (fd < 0) return systemFault(EEXIST);
    bool ok = writeAll(fd, bytes, size) && (!t.old || takeOver(fd, *t.old)) && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && replace) {
        // Once more just before the rename: what is there now must still be
        // a regular file (or nothing).
        struct stat now {};
        if (::fstatat(folder, t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const WriteResult r = judge(now, true); !r) {
                ::unlinkat(folder, temporary.c_str(), 0);
                return r;
            }
        }
        ok = ::renameat(folder, temporary.c_str(), folder, t.name.c_str()) == 0;
        if (!ok) error = errno;
    } else if (ok) {
        ok = renameNoReplace(folder, temporary.c_str(), t.name.c_str());
        if (!ok) error = errno;
        if (!ok && error == EEXIST) {
            ::unlinkat(folder, temporary.c_str(), 0);
            return WriteResult{WriteFault::Exists, EEXIST};
        }
    }
    if (!ok) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return systemFault(error);
    }
    // Some file systems cannot sync a folder at all; that is no failure of this write.
    if (::fsync(folder) != 0 && errno != EINVAL) return systemFault(errno);
    return WriteResult{};
}

}  // namespace

WriteResult checkWholeFileTarget(const char* path, bool replace) {
    Target t;
    return resolve(path, replace, t);
}

WriteResult writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size, bool replace) {
    if (size > 0 && !bytes) return systemFault(EINVAL);
    Target t;
    if (const WriteResult r = resolve(path, replace, t); !r) return r;
    int folder;
    do folder = ::open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder < 0 && errno == EINTR);
    if (folder < 0) return systemFault(errno);
    const WriteResult r = writeInto(folder, t, bytes, size, replace);
    ::close(folder);
    return r;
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
