#pragma once

#include <optional>
#include <utility>

namespace tavrin::platform {

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Operations on the launcher's own top-level window (the handle the webview library gives).
// Positions are screen pixels of the outer rectangle. Where the platform cannot place a window
// (a Wayland session), the rectangle and move answer nothing / false.

// Removes the system title bar and frame; the window stays resizable.
void makeBorderless(void* window);
void minimizeWindow(void* window);
std::optional<WindowRect> windowRect(void* window);
bool moveWindow(void* window, int x, int y);
// Hands a pointer-driven move to the system while the primary button is down. True when the
// system took the move over (the caller then leaves the pointer alone); false, at once and
// without moving, when the system offers no such move and the caller must move the window.
// Never holds the UI loop for the length of the drag.
// `pressedAt` is where the button went down, in window coordinates, when known.
bool beginSystemMove(void* window, std::optional<std::pair<int, int>> pressedAt = std::nullopt);

}  // namespace tavrin::platform
