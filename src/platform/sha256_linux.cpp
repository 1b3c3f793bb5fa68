#include "platform/sha256.h"

#include <openssl/evp.h>

namespace tavrin::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~State() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t length) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx, data, length) == 1;
  return state_->ok;
}

std::optional<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
    state_->ok = false;
    return std::nullopt;
  }
  state_->ok = false;
  return digest;
}

}  // namespace tavrin::platform
