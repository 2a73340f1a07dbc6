#pragma once
// Reading a file from disk, for the HEX loader. Like the rest of the platform
// layer it hands out no OS types: the handle is opaque and failures are plain
// booleans.

#include <atomic>
#include <cstddef>
#include <cstdint>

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

// Writes `bytes` as the whole content of the file at the UTF-8 `path`, or
// nothing at all. The bytes go to a new file created exclusively beside the
// target (the target's name with a unique suffix, the mode the umask allows),
// every byte written, flushed and synced, then renamed over the target; on
// POSIX the folder is synced as well. With `replace` false an existing target
// is refused (and a target created meanwhile is never overwritten).
// False when anything fails: the old file, if any, is then untouched and the
// new one removed. (False also when only the folder's sync fails after the
// rename: the content is in place then, but may not survive a crash.)
bool writeWholeFile(const char* path, const std::uint8_t* bytes, std::size_t size, bool replace = true);

}  // namespace qm::platform
