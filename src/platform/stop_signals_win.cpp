#include "platform/stop_signals.h"

#include <windows.h>

namespace tavrin::platform {

namespace {

std::function<void()>& stopHandler() {
  static std::function<void()> handler;
  return handler;
}

// Runs on a thread the system creates; the handler only queues work for the UI thread.
BOOL WINAPI onConsoleEvent(DWORD) {
  if (stopHandler()) stopHandler()();
  return TRUE;
}

}  // namespace

void onStopRequest(std::function<void()> onStop) {
  stopHandler() = std::move(onStop);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace tavrin::platform
