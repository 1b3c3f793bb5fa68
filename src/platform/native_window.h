#pragma once

#include <optional>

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
// Hands a pointer-driven move to the window manager and returns when the button is released;
// returns at once, without moving, when no window manager offers such a move.
void beginSystemMove(void* window);

}  // namespace tavrin::platform
