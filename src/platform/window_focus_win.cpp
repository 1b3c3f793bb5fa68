#include "platform/window_focus.h"

#include <windows.h>

namespace tavrin::platform {
namespace {

struct Search {
  DWORD pid = 0;
  HWND found = nullptr;
};

BOOL CALLBACK visitWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // IsWindowVisible is true for a minimised window too, which is what the restore below is for.
  if (owner == search->pid && IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

bool bringProcessWindowToFront(uint32_t pid) {
  Search search{pid, nullptr};
  EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  SetForegroundWindow(search.found);
  // Restoring a window that is not minimised would un-maximise it.
  if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
  return true;
}

}  // namespace tavrin::platform
