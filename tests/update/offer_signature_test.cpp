// Signed offers made with OpenSSL: the fixed publisher of the portable cases
// (offer_judging_test.cpp), and a whole signed update against the reference service.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

#include "platform/signature_check.h"
#include "update/update_fixtures.h"
#include "update/signed_offer_fixture.h"
#include "update/protocol/update_offer.h"

namespace tavrin {
namespace {

using namespace update_testing;
using signed_offer_fixture::refusalOf;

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
  // The key pair of a given 32-byte seed.
  explicit Publisher(const std::string& seed)
      : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size())) {}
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

// The fixed publisher of the portable judging cases signs exactly as OpenSSL does from its seed.
TEST(OfferSignature, FixedPublisherSignsAsOpenSsl) {
  const Publisher publisher(*platform::decodeBase64(signed_offer_fixture::kPublisherSeed));
  EXPECT_EQ(publisher.publicKeyBase64(), signed_offer_fixture::kPublisherKey);
  EXPECT_EQ(publisher.sign(*canonicalOfferText(signed_offer_fixture::kFields)), signed_offer_fixture::kFieldsSignature);
  EXPECT_EQ(publisher.sign(*canonicalOfferText(signed_offer_fixture::fieldsWithManifest())),
            signed_offer_fixture::kFieldsWithManifestSignature);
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

// A publisher with a key of its own and a build folder, publishing with tavrin-publish.
class SigningPublisher {
 public:
  SigningPublisher() {
    key_.writePem(dir_ / "signing.pem");
    testing::writeFile(dir_ / "build" / "bin" / "tavrin_trader", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_ / "build" / "bin" / "tavrin_trader", fs::perms::owner_exec, fs::perm_options::add);
  }
  fs::path root() const { return dir_ / "root"; }
  const Publisher& key() const { return key_; }
  // tavrin-publish on the stable channel with the key, and `args`.
  testing::RunResult run(std::vector<std::string> args) const {
    std::vector<std::string> argv{std::string(TAVRIN_BIN_DIR) + "/tavrin-publish", "--root", root().string(),
                                  "--app", "tavrin_trader", "--platform", "linux", "--channel", "stable",
                                  "--signing-key", (dir_ / "signing.pem").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv);
  }
  testing::RunResult publish(const std::string& version, std::vector<std::string> args = {}) const {
    args.insert(args.end(), {"--version", version, (dir_ / "build").string()});
    return run(args);
  }

 private:
  testing::TempDir dir_;
  Publisher key_;
};

// One start_update of a sandbox with 1.0.0 installed: whether release 2.0.0 got in.
bool installsRelease200(LauncherSandbox& sandbox, const std::string& baseUrl) {
  const auto run = sandbox.call("start_update", baseUrl);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const bool installed = parseScripts(run.out).completions == 1;
  EXPECT_EQ(installed, testing::readFile(sandbox.appDir() / "installed.json").find("2.0.0") != std::string::npos)
      << sandbox.log();
  return installed;
}

// The publisher signs the release once with tavrin-publish; a check service that never holds
// the key states that signature, and the launcher installs the update. A service with a key of
// its own signs afresh instead.
TEST(OfferSignature, AReleaseSignedByThePublisherNeedsNoKeyInTheService) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  const SigningPublisher publisher;
  const auto published = publisher.publish("2.0.0");
  ASSERT_EQ(published.exit_code, 0) << published.err;

  for (const bool serviceSigns : {false, true}) {
    SCOPED_TRACE(serviceSigns ? "the service signs with another key" : "the service has no key");
    testing::TempDir keys;
    const Publisher other;
    other.writePem(keys / "other.pem");
    UpdateService service(publisher.root(), serviceSigns ? std::vector<std::string>{"--signing-key", (keys / "other.pem").string()}
                                                         : std::vector<std::string>{});
    const std::string key = serviceSigns ? other.publicKeyBase64() : publisher.key().publicKeyBase64();
    LauncherSandbox sandbox(nlohmann::json{{"update_public_key", key}});
    installPreviousBuild(sandbox);
    EXPECT_TRUE(installsRelease200(sandbox, service.baseUrl()));
  }
}

// A publisher's signature runs out; signing the release again (tavrin-publish --sign) renews it
// without publishing anything new.
TEST(OfferSignature, AnExpiredPublisherSignatureIsRenewedBySigningAgain) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  const SigningPublisher publisher;
  const auto published = publisher.publish("2.0.0", {"--signature-ttl", "1"});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  UpdateService service(publisher.root());
  LauncherSandbox sandbox(nlohmann::json{{"update_public_key", publisher.key().publicKeyBase64()}});
  installPreviousBuild(sandbox);

  EXPECT_FALSE(installsRelease200(sandbox, service.baseUrl()));
  expectPreviousBuildIntact(sandbox);
  const auto signedAgain = publisher.run({"--sign", "2.0.0"});
  ASSERT_EQ(signedAgain.exit_code, 0) << signedAgain.err;
  EXPECT_TRUE(installsRelease200(sandbox, service.baseUrl()));
}

// verify_sha256 false does not switch the digest check off when updates are signed: the
// signature vouches for the digest, so a file that does not match it is refused.
TEST(OfferSignature, SignedOfferDigestIsCheckedEvenWithVerificationOff) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  testing::TempDir keys;
  const Publisher publisher;
  publisher.writePem(keys / "signing.pem");
  UpdateService service(keys / "root", {"--signing-key", (keys / "signing.pem").string()});
  // The publisher signs a digest the published file does not have.
  service.publish("2.0.0", exe("tavrin_trader"), "#!/bin/sh\necho tampered\n", "stable", std::string(64, 'a'));

  LauncherSandbox sandbox(nlohmann::json{{"verify_sha256", false}, {"update_public_key", publisher.publicKeyBase64()}});
  installPreviousBuild(sandbox);
  const auto run = sandbox.call("start_update", service.baseUrl());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const PageScripts scripts = parseScripts(run.out);
  EXPECT_EQ(scripts.completions, 0);
  ASSERT_EQ(scripts.failures.size(), 1u) << run.err;
  EXPECT_EQ(scripts.failures[0]["reason"], "checksum_mismatch");
  EXPECT_EQ(scripts.failures[0]["can_launch"], true);
  expectPreviousBuildIntact(sandbox);
}

// A configured key the launcher cannot use (config/publisher_key.h) is reported when the
// configuration is loaded, and every update is refused as unsigned with that reason, never taken
// as "no key", although the service signs every offer; the publisher's own key still installs.
TEST(OfferSignature, UnusableKeysRefuseEveryUpdate) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  testing::TempDir keys;
  const Publisher publisher;
  publisher.writePem(keys / "signing.pem");
  UpdateService service(keys / "root", {"--signing-key", (keys / "signing.pem").string()});
  service.publish("2.0.0", "build.zip", zipBytes({program("tavrin_trader")}));

  for (const auto& key : signed_offer_fixture::unusableKeys()) {
    SCOPED_TRACE(key.label);
    LauncherSandbox sandbox(nlohmann::json{{"update_public_key", key.base64}});
    installPreviousBuild(sandbox);
    const auto run = sandbox.call("start_update", service.baseUrl());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const PageScripts scripts = parseScripts(run.out);
    ASSERT_EQ(scripts.failures.size(), 1u) << run.err;
    EXPECT_EQ(scripts.failures[0]["reason"], "unsigned");
    EXPECT_EQ(scripts.failures[0]["message"], "The update is not signed by the publisher: " + refusalOf(key));
    EXPECT_EQ(scripts.failures[0]["can_launch"], true);
    const std::string log = sandbox.log();
    EXPECT_NE(log.find("[ERROR] [ConfigManager] " + refusalOf(key)), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] Update refused: " + refusalOf(key)), std::string::npos) << log;
    expectPreviousBuildIntact(sandbox);
  }

  LauncherSandbox sandbox(nlohmann::json{{"update_public_key", publisher.publicKeyBase64()}});
  installPreviousBuild(sandbox);
  const auto run = sandbox.call("start_update", service.baseUrl());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(parseScripts(run.out).completions, 1) << run.err;
  EXPECT_NE(testing::readFile(sandbox.appDir() / "installed.json").find("2.0.0"), std::string::npos);
  EXPECT_EQ(sandbox.log().find("Configuration: "), std::string::npos);
}

}  // namespace
}  // namespace tavrin
