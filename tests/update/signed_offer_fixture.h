#pragma once
// One fixed publisher and the offer it signed, for the offer-judging cases that must run where
// there is no OpenSSL (the Windows build). The key pair is RFC 8032's first test key; the two
// signatures were made once with OpenSSL from its seed, and offer_signature_test.cpp checks on
// Linux that they still are exactly what OpenSSL makes.

#include <cstdint>
#include <string>
#include <vector>

#include "update/protocol/update_offer.h"

namespace tavrin::signed_offer_fixture {

constexpr int64_t kNow = 1'900'000'000;  // 2030-03-17

// base64 of the 32-byte seed and of the public key derived from it.
inline const std::string kPublisherSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
inline const std::string kPublisherKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The same private key as a PEM file, for the reference service's --signing-key.
inline const std::string kPublisherPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
// Another valid key (RFC 8032's second test key).
inline const std::string kStrangerKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

inline const std::string kDigest = "ab12cdefab12cdefab12cdefab12cdefab12cdefab12cdefab12cdefab12cdef";
inline const SignedOffer kFields{"tavrin_trader", "linux", "stable", "2.0.0", "/files/tavrin_trader/linux/stable/2.0.0/b.zip",
                                 kDigest, 4096, "", "2030-03-20T00:00:00Z"};
inline SignedOffer fieldsWithManifest() {
  SignedOffer fields = kFields;
  fields.manifest_sha256 = "ee99";
  return fields;
}

// The publisher's signatures (base64) of the canonical texts of kFields and fieldsWithManifest().
inline const std::string kFieldsSignature =
    "2A6ZJyD1XzFD2zc8tu8qlZdQ5RQID0LiAxnAXc6nnGtZqc2SUOebDFQKSs1KZgVbB5wgDvzF70hV3iAo4gpxBQ==";
inline const std::string kFieldsWithManifestSignature =
    "mCh5e+NPvrunRbuNXKDkqA0tRMBQHEo2VE7x0JbdJP+QXmxWFUEP0zD0SJvRMbXNFOB1eNCNUgukaiPnn0+uBg==";

// Configured keys the launcher cannot use, each with what it says about it (after "the
// configured update_public_key ").
struct UnusableKey {
  const char* label;
  std::string base64;
  std::string why;
};
inline const std::vector<UnusableKey>& unusableKeys() {
  static const std::vector<UnusableKey> keys = {
      {"all zeros (order 4)", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "is a weak Ed25519 key (a point of small order) that forged updates could verify against"},
      {"a point of order 8", "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=",
       "is a weak Ed25519 key (a point of small order) that forged updates could verify against"},
      {"y >= p (the neutral point as y = p + 1)", "7v///////////////////////////////////////38=",
       "is not the canonical encoding of an Ed25519 point"},
      {"no point has this y", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "is not a point of the Ed25519 curve"},
      {"31 bytes", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==",
       "holds 31 bytes, not the 32 of an Ed25519 public key"},
      {"not base64", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "is not base64 (standard alphabet, with padding)"},
  };
  return keys;
}

// What the launcher says of an unusable key, in the log and to the user.
inline std::string refusalOf(const UnusableKey& key) {
  return "the configured update_public_key " + key.why + "; every update is refused until it is replaced";
}

inline UpdateInfo offer(const SignedOffer& fields, const std::string& signature) {
  UpdateInfo info;
  info.update_available = true;
  info.version = fields.version;
  info.signed_url = fields.url;
  info.url = "http://127.0.0.1:9" + fields.url;
  info.sha256 = fields.sha256;
  info.size = fields.size;
  info.manifest_sha256 = fields.manifest_sha256;
  info.expires = fields.expires;
  info.signature = signature;
  return info;
}

inline OfferContext context() {
  OfferContext c;
  c.public_key_base64 = kPublisherKey;
  c.app_id = "tavrin_trader";
  c.platform = "linux";
  c.channel = "stable";
  c.now = kNow;
  c.installed_version = "1.0.0";
  c.installed_channel = "stable";
  return c;
}

}  // namespace tavrin::signed_offer_fixture
