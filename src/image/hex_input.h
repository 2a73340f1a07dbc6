#pragma once
// The loader's input: the bytes of a HEX text in chunks, from a file, from
// memory or from a caller's source, each byte hashed as it is read (SHA-256
// and CRC-32), on the caller's thread or on two helper threads of the load.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/digest.h"
#include "image/hex_loader.h"
#include "platform/file.h"

namespace qm {

// The text is read in chunks of this size. Ahead of each chunk there is room
// for the bytes of a character that the previous chunk cut in two (at most 3).
inline constexpr std::size_t kHexChunkBytes = 64 * 1024;
inline constexpr std::size_t kHexCarryRoom = 4;

// Reads the source in chunks and hashes every byte read. The first MiB is
// hashed on the caller's thread; from there on two helper threads, one per
// hash, take each chunk while the caller parses it (all of them only read
// it), and a chunk's buffer is read into again only once both hashed it:
// kSlots buffers take turns. The helpers are joined before the load returns.
// In a build without threads everything stays on the caller's thread.
class HexChunkInput {
public:
    static constexpr std::size_t kSlots = 8;
    static constexpr std::uint64_t kInlineChunks = 16;

    HexChunkInput(HexByteSource& source, HexLoadReport& report, std::uint64_t cap, HexHashing hashing);
    ~HexChunkInput() { stopHasher(); }
    HexChunkInput(const HexChunkInput&) = delete;
    HexChunkInput& operator=(const HexChunkInput&) = delete;

    bool ready() const { return slots_[0] && sha_.ok(); }

    // The buffer to read the next chunk into, with kHexCarryRoom bytes in
    // front of it for bytes carried over from the chunk before.
    std::uint8_t* acquire();

    // The next chunk into `chunk` (from acquire(); `got` 0 at the end);
    // false on a read error, or when the input runs past the cap.
    bool read(std::uint8_t* chunk, std::size_t& got);

    // Ends the hashing and puts both hashes into the report.
    void finish();

private:
    struct Piece {
        const std::uint8_t* bytes = nullptr;
        std::size_t n = 0;
    };

    void handToHelpers(const std::uint8_t* chunk, std::size_t got);
    void startHasher();
    void hashLoop(int which);
    void stopHasher();

    HexByteSource& source_;
    HexLoadReport& report_;
    std::uint64_t cap_;
    Sha256 sha_;
    std::uint32_t crc_ = 0;
    std::unique_ptr<std::uint8_t[]> slots_[kSlots];
    // Chunks read (given_) and hashed by each helper (hashed_) so far; while
    // the helpers run, all are changed under the mutex.
    std::uint64_t given_ = 0, hashed_[2] = {0, 0};
    Piece pending_[kSlots];
    const bool helpers_;  // helper threads may be started
    bool threaded_ = false, closing_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, released_;
    std::thread hashers_[2];
};

// A file as the loader's source.
class HexFileSource final : public HexByteSource {
public:
    bool open(const char* path, bool utf8) { return utf8 ? file_.openUtf8(path) : file_.open(path); }
    // A set request ends a wait for a pipe's bytes (ECANCELED).
    void setCancel(const std::atomic<bool>* cancel) { file_.setCancel(cancel); }
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override {
        return file_.read(buffer, capacity, got);
    }
    int lastError() const override { return file_.lastError(); }

private:
    platform::ReadOnlyFile file_;
};

// Text in memory, handed out in the chunks a file would give.
class HexMemorySource final : public HexByteSource {
public:
    HexMemorySource(const void* text, std::size_t size) : p_(static_cast<const std::uint8_t*>(text)), left_(size) {}
    bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) override;

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

}  // namespace qm
