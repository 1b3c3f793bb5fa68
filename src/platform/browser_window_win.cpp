// The browser window on Windows. Placeholders until the Windows side is written: the window
// keeps WebView2's defaults and no load stages are reported; the process age is real.
#include "platform/browser_window.h"

#include <windows.h>

namespace tavrin::platform {

void setDesktopIdentity(const std::string&) {}

void applyDesktopIdentity(void*, const std::string&) {}

void setBrowserBackground(void*, void*, RgbColor) {}

void watchPageLoad(void*, std::function<void(const char*)>) {}

std::optional<double> millisecondsSinceProcessStart() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(now) - ticks(created)) / 10000.0;  // 100 ns units
}

}  // namespace tavrin::platform
