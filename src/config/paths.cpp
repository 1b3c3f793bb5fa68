#include "config/paths.h"

#include <system_error>

#include "platform/system_paths.h"

namespace tavrin {

std::filesystem::path getExecutablePath() { return platform::executablePath(); }

std::filesystem::path getAppDataDirectory() {
  if (auto folder = platform::localAppDataFolder()) return std::filesystem::path(*folder) / "TavrinApp";
  std::error_code ec;
  return std::filesystem::current_path(ec) / "TavrinApp";
}

std::string getBaseUrl() {
  auto value = platform::environmentVariable("TR_API_BASE_URL");
  if (value && !value->empty()) return *value;
  return kDefaultBaseUrl;
}

}  // namespace tavrin
