#include "config_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/test_support.h"

namespace tavrin::testing {
namespace fs = std::filesystem;
namespace {

// Sends the launcher log to a folder of this test run instead of the user's real data folder.
// Runs during static initialisation, before any test can touch the logger.
class PrivateDataHome : public ::testing::Environment {
 public:
  PrivateDataHome() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-config-log-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = tmpl;
    setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};

[[maybe_unused]] ::testing::Environment* const kDataHome = ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

}  // namespace

fs::path launcherLogPath() { return fs::path(getenv("XDG_DATA_HOME")) / "TavrinApp" / "launcher.log"; }

LogWatch::LogWatch() {
  std::error_code ec;
  auto size = fs::file_size(launcherLogPath(), ec);
  start_ = ec ? 0 : size;
}

std::string LogWatch::appended() const {
  const std::string all = readFile(launcherLogPath());
  return all.size() > start_ ? all.substr(start_) : std::string();
}

std::vector<std::string> entryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool saveUnderFileSizeLimit(const std::function<bool()>& save, long limitBytes) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Exceeding the limit must fail the write, not kill the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(limitBytes), static_cast<rlim_t>(limitBytes)};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(save() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) throw std::runtime_error("saving child did not exit normally");
  return WEXITSTATUS(status) == 0;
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
