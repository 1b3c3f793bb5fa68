// Freshness of offers: the reference service states, signed with its own timestamp key, which
// release each channel offers now, and a launcher with update_timestamp_key takes only the
// current release of a fresh statement. Replies come from the real service on 127.0.0.1; replays
// are served by a stand-in service that answers checks with captured bytes.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/servers.h"
#include "update/protocol/service_replies.h"
#include "update/signed_offer_fixture.h"
#include "update/update_fixtures.h"
#include "update/protocol/update_offer.h"

namespace tavrin {
namespace {

using namespace update_testing;
using nlohmann::json;
namespace fixture = signed_offer_fixture;

std::string utcText(int64_t at) {
  const auto time = static_cast<std::time_t>(at);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A timestamp key made by the service's own tool: its private key file and its public half.
class TimestampKey {
 public:
  TimestampKey() {
    const auto made = testing::runProcess(
        {std::string(TAVRIN_BIN_DIR) + "/tavrin-update-service", "--make-timestamp-key", pem().string()});
    if (made.exit_code != 0) throw std::runtime_error("--make-timestamp-key failed: " + made.err);
    public_key_ = made.out.substr(0, made.out.find('\n'));
  }
  fs::path pem() const { return dir_ / "timestamp.pem"; }
  const std::string& publicKey() const { return public_key_; }

  // Base64 of the key's signature over `text`, as whoever holds the file could make it.
  std::string sign(const std::string& text) const {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pem().c_str(), "rb"), &std::fclose);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), signature,
                                                        static_cast<int>(length))));
    return out;
  }

 private:
  testing::TempDir dir_;
  std::string public_key_;
};

// The service's arguments: offers signed with the fixed publisher's key (written into `dir`),
// statements with `stamp` when given.
std::vector<std::string> signingArgs(const fs::path& dir, const TimestampKey* stamp) {
  testing::writeFile(dir / "publisher.pem", fixture::kPublisherPem);
  std::vector<std::string> args{"--signing-key", (dir / "publisher.pem").string()};
  if (stamp) args.insert(args.end(), {"--timestamp-key", stamp->pem().string()});
  return args;
}

std::string checkReply(const std::string& base, const std::string& channel = "stable") {
  const HttpResponse reply = HttpClient().get(base + "/updates/check?app_id=tavrin_trader&platform=linux&channel=" +
                                              channel + "&current_version=0.0.0");
  if (!reply.success) throw std::runtime_error("the check failed: " + reply.error);
  return reply.body;
}

int64_t issuedOf(const std::string& reply) {
  return *parseUtcTime(json::parse(reply).at("statement").at("issued").get<std::string>());
}

// Statements are stamped to the second: the next one must be told apart from `reply`'s.
void waitForTheNextSecond(const std::string& reply) {
  const int64_t issued = issuedOf(reply);
  while (static_cast<int64_t>(std::time(nullptr)) <= issued) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// `reply` as it would have been captured at `issued`: its statement's times moved, signed again
// with the service's key.
std::string capturedAt(const std::string& reply, const TimestampKey& stamp, int64_t issued, int64_t expires) {
  json document = json::parse(reply);
  json& statement = document.at("statement");
  ReleaseStatement text{"tavrin_trader", "linux", utcText(issued), utcText(expires), {}};
  for (const auto& [channel, release] : statement.at("channels").items())
    text.releases.push_back({channel, release.at("version"), release.at("sha256"), release.value("manifest_sha256", "")});
  statement["issued"] = text.issued;
  statement["expires"] = text.expires;
  statement["signature"] = stamp.sign(*canonicalStatementText(text));
  return document.dump();
}

std::string build(const std::string& version) {
  return zipBytes({program("tavrin_trader"), file("VERSION", version)});
}

// A stand-in service replaying `checkReply` to every check and sending everything else to the
// real service (the old build's files are still published there).
std::unique_ptr<testing::ScriptedServer> standIn(const std::string& checkReply, const std::string& realService) {
  return std::make_unique<testing::ScriptedServer>([checkReply, realService](auto& c, const std::string& request) {
    const auto start = request.find(' ') + 1;
    const std::string target = request.substr(start, request.find(' ', start) - start);
    if (target.rfind("/updates/check", 0) == 0)
      c.send(testing::httpReply(200, checkReply, "Content-Type: application/json\r\n"));
    else
      c.send(testing::httpReply(307, "", "Location: " + realService + target + "\r\n"));
  });
}

// The judging table against replies of the real service: the offer of one reply, the statement of
// another (what a stand-in service could pair), judged at a time, after a statement seen before.
TEST(OfferFreshness, OnlyTheCurrentReleaseOfAFreshStatementIsTaken) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  const TimestampKey stamp;
  const TimestampKey foreign;
  testing::TempDir dir;
  UpdateService service(dir / "root", signingArgs(dir.path(), &stamp));
  service.publish("1.0.0", "build.zip", build("1.0.0"));
  const std::string old = checkReply(service.baseUrl());
  waitForTheNextSecond(old);
  service.publish("1.5.0", "build.zip", build("1.5.0"));
  const std::string current = checkReply(service.baseUrl());
  const std::string foreignSigned = checkReply(UpdateService(service.root(), signingArgs(dir.path(), &foreign)).baseUrl());
  const std::string unstated = checkReply(UpdateService(service.root(), signingArgs(dir.path(), nullptr)).baseUrl());
  waitForTheNextSecond(current);
  // Withdrawn as tavrin-publish --withdraw does it: the release's folder is hidden.
  const fs::path channel = service.root() / "tavrin_trader" / "linux" / "stable";
  fs::rename(channel / "1.5.0", channel / ".1.5.0");
  const std::string afterWithdrawal = checkReply(service.baseUrl());
  const int64_t now = std::time(nullptr);

  struct Case {
    const char* label;
    const std::string& offer;
    const std::string& statement;
    const std::string* seen;  // the reply whose statement was seen before, if any
    int64_t at;
    std::string timestamp_key;
    const char* refusal;  // part of the reason; nullptr: taken
  } cases[] = {
      {"current", current, current, nullptr, now, stamp.publicKey(), nullptr},
      {"current, an older statement seen before", current, current, &old, now, stamp.publicKey(), nullptr},
      {"replayed whole, a newer statement seen before", old, old, &current, now, stamp.publicKey(),
       "is older than one already seen"},
      {"replayed offer beside the current statement", old, current, nullptr, now, stamp.publicKey(),
       "the offer (1.0.0) is not the stable channel's current release (1.5.0)"},
      {"stale: the current reply a day later", current, current, nullptr, now + 25 * 3600, stamp.publicKey(),
       "the service's statement expired at"},
      {"signed by another service's key", foreignSigned, foreignSigned, nullptr, now, stamp.publicKey(),
       "is not signed by the update_timestamp_key"},
      {"a service that states nothing", unstated, unstated, nullptr, now, stamp.publicKey(),
       "carries no statement of the update service"},
      {"withdrawn: its offer beside the next statement", current, afterWithdrawal, nullptr, now, stamp.publicKey(),
       "the offer (1.5.0) is not the stable channel's current release (1.0.0)"},
      {"withdrawn: its own reply, once the withdrawal was seen", current, current, &afterWithdrawal, now,
       stamp.publicKey(), "is older than one already seen"},
      {"the release before the withdrawn one is current again", afterWithdrawal, afterWithdrawal, &current, now,
       stamp.publicKey(), nullptr},
      {"no timestamp key: a replay passes as before", old, old, &current, now, "", nullptr},
      {"an unusable timestamp key", current, current, nullptr, now, fixture::unusableKeys()[0].base64,
       "the configured update_timestamp_key is a weak Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateInfo offer = decodeCheckReply(c.offer, service.baseUrl());
    const UpdateInfo stated = decodeCheckReply(c.statement, service.baseUrl());
    offer.statement = stated.statement;
    offer.statement_signature = stated.statement_signature;
    OfferContext context;
    context.public_key_base64 = fixture::kPublisherKey;
    context.timestamp_key_base64 = c.timestamp_key;
    context.app_id = "tavrin_trader";
    context.platform = "linux";
    context.channel = "stable";
    context.now = c.at;
    if (c.seen) context.newest_statement_issued = issuedOf(*c.seen);
    const OfferVerdict verdict = judgeOffer(offer, context);
    if (!c.refusal) {
      EXPECT_TRUE(verdict) << verdict.reason;
      if (!c.timestamp_key.empty()) {
        EXPECT_EQ(verdict.statement_issued, issuedOf(c.statement));
      }
      continue;
    }
    EXPECT_EQ(verdict.error, UpdateError::Unsigned);
    EXPECT_NE(verdict.reason.find(c.refusal), std::string::npos) << verdict.reason;
  }
}

// The downgrade by replay: after 1.5.0 (stable) and 2.0.0 (beta) are published, a stand-in
// service replays the stable check reply of 1.0.0. A fresh launcher, and one on beta 2.0.0
// switching to stable, install it without update_timestamp_key and refuse it with the key,
// whether the reply was captured two days ago (its statement expired) or moments before the
// newer releases (the launcher on beta has seen a newer statement since).
TEST(OfferFreshness, AReplayedOldOfferIsNotInstalled) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  const TimestampKey stamp;
  testing::TempDir dir;
  UpdateService service(dir / "root", signingArgs(dir.path(), &stamp));
  service.publish("1.0.0", "build.zip", build("1.0.0"));
  const std::string captured = checkReply(service.baseUrl());
  const int64_t issued = issuedOf(captured);
  const std::string capturedLongAgo = capturedAt(captured, stamp, issued - 2 * 86400, issued - 86400);
  waitForTheNextSecond(captured);
  service.publish("1.5.0", "build.zip", build("1.5.0"));
  service.publish("2.0.0", "build.zip", build("2.0.0"), "beta");

  struct Case {
    const char* label;
    bool on_beta;
    const std::string* replay;  // nullptr: the real service answers
    bool timestamp_key;
    const char* installed;  // the version installed afterwards ("": none)
  } cases[] = {
      {"fresh, captured two days ago", false, &capturedLongAgo, true, ""},
      {"fresh, captured two days ago, no timestamp key", false, &capturedLongAgo, false, "1.0.0"},
      {"fresh, the real service", false, nullptr, true, "1.5.0"},
      {"beta 2.0.0 to stable, captured moments before", true, &captured, true, "2.0.0"},
      {"beta 2.0.0 to stable, captured two days ago", true, &capturedLongAgo, true, "2.0.0"},
      {"beta 2.0.0 to stable, captured moments before, no timestamp key", true, &captured, false, "1.0.0"},
      {"beta 2.0.0 to stable, the real service (which offers nothing older)", true, nullptr, true, "2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json config = {{"update_public_key", fixture::kPublisherKey}};
    if (c.timestamp_key) config["update_timestamp_key"] = stamp.publicKey();
    LauncherSandbox sandbox(config);
    const fs::path version = sandbox.appDir() / "VERSION";
    if (c.on_beta) {
      const auto beta = testing::runProcess(
          {(sandbox.launcherDir() / exe("tavrin-launcher-cli")).string(), "session"},
          sandbox.environment(service.baseUrl()), std::chrono::seconds(120),
          R"({"method":"set_channel","params":{"channel":"beta"}})" "\n" R"({"method":"start_update"})" "\n");
      ASSERT_EQ(beta.exit_code, 0) << beta.err;
      ASSERT_EQ(testing::readFile(version), "2.0.0") << sandbox.log();
    }
    std::unique_ptr<testing::ScriptedServer> replaying;
    if (c.replay) replaying = standIn(*c.replay, service.baseUrl());
    const auto run = sandbox.call("start_update", replaying ? replaying->url() : service.baseUrl());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(fs::exists(version) ? testing::readFile(version) : std::string(), c.installed) << sandbox.log();
    const PageScripts scripts = parseScripts(run.out);
    const bool refused = c.replay && c.timestamp_key;
    ASSERT_EQ(scripts.failures.size(), refused ? 1u : 0u) << run.out;
    if (refused) {
      const std::string message = scripts.failures[0]["message"];
      EXPECT_EQ(message.rfind("The update service's offer is not its current release: ", 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace tavrin
