// Signed offers: what the launcher accepts and refuses when a publisher key is configured, and
// a whole signed update against the reference service.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <nlohmann/json.hpp>

#include "update/update_fixtures.h"
#include "update/update_offer.h"

namespace tavrin {
namespace {

using namespace update_testing;

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An Ed25519 key pair made for the test.
class Publisher {
 public:
  Publisher() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  std::string publicKeyBase64() const {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return base64(raw);
  }
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return base64(signature);
  }
  void writePem(const fs::path& file) const {
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
    PEM_write_PrivateKey(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

constexpr int64_t kNow = 1'900'000'000;  // 2030-03-17

UpdateInfo offer(const Publisher& publisher, const SignedOffer& fields) {
  UpdateInfo info;
  info.update_available = true;
  info.version = fields.version;
  info.signed_url = fields.url;
  info.url = "http://127.0.0.1:9" + fields.url;
  info.sha256 = fields.sha256;
  info.size = fields.size;
  info.manifest_sha256 = fields.manifest_sha256;
  info.expires = fields.expires;
  info.signature = publisher.sign(*canonicalOfferText(fields));
  return info;
}

OfferContext context(const Publisher& publisher) {
  OfferContext c;
  c.public_key_base64 = publisher.publicKeyBase64();
  c.app_id = "tavrin_trader";
  c.platform = "linux";
  c.channel = "stable";
  c.now = kNow;
  c.installed_version = "1.0.0";
  c.installed_channel = "stable";
  return c;
}

const SignedOffer kFields{"tavrin_trader", "linux", "stable", "2.0.0", "/files/tavrin_trader/linux/stable/2.0.0/b.zip",
                          "ab12cd", 4096, "", "2030-03-20T00:00:00Z"};

TEST(OfferSignature, WhatIsAcceptedAndRefused) {
  const Publisher publisher;
  const Publisher stranger;
  struct Case {
    const char* label;
    std::function<void(UpdateInfo&, OfferContext&)> change;
    UpdateError expected;
  };
  const std::vector<Case> cases = {
      {"signed and current", [](UpdateInfo&, OfferContext&) {}, UpdateError::None},
      {"no key configured, unsigned", [](UpdateInfo& o, OfferContext& c) { o.signature.clear(); c.public_key_base64.clear(); }, UpdateError::None},
      {"unsigned", [](UpdateInfo& o, OfferContext&) { o.signature.clear(); }, UpdateError::Unsigned},
      {"version tampered", [](UpdateInfo& o, OfferContext&) { o.version = "2.0.1"; }, UpdateError::Unsigned},
      {"url tampered", [](UpdateInfo& o, OfferContext&) { o.signed_url += "x"; }, UpdateError::Unsigned},
      {"sha256 tampered", [](UpdateInfo& o, OfferContext&) { o.sha256 = "ab12ce"; }, UpdateError::Unsigned},
      {"size tampered", [](UpdateInfo& o, OfferContext&) { o.size = 4097; }, UpdateError::Unsigned},
      {"expiry moved", [](UpdateInfo& o, OfferContext&) { o.expires = "2031-03-20T00:00:00Z"; }, UpdateError::Unsigned},
      {"manifest added", [](UpdateInfo& o, OfferContext&) { o.manifest_sha256 = "ff"; }, UpdateError::Unsigned},
      {"another channel's reply", [](UpdateInfo&, OfferContext& c) { c.channel = "beta"; c.installed_channel = "beta"; }, UpdateError::Unsigned},
      {"expired", [](UpdateInfo&, OfferContext& c) { c.now = kNow + 4 * 86400; }, UpdateError::Unsigned},
      {"expiry unreadable", [](UpdateInfo& o, OfferContext&) { o.expires = "2030-03-20 00:00:00"; }, UpdateError::Unsigned},
      {"signature not base64", [](UpdateInfo& o, OfferContext&) { o.signature = "!!" + o.signature.substr(2); }, UpdateError::Unsigned},
      {"key of someone else", [&](UpdateInfo&, OfferContext& c) { c.public_key_base64 = stranger.publicKeyBase64(); }, UpdateError::Unsigned},
      {"configured key malformed", [](UpdateInfo&, OfferContext& c) { c.public_key_base64 = "bm90IGEga2V5"; }, UpdateError::Unsigned},
      {"older than installed (replayed)", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.10"; }, UpdateError::Downgrade},
      {"older, but the channel was just switched", [](UpdateInfo&, OfferContext& c) { c.installed_version = "2.0.10"; c.installed_channel = "beta"; }, UpdateError::None},
      {"nothing installed", [](UpdateInfo&, OfferContext& c) { c.installed_version.reset(); }, UpdateError::None},
  };
  for (const auto& c : cases) {
    UpdateInfo info = offer(publisher, kFields);
    OfferContext ctx = context(publisher);
    c.change(info, ctx);
    EXPECT_EQ(judgeOffer(info, ctx).error, c.expected) << c.label;
  }
  // A signed manifest digest is part of what is signed.
  SignedOffer withManifest = kFields;
  withManifest.manifest_sha256 = "ee99";
  EXPECT_TRUE(judgeOffer(offer(publisher, withManifest), context(publisher))) << "signed manifest digest";
  // A field holding a line break has no canonical text and so no valid signature.
  SignedOffer broken = kFields;
  broken.version = "2.0.0\nsha256=00";
  EXPECT_FALSE(canonicalOfferText(broken).has_value());
}

TEST(OfferSignature, VersionsTimesAndBase64) {
  const std::vector<std::tuple<const char*, const char*, int>> versions = {
      {"1.10", "1.9", 1}, {"1.0", "1.0.0", 0}, {"2.0.0", "10.0", -1}, {"1.0.01", "1.0.1", 0}, {"1.0-beta", "1.0", 1}};
  for (const auto& [a, b, sign] : versions) {
    const int c = compareVersions(a, b);
    EXPECT_EQ((c > 0) - (c < 0), sign) << a << " vs " << b;
  }
  EXPECT_EQ(parseUtcTime("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parseUtcTime("2030-03-17T17:46:40Z"), kNow);
  EXPECT_EQ(parseUtcTime("2024-02-29T12:00:00Z"), 1709208000);
  for (const char* bad : {"", "2030-03-17T17:46:40", "2030-13-01T00:00:00Z", "2030-03-17 17:46:40Z", "x030-03-17T17:46:40Z"})
    EXPECT_FALSE(parseUtcTime(bad).has_value()) << bad;
  EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(decodeBase64("aGVsbG8h"), "hello!");
  for (const char* bad : {"", "aGVsbG8", "aGV=bG8h", "aGVsbG8*", "=AAA"}) EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
}

// The whole way: the reference service signs, the launcher with the publisher's key installs;
// with another key it refuses, tells the page why and keeps what is installed.
TEST(OfferSignature, SignedUpdateThroughTheReferenceService) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  testing::TempDir keys;
  const Publisher publisher;
  publisher.writePem(keys / "signing.pem");
  UpdateService service(keys / "root", {"--signing-key", (keys / "signing.pem").string()});
  service.publish("2.0.0", "build.zip", zipBytes({program("tavrin_trader")}));

  for (const bool rightKey : {false, true}) {
    SCOPED_TRACE(rightKey ? "the publisher's key" : "another key");
    const std::string key = rightKey ? publisher.publicKeyBase64() : Publisher().publicKeyBase64();
    LauncherSandbox sandbox(nlohmann::json{{"update_public_key", key}});
    installPreviousBuild(sandbox);
    const auto run = sandbox.call("start_update", service.baseUrl());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const PageScripts scripts = parseScripts(run.out);
    if (rightKey) {
      EXPECT_EQ(scripts.completions, 1) << run.err;
      EXPECT_NE(testing::readFile(sandbox.appDir() / "installed.json").find("2.0.0"), std::string::npos);
    } else {
      ASSERT_EQ(scripts.failures.size(), 1u) << run.err;
      EXPECT_EQ(scripts.failures[0]["reason"], "unsigned");
      EXPECT_EQ(scripts.failures[0]["message"], "The update is not signed by the publisher");
      EXPECT_EQ(scripts.failures[0]["can_launch"], true);
      EXPECT_NE(sandbox.log().find("[ERROR] Update refused: the offer's signature does not match"), std::string::npos);
      expectPreviousBuildIntact(sandbox);
    }
  }
}

}  // namespace
}  // namespace tavrin
