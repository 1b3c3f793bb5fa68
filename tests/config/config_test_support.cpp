/*
 * Helpers shared by the config tests. A global test environment, registered during static
 * initialisation, points XDG_DATA_HOME at a temporary folder, so launcherLogPath and LogWatch read
 * a private launcher log. LogWatch records the log's size when it is built, and appended returns
 * what was written after that. describe turns configs into per-field lines.
 */
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/system_paths.h"
#include "platform/utf8_path.h"
#include "support/test_support.h"

namespace tavrin::testing {
namespace fs = std::filesystem;
namespace {

// Sends the launcher log to a folder of this test run instead of the user's real data folder.
// Runs during static initialisation, before any test can touch the logger.
class PrivateDataHome : public ::testing::Environment {
 public:
  // The variable is set in the constructor, which runs during static initialisation, not in SetUp.
  PrivateDataHome() : folder_(std::make_unique<TempDir>()) { setEnv("XDG_DATA_HOME", folder_->path().string()); }
  // Deletes the private folder once all tests have finished.
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

// The pointer is kept only so that the registration runs at static initialisation; googletest owns
// the environment.
[[maybe_unused]] ::testing::Environment* const kDataHome = ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

}  // namespace

// Dereferences the variable without a check, relying on the environment above having set it.
fs::path launcherLogPath() { return platform::pathFromUtf8(*platform::environmentVariable("XDG_DATA_HOME")) / "TavrinApp" / "launcher.log"; }

LogWatch::LogWatch() {
  std::error_code ec;
  auto size = fs::file_size(launcherLogPath(), ec);
  // A missing log counts as size 0, so everything written later counts as appended.
  start_ = ec ? 0 : size;
}

std::string LogWatch::appended() const {
  const std::string all = readFile(launcherLogPath());
  // If the log is now shorter than the starting size, the result is empty.
  return all.size() > start_ ? all.substr(start_) : std::string();
}

std::vector<std::string> entryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Sorted so that comparisons do not depend on the order the directory is read in.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<bool> saveUnderFileSizeLimit(const std::function<bool()>& save, long limitBytes) {
  return runWithFileSizeLimit(save, limitBytes);
}

std::vector<std::string> describe(const LauncherConfig& c) {
  return {"app_id=" + c.app_id,
          "platform=" + c.platform,
          "channel=" + c.channel,
          "current_version=" + c.current_version,
          "build=" + c.build,
          std::string("verify_sha256=") + (c.verify_sha256 ? "true" : "false"),
          "install_mode=" + c.install_mode,
          "portable_subdir=" + c.portable_subdir,
          "launch_relative=" + c.launch_relative,
          "preferred_exe=" + c.preferred_exe,
          "install_subdir=" + c.install_subdir};
}

std::vector<std::string> describe(const InstalledMeta& m) {
  return {"version=" + m.version,   "launch_path=" + m.launch_path, "channel=" + m.channel,
          "base_url=" + m.base_url, "app_id=" + m.app_id,           "platform=" + m.platform};
}

}  // namespace tavrin::testing
