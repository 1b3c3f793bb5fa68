#include "platform/stop_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace tavrin::platform {

namespace {

std::function<void()>& stopHandler() {
  static std::function<void()> handler;
  return handler;
}

gboolean onSignal(gpointer) {
  if (stopHandler()) stopHandler()();
  return G_SOURCE_CONTINUE;  // a second signal during shutdown is answered the same way
}

}  // namespace

void onStopRequest(std::function<void()> onStop) {
  stopHandler() = std::move(onStop);
  // GLib turns the signal into an event of the default main context, which is the loop the
  // window runs, so the handler runs on the UI thread and may do anything.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, onSignal, nullptr);
}

}  // namespace tavrin::platform
