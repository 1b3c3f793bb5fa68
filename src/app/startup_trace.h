#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrin {

// Start-up milestones as DEBUG lines of the launcher log ("[startup] +412.3 ms webview
// created"), timed from the moment the process began, so that where a slow start spends its
// time can be read from any user's log. The last milestone closes the trace; later ones are
// ignored.
class StartupTrace {
 public:
  // `sinceProcessStart` tells how long the process has run at construction; when it cannot,
  // times count from construction.
  explicit StartupTrace(const std::function<std::optional<double>()>& sinceProcessStart);

  void mark(std::string_view milestone);
  void finish(std::string_view milestone);
  bool finished() const { return finished_; }

 private:
  std::chrono::steady_clock::time_point origin_;
  double originMs_ = 0;
  bool finished_ = false;
};

}  // namespace tavrin
