#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavrin::platform {

// How the desktop recognises the launcher's window: the application id and the window class
// (X11 WM_CLASS, both parts), which the installed desktop entry's StartupWMClass names.
// The first call names the process, before the toolkit starts (the webview library starts it
// as it creates the window); the second marks the created window.
void setDesktopIdentity(const std::string& applicationId);
void applyDesktopIdentity(void* window, const std::string& applicationId);

struct RgbColor {
  unsigned char red = 0;
  unsigned char green = 0;
  unsigned char blue = 0;
};

// The colour the window and its browser view show where the page has not drawn yet, so that
// the first frames match the page instead of flashing the toolkit's light default.
// `window` and `browserView` are the webview library's window and browser controller.
void setBrowserBackground(void* window, void* browserView, RgbColor color);

// Calls `onStage` with "started", "committed" or "finished" as the browser view loads a page.
void watchPageLoad(void* browserView, std::function<void(const char* stage)> onStage);

// Milliseconds since the operating system started this process, when it can tell.
std::optional<double> millisecondsSinceProcessStart();

}  // namespace tavrin::platform
