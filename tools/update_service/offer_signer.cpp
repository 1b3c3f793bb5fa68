#include "offer_signer.h"

#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace tavrin::service {

OfferSigner::OfferSigner(const std::string& pemFile) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot read the signing key " + pemFile);
  key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key_ || EVP_PKEY_id(key_.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("not an Ed25519 private key: " + pemFile);
}

std::string OfferSigner::sign(const std::string& text) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1)
    return {};
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), signature, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string OfferSigner::expiresIn(int64_t seconds) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace tavrin::service
