// The launcher's window on Windows: the HWND the webview library gives.
#include "platform/native_window.h"

#include <windows.h>

namespace tavrin::platform {
namespace {

HWND hwndOf(void* window) { return static_cast<HWND>(window); }

}  // namespace

void makeBorderless(void* window) {
  HWND hwnd = hwndOf(window);
  if (!hwnd) return;
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  style &= ~static_cast<LONG_PTR>(WS_CAPTION | WS_SYSMENU);
  // The thick frame keeps resizing by the edges; the boxes keep minimise and maximise through
  // the task bar.
  style |= WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);
  LONG_PTR extended = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, extended & ~static_cast<LONG_PTR>(WS_EX_DLGMODALFRAME));
  // The frame change takes effect only through SetWindowPos.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void minimizeWindow(void* window) {
  if (HWND hwnd = hwndOf(window)) ShowWindow(hwnd, SW_MINIMIZE);
}

std::optional<WindowRect> windowRect(void* window) {
  RECT rect{};
  HWND hwnd = hwndOf(window);
  if (!hwnd || !GetWindowRect(hwnd, &rect)) return std::nullopt;
  return WindowRect{rect.left, rect.top, rect.right, rect.bottom};
}

bool moveWindow(void* window, int x, int y) {
  HWND hwnd = hwndOf(window);
  return hwnd && SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
}

bool beginSystemMove(void* window, std::optional<std::pair<int, int>>) {
  HWND hwnd = hwndOf(window);
  if (!hwnd) return false;
  // A press on the page is a press on the client area; handing it to Windows as one on the
  // caption runs the system's own move loop, which returns when the button is released. The
  // loop keeps dispatching the window's messages meanwhile, so the page stays responsive.
  ReleaseCapture();
  SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  return true;
}

}  // namespace tavrin::platform
