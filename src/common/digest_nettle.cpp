// SHA-256 from nettle.
#include <nettle/sha2.h>

#include <new>

#include "common/digest.h"

namespace qm {

struct Sha256::State {
    sha256_ctx context;
};

Sha256::Sha256() : state_(new (std::nothrow) State) {
    if (state_) sha256_init(&state_->context);
}

Sha256::~Sha256() { delete state_; }

void Sha256::update(const std::uint8_t* bytes, std::size_t n) {
    if (state_ && n > 0) sha256_update(&state_->context, n, bytes);
}

// The context is freed on the first call, so state_ is null from then on: a second finish returns
// false without touching the digest, and later updates are ignored.
bool Sha256::finish(std::array<std::uint8_t, 32>& digest) {
    if (!state_) return false;
    sha256_digest(&state_->context, digest.size(), digest.data());
    delete state_;
    state_ = nullptr;
    return true;
}

}  // namespace qm
