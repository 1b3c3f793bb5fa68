#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The launcher's one diagnostic channel. Lines at or above the file level go to "launcher.log" in
// the data directory (flushed before the call returns, so the file is complete up to the last
// line even when the process dies); lines at or above the console level go to the console
// (standard output in the launcher) and, from info up, to the page's Debug Log once it is ready.
// Lines that mark a step other programs and tests wait for carry an event name
// ("[update.completed] ..."), which stays the same when the wording changes.
class Logger {
 public:
  using PageSink = std::function<void(const std::string&)>;

  static Logger& instance();

  void debug(std::string_view message) { write(LogLevel::Debug, message); }
  void info(std::string_view message) { write(LogLevel::Info, message); }
  void warn(std::string_view message) { write(LogLevel::Warn, message); }
  void error(std::string_view message) { write(LogLevel::Error, message); }
  void write(LogLevel level, std::string_view message) { put(level, message, Echo::Line, {}); }
  // A named step: "[name] message" in the file and the page; on the console `message` alone,
  // which is the console line the interface defines for the step.
  void event(LogLevel level, std::string_view name, std::string_view message);
  // A console line the interface defines: the console gets it as it stands, the file and the
  // page stamped with the time and level.
  void console(LogLevel level, std::string_view line) { put(level, line, Echo::Plain, line); }
  // A line whose console form the caller prints itself: to the file and the page only, so that
  // the console gets it once.
  void besideConsole(LogLevel level, std::string_view message) { put(level, message, Echo::None, {}); }

  // Lines below `level` stay out of the console (and the page); nullopt keeps them all out. The
  // launcher takes it from TAVRIN_LOG_LEVEL (debug, info, warn, error, off; info by default).
  void setConsoleLevel(std::optional<LogLevel> level);
  static std::optional<LogLevel> consoleLevelFromEnvironment();
  // The same for the file, from TAVRIN_LOG_FILE_LEVEL (info by default: the per-call detail of
  // debug lines would otherwise grow the file while the launcher idles).
  void setFileLevel(std::optional<LogLevel> level);
  static std::optional<LogLevel> fileLevelFromEnvironment();

  // The page's Debug Log: `sink` gets every console line from info up from now on, called with
  // the writer's lock held (so it must only queue the line, never log). Debug lines never reach
  // it: handing a line to the page is itself traced at debug, and would feed itself. The newest
  // kRecentLines such lines of this run are kept for recentLines(), for a page that loads after
  // they were written.
  void setPageSink(PageSink sink);
  std::vector<std::string> recentLines() const;
  static constexpr std::size_t kRecentLines = 500;

  // Formats one line without its line break; exposed for tests.
  static std::string formatLine(LogLevel level, std::string_view message, long long epochSeconds);
  static std::optional<LogLevel> parseLevel(std::string_view name, bool* valid = nullptr);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();
  static bool reaches(LogLevel level, std::optional<LogLevel> threshold);
  enum class Echo { Line, Plain, None };
  void put(LogLevel level, std::string_view message, Echo echo, std::string_view plain);

  mutable std::mutex writeLock_;
  std::FILE* file_ = nullptr;
  std::optional<LogLevel> consoleLevel_;
  std::optional<LogLevel> fileLevel_;
  PageSink pageSink_;
  std::deque<std::string> recent_;
};

}  // namespace tavrin
