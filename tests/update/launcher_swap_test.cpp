// A launcher that dies at any step of swapping in its update leaves a launcher that starts: the
// next start puts the previous files back. The swap runs here in the test's process, stopped
// at each step in turn as a kill would stop it (its lock goes with it; its files stay as they
// are), on a build staged by the companion from the reference service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/utf8_path.h"
#include "update/self_update/launcher_identity.h"
#include "update/self_update/launcher_swap.h"
#include "update/update_fixtures.h"

namespace tavrin {
namespace {

using namespace update_testing;
using nlohmann::json;

struct Killed {};

// The companion, the version file, a file in a folder of the build's own and, where builds
// carry links (not on Windows), a link to it.
std::string companionBuild(const std::string& version) {
  const std::string companion = testing::readFile(fs::path(TAVRIN_BIN_DIR) / exe("tavrin-launcher-cli"));
  std::vector<ZipEntry> entries = {file(exe("tavrin-launcher-cli"), companion, 0755),
                                   file(kLauncherVersionFileName, version + "\n", 0644), file("share/release.txt", version, 0644)};
  if (testing::programSuffix().empty()) entries.push_back(symlink("share/current.txt", "release.txt"));
  return zipBytes(entries);
}

// Launcher 1.0.0 with 1.0.1 staged beside it.
struct StagedLauncher {
  StagedLauncher() : service(root.path()) {
    service.publish("1.0.1", "launcher.zip", companionBuild("1.0.1"), "stable", "", kLauncherAppId);
    testing::writeFile(sandbox.launcherDir() / kLauncherVersionFileName, "1.0.0\n");
    testing::writeFile(sandbox.launcherDir() / "share" / "release.txt", "1.0.0");
    const json staged = companionReply(sandbox.call("check_launcher_update", service.baseUrl(), R"({"wait": true})"));
    EXPECT_EQ(staged.at("state"), "staged") << staged.dump() << sandbox.log();
  }
  fs::path stagingRoot() const { return sandbox.launcherDir() / ".launcher-update"; }
  fs::path stagedDir() const { return stagingRoot() / "staged" / kLauncherAppId; }
  std::map<std::string, std::string> launcherFiles() const { return update_testing::launcherFiles(sandbox); }
  // Swaps 1.0.1 in, stopped after the step named `stopAt` (none: to the end); the steps seen.
  std::vector<std::string> swap(const std::string& stopAt) {
    std::vector<std::string> steps;
    try {
      LauncherSwap swap(sandbox.launcherDir(), stagingRoot());
      swap.setStepObserver([&](const std::string& step) {
        steps.push_back(step);
        if (step == stopAt) throw Killed{};
      });
      EXPECT_TRUE(swap.swapIn(stagedDir(), "1.0.0", "1.0.1").ok());
      swap.rollBack();
    } catch (const Killed&) {
    }
    return steps;
  }

  testing::TempDir root;
  UpdateService service;
  LauncherSandbox sandbox;
};

TEST(LauncherSwap, ALauncherKilledAtAnyStepOfTheSwapLeavesTheOneBeforeIt) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  // Each recovery leaves 1.0.0 with 1.0.1 still staged, as checked below: the next step's swap
  // starts from the same state.
  StagedLauncher setup;
  const auto before = setup.launcherFiles();
  const std::vector<std::string> steps = setup.swap("");
  EXPECT_TRUE(setup.launcherFiles() == before);  // rolled back in full
  // Each file kept aside (when it existed) and placed, between the journal and the end.
  ASSERT_GE(steps.size(), 7u);
  EXPECT_EQ(steps.front(), "journal written");
  EXPECT_EQ(steps.back(), "swapped");

  const fs::path companion = setup.sandbox.launcherDir() / exe("tavrin-launcher-cli");
  for (const std::string& stopAt : steps) {
    SCOPED_TRACE("killed after: " + stopAt);
    std::filesystem::remove(setup.sandbox.dataDir() / "TavrinApp" / "launcher.log");
    setup.swap(stopAt);
    EXPECT_TRUE(fs::exists(setup.stagingRoot() / "swap.json"));

    // The next start (the companion's) puts 1.0.0 back and says so; the update is still staged.
    // Where a running program cannot be replaced in one step (Windows), it is moved aside before
    // the new one moves in, and a kill between the two leaves its name empty: then the start of
    // the launcher's other program (the window's) does the same, as recoverInterrupted here.
    if (fs::exists(companion)) {
      EXPECT_EQ(companionReply(setup.sandbox.call("get_system_info", setup.service.baseUrl())).value("launcher_version", ""),
                "1.0.0");
      EXPECT_NE(setup.sandbox.log().find("A launcher update was interrupted; the previous launcher (1.0.0) is back"),
                std::string::npos);
    } else {
      EXPECT_FALSE(platform::renameReplacesFilesInUse());
      EXPECT_EQ(stopAt, "moved aside " + exe("tavrin-launcher-cli"));
      EXPECT_EQ(LauncherSwap(setup.sandbox.launcherDir(), setup.stagingRoot()).recoverInterrupted(), "1.0.0");
    }
    EXPECT_TRUE(setup.launcherFiles() == before);
    EXPECT_FALSE(fs::exists(setup.stagingRoot() / "swap.json"));
    EXPECT_FALSE(fs::exists(setup.stagingRoot() / "previous"));
  }
  EXPECT_EQ(companionReply(setup.sandbox.call("get_launcher_update", setup.service.baseUrl())).value("version", ""), "1.0.1");
}

// While one launcher swaps (or watches the new one start), another leaves the files alone.
TEST(LauncherSwap, ASecondSwapWaitsForTheFirst) {
  if (!serviceAvailable()) GTEST_SKIP() << "tavrin-update-service not built";
  StagedLauncher setup;
  LauncherSwap first(setup.sandbox.launcherDir(), setup.stagingRoot());
  ASSERT_TRUE(first.swapIn(setup.stagedDir(), "1.0.0", "1.0.1").ok());
  LauncherSwap second(setup.sandbox.launcherDir(), setup.stagingRoot());
  const auto busy = second.swapIn(setup.stagedDir(), "1.0.0", "1.0.1");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), SwapError::Busy);
  EXPECT_EQ(second.recoverInterrupted(), "");  // a start meanwhile does not undo it
  EXPECT_EQ(testing::readFile(setup.sandbox.launcherDir() / kLauncherVersionFileName), "1.0.1\n");
  first.commit();
  EXPECT_EQ(second.recoverInterrupted(), "");
  EXPECT_EQ(testing::readFile(setup.sandbox.launcherDir() / "share" / "release.txt"), "1.0.1");
}

// A journal is obeyed only where it names files inside the launcher's folder: one that names
// anything else (planted, since a swap never writes one) is left alone with every file it
// names, inside or outside, and nothing planted is renamed anywhere.
TEST(LauncherSwap, AJournalNamingFilesOutsideTheLauncherIsNeverObeyed) {
  testing::TempDir dir;
  const fs::path launcher = dir / "launcher";
  const fs::path staging = launcher / ".launcher-update";
  const fs::path victim = dir / "victim.txt";
  const std::string victimPath = platform::utf8Of(victim);
  const struct {
    const char* name;
    json files;
  } cases[] = {
      {"an absolute path removed", json::array({{{"path", victimPath}, {"existed", false}}})},
      {"a path leading up removed", json::array({{{"path", "../victim.txt"}, {"existed", false}}})},
      {"a path leading up through a folder", json::array({{{"path", "share/../../victim.txt"}, {"existed", false}}})},
      // previous/../victim.txt is <staging>/victim.txt, planted below: it would be renamed over the victim.
      {"planted bytes put back outside", json::array({{{"path", "../victim.txt"}, {"existed", true}}})},
      {"a good name beside a bad one", json::array({{{"path", "keep.txt"}, {"existed", false}},
                                                    {{"path", victimPath}, {"existed", false}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(victim, "the user's file");
    testing::writeFile(launcher / "keep.txt", "the launcher's file");
    testing::writeFile(staging / "victim.txt", "planted");
    testing::writeFile(staging / "swap.json", json{{"from", "1.0.0"}, {"to", "1.0.1"}, {"files", c.files}}.dump());

    EXPECT_EQ(LauncherSwap(launcher, staging).recoverInterrupted(), "");
    EXPECT_EQ(testing::readFile(victim), "the user's file");
    EXPECT_EQ(testing::readFile(launcher / "keep.txt"), "the launcher's file");
    EXPECT_EQ(testing::readFile(staging / "victim.txt"), "planted");
    EXPECT_TRUE(fs::exists(staging / "swap.json")) << "left for a person to look at";
  }
}

// Staging and swapping share one lock: a swap never starts while a build is being staged.
TEST(LauncherSwap, NoSwapWhileABuildIsStaged) {
  testing::TempDir dir;
  const fs::path staging = dir / "launcher" / ".launcher-update";
  fs::create_directories(staging / "staged");
  platform::FileLock stagingInProgress;
  ASSERT_TRUE(stagingInProgress.tryLock(platform::utf8Of(LauncherSwap::lockFile(staging))));
  LauncherSwap swap(dir / "launcher", staging);
  const auto busy = swap.swapIn(staging / "staged", "1.0.0", "1.0.1");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), SwapError::Busy);
}

}  // namespace
}  // namespace tavrin
