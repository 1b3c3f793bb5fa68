// The launcher's own update through the headless companion, against the reference service: a
// newer launcher build is staged beside the running launcher and nothing else changes; what
// the application's offers must pass, the launcher's must pass too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/launcher_identity.h"
#include "update/signed_offer_fixture.h"
#include "update/update_fixtures.h"

namespace tavrin {
namespace {

using namespace update_testing;
using nlohmann::json;

// A launcher build: its program (a stand-in) and its version file.
std::string launcherBuild(const std::string& version) {
  return zipBytes({program("tavrin-launcher"), file(kLauncherVersionFileName, version + "\n", 0644)});
}

// The service offering launcher 1.0.1 (its digest stated as `statedSha256` when given) and a
// launcher sandbox running `running`, with `config` in its configuration.
struct LauncherAndOffer {
  explicit LauncherAndOffer(const std::string& running, const std::string& statedSha256 = "",
                            const json& config = json::object())
      : service(root.path()), sandbox(config) {
    service.publish("1.0.1", "launcher.zip", launcherBuild("1.0.1"), "stable", statedSha256, kLauncherAppId);
    testing::writeFile(sandbox.launcherDir() / kLauncherVersionFileName, running + "\n");
  }
  testing::RunResult call(const std::string& method, const std::string& params = "") {
    return sandbox.call(method, service.baseUrl(), params);
  }
  testing::TempDir root;
  UpdateService service;
  LauncherSandbox sandbox;
};

json reply(const testing::RunResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return json::parse(run.out.substr(0, run.out.find('\n')));
}

TEST(LauncherSelfUpdate, ANewerBuildIsStagedBesideTheRunningLauncherAndNothingElseChanges) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  LauncherAndOffer setup("1.0.0");
  LauncherSandbox& sandbox = setup.sandbox;
  const auto before = sandbox.outsideInstallRoot();

  EXPECT_EQ(reply(setup.call("get_launcher_update")).at("state"), "none");
  const json staged = reply(setup.call("check_launcher_update", R"({"wait": true})"));
  EXPECT_EQ(staged.at("state"), "staged") << staged.dump() << sandbox.log();
  EXPECT_EQ(staged.value("version", ""), "1.0.1");
  const fs::path stagedDir = sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId;
  EXPECT_EQ(testing::readFile(stagedDir / kLauncherVersionFileName), "1.0.1\n");
  // A later launcher process finds it waiting; asking again fetches nothing more.
  EXPECT_EQ(reply(setup.call("get_launcher_update")).value("version", ""), "1.0.1");
  EXPECT_EQ(reply(setup.call("check_launcher_update", R"({"wait": true})")).at("state"), "staged");

  // The running launcher's files, its configuration and the application are as they were.
  auto after = sandbox.outsideInstallRoot();
  for (auto it = after.begin(); it != after.end();)
    it = it->first.rfind("launcher/.launcher-update", 0) == 0 ? after.erase(it) : std::next(it);
  // Compared as a whole: the launcher's program is among the files, too large for a diff.
  EXPECT_TRUE(after == before);
  EXPECT_EQ(testing::readFile(sandbox.launcherDir() / kLauncherVersionFileName), "1.0.0\n");
}

TEST(LauncherSelfUpdate, NothingNewerIsNothingToStage) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  LauncherAndOffer setup("1.0.1");
  EXPECT_EQ(reply(setup.call("check_launcher_update", R"({"wait": true})")).at("state"), "none");
  EXPECT_FALSE(fs::exists(setup.sandbox.launcherDir() / ".launcher-update" / "staged"));
}

// The launcher's builds are judged like the application's: a wrong digest or a signature by
// another key is refused, and nothing is staged.
TEST(LauncherSelfUpdate, ABuildThatFailsItsChecksIsRefusedAndNothingIsStaged) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  struct Case {
    std::string name;
    std::string stated_sha256;
    json config;
  } cases[] = {
      {"a wrong digest", std::string(64, 'a'), json::object()},
      {"a publisher key the service does not sign with",
       "", json{{"update_public_key", signed_offer_fixture::kPublisherKey}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherAndOffer setup("1.0.0", c.stated_sha256, c.config);
    const LauncherSandbox& sandbox = setup.sandbox;
    const json failed = reply(setup.call("check_launcher_update", R"({"wait": true})"));
    EXPECT_EQ(failed.at("state"), "failed") << failed.dump();
    EXPECT_FALSE(failed.value("reason", "").empty());
    EXPECT_FALSE(fs::exists(sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId / kLauncherVersionFileName));
    EXPECT_NE(sandbox.log().find("Launcher update failed"), std::string::npos);
  }
}

// This build's own launcher, published as a launcher release by scripts/publish-launcher.sh, is
// staged whole: the programs, the webview library (its link kept) and the version file.
TEST(LauncherSelfUpdate, ThisBuildPublishedAsALauncherReleaseIsStagedWhole) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  if (testing::programSuffix() == ".exe") GTEST_SKIP() << "the publishing script is a Linux shell script";
  testing::TempDir root;
  const fs::path bin = TAVRIN_BIN_DIR;
  const auto published = testing::runProcess(
      {"bash", std::string(TAVRIN_SOURCE_DIR) + "/scripts/publish-launcher.sh", root.path().string(), "1.0.1"},
      {{"TAVRIN_BUILD_DIR", bin.parent_path().string()}}, std::chrono::seconds(120));
  ASSERT_EQ(published.exit_code, 0) << published.err;
  UpdateService service(root.path());
  LauncherSandbox sandbox;
  const json staged = reply(sandbox.call("check_launcher_update", service.baseUrl(), R"({"wait": true})"));
  ASSERT_EQ(staged.at("state"), "staged") << staged.dump() << sandbox.log();
  EXPECT_EQ(staged.value("version", ""), "1.0.1");
  const fs::path stagedDir = sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId;
  for (const char* name : {"tavrin-launcher", "tavrin-launcher-cli", "libwebview.so.0.12"})
    EXPECT_TRUE(testing::readFile(stagedDir / name) == testing::readFile(bin / name)) << name;
  EXPECT_EQ(fs::read_symlink(stagedDir / "libwebview.so"), "libwebview.so.0.12");
  EXPECT_EQ(launcherVersion(stagedDir), "1.0.1");
}

}  // namespace
}  // namespace tavrin
