/*
 * Resolves the running executable's path from the platform's UTF-8 form, the per-user data folder,
 * and the update service origin, where a non-empty TR_API_BASE_URL overrides the built-in one.
 */
#include "config/paths.h"

#include "platform/app_folders.h"
#include "platform/system_paths.h"
#include "platform/utf8_path.h"

namespace tavrin {

std::filesystem::path getExecutablePath() { return platform::pathFromUtf8(platform::executablePath()); }

std::filesystem::path getAppDataDirectory() { return platform::launcherDataFolder(); }

std::string getBaseUrl() {
  auto value = platform::environmentVariable("TR_API_BASE_URL");
  if (value && !value->empty()) return *value;
  return kDefaultBaseUrl;
}

}  // namespace tavrin
