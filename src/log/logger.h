#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The launcher's lasting record, "launcher.log" in the data directory. One process-wide
// instance, opened on first use; every line is flushed before the call returns so the file is
// complete up to the last line even when the process dies.
class Logger {
 public:
  static Logger& instance();

  void debug(std::string_view message) { write(LogLevel::Debug, message); }
  void info(std::string_view message) { write(LogLevel::Info, message); }
  void warn(std::string_view message) { write(LogLevel::Warn, message); }
  void error(std::string_view message) { write(LogLevel::Error, message); }
  void write(LogLevel level, std::string_view message);

  // Formats one line without its line break; exposed for tests.
  static std::string formatLine(LogLevel level, std::string_view message, long long epochSeconds);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();

  std::mutex writeLock_;
  std::FILE* file_ = nullptr;
  int minimumLevel_ = 0;
};

}  // namespace tavrin
