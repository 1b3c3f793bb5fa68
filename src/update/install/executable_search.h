#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config_manager.h"

namespace tavrin {

// The rule for "this file is a program": an ".exe" name (exact, case-sensitive), or a file the
// owner may execute that is not a shared library.
bool looksExecutable(const std::filesystem::path& file, std::filesystem::perms permissions);

// Finds the application's executable in a freshly placed installation: launch_relative, then
// preferred_exe (whole name, ASCII case-insensitive), then every executable ranked by whether
// its name holds the app id and then by the length of its name.
std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& appDir, const LauncherConfig& config);

// The download's file name: the last path element of the URL without query and fragment, or
// "<app_id>-<version>.zip" when that is empty.
std::string downloadFileName(const std::string& url, const std::string& appId, const std::string& version);

}  // namespace tavrin
