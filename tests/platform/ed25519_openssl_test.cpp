// The seam's Ed25519 verification (libsodium) against OpenSSL with keys and signatures OpenSSL
// makes in the test (Linux only: the Windows build has no OpenSSL).
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "platform/ed25519_vectors.h"
#include "platform/signature_check.h"

namespace tavrin {
namespace {

using namespace ed25519_testing;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key keyFromSeed(const std::string& seed) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

std::string publicKeyOf(const Key& key) {
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
  return raw;
}

std::string sign(const Key& key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return signature;
}

bool opensslVerifies(const std::string& publicKey, const std::string& message, const std::string& signature) {
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The fixed vectors the seam's suite relies on are what OpenSSL makes from their seeds.
TEST(Ed25519OpenSsl, FixedVectorsAreOpenSslsOwn) {
  for (const Signed& v : rfcVectors()) {
    const Key key = keyFromSeed(v.seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(publicKeyOf(key), v.key);
    EXPECT_EQ(sign(key, v.message), v.signature);
  }
}

// Fresh keys and messages of many lengths (1023 bytes among them, like RFC 8032's long vector):
// every signature and every single-bit change of R, S, A or the message gets the same verdict
// from both, and only the untouched signature is valid.
TEST(Ed25519OpenSsl, SameVerdictOnFreshSignaturesAndTheirTamperings) {
  std::mt19937 random(20261213);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xff);
    return out;
  };
  for (const std::size_t length : {0u, 1u, 2u, 31u, 64u, 200u, 1023u, 4096u}) {
    for (int round = 0; round < 3; ++round) {
      const Key key = keyFromSeed(bytes(32));
      ASSERT_TRUE(key);
      const Signed good{"", publicKeyOf(key), bytes(length), ""};
      Signed base = good;
      base.signature = sign(key, good.message);
      std::vector<std::pair<std::string, Signed>> variants = {{"valid", base}};
      const auto bit = [&](std::size_t bits) { return static_cast<std::size_t>(random() % bits); };
      Signed s = base;
      s.signature = flipBit(base.signature, bit(256));
      variants.emplace_back("R", s);
      s = base;
      s.signature = flipBit(base.signature, 256 + bit(256));
      variants.emplace_back("S", s);
      s = base;
      s.key = flipBit(base.key, bit(256));
      variants.emplace_back("A", s);
      if (length > 0) {
        s = base;
        s.message = flipBit(base.message, bit(8 * length));
        variants.emplace_back("message", s);
      }
      for (const auto& [what, v] : variants) {
        const bool expected = what == "valid";
        EXPECT_EQ(opensslVerifies(v.key, v.message, v.signature), expected) << what << ", length " << length;
        EXPECT_EQ(platform::verifyEd25519(v.key, v.message, v.signature), expected)
            << what << ", length " << length;
      }
    }
  }
}

// Where the two differ: OpenSSL's check takes a key of small order, and with the neutral point
// as key any R = [S]B verifies for every message (R is RFC test 1's key [a]B, S = a mod L). A
// publisher key is never such a point; the seam refuses them, so a configured weak key cannot
// let such forgeries through.
TEST(Ed25519OpenSsl, OnlyOpenSslTakesTheForgeryASmallOrderKeyAllows) {
  const std::string neutral = fromHex("0100000000000000000000000000000000000000000000000000000000000000");
  const std::string forged = rfcVectors()[0].key + fromHex("7c2cac12e69be96ae9065065462385e8fcff2768d980c0a3a520f006904de90f");
  for (const char* message : {"any message", "another one"}) {
    EXPECT_TRUE(opensslVerifies(neutral, message, forged)) << message;
    EXPECT_FALSE(platform::verifyEd25519(neutral, message, forged)) << message;
  }
}

}  // namespace
}  // namespace tavrin
