#pragma once

#include <filesystem>
#include <string>

namespace tavrin {

// The launcher asks the update service about itself as this application.
inline constexpr const char* kLauncherAppId = "tavrin_launcher";

// A launcher build carries its version in this file beside the executable, so that the version
// is replaced together with the program it describes.
inline constexpr const char* kLauncherVersionFileName = "tavrin-launcher.version";

// The running launcher's own version: the version file in `programDir` when it holds one, else
// the version this program was built as.
std::string launcherVersion(const std::filesystem::path& programDir);

// The version this program was built as.
const char* builtLauncherVersion();

}  // namespace tavrin
