#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"

namespace tavrin::testing {

// The launcher log of this test process. The log lives in the per-user data folder, which the
// test executable points at a private folder before the logger is first used.
std::filesystem::path launcherLogPath();

// Lines appended to the launcher log since construction.
class LogWatch {
 public:
  LogWatch();
  std::string appended() const;

 private:
  std::uintmax_t start_ = 0;
};

// Names of the entries directly inside `dir`, sorted.
std::vector<std::string> entryNames(const std::filesystem::path& dir);

// Runs `save` in a child process whose file-size limit is `limitBytes`, so that writes beyond
// it fail as they would on a full disk. Returns the child's answer.
std::optional<bool> saveUnderFileSizeLimit(const std::function<bool()>& save, long limitBytes);

// Field-by-field text form, so that a mismatch shows which field differs.
std::vector<std::string> describe(const LauncherConfig& config);
std::vector<std::string> describe(const InstalledMeta& meta);

}  // namespace tavrin::testing
