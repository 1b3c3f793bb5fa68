#include "platform/app_folders.h"

#include <system_error>

#include "platform/system_paths.h"

namespace tavrin::platform {

namespace {
constexpr const char* kFolderName = "TavrinApp";
}

std::filesystem::path launcherDataFolder() {
  if (auto folder = localAppDataFolder()) return std::filesystem::u8path(*folder) / kFolderName;
  std::error_code ec;
  return std::filesystem::current_path(ec) / kFolderName;
}

std::optional<std::filesystem::path> launcherConfigFolder() {
  if (auto folder = userConfigFolder()) return std::filesystem::u8path(*folder) / kFolderName;
  return std::nullopt;
}

}  // namespace tavrin::platform
