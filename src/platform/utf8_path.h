#pragma once

// Paths to and from the UTF-8 text the launcher keeps everywhere else (JSON, the log, the seam's
// strings). std::filesystem's plain std::string forms use the system's 8-bit code page on
// Windows, where they garble or refuse names outside it; the char8_t forms are UTF-8 on every
// platform and the identity on Linux.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tavrin::platform
