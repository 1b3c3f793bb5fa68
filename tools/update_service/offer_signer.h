#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::service {

// An Ed25519 private key, read once from a PEM file: the publisher's, signing offers, or the
// service's own online key, signing its release statements.
class OfferSigner {
 public:
  // Throws std::runtime_error when the file cannot be read or holds no Ed25519 private key.
  explicit OfferSigner(const std::string& pemFile);

  // Base64 of the signature over `text`; empty when signing failed.
  std::string sign(const std::string& text) const;

  // Base64 of the 32 bytes of the public half, as a launcher's configuration names the key.
  std::string publicKeyBase64() const;

  // The UTC time `seconds` from now as an offer's "expires" states it.
  static std::string expiresIn(int64_t seconds);
  // The UTC time `at` (seconds since the epoch) in the same form.
  static std::string utcText(int64_t at);

  // Makes a new key pair and writes its private half to `pemFile`, readable by its owner only;
  // an existing file is never replaced. Returns the public half as publicKeyBase64 does; throws
  // std::runtime_error when no key could be made or written.
  static std::string makeKeyFile(const std::string& pemFile);

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace tavrin::service
