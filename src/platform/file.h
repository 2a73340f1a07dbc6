#pragma once
// Reading a file from disk, for the HEX loader. Like the rest of the platform
// layer it hands out no OS types: the handle is opaque and failures are plain
// booleans.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qm::platform {

class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile() { close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens an existing file for reading, letting others read it but not write
    // it while it is open (where the system can enforce that). `path` is a
    // NUL-terminated narrow string: the system's ANSI code page on Windows, the
    // bytes as given elsewhere. False when anything in opening fails; nothing
    // stays open then. Opening never waits: a FIFO nobody writes to opens and
    // reads as an empty file. A directory is refused (EISDIR).
    bool open(const char* path);
    // The same for a UTF-8 path, on every system (Windows converts it to UTF-16).
    bool openUtf8(const char* path);
    // Reads up to `capacity` bytes. False on a read error; at the end of the
    // file it returns true with `got` 0. From a pipe or a device it waits for
    // bytes at most the silence bound, then fails with ETIMEDOUT.
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got);
    void close();
    bool isOpen() const { return handle_ != kClosed; }
    // The system's error number (errno values, also on Windows) of the last
    // failed open or read; 0 after success.
    int lastError() const { return error_; }
    // The longest wait for the next bytes of a pipe or device (60 s unless
    // set; 0 takes only what is there).
    void setSilenceBound(unsigned milliseconds) { silenceMs_ = milliseconds; }
    // A request to stop that the wait for a pipe's or device's bytes looks at
    // every 25 ms or less: once it is set, a read that would wait fails with
    // ECANCELED. Null: none (the default).
    void setCancel(const std::atomic<bool>* request) { cancel_ = request; }

private:
    static constexpr std::uintptr_t kClosed = ~static_cast<std::uintptr_t>(0);
    std::uintptr_t handle_ = kClosed;
    int error_ = 0;
    bool waits_ = false;  // a pipe or a device: reads wait within the silence bound
    unsigned silenceMs_ = 60000;
    const std::atomic<bool>* cancel_ = nullptr;
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
};

// Why a whole-file write did not happen (or would not, for the check).
enum class WriteFault : std::uint8_t {
    None,
    Exists,        // the target exists and replacing it was not asked
    Folder,        // the target is a folder
    NotAFile,      // the target is a device, a FIFO, a socket or another non-file
    LinkToNothing, // the target is a symbolic link whose target does not exist
    System,        // the system refused a step; `error` says why
};

struct WriteResult {
    WriteFault fault = WriteFault::None;
    int error = 0;  // errno value (also on Windows) of a System fault
    explicit operator bool() const { return fault == WriteFault::None; }
};

// The one rule for replacing a file, applied by every writer: only a regular
// file is ever replaced. A folder, a device, a FIFO or a socket is refused,
// with `replace` or not (and as root too). A symbolic link is written
// through: its target is what is replaced, by the same rule (a link to a
// device is refused, a link to nothing as well), and the link stays. An
// existing target is refused unless `replace`. Checks without writing
// anything; a missing target (in a folder that exists or not) passes.
WriteResult checkWholeFileTarget(const char* path, bool replace);

// Writes `bytes` as the whole content of the file at the UTF-8 `path`, or
// nothing at all, under the rule above. The bytes go to a new file created
// exclusively beside the target (the target's name cut to fit the folder's
// name limit, with a unique suffix), every byte written, flushed and synced,
// then renamed over the target; on POSIX the folder is synced as well. The
// new file keeps the mode of the file it replaces (and, as root, its owner
// and group; on Windows its hidden, system and archive attributes, and a
// read-only file is not replaced); a new target gets the mode the umask
// allows (on Windows the folder's inherited security). With `replace` false a target created meanwhile is
// never overwritten. On failure the old file, if any, is untouched and the
// new one removed. (A System fault also when only the folder's sync fails
// after the rename: the content is in place then, but may not survive a
// crash.)
WriteResult writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size, bool replace = true);

// What stops the write, as the end of a sentence about the target: "it
// exists", "it is a folder", "it is not a regular file (a device, FIFO or
// socket), and only a regular file is ever replaced", "it is a symbolic link
// to nothing", or the system's text. Empty for success.
inline std::string writeFaultText(const WriteResult& result) {
    switch (result.fault) {
    case WriteFault::None: return "";
    case WriteFault::Exists: return "it exists";
    case WriteFault::Folder: return "it is a folder";
    case WriteFault::NotAFile:
        return "it is not a regular file (a device, FIFO or socket), and only a regular file is ever replaced";
    case WriteFault::LinkToNothing: return "it is a symbolic link to nothing";
    case WriteFault::System: break;
    }
    return result.error ? std::strerror(result.error) : "the system refused it";
}

}  // namespace qm::platform
