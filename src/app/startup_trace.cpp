#include "app/startup_trace.h"

#include <cstdio>
#include <string>

#include "log/logger.h"

namespace tavrin {

StartupTrace::StartupTrace(const std::function<std::optional<double>()>& sinceProcessStart)
    : origin_(std::chrono::steady_clock::now()) {
  if (sinceProcessStart) originMs_ = sinceProcessStart().value_or(0.0);
}

void StartupTrace::mark(std::string_view milestone) {
  if (finished_) return;
  const double ms =
      originMs_ + std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "+%.1f ms ", ms);
  // In the file (and the page), not on the console: the start-up benchmark reads them there.
  Logger::instance().besideConsole(LogLevel::Info, std::string("[startup] ") + stamp + std::string(milestone));
}

void StartupTrace::finish(std::string_view milestone) {
  mark(milestone);
  finished_ = true;
}

}  // namespace tavrin
