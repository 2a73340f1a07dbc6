#include "image/hex_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace qm {
namespace {

// Whether this build can start a thread at all. A WebAssembly build without
// shared memory (the browser's engine) has none: there every load hashes on
// the caller's thread, whatever it asks for.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool kThreadsAvailable = false;
#else
constexpr bool kThreadsAvailable = true;
#endif

}  // namespace

HexChunkInput::HexChunkInput(HexByteSource& source, HexLoadReport& report, std::uint64_t cap, HexHashing hashing)
    : source_(source), report_(report), cap_(cap), helpers_(kThreadsAvailable && hashing == HexHashing::HelperThreads) {
    slots_[0].reset(new (std::nothrow) std::uint8_t[kHexCarryRoom + kHexChunkBytes]);
}

std::uint8_t* HexChunkInput::acquire() {
    if (!threaded_) return slots_[0].get() + kHexCarryRoom;
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return std::min(hashed_[0], hashed_[1]) + kSlots > given_; });
    return slots_[given_ % kSlots].get() + kHexCarryRoom;
}

bool HexChunkInput::read(std::uint8_t* chunk, std::size_t& got) {
    got = 0;
    const std::uint64_t room = cap_ - report_.inputBytes;
    std::size_t want = kHexChunkBytes;
    if (room < want) want = static_cast<std::size_t>(room == 0 ? 1 : room);  // one byte more tells "too long"
    if (!source_.read(chunk, want, got) || got > want) {
        report_.systemError = source_.lastError();
        got = 0;
        return false;
    }
    if (room == 0 && got > 0) {  // past the cap: not taken, not hashed
        report_.systemError = EFBIG;
        got = 0;
        return false;
    }
    report_.inputBytes += got;
    if (got == 0) return true;
    if (threaded_) {
        handToHelpers(chunk, got);
    } else {
        sha_.update(chunk, got);
        crc_ = crc32Update(crc_, chunk, got);
        if (++given_ == kInlineChunks && helpers_) startHasher();
    }
    return true;
}

void HexChunkInput::handToHelpers(const std::uint8_t* chunk, std::size_t got) {
    bool wake;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_[given_ % kSlots] = {chunk, got};
        ++given_;
        // Helpers that caught up and sleep are woken for half the buffers at
        // once, not for every chunk.
        wake = given_ - std::min(hashed_[0], hashed_[1]) >= kSlots / 2;
    }
    if (wake) wake_.notify_all();
}

void HexChunkInput::finish() {
    stopHasher();
    report_.crc32 = crc_;
    sha_.finish(report_.sha256);
}

// Without memory for the other buffers, or without a thread, the hashing
// stays on the caller's thread.
void HexChunkInput::startHasher() {
    for (std::size_t i = 1; i < kSlots; ++i) {
        slots_[i].reset(new (std::nothrow) std::uint8_t[kHexCarryRoom + kHexChunkBytes]);
        if (!slots_[i]) return;
    }
    hashed_[0] = hashed_[1] = given_;
    try {
        hashers_[0] = std::thread([this] { hashLoop(0); });
    } catch (...) {
        return;
    }
    try {
        hashers_[1] = std::thread([this] { hashLoop(1); });
    } catch (...) {  // only one: it ends at once (nothing is queued), and the hashing stays inline
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        hashers_[0].join();
        closing_ = false;
        return;
    }
    threaded_ = true;
}

// Helper `which`: 0 the SHA-256, 1 the CRC-32.
void HexChunkInput::hashLoop(int which) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t& hashed = hashed_[which];
    for (;;) {
        wake_.wait(lock, [&] { return hashed < given_ || closing_; });
        if (hashed == given_) return;  // closing, and everything is hashed
        const Piece piece = pending_[hashed % kSlots];
        lock.unlock();
        if (which == 0) sha_.update(piece.bytes, piece.n);
        else crc_ = crc32Update(crc_, piece.bytes, piece.n);
        lock.lock();
        ++hashed;
        released_.notify_one();
    }
}

void HexChunkInput::stopHasher() {
    if (!threaded_) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : hashers_)
        if (t.joinable()) t.join();
    threaded_ = false;
}

bool HexMemorySource::read(std::uint8_t* buffer, std::size_t capacity, std::size_t& got) {
    got = std::min(capacity, left_);
    if (got > 0) std::memcpy(buffer, p_, got);
    p_ += got;
    left_ -= got;
    return true;
}

}  // namespace qm
