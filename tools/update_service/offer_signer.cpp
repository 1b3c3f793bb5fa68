/*
 * Wraps one Ed25519 private key held in an OpenSSL EVP_PKEY. The constructor loads it from a PEM
 * file and refuses any other key type; sign and publicKeyBase64 then both use that key and return
 * base64 text made by the same helper. makeKeyFile needs no instance: it creates a fresh key,
 * writes it to a new file and returns the public half in the same form. The static time helpers
 * turn epoch seconds into UTC text ending in Z.
 */
#include "offer_signer.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tavrin::service {

namespace {

std::string base64Of(const unsigned char* bytes, std::size_t length) {
  // EVP_EncodeBlock writes 4 characters for each started 3-byte group plus a NUL. So 32 bytes need
  // 4*11+1 = 45 characters, and the resize drops the NUL, leaving 44.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string publicHalf(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  // An Ed25519 public key is exactly 32 bytes. Any failure or other length yields an empty string,
  // not an exception.
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) return {};
  return base64Of(raw, length);
}

}  // namespace

OfferSigner::OfferSigner(const std::string& pemFile) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemFile.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot read the signing key " + pemFile);
  key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  // Refusing other key types lets sign rely on the fixed 64-byte Ed25519 signature buffer.
  if (!key_ || EVP_PKEY_id(key_.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("not an Ed25519 private key: " + pemFile);
}

std::string OfferSigner::sign(const std::string& text) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 signs in one pass, so no digest is named and the whole text goes to EVP_DigestSign.
  // Any failure returns empty, which callers treat as unsigned.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1)
    return {};
  return base64Of(signature, length);
}

std::string OfferSigner::publicKeyBase64() const { return publicHalf(key_.get()); }

std::string OfferSigner::expiresIn(int64_t seconds) {
  return utcText(static_cast<int64_t>(std::time(nullptr)) + seconds);
}

std::string OfferSigner::utcText(int64_t at) {
  const auto time = static_cast<std::time_t>(at);
  std::tm utc{};
  // The time is broken down as UTC. The 32-byte buffer holds the 20 characters the format gives
  // for a four-digit year.
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string OfferSigner::makeKeyFile(const std::string& pemFile) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("no Ed25519 key could be made");
  // Made for its owner alone, and never over a key that may still be in use.
  const int fd = ::open(pemFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + pemFile + ": " + std::strerror(errno));
  // If fdopen fails, the descriptor is still open and must be closed by hand. Once it succeeds,
  // the FILE owns fd and fclose closes it.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(::fdopen(fd, "wb"), &std::fclose);
  if (!file) {
    ::close(fd);
    ::unlink(pemFile.c_str());
    throw std::runtime_error("cannot write " + pemFile);
  }
  // The flush and fsync put the key on disk before its public half is handed out. fd is still
  // valid here because the FILE owns it.
  const bool written = PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                       std::fflush(file.get()) == 0 && ::fsync(fd) == 0;
  if (!written) {
    // Closing first also closes fd. The partial file is then removed so that a retry can create it
    // again under O_EXCL.
    file.reset();
    ::unlink(pemFile.c_str());
    throw std::runtime_error("cannot write " + pemFile);
  }
  return publicHalf(key.get());
}

}  // namespace tavrin::service
