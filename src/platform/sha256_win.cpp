#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

namespace tavrin::platform {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
               BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t length) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes 32-bit lengths.
  while (state_->ok && length > 0) {
    const ULONG chunk = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, chunk, 0));
    bytes += chunk;
    length -= chunk;
  }
  return state_->ok;
}

std::optional<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  const bool ok = state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(),
                                                                 static_cast<ULONG>(digest.size()), 0));
  state_->ok = false;
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace tavrin::platform
