#include <cerrno>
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

bool writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size) {
    if (!path || !*path) return false;
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = ::close(fd) == 0 && done == size;
    if (!ok) ::unlink(path);
    return ok;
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
