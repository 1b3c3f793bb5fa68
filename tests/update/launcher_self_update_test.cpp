// The launcher's own update through the headless companion, against the reference service: a
// newer launcher build is staged beside the running launcher and nothing else changes; what
// the application's offers must pass, the launcher's must pass too; a staged build is swapped
// in and must start, or the previous launcher comes back and the build is not taken again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/utf8_path.h"
#include "update/self_update/launcher_identity.h"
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

// The service offering launcher `offered` as `build` (its digest stated as `statedSha256` when
// given; by default 1.0.1 with a stand-in program) and a launcher sandbox running `running`,
// with `config` in its configuration.
struct LauncherAndOffer {
  explicit LauncherAndOffer(const std::string& running, const std::string& statedSha256 = "",
                            const json& config = json::object())
      : LauncherAndOffer(running, "1.0.1", launcherBuild("1.0.1"), config, statedSha256) {}
  LauncherAndOffer(const std::string& running, const std::string& offered, const std::string& build,
                   const json& config, const std::string& statedSha256 = "")
      : service(root.path()), sandbox(config) {
    service.publish(offered, "launcher.zip", build, "stable", statedSha256, kLauncherAppId);
    testing::writeFile(sandbox.launcherDir() / kLauncherVersionFileName, running + "\n");
  }
  testing::RunResult call(const std::string& method, const std::string& params = "") {
    return sandbox.call(method, service.baseUrl(), params);
  }
  // The companion's answer, with `env` added to its environment.
  json answer(const std::string& method, const std::string& params = "",
              const std::map<std::string, std::string>& env = {}) {
    auto all = sandbox.environment(service.baseUrl());
    all.insert(env.begin(), env.end());
    return companionReply(testing::runProcess(sandbox.cliCommand(method, params), all));
  }
  testing::TempDir root;
  UpdateService service;
  LauncherSandbox sandbox;
};

std::string builtProgram(const std::string& name) { return testing::readFile(fs::path(TAVRIN_BIN_DIR) / exe(name)); }

// A launcher build that can be swapped in: its companion is `companion`, one of this build's
// programs (the real companion, or the seam's stand-in, which ends at once or lingers), and it
// brings a file of its own in a folder of its own.
std::string swappableBuild(const std::string& version, const std::string& companion = "tavrin-launcher-cli") {
  return zipBytes({file(exe("tavrin-launcher-cli"), builtProgram(companion), 0755),
                   file(kLauncherVersionFileName, version + "\n", 0644), file("share/release.txt", version, 0644)});
}

TEST(LauncherSelfUpdate, ANewerBuildIsStagedBesideTheRunningLauncherAndNothingElseChanges) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  LauncherAndOffer setup("1.0.0");
  LauncherSandbox& sandbox = setup.sandbox;
  const auto before = sandbox.outsideInstallRoot();

  EXPECT_EQ(companionReply(setup.call("get_launcher_update")).at("state"), "none");
  const json staged = companionReply(setup.call("check_launcher_update", R"({"wait": true})"));
  EXPECT_EQ(staged.at("state"), "staged") << staged.dump() << sandbox.log();
  EXPECT_EQ(staged.value("version", ""), "1.0.1");
  const fs::path stagedDir = sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId;
  EXPECT_EQ(testing::readFile(stagedDir / kLauncherVersionFileName), "1.0.1\n");
  // The staging's settings are values of the running launcher, never a configuration file.
  EXPECT_FALSE(fs::exists(sandbox.launcherDir() / ".launcher-update" / "launcher_config.json"));
  // A later launcher process finds it waiting; asking again fetches nothing more.
  EXPECT_EQ(companionReply(setup.call("get_launcher_update")).value("version", ""), "1.0.1");
  EXPECT_EQ(companionReply(setup.call("check_launcher_update", R"({"wait": true})")).at("state"), "staged");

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
  EXPECT_EQ(companionReply(setup.call("check_launcher_update", R"({"wait": true})")).at("state"), "none");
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
    const json failed = companionReply(setup.call("check_launcher_update", R"({"wait": true})"));
    EXPECT_EQ(failed.at("state"), "failed") << failed.dump();
    EXPECT_FALSE(failed.value("reason", "").empty());
    EXPECT_FALSE(fs::exists(sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId / kLauncherVersionFileName));
    EXPECT_NE(sandbox.log().find("Launcher update failed"), std::string::npos);
  }
}

// This build's own launcher, published as a launcher release by scripts/publish-launcher.sh, is
// staged whole: the programs (stripped), the webview library as they load it and the version
// file; the staged companion runs.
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
  const json staged = companionReply(sandbox.call("check_launcher_update", service.baseUrl(), R"({"wait": true})"));
  ASSERT_EQ(staged.at("state"), "staged") << staged.dump() << sandbox.log();
  EXPECT_EQ(staged.value("version", ""), "1.0.1");
  const fs::path stagedDir = sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId;
  EXPECT_TRUE(testing::readFile(stagedDir / "libwebview.so.0.12") == testing::readFile(bin / "libwebview.so.0.12"));
  for (const char* name : {"tavrin-launcher", "tavrin-launcher-cli"})
    EXPECT_LT(fs::file_size(stagedDir / name), fs::file_size(bin / name)) << name << " is not stripped";
  EXPECT_FALSE(fs::exists(fs::symlink_status(stagedDir / "libwebview.so")));
  EXPECT_EQ(launcherVersion(stagedDir), "1.0.1");
  const auto answered = testing::runProcess({(stagedDir / "tavrin-launcher-cli").string(), "call", "get_system_info"},
                                            sandbox.environment(service.baseUrl()));
  EXPECT_EQ(companionReply(answered).value("launcher_version", ""), "1.0.1");
}

// The whole cycle headless: staged, swapped in, and the new companion answers as 1.0.1.
TEST(LauncherSelfUpdate, AStagedBuildIsSwappedInAndTheNewLauncherAnswers) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  // Modes that would let anyone change the launcher, which it must not take over.
  const std::string build = zipBytes({file(exe("tavrin-launcher-cli"), builtProgram("tavrin-launcher-cli"), 0777),
                                      file(kLauncherVersionFileName, "1.0.1\n", 0666), file("share/release.txt", "1.0.1", 0666)});
  LauncherAndOffer setup("1.0.0", "1.0.1", build, json::object());
  const LauncherSandbox& sandbox = setup.sandbox;
  const auto call = [&](const std::string& method, const std::string& params = "") { return setup.answer(method, params); };

  EXPECT_EQ(call("apply_launcher_update").at("state"), "none");  // nothing staged yet
  ASSERT_EQ(call("check_launcher_update", R"({"wait": true})").at("state"), "staged") << sandbox.log();
  const json applied = call("apply_launcher_update");
  EXPECT_EQ(applied.at("state"), "applied") << applied.dump() << sandbox.log();
  EXPECT_EQ(applied.value("version", ""), "1.0.1");
  EXPECT_NE(sandbox.log().find("Launcher updated from 1.0.0 to 1.0.1; the new launcher was ready in"), std::string::npos)
      << sandbox.log();

  EXPECT_EQ(call("get_system_info").value("launcher_version", ""), "1.0.1");
  EXPECT_EQ(testing::readFile(sandbox.launcherDir() / "share" / "release.txt"), "1.0.1");
  if (testing::programSuffix().empty()) {
    for (const char* name : {"tavrin-launcher-cli", "share/release.txt"}) {
      const auto perms = fs::status(sandbox.launcherDir() / name).permissions();
      EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << name;
    }
  }
  const json after = call("get_launcher_update");
  EXPECT_EQ(after.at("state"), "none") << after.dump();
  EXPECT_EQ(after.value("running", ""), "1.0.1");
  // No journal; the previous launcher's files are gone by the next start at the latest (on
  // Windows the old companion's program cannot be removed while it still runs).
  EXPECT_FALSE(fs::exists(sandbox.launcherDir() / ".launcher-update" / "swap.json"));
  EXPECT_FALSE(fs::exists(sandbox.launcherDir() / ".launcher-update" / "previous"));
}

// A build that fails its first start (it ends before it is ready, or is not ready in time) is
// undone: launcher 1.0.1 is back as it was, 1.0.2 is not taken again, and a newer one is.
TEST(LauncherSelfUpdate, ABuildThatFailsItsFirstStartIsRolledBackAndNotTakenAgain) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // for the companion, which its probe inherits
    json config;
    std::string why;
  } cases[] = {
      {"it ends at once", {}, json::object(), "it ended with code 0 before it was ready"},
      {"it hangs", {{"TAVRIN_LINGER_MS", "60000"}}, json{{"launcher_ready_seconds", 2}}, "it was not ready within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherAndOffer setup("1.0.1", "1.0.2", swappableBuild("1.0.2", "tavrin-seam-helper"), c.config);
    const LauncherSandbox& sandbox = setup.sandbox;
    const auto call = [&](const std::string& method, const std::string& params = "") {
      return setup.answer(method, params, c.env);
    };
    ASSERT_EQ(call("check_launcher_update", R"({"wait": true})").at("state"), "staged") << sandbox.log();
    const auto before = launcherFiles(sandbox);

    const json applied = call("apply_launcher_update");
    EXPECT_EQ(applied.at("state"), "rolled_back") << applied.dump();
    const std::string said = "Launcher 1.0.2 failed its first start (" + c.why +
                             "); launcher 1.0.1 is back, and 1.0.2 is not installed again";
    EXPECT_EQ(applied.value("reason", ""), said);
    EXPECT_NE(sandbox.log().find(said), std::string::npos) << sandbox.log();
    EXPECT_TRUE(launcherFiles(sandbox) == before);
    EXPECT_EQ(call("get_system_info").value("launcher_version", ""), "1.0.1");

    // Still offered, never taken again; a newer build is.
    EXPECT_EQ(call("check_launcher_update", R"({"wait": true})").at("state"), "none");
    EXPECT_EQ(call("get_launcher_update").at("state"), "none");
    EXPECT_EQ(call("apply_launcher_update").at("state"), "none");
    EXPECT_TRUE(launcherFiles(sandbox) == before);
    setup.service.publish("1.0.3", "launcher-1.0.3.zip", swappableBuild("1.0.3"), "stable", "", kLauncherAppId);
    const json newer = call("check_launcher_update", R"({"wait": true})");
    EXPECT_EQ(newer.at("state"), "staged") << newer.dump() << sandbox.log();
    EXPECT_EQ(newer.value("version", ""), "1.0.3");
  }
}

// The variable that asks a started launcher to report that it works names a file to create:
// whatever it names that exists already (a file, a link to one) is never written into.
TEST(LauncherSelfUpdate, TheReadyReportNeverWritesIntoAnExistingFile) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  LauncherAndOffer setup("1.0.0");
  testing::TempDir dir;
  const fs::path victim = dir / "victim.txt";
  std::vector<fs::path> named{victim};
  if (testing::programSuffix().empty()) {
    fs::create_symlink(victim, dir / "link.txt");
    named.push_back(dir / "link.txt");
  }
  for (const fs::path& name : named) {
    SCOPED_TRACE(name.string());
    testing::writeFile(victim, "the user's file");
    const json info = setup.answer("get_system_info", "", {{"TAVRIN_LAUNCHER_READY_FILE", platform::utf8Of(name)}});
    EXPECT_EQ(info.value("launcher_version", ""), "1.0.0");
    EXPECT_EQ(testing::readFile(victim), "the user's file");
  }
}

// A staged file that changed after it was verified is never put in place: nothing is swapped,
// and the next check fetches the build anew.
TEST(LauncherSelfUpdate, AStagedBuildThatChangedIsNotSwappedIn) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  LauncherAndOffer setup("1.0.0", "1.0.1", swappableBuild("1.0.1"), json::object());
  const LauncherSandbox& sandbox = setup.sandbox;
  ASSERT_EQ(setup.answer("check_launcher_update", R"({"wait": true})").at("state"), "staged");
  testing::writeFile(sandbox.launcherDir() / ".launcher-update" / "staged" / kLauncherAppId / "share" / "release.txt", "evil");
  const auto before = launcherFiles(sandbox);

  const json applied = setup.answer("apply_launcher_update");
  EXPECT_EQ(applied.at("state"), "failed") << applied.dump();
  EXPECT_NE(applied.value("reason", "").find("changed after it was checked: share/release.txt"), std::string::npos)
      << applied.dump();
  EXPECT_TRUE(launcherFiles(sandbox) == before);
  EXPECT_EQ(setup.answer("get_launcher_update").at("state"), "none");
  ASSERT_EQ(setup.answer("check_launcher_update", R"({"wait": true})").at("state"), "staged");
  EXPECT_EQ(setup.answer("apply_launcher_update").at("state"), "applied") << sandbox.log();
  EXPECT_EQ(testing::readFile(sandbox.launcherDir() / "share" / "release.txt"), "1.0.1");
}

}  // namespace
}  // namespace tavrin
