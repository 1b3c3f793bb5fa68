#pragma once

#include <functional>

namespace tavrin::platform {

// Calls `onStop` on the UI thread's loop when the system asks the launcher to end (a terminal's
// Ctrl-C, a session logout, a service manager's stop), instead of the process dying mid-update.
// Set once, before the loop runs.
void onStopRequest(std::function<void()> onStop);

}  // namespace tavrin::platform
