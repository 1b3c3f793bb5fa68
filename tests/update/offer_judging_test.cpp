// What the launcher accepts and refuses when a publisher key is configured. The publisher is a
// fixed one (signed_offer_fixture.h), so these cases need no OpenSSL and run on Windows too.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "update/signed_offer_fixture.h"
#include "update/protocol/update_offer.h"

namespace tavrin {
namespace {

using namespace signed_offer_fixture;

// Each case starts from the fixed publisher's signed offer and its matching context, changes one
// thing, and names the error `judgeOffer` must report; most changes are expected to be refused as
// `Unsigned`.
TEST(OfferJudging, WhatIsAcceptedAndRefused) {
  struct Case {
    const char* label;
    // The change is applied to fresh copies of the offer and the context, so it may change either
    // or both.
    std::function<void(UpdateInfo&, OfferContext&)> change;
    UpdateError expected;
  };
  const std::vector<Case> cases = {
      {"signed and current", [](UpdateInfo&, OfferContext&) {}, UpdateError::None},
      {"no key configured, unsigned", [](UpdateInfo& o, OfferContext& c) { o.signature.clear(); c.public_key_base64.clear(); }, UpdateError::None},
      {"unsigned", [](UpdateInfo& o, OfferContext&) { o.signature.clear(); }, UpdateError::Unsigned},
      {"version tampered", [](UpdateInfo& o, OfferContext&) { o.version = "2.0.1"; }, UpdateError::Unsigned},
      {"url tampered", [](UpdateInfo& o, OfferContext&) { o.signed_url += "x"; }, UpdateError::Unsigned},
      {"sha256 tampered", [](UpdateInfo& o, OfferContext&) { o.sha256.back() = '0'; }, UpdateError::Unsigned},
      {"sha256 missing", [](UpdateInfo& o, OfferContext&) { o.sha256.clear(); }, UpdateError::Unsigned},
      {"sha256 cut short", [](UpdateInfo& o, OfferContext&) { o.sha256.pop_back(); }, UpdateError::Unsigned},
      {"sha256 too long", [](UpdateInfo& o, OfferContext&) { o.sha256 += "0"; }, UpdateError::Unsigned},
      {"sha256 not hex", [](UpdateInfo& o, OfferContext&) { o.sha256[10] = 'g'; }, UpdateError::Unsigned},
      {"no key configured, no sha256", [](UpdateInfo& o, OfferContext& c) { o.sha256.clear(); c.public_key_base64.clear(); }, UpdateError::None},
      {"size tampered", [](UpdateInfo& o, OfferContext&) { o.size = 4097; }, UpdateError::Unsigned},
      {"expiry moved", [](UpdateInfo& o, OfferContext&) { o.expires = "2031-03-20T00:00:00Z"; }, UpdateError::Unsigned},
      {"manifest added", [](UpdateInfo& o, OfferContext&) { o.manifest_sha256 = "ff"; }, UpdateError::Unsigned},
      {"another channel's reply", [](UpdateInfo&, OfferContext& c) { c.channel = "beta"; c.installed_channel = "beta"; }, UpdateError::Unsigned},
      {"expired", [](UpdateInfo&, OfferContext& c) { c.now = kNow + 4 * 86400; }, UpdateError::Unsigned},
      {"expiry unreadable", [](UpdateInfo& o, OfferContext&) { o.expires = "2030-03-20 00:00:00"; }, UpdateError::Unsigned},
      {"signature not base64", [](UpdateInfo& o, OfferContext&) { o.signature = "!!" + o.signature.substr(2); }, UpdateError::Unsigned},
      {"key of someone else", [](UpdateInfo&, OfferContext& c) { c.public_key_base64 = kStrangerKey; }, UpdateError::Unsigned},
      {"configured key malformed", [](UpdateInfo&, OfferContext& c) { c.public_key_base64 = "bm90IGEga2V5"; }, UpdateError::Unsigned},
      {"older than installed (replayed)", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.10"; }, UpdateError::Downgrade},
      // The downgrade rule uses the shared version order.
      {"installed is this release's pre-release", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.0-rc1"; }, UpdateError::None},
      {"installed is the same version written longer", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.0.0"; }, UpdateError::None},
      {"installed has a letter suffix", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.0a"; }, UpdateError::Downgrade},
      {"installed is a later pre-release", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.1-beta.2"; }, UpdateError::Downgrade},
      {"older, but the channel was just switched", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.10"; c.installed_channel = "beta"; }, UpdateError::None},
      {"nothing installed", [](UpdateInfo&, OfferContext& c) { c.installed_version.reset(); }, UpdateError::None},
  };
  // A new offer and context are built for every case, so no change carries over into the cases
  // that follow it.
  for (const auto& c : cases) {
    UpdateInfo info = offer(kFields, kFieldsSignature);
    OfferContext ctx = context();
    c.change(info, ctx);
    // Only `.error` is compared. The label is streamed out so that a failing row can be
    // identified.
    EXPECT_EQ(judgeOffer(info, ctx).error, c.expected) << c.label;
  }
  // A signed manifest digest is part of what is signed.
  EXPECT_TRUE(judgeOffer(offer(fieldsWithManifest(), kFieldsWithManifestSignature), context())) << "signed manifest digest";
  // A field holding a line break has no canonical text and so no valid signature.
  SignedOffer broken = kFields;
  // The embedded newline would make a second line that reads like a `sha256` entry.
  // Canonicalisation must reject it rather than produce text that a signature could cover.
  broken.version = "2.0.0\nsha256=00";
  EXPECT_FALSE(canonicalOfferText(broken).has_value());
}

// A publisher key makes the digest check unconditional: verify_sha256 alone no longer decides.
TEST(OfferJudging, DigestIsRequiredWithAPublisherKey) {
  // The four rows match "`verify_sha256`, or a non-empty key". With a key, the digest is required
  // even when `verify_sha256` is false.
  const struct {
    bool verify_sha256;
    const char* key;
    bool required;
  } cases[] = {{true, "", true}, {false, "", false}, {false, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", true},
               {true, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", true}};
  for (const auto& c : cases) {
    LauncherConfig config;
    config.verify_sha256 = c.verify_sha256;
    config.update_public_key = c.key;
    // Both inputs are streamed out, so a failure shows which row broke.
    EXPECT_EQ(digestRequired(config), c.required) << c.verify_sha256 << " key=" << c.key;
  }
}

// A configured key that cannot be used refuses every offer and says why, the offer its real
// publisher signed as well as the signature anyone could forge for a small-order key (under the
// neutral point, R = [S]B passes a cofactorless check for every message).
TEST(OfferJudging, UnusableKeysRefuseEveryOffer) {
  // This is a signature that a cofactorless verifier would accept under the neutral-point key for
  // any message.
  const std::string forged = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp8LKwS5pvpaukGUGVGI4Xo/P8naNmAwKOlIPAGkE3pDw==";
  std::vector<UnusableKey> keys = unusableKeys();
  // The neutral point is added here together with the exact refusal text the launcher must give
  // for it.
  keys.push_back({"the neutral point", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                  "is a weak Ed25519 key (a point of small order) that forged updates could verify against"});
  for (const UnusableKey& key : keys) {
    // Every unusable key is tried against the genuine signature and the forged one. The refusal
    // must not depend on whether the signature happens to verify.
    for (const std::string& signature : {kFieldsSignature, forged}) {
      OfferContext ctx = context();
      ctx.public_key_base64 = key.base64;
      const OfferVerdict verdict = judgeOffer(offer(kFields, signature), ctx);
      EXPECT_EQ(verdict.error, UpdateError::Unsigned) << key.label;
      // `key_refused` marks that the key itself was rejected. This separates it from an ordinary
      // signature mismatch, which also yields `Unsigned`.
      EXPECT_TRUE(verdict.key_refused) << key.label;
      // The reason must be word for word what `refusalOf` gives for this key, because that text is
      // what gets reported.
      EXPECT_EQ(verdict.reason, refusalOf(key)) << key.label;
    }
  }
  // The default context holds the publisher's real key, so this checks that the refusals above
  // come from the key alone. The verdict converts to true when accepted, and its reason is printed
  // if it is not.
  const OfferVerdict good = judgeOffer(offer(kFields, kFieldsSignature), context());
  EXPECT_TRUE(good) << good.reason;
}

// `parseUtcTime` returns seconds since 1970 UTC, or no value for text it cannot read.
TEST(OfferJudging, Times) {
  EXPECT_EQ(parseUtcTime("1970-01-01T00:00:00Z"), 0);
  // This confirms that `kNow` is this instant. The "expired" case moves the clock forward 4 ×
  // 86400 = 345600 seconds from it.
  EXPECT_EQ(parseUtcTime("2030-03-17T17:46:40Z"), kNow);
  // This accepts a leap day.
  EXPECT_EQ(parseUtcTime("2024-02-29T12:00:00Z"), 1709208000);
  // In order, these are refused: an empty string, no trailing `Z`, month 13, a space instead of
  // `T`, and a non-digit in the year.
  for (const char* bad : {"", "2030-03-17T17:46:40", "2030-13-01T00:00:00Z", "2030-03-17 17:46:40Z", "x030-03-17T17:46:40Z"})
    EXPECT_FALSE(parseUtcTime(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavrin
