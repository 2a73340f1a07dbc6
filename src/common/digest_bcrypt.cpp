// SHA-256 from the system's BCrypt.
//
// bcrypt.dll is loaded from the system folder on first use, so that the
// libraries' import tables keep naming only the DLLs they always needed and
// no DLL planted beside the program can stand in for it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <new>

#include "common/digest.h"

namespace qm {
namespace {

using OpenProvider = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using CloseProvider = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, ULONG);
using CreateHash = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
using HashData = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using FinishHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using DestroyHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);

struct Bcrypt {
    OpenProvider open = nullptr;
    CloseProvider close = nullptr;
    CreateHash create = nullptr;
    HashData data = nullptr;
    FinishHash finish = nullptr;
    DestroyHash destroy = nullptr;
    bool ok() const { return open && close && create && data && finish && destroy; }
};

template <typename F>
F entry(HMODULE dll, const char* name) {
    // Through void (*)(void), which converts to and from any function type.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// Loaded once per process and kept (the initialisation of a function-local
// static is thread-safe).
const Bcrypt& bcrypt() {
    static const Bcrypt loaded = [] {
        Bcrypt b;
        if (HMODULE dll = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            b.open = entry<OpenProvider>(dll, "BCryptOpenAlgorithmProvider");
            b.close = entry<CloseProvider>(dll, "BCryptCloseAlgorithmProvider");
            b.create = entry<CreateHash>(dll, "BCryptCreateHash");
            b.data = entry<HashData>(dll, "BCryptHashData");
            b.finish = entry<FinishHash>(dll, "BCryptFinishHash");
            b.destroy = entry<DestroyHash>(dll, "BCryptDestroyHash");
        }
        return b;
    }();
    return loaded;
}

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;
};

Sha256::Sha256() {
    const Bcrypt& b = bcrypt();
    if (!b.ok()) return;
    State* s = new (std::nothrow) State;
    if (!s) return;
    if (!succeeded(b.open(&s->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        delete s;
        return;
    }
    // No object buffer: BCrypt manages the hash object's memory itself.
    if (!succeeded(b.create(s->algorithm, &s->hash, nullptr, 0, nullptr, 0, 0))) {
        b.close(s->algorithm, 0);
        delete s;
        return;
    }
    state_ = s;
}

Sha256::~Sha256() {
    if (!state_) return;
    const Bcrypt& b = bcrypt();
    b.destroy(state_->hash);
    b.close(state_->algorithm, 0);
    delete state_;
}

void Sha256::update(const std::uint8_t* bytes, std::size_t n) {
    if (!state_ || state_->failed) return;
    const Bcrypt& b = bcrypt();
    while (n > 0) {
        const ULONG piece = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
        if (!succeeded(b.data(state_->hash, const_cast<PUCHAR>(bytes), piece, 0))) {
            state_->failed = true;
            return;
        }
        bytes += piece;
        n -= piece;
    }
}

bool Sha256::finish(std::array<std::uint8_t, 32>& digest) {
    if (!state_) return false;
    const Bcrypt& b = bcrypt();
    const bool ok = !state_->failed &&
                    succeeded(b.finish(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    b.destroy(state_->hash);
    b.close(state_->algorithm, 0);
    delete state_;
    state_ = nullptr;
    return ok;
}

}  // namespace qm
