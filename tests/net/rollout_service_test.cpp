// The service's answer under staged rollouts: which release an install is offered depends only on
// the channel, the install's rollout number and what the publishing folder states, and a number
// that is missing or not one is never inside a partial rollout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "net/http_client.h"
#include "net/servers.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;
using nlohmann::json;

namespace {

class RolloutService : public ::testing::Test {
 protected:
  // A release with `releaseJson` as its release.json (none when empty).
  void publish(const std::string& version, const std::string& releaseJson = "") {
    const fs::path folder = root_.path() / "app" / "linux" / "stable" / version;
    writeFile(folder / "app.zip", "build " + version);
    if (!releaseJson.empty()) writeFile(folder / "release.json", releaseJson);
  }
  // The version offered for `query` (appended to the check's query), nullopt when none is.
  std::optional<std::string> offered(const UpdateServiceProcess& service, const std::string& current,
                                     const std::string& query) {
    const HttpResponse reply =
        client_.get(service.baseUrl() +
                    "/updates/check?app_id=app&platform=linux&channel=stable&current_version=" + current + query);
    EXPECT_TRUE(reply.success) << query << " " << reply.status_code;
    const json body = json::parse(reply.body);
    if (!body.value("update_available", false)) return std::nullopt;
    return body.at("version").get<std::string>();
  }
  TempDir root_;
  HttpClient client_;
};

}  // namespace

TEST_F(RolloutService, OffersTheNewestReleaseWhoseShareHoldsTheNumber) {
  publish("1.0");
  publish("2.0", R"({"rollout_percent": 10})");
  publish("2.1", R"({"rollout_percent": 2.5, "sha256": "00ff"})");
  publish("3.0", R"({"rollout_percent": 50, "halted": true})");
  UpdateServiceProcess service(root_.path());
  struct Case {
    const char* name;
    std::string current;
    std::string query;
    std::optional<std::string> offered;
  } cases[] = {
      {"the first number", "0", "&rollout=0", "2.1"},
      {"the last number inside 2.5 %", "0", "&rollout=249", "2.1"},
      {"the first number past 2.5 %", "0", "&rollout=250", "2.0"},
      {"the last number inside 10 %", "0", "&rollout=999", "2.0"},
      {"the first number past 10 %", "0", "&rollout=1000", "1.0"},
      {"inside the halted release's share", "0", "&rollout=3000", "1.0"},
      {"the last number", "0", "&rollout=9999", "1.0"},
      {"no number (an older launcher)", "0", "", "1.0"},
      {"a number past the range", "0", "&rollout=10000", "1.0"},
      {"a negative number", "0", "&rollout=-1", "1.0"},
      {"leading zeros", "0", "&rollout=0005", "1.0"},
      {"a fraction", "0", "&rollout=5.0", "1.0"},
      {"an exponent", "0", "&rollout=1e2", "1.0"},
      {"trailing letters", "0", "&rollout=12a", "1.0"},
      {"a blank", "0", "&rollout=%205", "1.0"},
      {"empty", "0", "&rollout=", "1.0"},
      {"two numbers", "0", "&rollout=5&rollout=5", "1.0"},
      {"a huge number", "0", "&rollout=99999999999999999999", "1.0"},
      // An install that took the halted release is offered nothing older.
      {"took the halted release", "3.0", "&rollout=0", std::nullopt},
      {"took it, now outside", "3.0", "&rollout=9999", std::nullopt},
      // One that took 2.0 while inside a share since narrowed is not stepped back to 1.0.
      {"took 2.0, outside it", "2.0", "&rollout=5000", std::nullopt},
      {"took 2.0, inside 2.1", "2.0", "&rollout=100", "2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(service, c.current, c.query), c.offered) << c.name;

  const auto versions = [&](const std::string& query) {
    const HttpResponse reply = client_.get(service.baseUrl() + "/updates/versions?app_id=app&platform=linux" + query);
    return json::parse(reply.body).at("stable").value("version", "");
  };
  EXPECT_EQ(versions("&rollout=500"), "2.0");
  EXPECT_EQ(versions(""), "1.0");
}

// release.json is read again at the next question, so widening and halting need no restart;
// one the service cannot read, or one that states no percentage, holds its release back.
TEST_F(RolloutService, ReadsEachChangeOfTheReleaseFileAtTheNextQuestion) {
  publish("1.0");
  publish("2.0");
  UpdateServiceProcess service(root_.path());
  const fs::path releaseFile = root_.path() / "app" / "linux" / "stable" / "2.0" / "release.json";
  struct Case {
    std::string release_json;  // empty: none
    // Offered to the numbers 0, 1249, 1250 and 9999.
    std::array<const char*, 4> offered;
  } cases[] = {
      {R"({"rollout_percent": 10})", {"2.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": 12.5})", {"2.0", "2.0", "1.0", "1.0"}},
      {R"({"rollout_percent": 100})", {"2.0", "2.0", "2.0", "2.0"}},
      {R"({"rollout_percent": 0})", {"1.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": 10, "halted": false})", {"2.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": 100, "halted": true})", {"1.0", "1.0", "1.0", "1.0"}},
      {"", {"2.0", "2.0", "2.0", "2.0"}},
      {"{}", {"2.0", "2.0", "2.0", "2.0"}},
      // Held back: a damaged partial rollout must not reach everyone.
      {R"({"rollout_percent": "10"})", {"1.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": true})", {"1.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": 150})", {"1.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": -1})", {"1.0", "1.0", "1.0", "1.0"}},
      {R"({"halted": "no"})", {"1.0", "1.0", "1.0", "1.0"}},
      {R"({"rollout_percent": 10)", {"1.0", "1.0", "1.0", "1.0"}},
      {"[]", {"1.0", "1.0", "1.0", "1.0"}},
  };
  const char* numbers[] = {"0", "1249", "1250", "9999"};
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(releaseFile, ec);
    if (!c.release_json.empty()) writeFile(releaseFile, c.release_json);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(offered(service, "0", std::string("&rollout=") + numbers[i]), c.offered[i])
          << c.release_json << " rollout=" << numbers[i];
  }
}
