#include "platform/windows_name_rules.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tavrin::platform {

std::optional<std::string> refusedOnWindows(std::string_view step) {
  if (step.empty()) return "an empty name";
  if (step.back() == '.' || step.back() == ' ') return "a name ending in a dot or a space";
  for (unsigned char c : step) {
    if (c < 0x20 || std::string_view("<>:\"|?*\\").find(static_cast<char>(c)) != std::string_view::npos)
      return "a character Windows does not allow in names";
  }
  // A device name stays one with any extension ("nul.txt" is NUL) and trailing spaces.
  std::string stem(step.substr(0, step.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const std::array<const char*, 6> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find_if(devices.begin(), devices.end(), [&](const char* d) { return stem == d; }) != devices.end())
    return "a device name";
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
      stem[3] <= '9')
    return "a device name";
  // COM and LPT with a superscript digit (¹ ² ³) are device names as well.
  if (stem.size() == 5 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
      (stem.compare(3, 2, "\xc2\xb9") == 0 || stem.compare(3, 2, "\xc2\xb2") == 0 || stem.compare(3, 2, "\xc2\xb3") == 0))
    return "a device name";
  return std::nullopt;
}

}  // namespace tavrin::platform
