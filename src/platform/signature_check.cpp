#include "platform/signature_check.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace tavrin::platform {
namespace {

// sodium_init() picks the library's implementations and must run before any other call; it is
// itself safe to call from several threads, and the static makes it run once.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || !sodiumReady()) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters to ignore and no end pointer: the whole text must be base64, or it fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

Ed25519KeyFault ed25519KeyFault(std::string_view publicKey) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) return Ed25519KeyFault::WrongSize;
  if (!sodiumReady()) return Ed25519KeyFault::NotOnCurve;
  if (crypto_core_ed25519_is_valid_point(bytes(publicKey)) == 1) return Ed25519KeyFault::None;
  // The library says only "not valid"; the reason is told apart for the message. Adding the
  // neutral point decodes the key as a point (or fails when no point has its y) and writes it
  // back canonically, so a different result means the key was not written canonically.
  std::array<unsigned char, crypto_core_ed25519_BYTES> neutral{1};
  std::array<unsigned char, crypto_core_ed25519_BYTES> same{};
  if (crypto_core_ed25519_add(same.data(), bytes(publicKey), neutral.data()) != 0) return Ed25519KeyFault::NotOnCurve;
  if (!std::equal(same.begin(), same.end(), bytes(publicKey))) return Ed25519KeyFault::NotCanonical;
  return Ed25519KeyFault::SmallOrder;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES || !sodiumReady())
    return false;
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), bytes(publicKey)) == 0;
}

}  // namespace tavrin::platform
