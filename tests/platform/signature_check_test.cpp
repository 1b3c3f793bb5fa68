// The signature seam (libsodium on both systems): base64, publisher keys and Ed25519
// verification against RFC 8032 and one table of refusals, so the same cases run on both
// systems.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/ed25519_vectors.h"
#include "platform/signature_check.h"

namespace tavrin {
namespace {

using namespace ed25519_testing;
using platform::Ed25519KeyFault;

// L, the order of the base point, little-endian.
const std::string kOrder = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// S + L: the same scalar modulo L, written non-canonically.
std::string plusOrder(std::string signature) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += static_cast<unsigned char>(signature[32 + i]) + static_cast<unsigned char>(kOrder[i]);
    signature[32 + i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }
  return signature;
}

void expectVerdict(const Signed& s, bool valid, const std::string& label) {
  EXPECT_EQ(platform::verifyEd25519(s.key, s.message, s.signature), valid) << label;
}

TEST(Ed25519Verify, RfcVectorsAccept) {
  for (std::size_t i = 0; i < rfcVectors().size(); ++i) expectVerdict(rfcVectors()[i], true, "RFC 8032 test " + std::to_string(i + 1));
}

TEST(Ed25519Verify, RefusesWhatIsNotAValidSignature) {
  const std::string identity = fromHex("0100000000000000000000000000000000000000000000000000000000000000");
  struct Case {
    const char* label;
    std::function<void(Signed&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Signed&) {}, true},
      {"bit flipped in R", [](Signed& s) { s.signature = flipBit(s.signature, 3); }, false},
      {"sign bit of R's x flipped", [](Signed& s) { s.signature = flipBit(s.signature, 255); }, false},
      {"bit flipped in S", [](Signed& s) { s.signature = flipBit(s.signature, 256 + 70); }, false},
      {"S + L (the same scalar, not canonical)", [](Signed& s) { s.signature = plusOrder(s.signature); }, false},
      {"S = L", [&](Signed& s) { s.signature = s.signature.substr(0, 32) + kOrder; }, false},
      {"bit flipped in the message", [](Signed& s) { s.message = flipBit(s.message, 9); }, false},
      {"message one byte longer", [](Signed& s) { s.message += '\0'; }, false},
      {"bit flipped in A", [](Signed& s) { s.key = flipBit(s.key, 17); }, false},
      {"sign bit of A's x flipped (-A)", [](Signed& s) { s.key = flipBit(s.key, 255); }, false},
      {"A is the neutral point (small order)", [&](Signed& s) { s.key = identity; }, false},
      {"A of order 2 (y = -1)", [](Signed& s) { s.key = fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"); }, false},
      {"A of order 4 (y = 0)", [](Signed& s) { s.key = std::string(32, '\0'); }, false},
      {"A does not decode (y = 2 has no x)", [](Signed& s) { s.key = fromHex("0200000000000000000000000000000000000000000000000000000000000000"); }, false},
      {"A with y >= p", [](Signed& s) { s.key = fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"); }, false},
      {"A with x = 0 and the sign bit set", [&](Signed& s) { s.key = flipBit(identity, 255); }, false},
      {"R does not decode", [](Signed& s) { s.signature = fromHex("0200000000000000000000000000000000000000000000000000000000000000") + s.signature.substr(32); }, false},
      {"R is the neutral point (small order)", [&](Signed& s) { s.signature = identity + s.signature.substr(32); }, false},
      {"all-zero signature", [](Signed& s) { s.signature = std::string(64, '\0'); }, false},
      {"signature of another key", [](Signed& s) { s.signature = rfcVectors()[1].signature; }, false},
      {"signature one byte short", [](Signed& s) { s.signature.pop_back(); }, false},
      {"signature one byte long", [](Signed& s) { s.signature += '\0'; }, false},
      {"key one byte short", [](Signed& s) { s.key.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    Signed s = rfcVectors()[2];
    c.change(s);
    expectVerdict(s, c.valid, c.label);
  }
}

// With the neutral point as key, [k]A vanishes and any R = [S]B passes the cofactorless check
// for every message: a forgery that needs no secret at all. (R is RFC test 1's key [a]B,
// S = a mod L.) OpenSSL accepts it (ed25519_openssl_test.cpp); keys of small order are refused
// here, however they are written.
TEST(Ed25519Verify, RefusesForgeriesUnderSmallOrderKeys) {
  const std::string forged = rfcVectors()[0].key + fromHex("7c2cac12e69be96ae9065065462385e8fcff2768d980c0a3a520f006904de90f");
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"neutral key", fromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"neutral key written with y = p + 1", fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"neutral key written with x = -0", fromHex("0100000000000000000000000000000000000000000000000000000000000080")},
  };
  for (const auto& [label, key] : keys)
    for (const char* message : {"any message", "another one"}) expectVerdict({"", key, message, forged}, false, label);
}

TEST(Ed25519Verify, PublicKeyFaults) {
  const std::vector<std::tuple<const char*, std::string, Ed25519KeyFault>> cases = {
      {"RFC test 1 key", rfcVectors()[0].key, Ed25519KeyFault::None},
      {"RFC test 3 key", rfcVectors()[2].key, Ed25519KeyFault::None},
      {"31 bytes", rfcVectors()[0].key.substr(0, 31), Ed25519KeyFault::WrongSize},
      {"33 bytes", rfcVectors()[0].key + '\0', Ed25519KeyFault::WrongSize},
      {"empty", "", Ed25519KeyFault::WrongSize},
      {"y = 2 has no x", fromHex("0200000000000000000000000000000000000000000000000000000000000000"), Ed25519KeyFault::NotOnCurve},
      {"all zeros (order 4)", std::string(32, '\0'), Ed25519KeyFault::SmallOrder},
      {"neutral point", fromHex("0100000000000000000000000000000000000000000000000000000000000000"), Ed25519KeyFault::SmallOrder},
      {"order 2 (y = -1)", fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), Ed25519KeyFault::SmallOrder},
      {"order 8", fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), Ed25519KeyFault::SmallOrder},
      // RFC test 1's key plus the point of order 2: canonical and on the curve, but not in the
      // prime-order group.
      {"mixed order", fromHex("16a567fe7d4ef5482ab4012c369bf8c5f11e8d0c2559dcda50fde59708f8aee5"), Ed25519KeyFault::SmallOrder},
      {"y = p + 1 (the neutral point)", fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), Ed25519KeyFault::NotCanonical},
      {"x = -0", fromHex("0100000000000000000000000000000000000000000000000000000000000080"), Ed25519KeyFault::NotCanonical},
  };
  for (const auto& [label, key, fault] : cases) EXPECT_EQ(platform::ed25519KeyFault(key), fault) << label;
}

TEST(Base64, StandardAlphabetWithPaddingOnly) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"aGVsbA==", "hell"},
      {"+/8=", std::string("\xfb\xff")},
      {"", std::nullopt},
      {"aGVsbG8", std::nullopt},   // padding missing
      {"aGV=bG8h", std::nullopt},  // padding inside
      {"aGVsbG8*", std::nullopt},
      {"=AAA", std::nullopt},
      {"aGVsbG9=", std::nullopt},   // bits left over after the last byte
      {"aGVsbG8==", std::nullopt},  // one pad too many
      {"-_8=", std::nullopt},       // the URL alphabet
      {"aGVs bG8=", std::nullopt},  // white space
      {"aGVsbG8=\n", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(platform::decodeBase64(text), bytes) << '"' << text << '"';
}

}  // namespace
}  // namespace tavrin
