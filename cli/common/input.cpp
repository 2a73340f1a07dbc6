#include "input.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "exit_codes.h"
#include "text.h"

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#else
#  include <fcntl.h>
#  include <poll.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace qm::cli {

namespace {

namespace fs = std::filesystem;

std::string why(int e) { return std::strerror(e); }

int refuseContent(const std::string& path, std::size_t at, std::string& error) {
    error = "the file " + printable(path) + " is not Intel HEX text: a NUL byte at offset " + std::to_string(at) +
            " (a binary file or a device such as /dev/zero?)";
    return kExitBadInput;
}

// Takes `n` more bytes read; false with the exit status when they end the read.
bool take(const std::string& path, std::string& text, const char* data, std::size_t n, int& code, std::string& error) {
    if (const void* nul = std::memchr(data, 0, n)) {
        code = refuseContent(path, text.size() + static_cast<std::size_t>(static_cast<const char*>(nul) - data), error);
        return false;
    }
    if (text.size() + n > kMaxInputBytes) {
        error = "the file " + printable(path) + " is larger than " + std::to_string(kMaxInputBytes >> 20) +
                " MiB, more HEX text than any device takes";
        code = kExitBadInput;
        return false;
    }
    text.append(data, n);
    return true;
}

#ifndef _WIN32
// Opens `path` for reading without waiting (O_NONBLOCK: opening a FIFO without
// a writer must not wait for one) and refuses a folder: the descriptor and its
// `st`, or -1 with `error` set (exit status 66).
int openWithoutWaiting(const std::string& path, const std::string& shown, struct stat& st, std::string& error) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "cannot open " + shown + ": " + why(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        error = "cannot read " + shown + (e == EISDIR ? std::string(": it is a folder, not a HEX file") : ": " + why(e));
        return -1;
    }
    return fd;
}
#endif

}  // namespace

namespace {

bool (*gInterrupted)() = nullptr;

#ifndef _WIN32
bool interruptedNow() { return gInterrupted && gInterrupted(); }

// Waits for `fd` to have bytes (or its end) for at most one slice of 25 ms,
// so that the caller looks at the interruption between slices.
void waitForBytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    static_cast<void>(::poll(&p, 1, 25));
}

int interruptedWhileReading(const std::string& shown, std::string& error) {
    error = "interrupted while reading " + shown;
    return kExitInterrupted;
}
#endif

// Standard input, to its end.
int readStandardInput(std::string& text, std::string& error) {
    static char buffer[1 << 16];
    int code = 0;
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    for (;;) {
        const int n = _read(_fileno(stdin), buffer, sizeof buffer);
        if (n < 0) {
            error = "cannot read standard input: " + why(errno);
            return kExitNoInput;
        }
        if (n == 0 || !take("standard input", text, buffer, static_cast<std::size_t>(n), code, error)) return code;
    }
#else
    for (;;) {
        // Read only once poll says the read will not wait (the flags of
        // standard input belong to whoever else shares it, too).
        waitForBytes(STDIN_FILENO);
        if (interruptedNow()) return interruptedWhileReading("standard input", error);
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (::poll(&ready, 1, 0) == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read standard input: " + why(errno);
            return kExitNoInput;
        }
        if (n == 0 || !take("standard input", text, buffer, static_cast<std::size_t>(n), code, error)) return code;
    }
#endif
}

}  // namespace

void setInputInterruption(bool (*interrupted)()) { gInterrupted = interrupted; }

int readInput(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    if (isStandardStream(path)) return readStandardInput(text, error);
    const std::string shown = printable(path);
    char buffer[1 << 16];
    int code = 0;
#ifdef _WIN32
    std::error_code ec;
    if (fs::is_directory(fs::u8path(path), ec)) {
        error = "cannot read " + shown + ": it is a folder, not a HEX file";
        return kExitNoInput;
    }
    std::ifstream in(fs::u8path(path), std::ios::binary);
    if (!in) {
        error = "cannot open " + shown + ": " + why(errno);
        return kExitNoInput;
    }
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 && !take(path, text, buffer, static_cast<std::size_t>(in.gcount()), code, error)) return code;
    }
    if (in.bad()) {
        error = "cannot read " + shown + ": " + why(errno);
        return kExitNoInput;
    }
    return 0;
#else
    struct stat st {};
    const int fd = openWithoutWaiting(path, shown, st, error);
    if (fd < 0) return kExitNoInput;
    // A pipe with a writer delivers as it is written, and one whose writer is
    // gone (or never came) ends at once. The descriptor stays non-blocking:
    // a writer that sends nothing is waited for in slices that look at the
    // interruption (Ctrl-C).
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (interruptedNow()) {
                code = interruptedWhileReading(shown, error);
                break;
            }
            waitForBytes(fd);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + shown + ": " + why(errno);
            code = kExitNoInput;
            break;
        }
        if (n == 0 || !take(path, text, buffer, static_cast<std::size_t>(n), code, error)) break;
    }
    ::close(fd);
    return code;
#endif
}

int checkInput(const std::string& path, std::string& error, bool* regular) {
    const std::string shown = printable(path);
    if (regular) *regular = false;
    if (isStandardStream(path)) {
#ifdef _WIN32
        const bool terminal = _isatty(_fileno(stdin)) != 0;
#else
        const bool terminal = ::isatty(STDIN_FILENO) != 0;
#endif
        if (!terminal) return 0;
        error = "standard input (-) is a terminal; give the HEX file on it: quillmere update - < FILE.hex";
        return kExitUsage;
    }
    const std::string empty = "the HEX file " + shown +
                              " is empty (a FIFO nobody writes to reads as empty); nothing was touched";
#ifdef _WIN32
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    if (fs::is_directory(p, ec)) {
        error = "cannot read " + shown + ": it is a folder, not a HEX file";
        return kExitNoInput;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = "cannot open " + shown + ": " + why(errno);
        return kExitNoInput;
    }
    const bool isRegular = fs::is_regular_file(p, ec);
    if (regular) *regular = isRegular;
    if (isRegular && fs::file_size(p, ec) == 0 && !ec) {
        error = empty;
        return kExitBadInput;
    }
    return 0;
#else
    // A FIFO is not opened here: an opening would let its writer go on, and
    // the writer would lose what it writes before the load opens it again.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open " + shown + ": " + why(errno);
        return kExitNoInput;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return 0;
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + shown + ": it is a folder, not a HEX file";
        return kExitNoInput;
    }
    const int fd = openWithoutWaiting(path, shown, st, error);
    if (fd < 0) return kExitNoInput;
    int code = 0;
    if (S_ISREG(st.st_mode)) {
        if (regular) *regular = true;
        if (st.st_size == 0) {
            error = empty;
            code = kExitBadInput;
        }
    } else if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // A device: its first bytes tell a binary stream (/dev/zero) from text,
        // and it is no file the loader takes either way.
        char buffer[512];
        ssize_t n;
        do n = ::read(fd, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        const void* nul = n > 0 ? std::memchr(buffer, 0, static_cast<std::size_t>(n)) : nullptr;
        code = nul ? refuseContent(path, static_cast<std::size_t>(static_cast<const char*>(nul) - buffer), error)
                   : kExitNoInput;
        if (!nul) error = "cannot read " + shown + ": it is a device, not a HEX file or a pipe";
    }
    ::close(fd);
    return code;
#endif
}

std::string HexSource::shown() const { return isStandardStream(path) ? "standard input" : printable(path); }

int HexSource::hold(std::string& error) {
    if (regular || held) return 0;
    const int code = readInput(path, text, error);
    held = code == 0;
    if (code) text.clear();
    return code;
}

std::string withSourceName(std::string text, const std::string& shown) {
    const auto at = text.find("(in memory)");
    if (at != std::string::npos) text.replace(at, 11, shown);
    return text;
}

qm_status HexSource::check(const qm_memory_map& map, const qm_load_options* options, qm_hex_report& report,
                           std::string& error) const {
    char text_[512] = "";
    const qm_status st = held ? qm_check_hex_memory(text.data(), text.size(), &map, options, &report, text_, sizeof text_)
                              : qm_check_hex(path.c_str(), &map, options, &report, text_, sizeof text_);
    error = withSourceName(printable(text_), shown());
    return st;
}

qm_status HexSource::load(qm_session* session, const qm_load_options* options, qm_hex_report& report) const {
    return held ? qm_load_hex_memory(session, text.data(), text.size(), options, &report)
                : qm_load_hex(session, path.c_str(), options, &report);
}

}  // namespace qm::cli
