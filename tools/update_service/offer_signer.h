#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::service {

// A publisher's Ed25519 key, read once from a PEM file, signing offers.
class OfferSigner {
 public:
  // Throws std::runtime_error when the file cannot be read or holds no Ed25519 private key.
  explicit OfferSigner(const std::string& pemFile);

  // Base64 of the signature over `text`; empty when signing failed.
  std::string sign(const std::string& text) const;

  // The UTC time `seconds` from now as an offer's "expires" states it.
  static std::string expiresIn(int64_t seconds);

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace tavrin::service
